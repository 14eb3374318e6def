#include "config_utils.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "deep_json.h"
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
