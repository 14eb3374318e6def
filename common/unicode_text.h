// Unicode character classes for filtering user text, from utf8proc's tables (general
// categories), so that no library needs a GUI toolkit's Unicode tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::text {

// Letters and numbers of every script: general categories L* and N*.
bool is_letter_or_number(char32_t c) noexcept;
// Separators (Zs, Zl, Zp) and the spacing controls U+0009..U+000D and U+0085.
bool is_space(char32_t c) noexcept;

// The first max_chars characters of UTF-8 text, keeping only letters, numbers, white space and
// the ASCII characters in `also`. A byte that is no part of valid UTF-8 counts as one
// character and is dropped.
std::string keep_letters_numbers_space(std::string_view utf8, std::size_t max_chars, std::string_view also);

}  // namespace tarvik::text
