#include "repeat_limiter.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

struct Step {
  double t;
  std::string key;   // empty: flush_due(); "!": flush()
  std::string line;
};

struct LimitCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> expected;
};
void PrintTo(const LimitCase& row, std::ostream* os) { *os << row.name; }

class Limit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limit, WritesTheFirstLinesOfAKindAndSourceAndCountsTheRest) {
  const auto& row = GetParam();
  std::vector<std::string> out;
  double now = 0.0;
  RepeatLimiter limiter([&](const std::string& line) { out.push_back(line); }, {.lines_per_window = 2, .window_s = 1.0},
                        [&] { return now; });
  for (const auto& step : row.steps) {
    now = step.t;
    if (step.key.empty()) {
      limiter.flush_due();
    } else if (step.key == "!") {
      limiter.flush();
    } else {
      limiter.print(step.key, step.line, "bad datagrams");
    }
  }
  EXPECT_EQ(out, row.expected);
}

std::vector<Step> flood(const std::string& key, double from, int count, double gap) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) steps.push_back({from + i * gap, key, key + " #" + std::to_string(i)});
  return steps;
}

template <class... Parts>
std::vector<Step> join(Parts... parts) {
  std::vector<Step> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Limit,
    ::testing::Values(
        LimitCase{"UnderTheLimitAllIsWritten", flood("utf8 a", 0.0, 2, 0.1), {"utf8 a #0", "utf8 a #1"}},
        // Each line names a different byte: the key, not the text, decides.
        LimitCase{"FloodGivesTheFirstLinesThenOneSummary",
                  join(flood("utf8 a", 0.0, 10, 0.05), std::vector<Step>{{1.2, "", ""}}),
                  {"utf8 a #0", "utf8 a #1", "\u2026 8 more bad datagrams in 1 s"}},
        LimitCase{"ANewWindowWritesAgain",
                  join(flood("utf8 a", 0.0, 3, 0.1), flood("utf8 a", 1.5, 3, 0.1)),
                  {"utf8 a #0", "utf8 a #1", "\u2026 1 more bad datagrams in 1 s", "utf8 a #0", "utf8 a #1"}},
        LimitCase{"KindsAndSourcesAreCountedApart",
                  join(flood("utf8 a", 0.0, 3, 0.01), flood("utf8 b", 0.1, 3, 0.01), flood("size a", 0.2, 3, 0.01),
                       std::vector<Step>{{5.0, "!", ""}}),
                  {"utf8 a #0", "utf8 a #1", "utf8 b #0", "utf8 b #1", "size a #0", "size a #1",
                   "\u2026 1 more bad datagrams in 1 s", "\u2026 1 more bad datagrams in 1 s",
                   "\u2026 1 more bad datagrams in 1 s"}},
        LimitCase{"NoSummaryBeforeTheWindowHasPassed",
                  join(flood("utf8 a", 0.0, 4, 0.1), std::vector<Step>{{0.9, "", ""}}), {"utf8 a #0", "utf8 a #1"}},
        LimitCase{"FlushWritesWhatIsPending", join(flood("utf8 a", 0.0, 4, 0.1), std::vector<Step>{{0.5, "!", ""}}),
                  {"utf8 a #0", "utf8 a #1", "\u2026 2 more bad datagrams in 1 s"}},
        LimitCase{"SpanInWholeSeconds",
                  join(flood("utf8 a", 0.0, 2, 0.0),
                       std::vector<Step>{{0.2, "utf8 a", "x"}, {0.9, "utf8 a", "y"}, {3.0, "", ""}}),
                  {"utf8 a #0", "utf8 a #1", "\u2026 2 more bad datagrams in 1 s"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RepeatLimiter, SourcesBeyondTheLimitShareOneCount) {
  std::vector<std::string> out;
  double now = 0.0;
  RepeatLimiter limiter([&](const std::string& line) { out.push_back(line); },
                        {.lines_per_window = 1, .window_s = 1.0, .max_keys = 3}, [&] { return now; });
  for (int source = 0; source < 100; ++source) limiter.print("utf8 " + std::to_string(source), "line", "bad datagrams");
  now = 2.0;
  limiter.flush_due();
  // Three sources of their own, one shared by the other 97, which wrote one line.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.back(), "\u2026 96 more bad datagrams in 1 s");
}

TEST(LimitedSummary, CountsWholeSecondsAtLeastOne) {
  EXPECT_EQ(limited_summary("bad datagrams", 12, 0.2), "\u2026 12 more bad datagrams in 1 s");
  EXPECT_EQ(limited_summary("bad datagrams", 3, 2.6), "\u2026 3 more bad datagrams in 3 s");
}

}  // namespace
}  // namespace tarvik
