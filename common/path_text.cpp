#include "path_text.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarvik {

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  const std::string_view m(mode);
  return _wfopen(path.c_str(), std::wstring(m.begin(), m.end()).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

std::optional<std::string> environment_variable(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name = path_from_utf8(name).wstring();
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (length == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(length, L'\0');
  const DWORD copied = GetEnvironmentVariableW(wide_name.c_str(), value.data(), length);
  value.resize(copied < length ? copied : 0);
  return path_utf8(std::filesystem::path(value));
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace tarvik
