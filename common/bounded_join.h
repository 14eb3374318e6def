// A worker thread whose end can be awaited with a time bound.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarvik {

// Runs a body on its own thread and marks it finished as the body's last act. A thread that
// outlives a bounded wait stays owned: a later call or the destructor joins it. Only detach()
// lets a thread go.
class BoundedThread {
 public:
  using Clock = std::chrono::steady_clock;

  BoundedThread() = default;
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, BoundedThread> && std::invocable<std::decay_t<F>&>)
  explicit BoundedThread(F&& body) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, body = std::forward<F>(body)]() mutable {
      struct Mark {
        State& state;
        ~Mark() {
          {
            const std::lock_guard lock(state.mutex);
            state.finished = true;
          }
          state.cv.notify_all();
        }
      } mark{*state};
      body();
    });
  }
  BoundedThread(BoundedThread&&) noexcept = default;
  BoundedThread& operator=(BoundedThread&& other) noexcept {
    if (this != &other) {
      finish();
      thread_ = std::move(other.thread_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  ~BoundedThread() { finish(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

  // The body has returned (or there is no thread).
  bool finished() const {
    if (!state_) return true;
    const std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Waits until the deadline for the body to return; joins and returns true if it did. On
  // false the thread is still owned.
  template <class Duration>
  bool join_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!thread_.joinable()) return true;
    {
      std::unique_lock lock(state_->mutex);
      if (!state_->cv.wait_until(lock, deadline, [&] { return state_->finished; })) return false;
    }
    thread_.join();
    return true;
  }
  // The same with a bound in seconds; zero or less (or NaN) only looks, a bound beyond any
  // clock (infinity) waits for good.
  bool join_for(double seconds) {
    if (!thread_.joinable()) return true;
    if (seconds > 1e9) {
      join();
      return true;
    }
    if (!(seconds > 0.0)) seconds = 0.0;
    const auto bound = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return join_until(Clock::now() + bound);
  }
  // Joins a thread whose body has returned; never waits for one still running.
  bool try_join() { return join_for(0.0); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins, except on the thread itself (its last owner let go there): that one is ending and
  // is let go.
  void finish() noexcept {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Lets the thread go; it must hold everything it touches.
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;  // guarded by mutex: set by the thread as its last act
  };
  std::thread thread_;
  std::shared_ptr<State> state_;
};

}  // namespace tarvik
