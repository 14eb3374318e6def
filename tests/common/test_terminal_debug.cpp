#include "terminal_debug.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config_utils.h"
#include "temp_dir.h"

namespace tarvik {
namespace {

void set_env(const char* value) {
#ifdef _WIN32
  _putenv_s(TERMINAL_DEBUG_ENV_VAR, value);
#else
  ::setenv(TERMINAL_DEBUG_ENV_VAR, value, 1);
#endif
}

void unset_env() {
#ifdef _WIN32
  _putenv_s(TERMINAL_DEBUG_ENV_VAR, "");
#else
  ::unsetenv(TERMINAL_DEBUG_ENV_VAR);
#endif
}

AllowedChannels all_channels() { return AllowedChannels{}; }
AllowedChannels only(std::set<std::string, std::less<>> names) {
  return AllowedChannels{.all = false, .names = std::move(names)};
}

std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ParseCase {
  const char* name;
  std::string spec;
  AllowedChannels expected;
};
void PrintTo(const ParseCase& row, std::ostream* os) { *os << row.name; }

class ParseSpec : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSpec, GivesTheAllowedSet) {
  const auto& row = GetParam();
  EXPECT_EQ(parse_terminal_debug_spec(row.spec), row.expected) << '"' << row.spec << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseSpec,
    ::testing::Values(
        ParseCase{"Empty", "", all_channels()},
        ParseCase{"All", "all", all_channels()},
        ParseCase{"AllKeywordsInAnyCase", " FuLL ", all_channels()},
        ParseCase{"Star", "*", all_channels()},
        ParseCase{"True", "true", all_channels()},
        ParseCase{"One", "1", all_channels()},
        ParseCase{"Yes", "yes", all_channels()},
        ParseCase{"On", "ON", all_channels()},
        ParseCase{"None", "none", only({})},
        ParseCase{"OffUpperCaseWithBlanks", "  OFF \t", only({})},
        ParseCase{"False", "false", only({})},
        ParseCase{"Zero", "0", only({})},
        ParseCase{"No", "No", only({})},
        ParseCase{"Silent", "silent", only({})},
        ParseCase{"MixedCaseWithBlanksAfterCommas", "ATC, Ledger", only({"atc", "ledger"})},
        ParseCase{"SemicolonsLikeCommas", "atc;ledger", only({"atc", "ledger"})},
        ParseCase{"MixedSeparators", "quillon;atc,ledger", only({"atc", "ledger", "quillon"})},
        ParseCase{"ClientIsAtc", "client", only({"atc"})},
        ParseCase{"KeywordCountsOnlyAsWholeValue", "atc,none", only({"atc"})},
        ParseCase{"AllInsideListIgnored", "all;ledger", only({"ledger"})},
        ParseCase{"UnknownNamesIgnored", "foo, quillon ,,bar", only({"quillon"})},
        ParseCase{"OnlyUnknownNames", "foo,bar", all_channels()},
        ParseCase{"OnlyCommas", ",,,", all_channels()},
        ParseCase{"OnlyNoneKeywordsInList", "none,off", all_channels()},
        ParseCase{"BlankIsNoSeparator", "atc ledger", all_channels()},
        ParseCase{"UnicodeBlanksAroundPieces", "\xC2\xA0" "atc\xE3\x80\x80,\xE2\x80\x83ledger", only({"atc", "ledger"})}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Fresh process-wide state, no environment setting, and a temporary folder for the files.
class TerminalDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unset_env();
    set_base_dir_for_testing(dir_.path());
    reset_terminal_debug_for_testing();
  }
  void TearDown() override {
    unset_env();
    reset_terminal_debug_for_testing();
    set_base_dir_for_testing(std::nullopt);
  }

  void write_grisom(const std::string& content) const { dir_.write(std::string(GRISOM_CONFIG_FILE), content); }
  void write_tarvik(const std::string& content) const { dir_.write(std::string(TARVIK_CONFIG_FILE), content); }

