#include "repeat_limiter.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvik {
namespace {

using ::testing::ElementsAre;

struct Fixture {
  double t = 0.0;
  std::vector<std::string> lines;
  RepeatLimiter limiter{[this](const std::string& l) { lines.push_back(l); }, 2, 10.0, [this] { return t; }};
};

// Lines that differ only in their varying part are one kind: two pass, the rest are summed up
// once the window has passed, and the next window lets two through again.
TEST(RepeatLimiter, AFewLinesOfAKindPassAndTheRestAreSummedUp) {
  Fixture f;
  for (int i = 0; i < 6; ++i, f.t += 1.0) f.limiter.print("bad datagrams", "bad datagram " + std::to_string(i));
  EXPECT_THAT(f.lines, ElementsAre("bad datagram 0", "bad datagram 1"));
  f.limiter.flush_due();  // window not over yet
  EXPECT_EQ(f.lines.size(), 2U);
  f.t = 10.0;
  f.limiter.print("bad datagrams", "bad datagram 10");
  EXPECT_THAT(f.lines, ElementsAre("bad datagram 0", "bad datagram 1", "\xE2\x80\xA6 4 more bad datagrams in 5 s",
                                   "bad datagram 10"));
}

TEST(RepeatLimiter, KindsAreLimitedApartAndSummariesComeWhenDueOrAtTheEnd) {
  Fixture f;
  for (int i = 0; i < 3; ++i) {
    f.limiter.print("read errors", "read " + std::to_string(i));
    f.limiter.print("write errors", "write " + std::to_string(i));
  }
  EXPECT_THAT(f.lines, ElementsAre("read 0", "write 0", "read 1", "write 1"));
  f.t = 12.0;
  f.limiter.flush_due();
  EXPECT_THAT(f.lines, ElementsAre("read 0", "write 0", "read 1", "write 1", "\xE2\x80\xA6 1 more read errors in 1 s",
                                   "\xE2\x80\xA6 1 more write errors in 1 s"));
  f.limiter.print("read errors", "read 3");
  f.limiter.print("read errors", "read 4");
  f.limiter.print("read errors", "read 5");
  f.limiter.flush();
  EXPECT_EQ(f.lines.back(), "\xE2\x80\xA6 1 more read errors in 1 s");
  f.limiter.flush();  // nothing pending: nothing written
  EXPECT_EQ(f.lines.size(), 9U);
}

TEST(RepeatLimiter, ManyThreadsPrintingKeepTheLimit) {
  std::vector<std::string> lines;
  RepeatLimiter limiter([&](const std::string& l) { lines.push_back(l); }, 5, 3600.0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) limiter.print("lines", "x");
    });
  for (auto& t : threads) t.join();
  limiter.flush();
  EXPECT_THAT(lines, ElementsAre("x", "x", "x", "x", "x", ::testing::StartsWith("\xE2\x80\xA6 3995 more lines in ")));
}

}  // namespace
}  // namespace tarvik
