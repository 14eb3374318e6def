#include "bounded_join.h"

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// A body that runs until the test lets it end.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  void open() { open_promise.set_value(); }
};

TEST(BoundedThread, KeepsAThreadThatOutlivesItsWaitAndJoinsItLater) {
  Gate gate;
  std::atomic<bool> ended{false};
  BoundedThread t([opened = gate.opened, &ended] {
    opened.wait();
    ended = true;
  });
  for (const double bound : {-1.0, 0.0, std::nan("")}) {
    EXPECT_FALSE(t.join_for(bound)) << bound;
    EXPECT_TRUE(t.joinable()) << bound;
  }
  EXPECT_FALSE(t.try_join());
  EXPECT_FALSE(t.join_until(std::chrono::steady_clock::now()));
  EXPECT_FALSE(t.finished());
  EXPECT_TRUE(t.joinable());

  gate.open();
  EXPECT_TRUE(t.join_until(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(t.finished());
  EXPECT_TRUE(t.join_for(0.0));  // nothing left to wait for
}

TEST(BoundedThread, AnUnboundedWaitWaitsForTheEnd) {
  Gate gate;
  std::atomic<bool> ended{false};
  BoundedThread t([opened = gate.opened, &ended] {
    opened.wait();
    ended = true;
  });
  std::thread opener([&] { gate.open(); });
  EXPECT_TRUE(t.join_for(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(ended);
  opener.join();
}

TEST(BoundedThread, DestructionAndReassignmentJoinAKeptThread) {
  std::atomic<int> ended{0};
  {
    Gate gate;
    BoundedThread t([opened = gate.opened, &ended] {
      opened.wait();
      ++ended;
    });
    EXPECT_FALSE(t.try_join());
    Gate second;
    gate.open();
    t = BoundedThread([opened = second.opened, &ended] {
      opened.wait();
      ++ended;
    });
    EXPECT_EQ(ended, 1);  // the first was joined before the second took its place
    EXPECT_TRUE(t.joinable());
    second.open();
  }
  EXPECT_EQ(ended, 2);  // and the second by the destructor

  BoundedThread none;
  EXPECT_FALSE(none.joinable());
  EXPECT_TRUE(none.finished());
  EXPECT_TRUE(none.join_for(1.0));
}

TEST(BoundedThread, LetsGoOnlyWhenToldOrOnItsOwnThread) {
  // detach(): the thread runs on with what it holds.
  {
    Gate gate;
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    auto held = std::make_shared<int>(7);
    BoundedThread t([opened = gate.opened, held, done] {
      opened.wait();
      EXPECT_EQ(*held, 7);
      done->set_value();
    });
    t.detach();
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(t.join_for(0.0));
    held.reset();
    gate.open();
    ended.wait();
  }
  // finish() on the thread itself: its last owner let go there, so it is detached, not joined.
  {
    Gate gate;
    auto joinable_after = std::make_shared<std::promise<bool>>();
    auto answer = joinable_after->get_future();
    auto owner = std::make_shared<BoundedThread>();
    *owner = BoundedThread([opened = gate.opened, owner, joinable_after]() mutable {
      opened.wait();
      owner->finish();
      const bool still = owner->joinable();
      owner.reset();  // the last owner goes here, on the thread itself
      joinable_after->set_value(still);
    });
    owner.reset();
    gate.open();
    EXPECT_FALSE(answer.get());
  }
}

}  // namespace
}  // namespace tarvik
