// What a program hands to QApplication. On Windows, unless the user chose a platform
// (QT_QPA_PLATFORM or -platform), the DirectWrite font engine: with the default one some
// systems draw no text in line edits, and font queries have crashed. It is chosen through
// QT_QPA_PLATFORM, and argv is passed on as it came: Qt on Windows reads the arguments from
// the wide command line only while argv is the C runtime's own, so a changed argv would lose
// every character outside the ANSI code page.
#pragma once

#include <string>

namespace tarvik {

class QtArguments {
 public:
  // On Windows this sets QT_QPA_PLATFORM for this process (and what it starts) when needed.
  QtArguments(int argc, char** argv);
  // Only decides, for tests: where Windows is, and whether the environment names a platform.
  QtArguments(int argc, char** argv, bool windows, bool platform_in_environment);
  QtArguments(const QtArguments&) = delete;
  QtArguments& operator=(const QtArguments&) = delete;

  int& argc() { return argc_; }
  char** argv() { return argv_; }
  // The platform this sets in the environment; empty when it leaves the choice alone.
  const std::string& platform_set() const { return platform_; }

 private:
  int argc_ = 0;
  char** argv_ = nullptr;
  std::string platform_;
};

inline constexpr const char* WINDOWS_PLATFORM_WITH_DIRECTWRITE = "windows:fontengine=directwrite";

}  // namespace tarvik
