// File names as text: UTF-8 both ways, whatever the user's folders are called, and C files
// opened by their wide names on Windows (a narrow name there goes through the ANSI code page).
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

std::string path_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);
// std::fopen with a path; nullptr (and errno) on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
// An environment variable as UTF-8 (Windows: the wide environment, so a profile folder outside
// the ANSI code page still works); absent when unset.
std::optional<std::string> environment_variable(const char* name);

}  // namespace tarvik
