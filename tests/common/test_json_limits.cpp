#include "json_limits.h"

#include <optional>
#include <ostream>
#include <string>
#include <variant>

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

struct FailureCase {
  const char* name;
  std::string text;
  JsonParseFailure::Kind kind;
  std::size_t byte;
  TextPosition position;
};
void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }

class JsonFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(JsonFailure, SaysWhyAndWhere) {
  const auto& row = GetParam();
  const auto result = parse_json_bounded_or_failure(row.text);
  ASSERT_TRUE(std::holds_alternative<JsonParseFailure>(result));
  const auto& failure = std::get<JsonParseFailure>(result);
  EXPECT_EQ(failure.kind, row.kind);
  EXPECT_EQ(failure.byte, row.byte);
  EXPECT_EQ(failure.position, row.position) << failure.position.line << ":" << failure.position.column;
}

using Kind = JsonParseFailure::Kind;

INSTANTIATE_TEST_SUITE_P(
    Table, JsonFailure,
    ::testing::Values(FailureCase{"ExtraComma", "[1,]", Kind::syntax, 3, {1, 4}},
                      FailureCase{"OnALaterLine", "{\n \"a\": 1,\r\n}", Kind::syntax, 12, {3, 1}},
                      // Columns count characters: the two bytes of \u00e9 are one.
                      FailureCase{"AfterMultiByteCharacter", "[\"\xC3\xA9\", x]", Kind::syntax, 7, {1, 7}},
                      FailureCase{"EndsEarly", "{\"a\":", Kind::syntax, 5, {1, 6}},
                      FailureCase{"Empty", "", Kind::syntax, 0, {1, 1}},
                      FailureCase{"NumberTooLarge", "[1e999]", Kind::syntax, 5, {1, 6}},
                      FailureCase{"TooDeepWinsOverALaterError", "\n" + nested(MAX_JSON_DEPTH + 1) + ",", Kind::too_deep,
                                  1 + 32 * 6, {2, 32 * 6 + 1}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JsonFailure, ReadableTextGivesTheValue) {
  const auto result = parse_json_bounded_or_failure<nlohmann::ordered_json>("{\"b\": [1, {}], \"a\": null}");
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(result));
  EXPECT_EQ(std::get<nlohmann::ordered_json>(result).dump(), "{\"b\":[1,{}],\"a\":null}");
}

TEST(TextPosition, CountsLinesAndCharactersUpToTheOffset) {
  EXPECT_EQ(text_position("ab\ncd", 0), (TextPosition{1, 1}));
  EXPECT_EQ(text_position("ab\ncd", 2), (TextPosition{1, 3}));
  EXPECT_EQ(text_position("ab\ncd", 3), (TextPosition{2, 1}));
  EXPECT_EQ(text_position("\xE2\x82\xAC\xE2\x82\xAC!", 6), (TextPosition{1, 3}));
  EXPECT_EQ(text_position("ab\n", 99), (TextPosition{2, 1}));
}

}  // namespace
}  // namespace tarvik
