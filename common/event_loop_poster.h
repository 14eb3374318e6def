// Hands work from a worker thread to a window's event loop while the window exists; posts after
// the window has detached it are dropped, so a late worker never touches a window that is gone.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <mutex>

namespace tarvik {

struct EventLoopPoster {
  std::mutex mutex;
  QObject* target = nullptr;  // guarded by mutex: cleared by the window before it goes

  void post(std::function<void()> fn) {
    const std::lock_guard lock(mutex);
    if (target != nullptr) QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
  }
  void detach() {
    const std::lock_guard lock(mutex);
    target = nullptr;
  }
};

}  // namespace tarvik
