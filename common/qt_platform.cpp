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

QtArguments::QtArguments(int argc, char** argv) : QtArguments(argc, argv, on_windows(), environment_names_platform()) {
#ifdef _WIN32
  if (!platform_.empty()) _putenv_s("QT_QPA_PLATFORM", platform_.c_str());
#endif
}

QtArguments::QtArguments(int argc, char** argv, bool windows, bool platform_in_environment) : argc_(argc), argv_(argv) {
  bool platform_given = platform_in_environment;
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) platform_given = true;
  }
  if (windows && !platform_given) platform_ = WINDOWS_PLATFORM_WITH_DIRECTWRITE;
}

}  // namespace tarvik
