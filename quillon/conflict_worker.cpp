#include "conflict_worker.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvik::map {

struct ConflictWorker::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  // guarded by mutex: written by the window, read by the worker
  bool stop = false;
  std::optional<std::pair<std::vector<ConflictTarget>, double>> job;
};

ConflictWorker::ConflictWorker(ConflictDetector::Options options, Done done) : shared_(std::make_shared<Shared>()) {
  thread_ = BoundedThread([shared = shared_, options, done = std::move(done)] {
    ConflictDetector detector(options);
    for (;;) {
      std::pair<std::vector<ConflictTarget>, double> job;
      {
        std::unique_lock lock(shared->mutex);
        shared->cv.wait(lock, [&] { return shared->stop || shared->job.has_value(); });
        if (shared->stop) return;
        job = std::move(*shared->job);
        shared->job.reset();
      }
      const std::vector<ConflictAlert>& all = detector.update(job.first, job.second);
      const std::size_t total = all.size();
      std::vector<ConflictAlert> alerts(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(total, MAX_REPORTED_ALERTS)));
      {
        const std::lock_guard lock(shared->mutex);
        if (shared->stop) return;
      }
      try {
        done(std::move(alerts), total, job.second);
      } catch (const std::exception&) {
        // The receiver reports its own failures; the worker goes on.
      }
    }
  });
}

ConflictWorker::~ConflictWorker() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    shared_->job.reset();
  }
  shared_->cv.notify_all();
  // A detection of a huge picture may run on; it holds only what it owns and posts nothing.
  if (!thread_.join_for(CONFLICT_WORKER_JOIN_S)) thread_.detach();
}

void ConflictWorker::submit(std::vector<ConflictTarget> targets, double t) {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->job.emplace(std::move(targets), t);
  }
  shared_->cv.notify_one();
}

}  // namespace tarvik::map
