#include "unicode_text.h"

#include <utf8proc.h>

namespace tarvik::text {

bool is_letter_or_number(char32_t c) noexcept {
  if (c < 0x80) return (c >= U'0' && c <= U'9') || ((c | 0x20) >= U'a' && (c | 0x20) <= U'z');
  if (c > 0x10FFFF) return false;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
         (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

bool is_space(char32_t c) noexcept {
  if (c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  if (c < 0x80 || c > 0x10FFFF) return false;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category >= UTF8PROC_CATEGORY_ZS && category <= UTF8PROC_CATEGORY_ZP;
}

std::string keep_letters_numbers_space(std::string_view utf8, std::size_t max_chars, std::string_view also) {
  std::string kept;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  const auto* const end = p + utf8.size();
  for (std::size_t count = 0; p < end && count < max_chars; ++count) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, end - p, &c);
    if (n <= 0) {  // a stray byte: one character, never kept
      ++p;
      continue;
    }
    const auto cp = static_cast<char32_t>(c);
    const bool extra = cp < 0x80 && also.find(static_cast<char>(cp)) != std::string_view::npos;
    if (extra || is_letter_or_number(cp) || is_space(cp))
      kept.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    p += n;
  }
  return kept;
}

}  // namespace tarvik::text
