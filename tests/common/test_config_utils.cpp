#include "config_utils.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "deep_json.h"
#include "path_text.h"
#include "read_only_folder.h"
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
        LoadCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF{\"k\": \"v\xC3\xA9\"}", true},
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
  const auto path = dir_.path() / TARVIK_CONFIG_FILE;
#ifdef _WIN32
  // Another program holds the file open and shares it with nobody (an editor, a sync tool).
  dir_.write(std::string(TARVIK_CONFIG_FILE), "{\"api_key\": \"secret\"}");
  const HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const char* cause = "cannot be read (";
#else
  // A link that leads to itself cannot be opened by anyone, root included.
  std::filesystem::create_symlink(TARVIK_CONFIG_FILE, path);
  const char* cause = "cannot be read (Too many levels of symbolic links)";
#endif
  EXPECT_FALSE(_load_config_file(TARVIK_CONFIG_FILE));
  const auto problems = config_file_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0].message, ::testing::HasSubstr(cause));
  EXPECT_THAT(problems[0].message, ::testing::HasSubstr("Close any program that has it open"));
  EXPECT_THAT(problems[0].message, ::testing::Not(::testing::HasSubstr("secret")));
#ifdef _WIN32
  CloseHandle(held);
#else
  // Without the right to read, for a user other than root.
  std::filesystem::remove(path);
  dir_.write(std::string(TARVIK_CONFIG_FILE), "{\"api_key\": \"secret\"}");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  if (geteuid() != 0) {
    ASSERT_EQ(config_file_problems().size(), 1u);
    EXPECT_THAT(config_file_problems()[0].message, ::testing::HasSubstr("cannot be read (Permission denied)"));
  }
#endif
}

TEST_F(ConfigFilesTest, BothFilesBadAreReportedInOrderToConsoleAndWindowLog) {
  write_configs("[1]", "\xEF\xBB\xBF{,}");
  std::vector<std::string> window_lines;
  ::testing::internal::CaptureStderr();
  const auto reported = report_config_file_problems([&](const std::string& line) { window_lines.push_back(line); });
  const std::string console = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].path, dir_.path() / GRISOM_CONFIG_FILE);
  EXPECT_EQ(reported[1].path, dir_.path() / TARVIK_CONFIG_FILE);
  EXPECT_THAT(reported[0].message, ::testing::HasSubstr("a list"));
  EXPECT_THAT(reported[1].message, ::testing::HasSubstr("line 1, column 2"));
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
        SearchCase{"GrisomWithByteOrderMarkRead", "\xEF\xBB\xBF{\"api_key\": \"gk\"}", TARVIK_FULL, "gk",
                   "tarvik.host", false},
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

TEST_F(ConfigFilesTest, AControlCharacterMakesAKeyOrServerUnusableAndIsExplained) {
  struct Row {
    const char* name;
    std::string value;  // a JSON text
    const char* words;
  } rows[] = {
      {"line break", R"("k1\r\nX-Injected: yes")", "a line break"},
      {"tab", R"("k1\tk2")", "a tab"},
      {"bell", R"("k1\u0007")", "an invisible control character (U+0007)"},
      {"next line (C1)", R"("k1\u0085k2")", "a line break"},
      {"delete", R"("k1\u007f")", "(U+007F)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_configs(R"({"api_key": )" + row.value + R"(, "server": )" + row.value + "}",
                  R"({"api_key": "good-key", "other": 1})");
    EXPECT_EQ(get_grisom_api_key(), "good-key") << "the next file's key is used";
    EXPECT_EQ(get_server_url(), DEFAULT_SERVER_URL);
    const auto problems = config_file_problems();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_THAT(problems[0].message, ::testing::HasSubstr("grisom.json"));
    EXPECT_THAT(problems[0].message, ::testing::HasSubstr("\"api_key\" is not used"));
    EXPECT_THAT(problems[1].message, ::testing::HasSubstr("\"server\" is not used"));
    for (const auto& p : problems) {
      EXPECT_THAT(p.message, ::testing::HasSubstr(row.words));
      EXPECT_THAT(p.message, ::testing::Not(::testing::HasSubstr("k1"))) << "never the value itself";
      for (const char c : p.message) EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
    }
  }
  // Blanks around a value are trimmed before the check; inside ones are no control characters.
  write_configs(R"({"api_key": "\r\n key with spaces \t"})", std::nullopt);
  EXPECT_EQ(get_grisom_api_key(), "key with spaces");
  EXPECT_TRUE(config_file_problems().empty());
}

