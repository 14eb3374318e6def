#include "config_utils.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deep_json.h"
#include "path_text.h"
#include "temp_dir.h"
#include "text_utils.h"

namespace tarvik {
namespace {

// Both configuration files in a fresh folder that stands in for the executable's folder.
class ConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { set_base_dir_for_testing(dir_.path()); }
  void TearDown() override { set_base_dir_for_testing(std::nullopt); }

  // Writes each file whose content is given; nullopt leaves it missing.
  void write_configs(const std::optional<std::string>& grisom, const std::optional<std::string>& tarvik) const {
    if (grisom) dir_.write(std::string(GRISOM_CONFIG_FILE), *grisom);
    if (tarvik) dir_.write(std::string(TARVIK_CONFIG_FILE), *tarvik);
  }

  testing::TempDir dir_;
};

TEST(BaseDir, IsTheFolderOfTheRunningExecutableUnlessRedirected) {
#ifdef _WIN32
  const char* exe_name = "common_tests.exe";
#else
  const char* exe_name = "common_tests";
#endif
  const auto real = _get_base_dir();
  EXPECT_TRUE(std::filesystem::is_regular_file(real / exe_name)) << real;

  testing::TempDir dir;
  set_base_dir_for_testing(dir.path());
  EXPECT_EQ(_get_base_dir(), dir.path());
  set_base_dir_for_testing(std::nullopt);
  EXPECT_EQ(_get_base_dir(), real);
}

struct LoadCase {
  const char* name;
  std::string content;
  bool loads;
};
void PrintTo(const LoadCase& row, std::ostream* os) { *os << row.name; }

class LoadConfigFile : public ConfigFilesTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadConfigFile, GivesOnlyNonEmptyObjects) {
  const auto& row = GetParam();
  write_configs(row.content, std::nullopt);
  const auto config = _load_config_file(GRISOM_CONFIG_FILE);
  // The problem report reads the same way: every file that gives nothing but {} is one.
  EXPECT_EQ(config_file_problems().size(), row.loads || row.content == "{}" ? 0u : 1u);
  ASSERT_EQ(config.has_value(), row.loads);
  if (config) {
    EXPECT_TRUE(config->is_object());
    EXPECT_EQ(config->at("k"), "v\xC3\xA9");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfigFile,
    ::testing::Values(
        LoadCase{"Object", "{\"k\": \"v\xC3\xA9\"}", true},
        LoadCase{"ObjectWithBlanksAndNewlines", "\n  {\"k\": \"v\xC3\xA9\", \"other\": [1, null]}  \n", true},
        LoadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"k\": \"v\xC3\xA9\"}", false},
        LoadCase{"InvalidUtf8InString", "{\"k\": \"v\xE9\"}", false},
        LoadCase{"InvalidJson", "{\"k\": \"v\xC3\xA9\",}", false},
        LoadCase{"TrailingText", "{\"k\": \"v\xC3\xA9\"} x", false},
        LoadCase{"Comment", "// note\n{\"k\": \"v\xC3\xA9\"}", false},
        LoadCase{"EmptyFile", "", false},
        LoadCase{"EmptyObject", "{}", false},
        LoadCase{"List", "[{\"k\": \"v\xC3\xA9\"}]", false},
        LoadCase{"String", "\"k\"", false},
        LoadCase{"Null", "null", false},
        LoadCase{"NestedTooDeeply", "{\"k\": \"v\xC3\xA9\", \"terminal_debug\": " + testing::deep_json_list() + "}", false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(ConfigFilesTest, MissingFileAndFolderInItsPlaceLoadNothing) {
  EXPECT_FALSE(_load_config_file(GRISOM_CONFIG_FILE));
  std::filesystem::create_directory(dir_.path() / GRISOM_CONFIG_FILE);
  EXPECT_FALSE(_load_config_file(GRISOM_CONFIG_FILE));
}

// One row: what tarvik.json holds (nullopt: a folder of that name) and the words that must
// name the cause in the message.
struct ProblemCase {
  const char* name;
  std::optional<std::string> content;
  std::vector<std::string> cause;
};
void PrintTo(const ProblemCase& row, std::ostream* os) { *os << row.name; }

class ConfigFileProblems : public ConfigFilesTest, public ::testing::WithParamInterface<ProblemCase> {};

TEST_P(ConfigFileProblems, UnusableFileGivesNothingAndOneLineThatSaysWhy) {
  const auto& row = GetParam();
  const auto path = dir_.path() / TARVIK_CONFIG_FILE;
  if (row.content) {
    dir_.write(std::string(TARVIK_CONFIG_FILE), *row.content);
  } else {
    std::filesystem::create_directory(path);
  }
  EXPECT_FALSE(_load_config_file(TARVIK_CONFIG_FILE));

  const auto problems = config_file_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, path);
  const std::string& message = problems[0].message;
  const std::string start = "Configuration file " + path_utf8(path) + " is not used: ";
  EXPECT_THAT(message, ::testing::StartsWith(start));
  for (const auto& words : row.cause) EXPECT_THAT(message, ::testing::HasSubstr(words));
  EXPECT_THAT(message, ::testing::EndsWith(". Until then the program runs without it."));
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(message.find("secret"), std::string::npos) << "file content shown";
  EXPECT_LE(message.size() - path_utf8(path).size(), 235u) << message;
}

const std::string DEEP_OBJECT = "{\"k\": " + testing::deep_json_list() + "}";

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFileProblems,
    ::testing::Values(
        ProblemCase{"ByteOrderMark", "\xEF\xBB\xBF{\"api_key\": \"secret\"}",
                    {"byte-order mark", "\"UTF-8 with BOM\"", "Encoding \"UTF-8\""}},
        ProblemCase{"Utf16", std::string("\xFF\xFE{\0}\0", 6), {"UTF-16", "Encoding \"UTF-8\""}},
        ProblemCase{"InvalidUtf8", "{\n  \"api_key\": \"s\xC3\xA9" "cret\xE9\"\n}",
                    {"not UTF-8 text", "line 2, column 21", "Encoding \"UTF-8\""}},
        // The parser stops at the end of the string that follows the missing colon.
        ProblemCase{"SyntaxError", "{\n  \"api_key\": \"secret\",\r\n  \"server\" \"h\u00e9\"\n}",
                    {"not valid JSON", "line 3, column 15", "comma"}},
        ProblemCase{"SyntaxErrorAtTheEnd", "{\"api_key\": \"secret\"", {"not valid JSON", "line 1, column 21"}},
        ProblemCase{"Comment", "{\n  // secret\n}", {"not valid JSON", "line 2, column 3"}},
        ProblemCase{"NestedTooDeeply", DEEP_OBJECT, {"more than 64 levels", "line 1, column 70"}},
        ProblemCase{"ListAtTheTop", "[{\"api_key\": \"secret\"}]",
                    {"a list [ ... ]", "must be one { ... } object like tarvik.example.json"}},
        ProblemCase{"TextAtTheTop", "\"secret\"", {"a single text", "one { ... } object"}},
        ProblemCase{"EmptyFile", "", {"is empty", "one { ... } object"}},
        ProblemCase{"OnlyBlanks", " \r\n\t", {"is empty"}},
        ProblemCase{"FolderOfThatName", std::nullopt, {"is a folder, not a file"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(ConfigFilesTest, MissingFileEmptyObjectAndGoodFileAreNoProblem) {
  EXPECT_TRUE(config_file_problems().empty());
  write_configs("{}", "{\"api_key\": \"k\"}");
  EXPECT_TRUE(config_file_problems().empty());
  EXPECT_FALSE(_load_config_file(GRISOM_CONFIG_FILE));
  EXPECT_TRUE(_load_config_file(TARVIK_CONFIG_FILE));
}

TEST_F(ConfigFilesTest, FileThatCannotBeOpenedSaysSo) {
#ifdef _WIN32
  GTEST_SKIP() << "no portable way to deny reading here";
#else
  const auto path = dir_.write(std::string(TARVIK_CONFIG_FILE), "{\"api_key\": \"secret\"}");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    GTEST_SKIP() << "this user reads any file";
  }
  EXPECT_FALSE(_load_config_file(TARVIK_CONFIG_FILE));
  const auto problems = config_file_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0].message, ::testing::HasSubstr("cannot be read (Permission denied)"));
#endif
}

TEST_F(ConfigFilesTest, BothFilesBadAreReportedInOrderToConsoleAndWindowLog) {
  write_configs("[1]", "\xEF\xBB\xBF{}");
  std::vector<std::string> window_lines;
  ::testing::internal::CaptureStderr();
  const auto reported = report_config_file_problems([&](const std::string& line) { window_lines.push_back(line); });
  const std::string console = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].path, dir_.path() / GRISOM_CONFIG_FILE);
  EXPECT_EQ(reported[1].path, dir_.path() / TARVIK_CONFIG_FILE);
  EXPECT_THAT(reported[0].message, ::testing::HasSubstr("a list"));
  EXPECT_THAT(reported[1].message, ::testing::HasSubstr("byte-order mark"));
  EXPECT_EQ(window_lines, (std::vector<std::string>{reported[0].message, reported[1].message}));
  EXPECT_EQ(console, reported[0].message + "\n" + reported[1].message + "\n");

