// A window program in miniature for the program log tests: starts the log as the programs
// do, then writes through the routes their libraries use, and exits.
//   program_log_helper PROGRAM lines
//   program_log_helper PROGRAM fill TAG COUNT [MAX_BYTES]   (COUNT numbered lines of 91 bytes,
//                                              one write each, as the console channels write
//                                              them; files rotated past MAX_BYTES)
//   program_log_helper PROGRAM abort|throw|crash   (5 numbered lines, then the program dies so)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "program_log.h"
#include "program_log_helper_lines.h"
#include "terminal_debug.h"

namespace {

void write_line(const tarvik::testing::HelperLine& line) {
  using tarvik::testing::Route;
  const std::string text(line.text);
  switch (line.route) {
    case Route::printf_out:
      std::printf("%s", text.c_str());
      break;
    case Route::cout:
      std::cout << text;
      break;
    case Route::cout_endl:
      std::cout << text.substr(0, text.size() - 1) << std::endl;
      break;
    case Route::cerr:
      std::cerr << text;
      break;
    case Route::fputs_err:
      std::fputs(text.c_str(), stderr);
      break;
    case Route::fwrite_out:
      std::fwrite(text.data(), 1, text.size(), stdout);
      break;
    case Route::terminal_debug:
      tarvik::terminal_debug_print("atc", text.substr(0, text.size() - 1), true);
      break;
    case Route::no_break:
      std::fputs(text.c_str(), stdout);
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[2];
  tarvik::ProgramLogLimits limits;
  if (mode == "fill" && argc == 6) limits.max_bytes = std::strtoull(argv[5], nullptr, 10);
  tarvik::start_program_log(argv[1], limits);
  if (mode == "abort" || mode == "throw" || mode == "crash") {
    for (int i = 1; i <= 5; ++i) std::printf("line %d before the end\n", i);
    if (mode == "abort") std::abort();
    if (mode == "throw") throw std::runtime_error("the last straw");
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  if (mode == "lines") {
    for (const auto& line : tarvik::testing::HELPER_LINES) write_line(line);
    return 0;
  }
  if (mode == "fill" && (argc == 5 || argc == 6)) {
    const std::string tag = argv[3];
    const long count = std::strtol(argv[4], nullptr, 10);
    const std::string padding(80, 'x');
    char line[128];
    for (long i = 0; i < count; ++i) {
      const int length = std::snprintf(line, sizeof line, "%s %07ld %s\n", tag.c_str(), i, padding.c_str());
      std::fwrite(line, 1, static_cast<std::size_t>(length), stdout);
    }
    return 0;
  }
  return 2;
}
