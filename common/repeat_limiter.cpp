#include "repeat_limiter.h"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvik {

RepeatLimiter::RepeatLimiter(Sink sink, int limit, double window_s, Clock clock)
    : sink_(std::move(sink)), limit_(limit), window_s_(window_s), clock_(std::move(clock)) {}

double RepeatLimiter::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void RepeatLimiter::summarize_locked(const std::string& kind, Kind& k, double now) {
  if (k.held > 0) {
    const double span = std::max(1.0, std::round(k.last_held - k.window_start));
    sink_("\xE2\x80\xA6 " + std::to_string(k.held) + " more " + kind + " in " +
          std::to_string(static_cast<long long>(span)) + " s");
  }
  k = Kind{now, now, 0, 0};
}

void RepeatLimiter::print(std::string_view kind, const std::string& line) {
  const double t = now();
  std::lock_guard lock(mutex_);
  for (auto& [name, k] : kinds_)
    if (k.held > 0 && t - k.window_start >= window_s_) summarize_locked(name, k, t);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{t, t, 0, 0}).first;
  Kind& k = it->second;
  if (t - k.window_start >= window_s_) summarize_locked(it->first, k, t);
  if (k.shown < limit_) {
    ++k.shown;
    sink_(line);
  } else {
    ++k.held;
    k.last_held = t;
  }
}

void RepeatLimiter::flush_due() {
  const double t = now();
  std::lock_guard lock(mutex_);
  for (auto& [name, k] : kinds_)
    if (k.held > 0 && t - k.window_start >= window_s_) summarize_locked(name, k, t);
}

void RepeatLimiter::flush() {
  const double t = now();
  std::lock_guard lock(mutex_);
  for (auto& [name, k] : kinds_)
    if (k.held > 0) summarize_locked(name, k, t);
}

}  // namespace tarvik