  // Prints one line on each channel, the last one outside the table, and tells which got out.
  // Repeats are not collapsed here: a channel that passed in the call before must show again.
  static std::string passing_channels() {
    set_terminal_debug_repeat_window_for_testing(0.0);
    ::testing::internal::CaptureStdout();
    for (const char* channel : {"atc", "ledger", "quillon", "other"}) terminal_debug_print(channel, channel);
    std::string joined;
    for (const auto& line : split_lines(::testing::internal::GetCapturedStdout())) {
      if (!joined.empty()) joined += ',';
      joined += line;
    }
    return joined;
  }

  testing::TempDir dir_;
};

TEST_F(TerminalDebugTest, WritesTheMessageAsOneLine) {
  ::testing::internal::CaptureStdout();
  terminal_debug_print(CHANNEL_ATC, "[DEBUG ATC] position sent");
  terminal_debug_print(CHANNEL_LEDGER, "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[DEBUG ATC] position sent\n\n");
}

TEST_F(TerminalDebugTest, DefaultLetsEveryChannelThrough) {
  EXPECT_EQ(passing_channels(), "atc,ledger,quillon,other");
}

TEST_F(TerminalDebugTest, FiltersByTheEnvironmentSetting) {
  struct Row {
    const char* env;
    const char* passing;
  };
  const Row rows[] = {
      {"atc", "atc"},          {"client", "atc"}, {"Ledger; QUILLON", "ledger,quillon"}, {"none", ""},
      {"  OFF  ", ""},         {"all", "atc,ledger,quillon,other"},  {"nonsense", "atc,ledger,quillon,other"},
  };
  for (const auto& row : rows) {
    set_env(row.env);
    EXPECT_EQ(passing_channels(), row.passing) << "TARVIK_TERMINAL_DEBUG=" << row.env;
  }
}

TEST_F(TerminalDebugTest, ChannelArgumentIsTrimmedAndCaseFolded) {
  set_env("ledger");
  ::testing::internal::CaptureStdout();
  terminal_debug_print("  LEDGER\t", "ledger line");
  terminal_debug_print(" Atc ", "atc line");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ledger line\n");
}

TEST_F(TerminalDebugTest, CriticalLinesPassEvenUnderNone) {
  set_env("none");
  ::testing::internal::CaptureStdout();
  terminal_debug_print(CHANNEL_ATC, "filtered");
  terminal_debug_print(CHANNEL_ATC, "critical", true);
  terminal_debug_print("other", "critical elsewhere", true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "critical\ncritical elsewhere\n");
}

TEST_F(TerminalDebugTest, EnvironmentWinsOverConfigurationUnlessBlank) {
  write_grisom(R"({"terminal_debug": "atc"})");
  set_env("ledger");
  EXPECT_EQ(passing_channels(), "ledger");
  set_env(" \t ");
  EXPECT_EQ(passing_channels(), "atc");
  unset_env();
  EXPECT_EQ(passing_channels(), "atc");
}

TEST_F(TerminalDebugTest, ConfigurationIsReadOnceUntilLoadedAgain) {
  write_grisom(R"({"terminal_debug": "atc"})");
  EXPECT_EQ(passing_channels(), "atc");

  write_grisom(R"({"terminal_debug": ["ledger"]})");
  EXPECT_EQ(passing_channels(), "atc");

  load_config_terminal_debug_spec();
  EXPECT_EQ(passing_channels(), "ledger");
}

TEST_F(TerminalDebugTest, AbsentConfigurationIsRemembered) {
  EXPECT_EQ(passing_channels(), "atc,ledger,quillon,other");
  write_grisom(R"({"terminal_debug": "atc"})");
  EXPECT_EQ(passing_channels(), "atc,ledger,quillon,other");
}

TEST_F(TerminalDebugTest, ConfiguredFalseOrZeroLetsOnlyCriticalLinesThrough) {
  for (const char* value : {"false", "0"}) {
    write_grisom(std::string(R"({"terminal_debug": )") + value + "}");
    load_config_terminal_debug_spec();
    EXPECT_EQ(passing_channels(), "") << value;
  }
}

TEST_F(TerminalDebugTest, ChangedEnvironmentTakesEffectAtTheNextPrint) {
  set_env("atc");
  EXPECT_EQ(passing_channels(), "atc");
  set_env("ledger");
  EXPECT_EQ(passing_channels(), "ledger");
  invalidate_terminal_debug_cache();
  EXPECT_EQ(passing_channels(), "ledger");
}

struct ScanCase {
  const char* name;
  std::optional<std::string> grisom;
  std::optional<std::string> tarvik;
  std::optional<std::string> expected;
};
void PrintTo(const ScanCase& row, std::ostream* os) { *os << row.name; }

class ScanConfig : public TerminalDebugTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanConfig, GivesTheSettingOfTheFirstFileWithTheKey) {
  const auto& row = GetParam();
  if (row.grisom) write_grisom(*row.grisom);
  if (row.tarvik) write_tarvik(*row.tarvik);
  EXPECT_EQ(_scan_config_terminal_debug_spec(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanConfig,
    ::testing::Values(
        ScanCase{"NeitherFile", std::nullopt, std::nullopt, std::nullopt},
        ScanCase{"StringTrimmedCaseKept", R"({"terminal_debug": "  Ledger, ATC \n"})", std::nullopt, "Ledger, ATC"},
        ScanCase{"ListDropsBlankElements", R"({"terminal_debug": ["atc", "  ", " ledger "]})", std::nullopt,
                 "atc,ledger"},
        ScanCase{"ListElementsOfOtherTypes", R"({"terminal_debug": ["atc", null, 7, true, 2.5, {"a": [1]}]})",
                 std::nullopt, R"(atc,7,true,2.5,{"a":[1]})"},
        ScanCase{"ListOfBlanksIsAbsent", R"({"terminal_debug": ["", " ", null]})", R"({"terminal_debug": "atc"})",
                 std::nullopt},
        ScanCase{"EmptyList", R"({"terminal_debug": []})", std::nullopt, std::nullopt},
        ScanCase{"BooleanTrue", R"({"terminal_debug": true})", std::nullopt, "true"},
        ScanCase{"BooleanFalse", R"({"terminal_debug": false})", std::nullopt, "false"},
        ScanCase{"WholeNumber", R"({"terminal_debug": 0})", std::nullopt, "0"},
        ScanCase{"NegativeNumber", R"({"terminal_debug": -12})", std::nullopt, "-12"},
        ScanCase{"FloatingPointNumber", R"({"terminal_debug": 1.0})", std::nullopt, "1.0"},
        ScanCase{"Object", R"({"terminal_debug": {"atc": true}})", std::nullopt, R"({"atc":true})"},
        ScanCase{"EmptyStringDecidesAbsent", R"({"terminal_debug": ""})", R"({"terminal_debug": "atc"})",
                 std::nullopt},
        ScanCase{"NullFallsThrough", R"({"terminal_debug": null})", R"({"terminal_debug": "atc"})", "atc"},
        ScanCase{"MissingKeyFallsThrough", R"({"api_key": "k"})", R"({"terminal_debug": "ledger"})", "ledger"},
        ScanCase{"GrisomListAtTopSkipped", R"([{"terminal_debug": "atc"}])", R"({"terminal_debug": "ledger"})",
                 "ledger"},
        ScanCase{"GrisomMalformedSkipped", R"({"terminal_debug": "atc")", R"({"terminal_debug": "ledger"})",
                 "ledger"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(TerminalDebugTest, BlankConfiguredSettingLetsAllThroughAndHidesTheLaterFile) {
  write_grisom(R"({"terminal_debug": ""})");
  write_tarvik(R"({"terminal_debug": "atc"})");
  EXPECT_EQ(passing_channels(), "atc,ledger,quillon,other");
}

TEST_F(TerminalDebugTest, LinesOfConcurrentThreadsStayWhole) {
  write_grisom(R"({"terminal_debug": "atc;ledger"})");
  constexpr int THREADS = 8;
  constexpr int LINES = 200;
  auto message = [](int thread) {
    return "[DEBUG] thread " + std::to_string(thread) + " " + std::string(300, static_cast<char>('a' + thread));
  };
  const std::string_view channels[] = {CHANNEL_ATC, CHANNEL_LEDGER, CHANNEL_QUILLON};

  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const auto channel = channels[static_cast<std::size_t>(t) % 3];
      const auto msg = message(t);
      for (int i = 0; i < LINES; ++i) terminal_debug_print(channel, msg);
    });
  }
  // Reloading and invalidating while others print must neither race nor change the outcome.
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) {
      load_config_terminal_debug_spec();
      invalidate_terminal_debug_cache();
    }
  });
  for (auto& th : threads) th.join();
  flush_terminal_debug_repeats();
  const auto lines = split_lines(::testing::internal::GetCapturedStdout());

  // Each thread repeats its line: a run of it may come out as one line and its count.
  std::vector<long long> counts(THREADS, 0);
  for (const auto& line : lines) {
    bool known = false;
    for (int t = 0; t < THREADS; ++t) {
      const auto msg = message(t);
      if (line == msg) {
        ++counts[static_cast<std::size_t>(t)];
        known = true;
      } else if (line.starts_with(msg + " (repeated ")) {
        counts[static_cast<std::size_t>(t)] += std::stoll(line.substr(msg.size() + 11));
        known = true;
      }
    }
    ASSERT_TRUE(known) << "mixed or broken line: " << line;
  }
  for (int t = 0; t < THREADS; ++t) {
    const bool quillon = t % 3 == 2;
    EXPECT_EQ(counts[static_cast<std::size_t>(t)], quillon ? 0 : LINES) << "thread " << t;
  }
}

