#include "json_limits.h"

#include <optional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deep_json.h"

namespace tarvik {
namespace {

using ::testing::StartsWith;

std::string nested(std::size_t levels, const std::string& inside = "") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? "[" : "{\"k\":";
  text += inside.empty() ? "1" : inside;
  for (std::size_t i = levels; i-- > 0;) text += i % 2 ? "]" : "}";
  return text;
}

struct DepthCase {
  const char* name;
  std::string text;
  std::optional<std::size_t> too_deep_at;
};
void PrintTo(const DepthCase& row, std::ostream* os) { *os << row.name; }

class JsonDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  const auto& row = GetParam();
  EXPECT_EQ(json_too_deep_at(row.text), row.too_deep_at);
  const auto parsed = parse_json_bounded_or_discarded(row.text);
  EXPECT_EQ(parsed.is_discarded(), row.too_deep_at.has_value());
  if (row.too_deep_at) {
    EXPECT_THROW(parse_json_bounded(row.text), JsonTooDeep);
  } else {
    EXPECT_EQ(parse_json_bounded<nlohmann::ordered_json>(row.text).dump(), nlohmann::json::parse(row.text).dump());
  }
}

const std::string BRACKETS_IN_TEXT = "\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"";

INSTANTIATE_TEST_SUITE_P(
    Table, JsonDepth,
    ::testing::Values(DepthCase{"AtTheLimit", nested(MAX_JSON_DEPTH), std::nullopt},
                      // 64 levels of {"k": and [ take 5 and 1 bytes in turn: the 65th opens at 32 * 6.
                      DepthCase{"OneLevelPast", nested(MAX_JSON_DEPTH + 1), 32 * 6},
                      DepthCase{"SideBySideListsDoNotAddUp", "[" + std::string(40, '[') + std::string(40, ']') + "," +
                                                                 std::string(40, '[') + std::string(40, ']') + "]",
                                std::nullopt},
                      DepthCase{"BracketsAndEscapedQuoteInsideText", nested(MAX_JSON_DEPTH, BRACKETS_IN_TEXT),
                                std::nullopt},
                      DepthCase{"DeepList", testing::deep_json_list(), MAX_JSON_DEPTH}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JsonDepth, RefusalReadsLikeTheParsersOwnErrors) {
  std::string unreadable_text;
  try {
    static_cast<void>(parse_json_bounded("<html>"));
  } catch (const nlohmann::json::parse_error& e) {
    unreadable_text = e.what();
  }
  ASSERT_THAT(unreadable_text, StartsWith("[json.exception.parse_error.101] parse error at line 1, column 1: "));
  try {
    static_cast<void>(parse_json_bounded("{\"a\":\n" + testing::deep_json_list()));
    FAIL() << "parsed";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_EQ(e.id, 101);
    EXPECT_STREQ(e.what(), "[json.exception.parse_error.101] parse error at line 2, column 64: syntax error while "
                           "parsing value - nested deeper than 64 levels");
  }
}

TEST(JsonDepth, UnreadableTextKeepsTheParsersError) {
  EXPECT_THROW(parse_json_bounded("[1,]"), nlohmann::json::parse_error);
  EXPECT_TRUE(parse_json_bounded_or_discarded("[1,]").is_discarded());
  EXPECT_TRUE(parse_json_bounded_or_discarded("").is_discarded());
}

}  // namespace
}  // namespace tarvik
