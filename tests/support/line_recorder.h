#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fake_fswidget_server.h"

namespace tarvik::testing {

// Collects console lines from any thread, with the time each arrived, for tests to wait on.
class LineRecorder {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      {
        const std::lock_guard lock(mutex_);
        lines_.push_back(line);
        times_.push_back(steady_seconds());
      }
      cv_.notify_all();
    };
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<double> times() const {
    const std::lock_guard lock(mutex_);
    return times_;
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return lines_.size();
  }
  bool wait_for_count(std::size_t n, double timeout_s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<double> times_;
};

// Polls `done` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& done, double timeout_s = 10.0) {
  const double end = steady_seconds() + timeout_s;
  while (!done()) {
    if (steady_seconds() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarvik::testing
