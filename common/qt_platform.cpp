#include "qt_platform.h"

#include <cstdlib>
#include <cstring>

namespace tarvik {

namespace {
bool environment_names_platform() {
  const char* value = std::getenv("QT_QPA_PLATFORM");
  return value != nullptr && *value != '\0';
}

constexpr bool on_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}
}  // namespace

QtArguments::QtArguments(int argc, char** argv) : QtArguments(argc, argv, on_windows(), environment_names_platform()) {}

QtArguments::QtArguments(int argc, char** argv, bool windows, bool platform_in_environment) {
  bool platform_given = platform_in_environment;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    strings_.emplace_back(argv[i]);
    if (i > 0 && (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)) {
      platform_given = true;
    }
  }
  if (windows && !platform_given) {
    strings_.emplace_back("-platform");
    strings_.emplace_back(WINDOWS_PLATFORM_WITH_DIRECTWRITE);
  }
  for (auto& s : strings_) pointers_.push_back(s.data());
  argc_ = static_cast<int>(strings_.size());
  pointers_.push_back(nullptr);  // argv[argc]
}

}  // namespace tarvik
