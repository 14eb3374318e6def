// Limits console lines of one kind from one source, whatever their varying part: at most
// `limit` lines of a kind in each window of `window_s`; the rest are only counted, and one
// summary "… N more <kind> in S s" is written once the window has passed (with the next line
// of any kind, flush_due() or flush()). Kinds are independent of each other.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvik {

class RepeatLimiter {
 public:
  using Sink = std::function<void(const std::string& line)>;
  using Clock = std::function<double()>;  // seconds from any fixed origin; the steady clock by default

  explicit RepeatLimiter(Sink sink, int limit = 5, double window_s = 1.0, Clock clock = {});
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;

  // `kind` names the lines in the summary ("bad datagrams"). Any thread.
  void print(std::string_view kind, const std::string& line);
  // Writes the summaries whose window has passed.
  void flush_due();
  // Writes every pending summary now.
  void flush();

 private:
  struct Kind {
    double window_start = 0.0;
    double last_held = 0.0;
    int shown = 0;
    long long held = 0;
  };
  double now() const;
  void summarize_locked(const std::string& kind, Kind& k, double now);

  const Sink sink_;
  const int limit_;
  const double window_s_;
  const Clock clock_;
  std::mutex mutex_;  // held while the sink writes, so a summary and the lines keep their order
  std::map<std::string, Kind, std::less<>> kinds_;  // guarded by mutex_
};

}  // namespace tarvik
