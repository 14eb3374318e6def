// Conflict detection off the window's thread: a dense picture of thousands of aircraft costs
// far more than a frame. The window hands over each new picture; the worker takes the newest
// one waiting (older ones are dropped), runs the detector and hands the alerts back.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "bounded_join.h"
#include "conflicts.h"

namespace tarvik::map {

class ConflictWorker {
 public:
  // Called on the worker's thread with each update's first alerts (at most
  // MAX_REPORTED_ALERTS, in the detector's order: violating first, soonest first), how many
  // there are in all, and the picture's time.
  using Done = std::function<void(std::vector<ConflictAlert> alerts, std::size_t total, double t)>;

  ConflictWorker(ConflictDetector::Options options, Done done);
  ~ConflictWorker();  // stops; a detection under way is waited for at most join_timeout_s
  ConflictWorker(const ConflictWorker&) = delete;
  ConflictWorker& operator=(const ConflictWorker&) = delete;

  // Any thread; replaces a picture still waiting.
  void submit(std::vector<ConflictTarget> targets, double t);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  BoundedThread thread_;
};

inline constexpr double CONFLICT_WORKER_JOIN_S = 0.25;
// More than a screen can show or a list can hold; a dense picture of thousands has far more.
inline constexpr std::size_t MAX_REPORTED_ALERTS = 200;

}  // namespace tarvik::map