TEST_F(TerminalDebugTest, ARepeatedLineIsWrittenOnceAndCounted) {
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 1000; ++i) terminal_debug_print(CHANNEL_ATC, "[DEBUG ATC] request failed: Connection refused");
  terminal_debug_print(CHANNEL_LEDGER, "[DEBUG LEDGER] row written");
  terminal_debug_print(CHANNEL_ATC, "[DEBUG ATC] request failed: Connection refused");
  terminal_debug_print(CHANNEL_LEDGER, "[DEBUG LEDGER] row written");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[DEBUG ATC] request failed: Connection refused\n"
            "[DEBUG ATC] request failed: Connection refused (repeated 999 times in 1 s)\n"
            "[DEBUG LEDGER] row written\n"
            "[DEBUG ATC] request failed: Connection refused\n"
            "[DEBUG LEDGER] row written\n");
}

TEST_F(TerminalDebugTest, FilteredLinesDoNotBreakARunButBringOutADueCount) {
  set_env("atc");
  set_terminal_debug_repeat_window_for_testing(0.2);
  ::testing::internal::CaptureStdout();
  terminal_debug_print(CHANNEL_ATC, "again");
  terminal_debug_print(CHANNEL_LEDGER, "filtered");
  terminal_debug_print(CHANNEL_ATC, "again");
  terminal_debug_print(CHANNEL_ATC, "again");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  terminal_debug_print(CHANNEL_LEDGER, "filtered");  // prints nothing itself
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "again\nagain (repeated 2 times in 1 s)\n");
}

TEST_F(TerminalDebugTest, CriticalLinesAreCollapsedToo) {
  set_env("none");
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) terminal_debug_print(CHANNEL_ATC, "critical", true);
  flush_terminal_debug_repeats();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "critical\ncritical (repeated 2 times in 1 s)\n");
}

}  // namespace
}  // namespace tarvik
