#include "repeat_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace tarvik {

namespace {
// The key that lines share once max_keys kinds and sources are followed.
const std::string OVERFLOW_KEY = "\x01overflow";
}  // namespace

std::string limited_summary(std::string_view what, long long left_out, double span_s) {
  const long long seconds = std::max(1LL, std::llround(span_s));
  return "\u2026 " + std::to_string(left_out) + " more " + std::string(what) + " in " + std::to_string(seconds) + " s";
}

RepeatLimiter::RepeatLimiter(Sink sink, Limits limits, Clock clock)
    : sink_(std::move(sink)), limits_(limits), clock_(std::move(clock)) {}

double RepeatLimiter::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void RepeatLimiter::close_windows_locked(double now, bool all) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    Window& w = it->second;
    if (!all && now - w.start < limits_.window_s) {
      ++it;
      continue;
    }
    if (w.left_out > 0) sink_(limited_summary(w.what, w.left_out, w.last_left_out - w.start));
    it = windows_.erase(it);
  }
}

void RepeatLimiter::print(const std::string& key, const std::string& line, std::string_view what) {
  const std::lock_guard lock(mutex_);
  const double t = now();
  close_windows_locked(t, false);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    const std::string& use = windows_.size() < limits_.max_keys ? key : OVERFLOW_KEY;
    it = windows_.try_emplace(use, Window{.start = t, .what = std::string(what)}).first;
  }
  Window& w = it->second;
  if (w.written < limits_.lines_per_window) {
    ++w.written;
    sink_(line);
    return;
  }
  ++w.left_out;
  w.last_left_out = t;
}

void RepeatLimiter::flush_due() {
  const std::lock_guard lock(mutex_);
  close_windows_locked(now(), false);
}

void RepeatLimiter::flush() {
  const std::lock_guard lock(mutex_);
  close_windows_locked(now(), true);
}

}  // namespace tarvik
