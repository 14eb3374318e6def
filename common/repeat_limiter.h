// Limits console lines of one kind from one source, whatever their varying part: within a
// window (1 s by default) the first few lines (5) are written, the rest only counted, and once
// the window has passed one summary says how many were left out: "… N more bad datagrams in
// S s". A flood of garbage thus costs a handful of lines a second, not one per datagram.
//
// There is no timer thread: a due summary comes out with the next print of any line, with
// flush_due() (owners with a loop of their own call it there), or with flush().
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik {

// "… N more {what} in S s", S the span in whole seconds, at least 1.
std::string limited_summary(std::string_view what, long long left_out, double span_s);

struct RepeatLimits {
  int lines_per_window = 5;
  double window_s = 1.0;
  // Kinds and sources followed at once; lines beyond them share one count.
  std::size_t max_keys = 64;
};

class RepeatLimiter {
 public:
  using Sink = std::function<void(const std::string& line)>;
  using Clock = std::function<double()>;  // seconds from any fixed origin; the steady clock by default
  using Limits = RepeatLimits;

  explicit RepeatLimiter(Sink sink, Limits limits = {}, Clock clock = {});
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;

  // Writes the line, or counts it when `key` (its kind and source) has had its share of the
  // window. `what` names such lines in the summary ("bad datagrams"). Any thread.
  void print(const std::string& key, const std::string& line, std::string_view what);
  // Writes the summaries whose windows have passed.
  void flush_due();
  // Writes every pending summary now.
  void flush();

 private:
  struct Window {
    double start = 0.0;
    double last_left_out = 0.0;
    int written = 0;
    long long left_out = 0;
    std::string what;
  };
  double now() const;
  // Ends the windows that have passed (all with `all`), writing their summaries; under mutex_.
  void close_windows_locked(double now, bool all);

  const Sink sink_;
  const Limits limits_;
  const Clock clock_;
  std::mutex mutex_;  // held while the sink writes, so summaries and lines keep their order
  std::map<std::string, Window> windows_;  // guarded by mutex_
};

}  // namespace tarvik
