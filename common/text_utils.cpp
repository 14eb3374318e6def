#include "text_utils.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace tarvik::text {

bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0 if it is invalid.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2; cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  out = cp;
  return len;
}

// Length of the white-space sequence that ends at s[end - 1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return is_white_space(last) ? 1 : 0;
  // Multi-byte white space is two or three bytes long.
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    char32_t cp;
    if (decode_at(s, end - len, cp) == len) return is_white_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_left(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = decode_at(s, i, cp);
    if (len == 0 || !is_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_right(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t len = white_space_before(s, end);
    if (len == 0) break;
    end -= len;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_right(trim_left(s)); }

std::string Utf8Error::message() const {
  std::array<char, 80> buf{};
  std::snprintf(buf.data(), buf.size(), "invalid UTF-8: byte 0x%02x at position %zu", byte, position);
  return buf.data();
}

std::optional<Utf8Error> find_utf8_error(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_at(s, i, cp);
    if (len == 0) return Utf8Error{i, static_cast<unsigned char>(s[i])};
    i += len;
  }
  return std::nullopt;
}

std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = decode_at(s, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) noexcept { return s.starts_with(prefix); }

namespace {
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<double> parse_decimal(std::string_view s) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t number_start = i;
  std::size_t int_digits = 0, frac_digits = 0;
  // Decimal power of the first non-zero digit, to tell overflow from underflow.
  std::optional<long long> lead_power;
  std::size_t lead_index = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (!lead_power && s[i] != '0') {
      lead_power = 0;
      lead_index = int_digits;
    }
    ++i;
    ++int_digits;
  }
  if (lead_power) lead_power = static_cast<long long>(int_digits - lead_index) - 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (!lead_power && s[i] != '0') lead_power = -static_cast<long long>(frac_digits) - 1;
      ++i;
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const std::size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  const char* first = s.data() + number_start;
  const char* last = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Past the range of a double: tiny values read as zero, huge ones are no number.
    if (lead_power && *lead_power + exponent >= 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc{} || ptr != last || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

std::optional<long long> parse_integer(std::string_view s) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  unsigned long long magnitude = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    const auto digit = static_cast<unsigned long long>(s[i] - '0');
    if (magnitude > (9223372036854775808ULL - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude > 9223372036854775807ULL) return std::nullopt;
  return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

std::string format_fixed(double value, int decimals) {
  std::array<char, 400> buf{};
  const auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return {};
  return std::string(buf.data(), ptr);
}

std::string format_shortest(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out as fixed between 1e-4 and 1e16, scientific outside.
  std::array<char, 64> buf{};
  const auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc{}) return {};
  std::string sci(buf.data(), ptr);
  const std::size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exponent >= -4 && exponent < 16) {
    std::string out;
    if (exponent < 0) {
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out = digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  std::array<char, 16> exp_buf{};
  std::snprintf(exp_buf.data(), exp_buf.size(), "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  return sign + out + exp_buf.data();
}

}  // namespace tarvik::text
