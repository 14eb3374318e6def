// Each program as Explorer and the loader see it: our icon, a version resource carrying the
// project's version, and a manifest asking for per-monitor DPI, UTF-8 and common controls 6.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef TARVIK_VERSION
#error "TARVIK_VERSION must be defined"
#endif

namespace {

std::filesystem::path program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return std::filesystem::path(path).parent_path();
}

struct ModuleAsData {
  explicit ModuleAsData(const std::filesystem::path& file)
      : module(LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~ModuleAsData() {
    if (module != nullptr) FreeLibrary(module);
  }
  ModuleAsData(const ModuleAsData&) = delete;
  ModuleAsData& operator=(const ModuleAsData&) = delete;
  HMODULE module;
};

std::string resource_text(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const auto* bytes = static_cast<const char*>(LockResource(loaded));
  return bytes == nullptr ? std::string() : std::string(bytes, SizeofResource(module, found));
}

std::wstring version_string(const std::filesystem::path& file, const wchar_t* key) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return {};
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

class ProgramResources : public testing::TestWithParam<const char*> {};

TEST_P(ProgramResources, CarryIconVersionAndManifest) {
  const auto file = program_folder() / (std::string(GetParam()) + ".exe");
  ASSERT_TRUE(std::filesystem::exists(file)) << file.string();
  ModuleAsData program(file);
  ASSERT_NE(program.module, nullptr) << "cannot open " << file.string() << " as data";

  EXPECT_NE(FindResourceW(program.module, L"IDI_ICON1", MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */), nullptr);

  const std::string manifest = resource_text(program.module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_FALSE(manifest.empty()) << "no manifest";
  for (const char* wanted : {"PerMonitorV2", "<activeCodePage", ">UTF-8<", "Microsoft.Windows.Common-Controls",
                             "version=\"6.0.0.0\"", "asInvoker"}) {
    EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
  }

  const std::wstring expected_version = L"" TARVIK_VERSION;
  EXPECT_EQ(version_string(file, L"ProductVersion"), expected_version);
  EXPECT_EQ(version_string(file, L"FileVersion"), expected_version);
  EXPECT_EQ(version_string(file, L"OriginalFilename"), std::wstring(file.filename().wstring()));
  EXPECT_FALSE(version_string(file, L"FileDescription").empty());
}

INSTANTIATE_TEST_SUITE_P(EachProgram, ProgramResources,
                         testing::Values("tarvik_gui", "corvane", "launcher", "quillon", "omnivue"));

}  // namespace
