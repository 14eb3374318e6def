// A stand-in for a program the launcher starts: writes its working folder and its session
// (POSIX) to started.txt there, through a temporary name so a reader never sees half of it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#ifndef _WIN32
#include <unistd.h>
#endif

int main() {
  {
    std::ofstream out("started.tmp", std::ios::binary);
    const auto folder = std::filesystem::current_path().u8string();
    out.write(reinterpret_cast<const char*>(folder.data()), static_cast<std::streamsize>(folder.size()));
    out << "\n";
#ifdef _WIN32
    out << 0 << "\n";
#else
    out << ::getsid(0) << "\n";
#endif
  }
  std::error_code ec;
  std::filesystem::rename("started.tmp", "started.txt", ec);
  return ec ? 1 : 0;
}
