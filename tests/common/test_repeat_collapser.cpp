#include "repeat_collapser.h"

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

constexpr const char* DUE = "<flush_due>";
constexpr const char* FLUSH = "<flush>";

struct Step {
  double t;
  const char* what;  // a line to print, or DUE / FLUSH
};

struct CollapseCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> expected;
};
void PrintTo(const CollapseCase& row, std::ostream* os) { *os << row.name; }

class Collapse : public ::testing::TestWithParam<CollapseCase> {};

TEST_P(Collapse, WritesTheFirstLineAndSumsUpItsRepeats) {
  const auto& row = GetParam();
  std::vector<std::string> out;
  double now = 0.0;
  RepeatCollapser collapser([&](const std::string& line) { out.push_back(line); }, 5.0, [&] { return now; });
  for (const auto& step : row.steps) {
    now = step.t;
    if (std::string(step.what) == DUE) {
      collapser.flush_due();
    } else if (std::string(step.what) == FLUSH) {
      collapser.flush();
    } else {
      collapser.print(step.what);
    }
  }
  EXPECT_EQ(out, row.expected);
}

const std::string A = "A";
const std::string A_SUMMARY_3_IN_3 = "A (repeated 3 times in 3 s)";

INSTANTIATE_TEST_SUITE_P(
    Table, Collapse,
    ::testing::Values(
        CollapseCase{"DifferentLinesAllPrint", {{0, "A"}, {0, "B"}, {0, "A"}, {0, "B"}}, {"A", "B", "A", "B"}},
        CollapseCase{"ADifferentLineBringsOutTheCountFirst",
                     {{0, "A"}, {1, "A"}, {2, "A"}, {3, "A"}, {3.5, "B"}},
                     {"A", A_SUMMARY_3_IN_3, "B"}},
        CollapseCase{"OneRepeatIsWrittenAsItself", {{0, "A"}, {1, "A"}, {2, "B"}}, {"A", "A", "B"}},
        CollapseCase{"AFloodGivesOneSummaryPerWindow",
                     {{0, "A"}, {1, "A"}, {2, "A"}, {3, "A"}, {4, "A"}, {5, "A"}, {6, "A"}, {7, "A"}, {8, "A"},
                      {9, "A"}, {10, "A"}, {10.5, "A"}, {11, "A"}, {11, FLUSH}},
                     {"A", "A (repeated 5 times in 5 s)", "A (repeated 5 times in 5 s)",
                      "A (repeated 2 times in 1 s)"}},
        CollapseCase{"TheCountIsDueOnceTheWindowHasPassed",
                     {{0, "A"}, {1, "A"}, {2, "A"}, {3, "A"}, {4.9, DUE}, {5, DUE}, {6, DUE}},
                     {"A", A_SUMMARY_3_IN_3}},
        CollapseCase{"NothingDueWithoutRepeats", {{0, "A"}, {9, DUE}, {9, FLUSH}}, {"A"}},
        CollapseCase{"TheLineAgainAfterAQuietWindowPrints", {{0, "A"}, {10, "A"}, {20, "A"}}, {"A", "A", "A"}},
        CollapseCase{"AfterASummaryANewWindowStarts",
                     {{0, "A"}, {1, "A"}, {2, "A"}, {3, "A"}, {5, DUE}, {6, "A"}, {7, "B"}},
                     {"A", A_SUMMARY_3_IN_3, "A", "B"}},
        CollapseCase{"ABurstWithinASecondSaysOneSecond",
                     {{0, "A"}, {0.01, "A"}, {0.02, "A"}, {0.03, FLUSH}},
                     {"A", "A (repeated 2 times in 1 s)"}},
        CollapseCase{"LinesDifferingInBlanksAreDifferent", {{0, "A"}, {0, "A "}, {0, "A"}}, {"A", "A ", "A"}}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

TEST(RepeatCollapser, AWindowOfZeroCollapsesNothing) {
  std::vector<std::string> out;
  RepeatCollapser collapser([&](const std::string& line) { out.push_back(line); }, 0.0, [] { return 1.0; });
  for (int i = 0; i < 3; ++i) collapser.print("A");
  EXPECT_EQ(out, (std::vector<std::string>{"A", "A", "A"}));
}

TEST(RepeatCollapser, CountsEveryLineOfConcurrentThreads) {
  std::vector<std::string> out;  // written under the collapser's own lock
  RepeatCollapser collapser([&](const std::string& line) { out.push_back(line); });
  constexpr int THREADS = 6;
  constexpr int LINES = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < LINES; ++i) {
        collapser.print(t % 2 == 0 ? "even" : "odd");
        if (i % 100 == 0) collapser.flush_due();
      }
    });
  }
  for (auto& th : threads) th.join();
  collapser.flush();
  long long even = 0, odd = 0;
  for (const auto& line : out) {
    auto& count = line.starts_with("even") ? even : odd;
    const auto open = line.find(" (repeated ");
    count += open == std::string::npos ? 1 : std::stoll(line.substr(open + 11));
  }
  EXPECT_EQ(even, THREADS / 2 * LINES);
  EXPECT_EQ(odd, THREADS / 2 * LINES);
}

}  // namespace
}  // namespace tarvik
