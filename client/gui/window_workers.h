// Internals of the client window shared by its source files: workers, posting, the dot.
#pragma once

#include <QColor>
#include <QMetaObject>
#include <QObject>
#include <QWidget>

#include "elided_label.h"
#include "event_loop_poster.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bounded_join.h"
#include "uplink_client.h"

namespace tarvik::gui_detail {

// A fresh stop state per worker, so a leftover thread is never woken into a new one.
struct StopState {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};

  void request() {
    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    cv.notify_all();
  }
  // True when a stop came during the pause.
  bool pause(double seconds) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop.load(); });
  }
};

// Owns the window's worker threads; joins are bounded and a late thread is let go.
struct WorkerList {
  struct Entry {
    BoundedThread thread;
    std::shared_ptr<StopState> state;
  };
  std::vector<Entry> entries;

  std::shared_ptr<StopState> start(std::function<void(const std::shared_ptr<StopState>&)> body) {
    prune();
    auto state = std::make_shared<StopState>();
    BoundedThread t([state, body = std::move(body)] {
      try {
        body(state);
      } catch (const std::exception&) {
        // The bodies report their own failures; nothing may end the process here.
      }
      {
        const std::lock_guard lock(state->mutex);
        state->done = true;
      }
      state->cv.notify_all();
    });
    entries.push_back({std::move(t), state});
    return state;
  }
  void prune() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->state->done) {
        it->thread.join();
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Asks every worker to end; their pauses and requests end at once.
  void request_all() {
    for (auto& e : entries) e.state->request();
  }
  void finish_all(double timeout_s) {
    request_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (auto& e : entries) {
      if (!e.thread.join_until(deadline)) e.thread.detach();  // it holds what it touches via shared_ptr
    }
    entries.clear();
  }
};

using Poster = EventLoopPoster;

// What the window's workers read and write.
struct Shared {
  std::atomic<bool> is_connected{false};
  std::atomic<bool> server_online{false};
  std::atomic<double> last_udp_time{0.0};
  std::atomic<bool> udp_monitor_running{false};

  std::shared_ptr<TarvikClient> client() const {
    const std::lock_guard lock(mutex_);
    return client_;
  }
  void set_client(std::shared_ptr<TarvikClient> c) {
    const std::lock_guard lock(mutex_);
    client_ = std::move(c);
  }

 private:
  mutable std::mutex mutex_;  // guards client_: written by the event loop, read by any
  std::shared_ptr<TarvikClient> client_;
};

// One connection's callsign poller.
struct PollState {
  unsigned long long connection = 0;
  std::atomic<bool> running{true};
  std::shared_ptr<StopState> stop;
};

// A 10-pixel dot in a 20 x 20 area.
class StatusDot : public QWidget {
 public:
  explicit StatusDot(QWidget* parent);
  void set_colours(const QColor& fill, const QColor& outline);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_{"#888888"};
  QColor outline_{"#666666"};
};

using tarvik::ElidedLabel;

}  // namespace tarvik::gui_detail
