#include "repeat_collapser.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace tarvik {

std::string repeat_summary(std::string_view line, long long repeats, double span_s) {
  const long long seconds = std::max(1LL, std::llround(span_s));
  std::string out(line);
  out += " (repeated " + std::to_string(repeats) + " times in " + std::to_string(seconds) + " s)";
  return out;
}

RepeatCollapser::RepeatCollapser(Sink sink, double window_s, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)), window_s_(window_s) {}

double RepeatCollapser::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What to write for the counted repeats, and a new window from now.
std::optional<std::string> RepeatCollapser::take_pending_locked(double now) {
  if (repeats_ == 0 || !last_) return std::nullopt;
  // A single repeat is as short as its summary, and exact.
  std::string out = repeats_ == 1 ? *last_ : repeat_summary(*last_, repeats_, last_repeat_ - window_start_);
  repeats_ = 0;
  window_start_ = now;
  return out;
}

void RepeatCollapser::print(const std::string& line) {
  const std::lock_guard lock(mutex_);
  const double t = now();
  if (last_ && *last_ == line) {
    ++repeats_;
    last_repeat_ = t;
    if (t - window_start_ < window_s_) return;
    // This repeat closes the window: out with the count, itself included.
    if (auto out = take_pending_locked(t)) sink_(*out);
    return;
  }
  auto pending = take_pending_locked(t);
  last_ = line;
  window_start_ = t;
  if (pending) sink_(*pending);
  sink_(line);
}

void RepeatCollapser::flush_due() {
  const std::lock_guard lock(mutex_);
  if (repeats_ == 0) return;
  const double t = now();
  if (t - window_start_ < window_s_) return;
  if (auto out = take_pending_locked(t)) sink_(*out);
}

void RepeatCollapser::flush() {
  const std::lock_guard lock(mutex_);
  if (auto out = take_pending_locked(now())) sink_(*out);
}

void RepeatCollapser::reset(double window_s) {
  const std::lock_guard lock(mutex_);
  window_s_ = window_s;
  last_.reset();
  repeats_ = 0;
}

}  // namespace tarvik
