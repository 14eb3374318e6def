// Collapses floods of one console line. The first line is written; identical lines that follow
// within the window are only counted, and one summary "<line> (repeated N times in S s)" is
// written when the window has passed. A different line first brings out the pending summary
// (or the line itself when it came back only once), so the order of lines stays as it was.
//
// There is no timer thread: a pending summary comes out with the next print of any line, with
// flush_due() once the window has passed (owners with a loop of their own call it there), or
// with flush() (at the end of that loop, at exit).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

inline constexpr double DEFAULT_REPEAT_WINDOW_S = 5.0;

// "<line> (repeated N times in S s)", S the span in whole seconds, at least 1.
std::string repeat_summary(std::string_view line, long long repeats, double span_s);

class RepeatCollapser {
 public:
  using Sink = std::function<void(const std::string& line)>;
  using Clock = std::function<double()>;  // seconds from any fixed origin; the steady clock by default

  explicit RepeatCollapser(Sink sink, double window_s = DEFAULT_REPEAT_WINDOW_S, Clock clock = {});
  RepeatCollapser(const RepeatCollapser&) = delete;
  RepeatCollapser& operator=(const RepeatCollapser&) = delete;

  // Writes the line, or counts it as a repeat of the line before. Any thread.
  void print(const std::string& line);
  // Writes the pending summary if its window has passed.
  void flush_due();
  // Writes the pending summary now.
  void flush();
  // Forgets the last line and any pending count, without writing; a window of 0 turns
  // collapsing off.
  void reset(double window_s);

 private:
  double now() const;
  std::optional<std::string> take_pending_locked(double now);

  const Sink sink_;
  const Clock clock_;
  // Held while the sink writes, so a summary and the line after it keep their order.
  std::mutex mutex_;
  double window_s_;                  // guarded by mutex_
  std::optional<std::string> last_;  // guarded by mutex_: the line the window is about
  double window_start_ = 0.0;        // guarded by mutex_
  double last_repeat_ = 0.0;         // guarded by mutex_
  long long repeats_ = 0;            // guarded by mutex_: counted, not yet written
};

}  // namespace tarvik
