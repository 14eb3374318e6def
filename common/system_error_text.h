// What the system says about an error, as UTF-8. On Windows the C++ library's message() asks
// for the text in the ANSI code page, so an accented word in a French or German message turns
// into a lone byte that is not UTF-8; these ask for UTF-16 and convert it.
#pragma once

#include <string>
#include <system_error>

namespace tarvik {

// A Windows error code (GetLastError, WSAGetLastError); elsewhere an errno value. Without the
// trailing line break and full stop the system adds. `language` (Windows: a LANGID, 0 for the
// user's language) lets a test ask for another.
std::string system_error_text(int code, unsigned language = 0);

// An error code's text: system_error_text for the system's own codes on Windows, message()
// for every other category.
std::string error_text(const std::error_code& ec);

}  // namespace tarvik
