// Small text and number helpers shared by every library: trimming, UTF-8 checks, ASCII case,
// and locale-independent number reading and writing (Qt sets the C locale from the user's
// environment, so printf and strtod would read and write "1,5" on some desktops).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::text {

// True for the characters of Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

// Removes white space (Unicode's White_Space characters, UTF-8 encoded) from both ends.
// Bytes that are not valid UTF-8 are never removed.
std::string_view trim_left(std::string_view s) noexcept;
std::string_view trim_right(std::string_view s) noexcept;
std::string_view trim_full(std::string_view s) noexcept;
// Inline for the common case of nothing to remove, as the parsers trim every field.
inline std::string_view trim(std::string_view s) noexcept {
  if (s.empty()) return s;
  const auto first = static_cast<unsigned char>(s.front());
  const auto last = static_cast<unsigned char>(s.back());
  const auto plain = [](unsigned char b) { return b > 0x20 && b < 0x80; };
  if (plain(first) && plain(last)) return s;
  return trim_full(s);
}

// Where a text stops being valid UTF-8 (overlong forms, surrogates and code points past
// U+10FFFF are invalid), or nullopt for valid text.
struct Utf8Error {
  std::size_t position;
  unsigned char byte;
  std::string message() const;  // "invalid UTF-8: byte 0xff at position 3"
};
std::optional<Utf8Error> find_utf8_error(std::string_view s) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept { return !find_utf8_error(s).has_value(); }

// Decodes leniently, replacing every invalid sequence by nothing.
std::string drop_invalid_utf8(std::string_view s);

// The first n characters (code points; a stray byte counts as one) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);

std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix) noexcept;

// A decimal number: an optional sign, digits with an optional point (at least one digit on
// either side), an optional exponent. ASCII only, no blanks; infinity, not-a-number and values
// too large for a double are no number; values too small become zero of the same sign.
std::optional<double> parse_decimal(std::string_view s) noexcept;
// Reads the longest such number that starts at p; its end, or nullptr when none starts there.
const char* scan_decimal(const char* p, const char* end, double& value) noexcept;

// Whole numbers in decimal: an optional sign and ASCII digits only.
std::optional<long long> parse_integer(std::string_view s) noexcept;

// Writes with exactly `decimals` digits after the point ("1.0", "2.50").
std::string format_fixed(double value, int decimals);
// The shortest text that reads back as the same double, with a fraction for whole values
// ("50.0", "0.1", "1e+16").
std::string format_shortest(double value);

}  // namespace tarvik::text