  // Without a window the console still gets them.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(report_config_file_problems().size(), 2u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), console);
}

// One row: the content of each file (nullopt: missing) and the three answers.
struct SearchCase {
  const char* name;
  std::optional<std::string> grisom;
  std::optional<std::string> tarvik;
  std::optional<std::string> api_key;
  std::optional<std::string> server;  // nullopt: DEFAULT_SERVER_URL
  bool debug_api_requests;
};
void PrintTo(const SearchCase& row, std::ostream* os) { *os << row.name; }

class ConfigSearch : public ConfigFilesTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(ConfigSearch, AnswersFromTheFirstFileThatGivesTheValue) {
  const auto& row = GetParam();
  write_configs(row.grisom, row.tarvik);
  EXPECT_EQ(get_grisom_api_key(), row.api_key);
  EXPECT_EQ(get_server_url(), row.server.value_or(std::string(DEFAULT_SERVER_URL)));
  EXPECT_EQ(get_debug_api_requests(), row.debug_api_requests);
}

const std::string TARVIK_FULL = R"({"api_key": "tk", "server": "tarvik.host", "debug_api_requests": true})";

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigSearch,
    ::testing::Values(
        SearchCase{"NeitherFile", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        SearchCase{"OnlyTarvik", std::nullopt, TARVIK_FULL, "tk", "tarvik.host", true},
        SearchCase{"GrisomWinsAndKeepsItsOwnMissingDebugKey",
                   R"({"api_key": "gk", "server": "grisom.host"})", TARVIK_FULL, "gk", "grisom.host", false},
        SearchCase{"GrisomOnlyApiKeyDecidesDebugOff", R"({"api_key": "gk"})", TARVIK_FULL, "gk", "tarvik.host",
                   false},
        SearchCase{"BlankValuesFallThrough",
                   "{\"api_key\": \"  \\t \", \"server\": \"\\u00a0\\u3000\"}", TARVIK_FULL, "tk", "tarvik.host",
                   false},
        SearchCase{"ValuesTrimmedOfUnicodeBlanksNoSchemeAdded",
                   "{\"api_key\": \"\\u2003 gk\\n\", \"server\": \"  mp.example.org  \"}", std::nullopt, "gk",
                   "mp.example.org", false},
        SearchCase{"WrongTypesFallThrough",
                   R"({"api_key": 12345, "server": ["grisom.host"], "debug_api_requests": 1})", TARVIK_FULL, "tk",
                   "tarvik.host", true},
        SearchCase{"NullDebugDoesNotDecide", R"({"debug_api_requests": null})", TARVIK_FULL, "tk", "tarvik.host",
                   true},
        SearchCase{"NothingDecidesInEitherFile", R"({"debug_api_requests": {}})",
                   R"({"debug_api_requests": 0.0})", std::nullopt, std::nullopt, false},
        SearchCase{"GrisomListSkipped", R"(["api_key", "gk"])", TARVIK_FULL, "tk", "tarvik.host", true},
        SearchCase{"GrisomEmptyObjectSkipped", "{}", TARVIK_FULL, "tk", "tarvik.host", true},
        SearchCase{"GrisomWithByteOrderMarkSkipped", "\xEF\xBB\xBF{\"api_key\": \"gk\"}", TARVIK_FULL, "tk",
                   "tarvik.host", true},
        SearchCase{"DebugStringTrueInCapitals", R"({"debug_api_requests": "TRUE"})", TARVIK_FULL, "tk",
                   "tarvik.host", true},
        SearchCase{"DebugStringFalseDecides", R"({"debug_api_requests": "False"})", TARVIK_FULL, "tk",
                   "tarvik.host", false},
        SearchCase{"DebugStringYesIsOff", R"({"debug_api_requests": "yes"})", TARVIK_FULL, "tk", "tarvik.host",
                   false},
        SearchCase{"DebugStringOneIsOff", R"({"debug_api_requests": "1"})", TARVIK_FULL, "tk", "tarvik.host",
                   false},
        SearchCase{"DebugStringWithBlanksIsOff", R"({"debug_api_requests": " true"})", TARVIK_FULL, "tk",
                   "tarvik.host", false},
        SearchCase{"DebugBooleanFalseDecides", R"({"debug_api_requests": false})", TARVIK_FULL, "tk",
                   "tarvik.host", false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(ConfigFilesTest, DefaultServerUrlIsHttps) {
  EXPECT_TRUE(text::starts_with(get_server_url(), "https://")) << get_server_url();
}

TEST_F(ConfigFilesTest, EveryCallReadsTheFilesAgain) {
  write_configs(R"({"api_key": "first", "debug_api_requests": true})", std::nullopt);
  EXPECT_EQ(get_grisom_api_key(), "first");
  EXPECT_TRUE(get_debug_api_requests());

  write_configs(R"({"api_key": "second", "debug_api_requests": false})", std::nullopt);
  EXPECT_EQ(get_grisom_api_key(), "second");
  EXPECT_FALSE(get_debug_api_requests());

  std::filesystem::remove(dir_.path() / GRISOM_CONFIG_FILE);
  EXPECT_EQ(get_grisom_api_key(), std::nullopt);
}

// Known answers from `printf %s KEY | md5sum`.
TEST(ComputeOwnIcao, FirstSixHexDigitsOfMd5InUpperCase) {
  struct Row {
    std::string key;
    std::string icao;
  };
  const Row rows[] = {
      {"abc", "900150"},                                        // 900150983cd24fb0...
      {"key with spaces", "C80DAE"},                            // c80dae8b6d503666...
      {" x", "F6AD5D"},                                         // not trimmed: f6ad5d21eaa32e5b...
      {"\xC3\x9Cn\xC3\xAF" "code-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "9DDE13"},  // 9dde13012b6ac332...
  };
  for (const auto& row : rows) {
    EXPECT_EQ(compute_own_icao(row.key), row.icao) << row.key;
  }
}

TEST(ComputeOwnIcao, AbsentForAbsentEmptyOrBlankKey) {
  EXPECT_EQ(compute_own_icao(std::nullopt), std::nullopt);
  for (const char* key : {"", "   ", "\t\r\n", "\xC2\xA0\xE3\x80\x80"}) {
    EXPECT_EQ(compute_own_icao(key), std::nullopt) << '"' << key << '"';
  }
}

TEST_F(ConfigFilesTest, OwnIcaoOfTheConfiguredKeyUsesTheTrimmedKey) {
  write_configs(R"({"api_key": "  abc\n"})", std::nullopt);
  EXPECT_EQ(compute_own_icao(get_grisom_api_key()), "900150");
}

}  // namespace
}  // namespace tarvik
