#include "system_error_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstring>

namespace tarvik {

#ifdef _WIN32
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

}  // namespace
#endif

std::string system_error_text(int code, unsigned language) {
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), static_cast<DWORD>(language),
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 && language != 0) {
    length = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (length > 0 && buffer != nullptr) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      text.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  text = trimmed(std::move(text));
  return text.empty() ? "system error " + std::to_string(code) : text;
#else
  (void)language;
  return std::generic_category().message(code);
#endif
}

std::string error_text(const std::error_code& ec) {
#ifdef _WIN32
  if (ec.category() == std::system_category()) return system_error_text(ec.value());
#endif
  return ec.message();
}

}  // namespace tarvik
