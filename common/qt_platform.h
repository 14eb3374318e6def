// The arguments a program hands to QApplication. On Windows, unless the user chose a platform
// (QT_QPA_PLATFORM or -platform), the DirectWrite font engine: with the default one some
// systems draw no text in line edits, and font queries have crashed.
#pragma once

#include <string>
#include <vector>

namespace tarvik {

class QtArguments {
 public:
  QtArguments(int argc, char** argv);
  // Also used where Windows is not: what the platform check decides, for tests.
  QtArguments(int argc, char** argv, bool windows, bool platform_in_environment);
  QtArguments(const QtArguments&) = delete;
  QtArguments& operator=(const QtArguments&) = delete;

  int& argc() { return argc_; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
  int argc_ = 0;
};

inline constexpr const char* WINDOWS_PLATFORM_WITH_DIRECTWRITE = "windows:fontengine=directwrite";

}  // namespace tarvik
