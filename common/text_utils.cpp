#include "text_utils.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
  if (last < 0x80) return last == ' ' || (last >= 0x09 && last <= 0x0D) ? 1 : 0;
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
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != ' ' && (b < 0x09 || b > 0x0D)) break;
      ++i;
      continue;
    }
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

std::string_view trim_full(std::string_view s) noexcept { return trim_right(trim_left(s)); }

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

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    char32_t cp;
    const std::size_t len = decode_at(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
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

namespace {

// Powers of ten that a double holds exactly.
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

namespace {

constexpr std::uint64_t POWERS_OF_TEN_INT[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
                                               10000000ULL, 100000000ULL};

// Up to eight bytes from p, zero-filled past the end.
inline std::uint64_t load8(const char* p, const char* end) noexcept {
  std::uint64_t v = 0;
  if (end - p >= 8) {
    std::memcpy(&v, p, 8);
    return v;
  }
  for (int k = 0; p + k < end; ++k) v |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  return v;
}

// Eight bytes at a time, little-endian: the count of leading ASCII digits and their value.
// (Carries and borrows only run upward, from a non-digit byte, so the lowest flag is exact.)
inline int leading_digits(std::uint64_t v) noexcept {
  const std::uint64_t flags = ((v + 0x4646464646464646ULL) | (v - 0x3030303030303030ULL)) & 0x8080808080808080ULL;
  return flags == 0 ? 8 : std::countr_zero(flags) / 8;
}

inline std::uint64_t value_of_digits(std::uint64_t v, int n) noexcept {
  if (n == 0) return 0;
  std::uint64_t d = (v - 0x3030303030303030ULL) << (8 * (8 - n));  // the n digits, led by zeros
  d = d * 10 + (d >> 8);
  d = (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
  return d & 0xFFFFFFFFULL;
}

// Reads a run of digits at p, taking them into the mantissa while it holds at most 19 digits.
// Returns the run's end; `taken` digits went in, the rest of the run did not.
inline const char* digit_run(const char* p, const char* end, std::uint64_t& mantissa, int& taken) noexcept {
  for (;;) {
    const std::uint64_t v = load8(p, end);
    int n = leading_digits(v);
    const auto left = end - p;
    if (n > left) n = static_cast<int>(left);
    if (taken + n <= 19) {
      mantissa = mantissa * POWERS_OF_TEN_INT[n] + value_of_digits(v, n);
      taken += n;
    } else {
      for (int k = 0; k < n && taken < 19; ++k, ++taken) mantissa = mantissa * 10 + static_cast<unsigned>(p[k] - '0');
    }
    p += n;
    if (n < 8) return p;
  }
}

}  // namespace

const char* scan_decimal(const char* p, const char* const end, double& out) noexcept {
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* const number_start = p;

  // The first 19 digits as a whole number, and the power of ten it stands at.
  std::uint64_t mantissa = 0;
  int taken = 0;
  const char* const int_start = p;
  p = digit_run(p, end, mantissa, taken);
  const auto int_digits = static_cast<std::size_t>(p - int_start);
  long long scale = static_cast<long long>(int_digits) - taken;  // integer digits left out
  std::size_t frac_digits = 0;
  if (p != end && *p == '.') {
    const char* const frac_start = ++p;
    const int taken_before = taken;
    p = digit_run(p, end, mantissa, taken);
    frac_digits = static_cast<std::size_t>(p - frac_start);
    scale -= taken - taken_before;
  }
  const bool exact = static_cast<std::size_t>(taken) == int_digits + frac_digits;
  if (int_digits + frac_digits == 0) return nullptr;
  long long exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    const char* const exp_start = p;
    for (; p != end && is_digit(*p); ++p)
      if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
    if (p == exp_start) return nullptr;
    if (exp_negative) exponent = -exponent;
  }
  const char* const number_end = p;

  // An exact whole number times or over an exact power of ten rounds once: the correctly
  // rounded result, the same as the full conversion gives.
  const long long power = scale + exponent;
  if (exact && mantissa <= (std::uint64_t{1} << 53) && power >= -22 && power <= 22) {
    const auto m = static_cast<double>(mantissa);
    const double value = power < 0 ? m / EXACT_POWERS_OF_TEN[-power] : m * EXACT_POWERS_OF_TEN[power];
    out = negative ? -value : value;
    return number_end;
  }

  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(number_start, number_end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Past the range of a double: tiny values read as zero, huge ones are no number. The decimal
    // power of the first non-zero digit tells which.
    long long lead = 0;
    bool found = false;
    for (std::size_t k = 0; k < int_digits && !found; ++k)
      if (int_start[k] != '0') {
        lead = static_cast<long long>(int_digits - k) - 1;
        found = true;
      }
    for (std::size_t k = 0; k < frac_digits && !found; ++k)
      if (int_start[int_digits + 1 + k] != '0') {
        lead = -static_cast<long long>(k) - 1;
        found = true;
      }
    if (found && lead + exponent >= 0) return nullptr;
    out = negative ? -0.0 : 0.0;
    return number_end;
  }
  if (ec != std::errc{} || ptr != number_end || !std::isfinite(value)) return nullptr;
  out = negative ? -value : value;
  return number_end;
}

std::optional<double> parse_decimal(std::string_view s) noexcept {
  double value = 0.0;
  const char* const end = s.data() + s.size();
  if (scan_decimal(s.data(), end, value) != end) return std::nullopt;
  return value;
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