struct SeparationCase {
  const char* name;
  std::optional<std::string> grisom;
  std::optional<std::string> tarvik;
  ConflictSeparation expected;
  std::vector<std::string> problems;  // a part of each problem's message, in order
};
void PrintTo(const SeparationCase& row, std::ostream* os) { *os << row.name; }

class ConflictSeparationSetting : public ConfigFilesTest, public ::testing::WithParamInterface<SeparationCase> {};

TEST_P(ConflictSeparationSetting, TheFirstFileThatHoldsAThresholdDecidesAndABadOneGivesTheDefault) {
  const auto& row = GetParam();
  write_configs(row.grisom, row.tarvik);
  EXPECT_EQ(get_conflict_separation(), row.expected);
  const auto problems = config_file_problems();
  ASSERT_EQ(problems.size(), row.problems.size());
  for (std::size_t i = 0; i < problems.size(); ++i) {
    EXPECT_THAT(problems[i].message, ::testing::HasSubstr(row.problems[i]));
    EXPECT_THAT(problems[i].message, ::testing::HasSubstr("Until then the maps use the default"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConflictSeparationSetting,
    ::testing::Values(
        SeparationCase{"NoFileGivesTheDefaults", std::nullopt, std::nullopt, {3.0, 1000.0}, {}},
        SeparationCase{"TarvikValuesWholeAndFractional", std::nullopt,
                       R"({"conflict_lateral_nm": 5.5, "conflict_vertical_ft": 2000})", {5.5, 2000.0}, {}},
        SeparationCase{"BoundsThemselvesAreGood", std::nullopt,
                       R"({"conflict_lateral_nm": 0.5, "conflict_vertical_ft": 5000})", {0.5, 5000.0}, {}},
        SeparationCase{"GrisomDecidesEachKeyItHolds", R"({"conflict_lateral_nm": 8})",
                       R"({"conflict_lateral_nm": 2, "conflict_vertical_ft": 1500})", {8.0, 1500.0}, {}},
        SeparationCase{"NullInGrisomLeavesItToTarvik", R"({"conflict_lateral_nm": null, "api_key": "k"})",
                       R"({"conflict_lateral_nm": 2})", {2.0, 1000.0}, {}},
        SeparationCase{"TooSmallAndTooLarge", std::nullopt,
                       R"({"conflict_lateral_nm": 0.1, "conflict_vertical_ft": 50000})", {3.0, 1000.0},
                       {"tarvik.json: \"conflict_lateral_nm\" is not used: its \"conflict_lateral_nm\" value is below "
                        "the smallest that makes sense, 0.5 nautical miles. Write a number of nautical miles from 0.5 to 20 (or "
                        "set it in the launcher's Settings).",
                        "\"conflict_vertical_ft\" value is above the largest that makes sense, 5000 feet. Write a "
                        "number of feet from 100 to 5000"}},
        SeparationCase{"TextInQuotesIsNoNumber", std::nullopt, R"({"conflict_lateral_nm": "5"})", {3.0, 1000.0},
                       {"value is a text in quotes, not a number. Write a number of nautical miles from 0.5 to 20"}},
        SeparationCase{"OtherTypesAreNoNumber", std::nullopt,
                       R"({"conflict_lateral_nm": true, "conflict_vertical_ft": [1000]})", {3.0, 1000.0},
                       {"value is true or false, not a number", "value is a list [ ... ], not a number"}},
        SeparationCase{"ABadValueInGrisomIsNotMadeGoodByTarvik", R"({"conflict_vertical_ft": -1000})",
                       R"({"conflict_vertical_ft": 1500})", {3.0, 1000.0},
                       {"grisom.json: \"conflict_vertical_ft\" is not used"}},
        SeparationCase{"AShadowedBadValueIsNoProblem", R"({"conflict_vertical_ft": 1500})",
                       R"({"conflict_vertical_ft": "high"})", {3.0, 1500.0}, {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(EscapeControlCharacters, WritesEachOneOut) {
  EXPECT_EQ(escape_control_characters("http://h\r\nHost: x\t\x07\x7F\xC2\x85/\xC3\xA9"),
            "http://h\\r\\nHost: x\\t\\x07\\x7F\\u0085/\xC3\xA9");
  EXPECT_EQ(escape_control_characters("plain"), "plain");
}

// tarvik.json written by the settings dialog's Save.
class SaveTarvikConfig : public ConfigFilesTest {
 protected:
  std::string tarvik() const { return testing::read_file(dir_.path() / TARVIK_CONFIG_FILE); }
};

TEST_F(SaveTarvikConfig, KeepsOtherMembersInPlaceWritesPlainUtf8AndLeavesGrisomAlone) {
  const std::string grisom = "\xEF\xBB\xBF{\"api_key\": \"from-grisom\"}";
  write_configs(grisom, "\xEF\xBB\xBF{\"ferrolog_export\": true, \"server\": \"old.example\", \"nested\": {\"a\": [1, "
                        "2]}, \"note\": \"caf\xC3\xA9\", \"terminal_debug\": [\"atc\"]}");
  const auto saved = save_tarvik_config({.api_key = "new-key",
                                         .server = "",
                                         .debug_api_requests = true,
                                         .terminal_debug = nlohmann::ordered_json::array({"atc", "ledger"})});
  ASSERT_TRUE(saved.ok()) << saved.message;
  EXPECT_EQ(saved.path, dir_.path() / TARVIK_CONFIG_FILE);
  const std::string written = tarvik();
  EXPECT_FALSE(text::starts_with(written, "\xEF\xBB\xBF"));
  EXPECT_THAT(written, ::testing::HasSubstr("caf\xC3\xA9")) << "written as UTF-8, not escaped";
  EXPECT_EQ(written.back(), '\n');
  EXPECT_EQ(nlohmann::ordered_json::parse(written).dump(),
            R"({"ferrolog_export":true,"nested":{"a":[1,2]},"note":"café","terminal_debug":["atc","ledger"],)"
            R"("api_key":"new-key","debug_api_requests":true})");
  EXPECT_EQ(testing::read_file(dir_.path() / GRISOM_CONFIG_FILE), grisom);
  // Nothing left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 2u);

  // Absent fields leave members as they are; null removes the channels.
  ASSERT_TRUE(save_tarvik_config({.terminal_debug = nlohmann::ordered_json()}).ok());
  const auto again = nlohmann::ordered_json::parse(tarvik());
  EXPECT_EQ(again.at("api_key"), "new-key");
  EXPECT_FALSE(again.contains("terminal_debug"));
  EXPECT_TRUE(again.at("debug_api_requests").get<bool>());

  // The thresholds: whole numbers without a fraction, and what the maps then read.
  ASSERT_TRUE(save_tarvik_config({.conflict_lateral_nm = 2.5, .conflict_vertical_ft = 1500.0}).ok());
  EXPECT_THAT(tarvik(), ::testing::HasSubstr("\"conflict_lateral_nm\": 2.5,\n  \"conflict_vertical_ft\": 1500\n"));
  EXPECT_EQ(get_conflict_separation(), (ConflictSeparation{2.5, 1500.0}));
}

TEST_F(SaveTarvikConfig, MakesAMissingOrBlankFileAndRefusesToOverwriteAnUnusableOne) {
  ASSERT_TRUE(save_tarvik_config({.api_key = "k"}).ok());
  EXPECT_EQ(nlohmann::json::parse(tarvik()), nlohmann::json::parse(R"({"api_key": "k"})"));
  write_configs(std::nullopt, " \r\n");
  ASSERT_TRUE(save_tarvik_config({.server = "127.0.0.1:8000"}).ok());
  EXPECT_EQ(nlohmann::json::parse(tarvik()), nlohmann::json::parse(R"({"server": "127.0.0.1:8000"})"));

  const std::string broken = "{\"api_key\": \"secret\", }";
  write_configs(std::nullopt, broken);
  const auto refused = save_tarvik_config({.api_key = "k"});
  EXPECT_EQ(refused.outcome, ConfigSaveResult::Outcome::file_unusable);
  EXPECT_THAT(refused.message, ::testing::HasSubstr("not valid JSON"));
  EXPECT_THAT(refused.message, ::testing::HasSubstr("rename or delete it"));
  EXPECT_THAT(refused.message, ::testing::Not(::testing::HasSubstr("secret")));
  EXPECT_EQ(tarvik(), broken);
}

TEST_F(SaveTarvikConfig, AFolderThatCannotBeWrittenIsSaidPlainly) {
  write_configs(std::nullopt, R"({"api_key": "old"})");
  ConfigSaveResult result;
  {
    const testing::ReadOnlyFolder read_only(dir_.path());
    if (!read_only.active()) GTEST_SKIP() << "no way to deny writing a folder here";
    result = save_tarvik_config({.api_key = "new"});
  }
  EXPECT_EQ(result.outcome, ConfigSaveResult::Outcome::folder_not_writable);
  EXPECT_THAT(result.message, ::testing::ContainsRegex("cannot be written \\((Permission denied|Operation not permitted)\\)"));
  EXPECT_THAT(result.message, ::testing::HasSubstr("\"Program Files\""));
  EXPECT_THAT(result.message, ::testing::HasSubstr("Move the Tarvik folder"));
  EXPECT_EQ(nlohmann::json::parse(tarvik()).at("api_key"), "old");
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
