// A hook that holds the thread that calls it until the test lets go, for tests of timed bounds:
// the stop under test must return within its bound while a worker is stuck here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarvik::testing {

class StuckHook {
 public:
  // Far beyond any bound under test, so that a stop which waits for the worker shows as a
  // stop that took this long; short of CTest's time-out, so the test still ends by itself.
  static constexpr double HOLD_S = 40.0;

  // Blocks the calling thread (the first call only; later calls pass) until release().
  void hold() const {
    std::unique_lock lock(state_->mutex);
    if (state_->entered) return;
    state_->entered = true;
    state_->cv.notify_all();
    state_->cv.wait_for(lock, std::chrono::duration<double>(HOLD_S), [&] { return state_->released; });
    state_->returned = true;
    state_->cv.notify_all();
  }
  bool wait_entered(double timeout_s = 10.0) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return state_->entered; });
  }
  // Lets the held thread go and waits until it has left the hook.
  bool release(double timeout_s = 10.0) const {
    std::unique_lock lock(state_->mutex);
    state_->released = true;
    state_->cv.notify_all();
    return state_->cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                               [&] { return !state_->entered || state_->returned; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;   // guarded by mutex, like the two below
    bool released = false;
    bool returned = false;
  };
  // Shared, so a copy in a callback outlives the test's own.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Seconds a call takes.
template <class F>
double seconds_taken(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarvik::testing
