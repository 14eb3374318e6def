#include <gtest/gtest.h>

#include <string>

#include "text_utils.h"
#include "unicode_text.h"

namespace tarvik::text {
namespace {

TEST(UnicodeText, ClassifiesKnownCodePoints) {
  const struct {
    char32_t c;
    bool letter_or_number;
    bool space;
  } cases[] = {
      {U'A', true, false},      {U'z', true, false},      {U'0', true, false},     {U'9', true, false},
      {U'_', false, false},     {U'.', false, false},     {U'/', false, false},    {U'@', false, false},
      {U'[', false, false},     {U'`', false, false},     {U'{', false, false},    {0x00, false, false},
      {0x00E9, true, false},    // é, Ll
      {0x0416, true, false},    // Ж, Lu
      {0x01C5, true, false},    // ǅ, Lt
      {0x02B0, true, false},    // ʰ, Lm
      {0x6771, true, false},    // 東, Lo
      {0x0663, true, false},    // Arabic-Indic three, Nd
      {0x2165, true, false},    // Roman numeral six, Nl
      {0x00B2, true, false},    // superscript two, No
      {0x1D7CE, true, false},   // mathematical bold zero
      {0x10400, true, false},   // Deseret capital, past the BMP
      {0x0301, false, false},   // combining acute, Mn
      {0x20AC, false, false},   // euro sign
      {0x1F600, false, false},  // emoji
      {0xE000, false, false},   // private use
      {0xD800, false, false},   // surrogate
      {0x0378, false, false},   // unassigned
      {0xFFFD, false, false},   // replacement character
      {0x110000, false, false}, {0xFFFFFFFF, false, false},
      {U' ', false, true},      {U'\t', false, true},     {U'\n', false, true},    {U'\v', false, true},
      {U'\f', false, true},     {U'\r', false, true},     {0x0085, false, true},   {0x00A0, false, true},
      {0x1680, false, true},    {0x2000, false, true},    {0x200A, false, true},   {0x2028, false, true},
      {0x2029, false, true},    {0x202F, false, true},    {0x205F, false, true},   {0x3000, false, true},
      {0x001C, false, false},   {0x001F, false, false},   {0x0008, false, false},  {0x200B, false, false},
      {0x180E, false, false},   {0xFEFF, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_letter_or_number(c.c), c.letter_or_number) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_space(c.c), c.space) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(UnicodeText, SpaceIsExactlyTheWhiteSpaceProperty) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) ASSERT_EQ(is_space(c), is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeText, KeepsTheFirstCharactersOfTheWantedKinds) {
  const struct {
    std::string in;
    std::size_t max_chars;
    std::string out;
  } cases[] = {
      {"EDDF -> (LOWW)!", 500, "EDDF  LOWW"},
      {"N0450F350 DCT/LOWW.", 500, "N0450F350 DCT/LOWW."},
      {"Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac", 500, "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac"},
      {"a\xe3\x80\x80\xe2\x80\xa8" "b\t\n", 500, "a\xe3\x80\x80\xe2\x80\xa8" "b\t\n"},
      {"e\xcc\x81", 500, "e"},                          // the combining accent goes
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // the limit counts characters
      {"##AB", 3, "A"},                                 // dropped characters count too
      // Each byte outside valid UTF-8 is a character of its own and is dropped.
      {"A\xc0\x80" "B", 10, "AB"},
      {"A\xc0\x80" "B", 3, "A"},
      {"\xed\xa0\x80Z", 3, ""},  // an encoded surrogate is three stray bytes
      {"\xed\xa0\x80Z", 4, "Z"},
      {"\xe3\x80" "A", 3, "A"},  // a cut-short sequence
      {"\xe3\x80" "A", 2, ""},
      {"A\xf4\x90\x80\x80", 5, "A"},
      {std::string("A\0B", 3), 500, "AB"},
      {"", 500, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_letters_numbers_space(c.in, c.max_chars, "./"), c.out) << c.in;
  EXPECT_EQ(keep_letters_numbers_space("a.b/c-d", 500, ""), "abcd");
}

}  // namespace
}  // namespace tarvik::text
