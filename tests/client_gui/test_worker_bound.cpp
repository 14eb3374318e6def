// The window's workers end within a bound: finish_all() asks each to stop, waits at most its
// time-out for all of them together, and lets a worker that is stuck elsewhere go.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "gui_logic.h"
#include "stuck_hook.h"
#include "window_workers.h"

namespace tarvik {
namespace {

using gui_detail::StopState;
using gui_detail::WorkerList;
using testing::StuckHook;

constexpr double MARGIN_S = 8.0;  // a loaded 2-core machine under a sanitizer or wine

TEST(WindowWorkers, FinishAllReturnsWithinItsBoundWhileWorkersAreStuck) {
  const StuckHook stuck;
  auto polite_ended = std::make_shared<std::atomic<bool>>(false);
  WorkerList workers;
  // One that ignores the stop, one that waits for it, and a second stuck one.
  workers.start([stuck](const std::shared_ptr<StopState>&) { stuck.hold(); });
  workers.start([polite_ended](const std::shared_ptr<StopState>& s) {
    while (!s->pause(60.0)) {
    }
    *polite_ended = true;
  });
  const StuckHook second;
  workers.start([second](const std::shared_ptr<StopState>&) { second.hold(); });
  ASSERT_TRUE(stuck.wait_entered());
  ASSERT_TRUE(second.wait_entered());

  const double taken = testing::seconds_taken([&] { workers.finish_all(gui::CLOSE_WORKER_JOIN_S); });
  EXPECT_LT(taken, gui::CLOSE_WORKER_JOIN_S + MARGIN_S);
  EXPECT_TRUE(*polite_ended);
  EXPECT_TRUE(workers.entries.empty());
  EXPECT_TRUE(stuck.release());
  EXPECT_TRUE(second.release());
}

}  // namespace
}  // namespace tarvik
