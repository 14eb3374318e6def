#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <optional>
#include <string>

#include "text_utils.h"

namespace tarvik::text {
namespace {

TEST(Trim, RemovesWhiteSpaceOfEveryKindAtBothEnds) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x\xe3\x80\x80"), "x");            // no-break space, ideographic space
  EXPECT_EQ(trim("\xe2\x80\x83 x \xe2\x80\xa8"), "x");      // em space, line separator
  EXPECT_EQ(trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");        // zero-width space is no white space
  EXPECT_EQ(trim("\xff x \xa0"), "\xff x \xa0");            // broken UTF-8 is left alone
  EXPECT_EQ(trim(" \xc3\xa9 "), "\xc3\xa9");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim(""), "");
}

TEST(Utf8, FindsTheFirstInvalidByte) {
  struct Case {
    std::string text;
    std::optional<std::size_t> error_at;
  };
  const Case cases[] = {
      {"plain", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},  // é € 😀
      {std::string("nul\0ok", 6), std::nullopt},
      {"ab\xff", 2},
      {"\xc0\xaf", 0},          // overlong
      {"\xe0\x80\xaf", 0},      // overlong
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"x\xe2\x82", 1},         // cut short
      {"\x80", 0},
  };
  for (const auto& c : cases) {
    const auto e = find_utf8_error(c.text);
    ASSERT_EQ(e.has_value(), c.error_at.has_value()) << c.text;
    if (e) {
      EXPECT_EQ(e->position, *c.error_at);
    }
  }
  EXPECT_EQ(find_utf8_error("ab\xff")->message(), "invalid UTF-8: byte 0xff at position 2");
  EXPECT_EQ(drop_invalid_utf8("\xff" "a\xc3\xa9\xe2\x82"), "a\xc3\xa9");
}

TEST(FirstChars, CountsCodePoints) {
  EXPECT_EQ(first_chars("abcdef", 3), "abc");
  EXPECT_EQ(first_chars("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
  EXPECT_EQ(first_chars("\xff\xfe" "ab", 3), "\xff\xfe" "a");
  EXPECT_EQ(first_chars("ab", 10), "ab");
}

TEST(Case, IsAsciiOnly) {
  EXPECT_EQ(to_lower_ascii("AbC \xc3\x89"), "abc \xc3\x89");
  EXPECT_EQ(to_upper_ascii("abc \xc3\xa9"), "ABC \xc3\xa9");
}

TEST(ParseDecimal, ReadsDecimalNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"0", 0.0}, {"-1.5", -1.5}, {"+2", 2.0}, {"1.", 1.0}, {".5", 0.5}, {"-.5", -0.5},
      {"1.9e3", 1900.0}, {"1E-2", 0.01}, {"2e+2", 200.0}, {"1e-400", 0.0}, {"0.5e-330", 0.0},
      {"1e400", std::nullopt}, {std::string(400, '9'), std::nullopt},
      {"", std::nullopt}, {".", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt}, {"1.2.3", std::nullopt},
      {"--5", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"inf", std::nullopt}, {"-Infinity", std::nullopt}, {"nan", std::nullopt}, {"0x10", std::nullopt},
      {"1_000", std::nullopt}, {"\xd9\xa1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = parse_decimal(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value) << c.text;
    }
  }
  EXPECT_TRUE(std::signbit(*parse_decimal("-0")));
  EXPECT_TRUE(std::signbit(*parse_decimal("-1e-400")));
  EXPECT_EQ(*parse_decimal("1e-310"), 1e-310);  // subnormal values are kept
}

TEST(ParseDecimal, AgreesWithTheFullConversionOnRandomNumbers) {
  std::mt19937_64 rng(20261224);
  std::uniform_int_distribution<int> length(1, 25), exp(-30, 30), digit(0, 9);
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += static_cast<char>('0' + digit(rng));
    if (digit(rng) < 7) text.insert(static_cast<std::size_t>(digit(rng) * 3) % (text.size() + 1), ".");
    if (digit(rng) < 3) text += "e" + std::to_string(exp(rng));
    if (text == "." || text.starts_with(".e")) continue;
    double expected = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), expected);
    ASSERT_EQ(r.ec, std::errc{}) << text;
    const auto got = parse_decimal(text);
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(*got, expected) << text;
  }
}

TEST(ParseInteger, ReadsSignAndDigits) {
  EXPECT_EQ(parse_integer("42"), 42);
  EXPECT_EQ(parse_integer("+7"), 7);
  EXPECT_EQ(parse_integer("-0042"), -42);
  EXPECT_EQ(parse_integer("-9223372036854775808"), std::numeric_limits<long long>::min());
  for (const char* bad : {"", "+", "-", "1.0", " 1", "1_0", "9223372036854775808", "+-1", "\xd9\xa1"})
    EXPECT_FALSE(parse_integer(bad)) << bad;
}

TEST(FormatNumbers, AreLocaleIndependent) {
  EXPECT_EQ(format_fixed(1.0, 1), "1.0");
  EXPECT_EQ(format_fixed(10.0, 1), "10.0");
  EXPECT_EQ(format_fixed(0.25, 1), "0.2");  // ties to even, as the binary value is exactly .25
  EXPECT_EQ(format_fixed(2.5, 0), "2");
  const std::pair<double, const char*> shortest[] = {
      {50.0, "50.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {47.26, "47.26"}, {0.1, "0.1"}, {121.50999999999999, "121.50999999999999"},
      {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-122.375, "-122.375"},
      {1.5e300, "1.5e+300"}};
  for (const auto& [value, text] : shortest) EXPECT_EQ(format_shortest(value), text);
}

}  // namespace
}  // namespace tarvik::text
