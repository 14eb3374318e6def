// A kept read position and an output file, both as anything a disk or another program could
// leave: the bridge must neither crash nor throw, and its offset must stay within the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "simapi_handler.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("fuzz_simapi_position_" + std::to_string(std::rand()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

// The input: the position file, a zero byte, then the output file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view position = input.substr(0, split);
  const std::string_view output = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  using tarvik::corvane::SimAPIHandler;
  write(folder() / tarvik::corvane::SIMAPI_POSITION_FILE, position);
  write(folder() / tarvik::corvane::SIMAPI_OUTPUT_FILE, output);
  SimAPIHandler handler(folder(), true, SimAPIHandler::Options{.console = [](const std::string&) {}});
  (void)handler.read_output_data();
  if (handler.read_offset() > output.size()) std::abort();
  handler.confirm_handled();
  // A restart over what the first run left, after the service wrote one more line.
  write(folder() / tarvik::corvane::SIMAPI_OUTPUT_FILE,
        std::string(output) + "\n{\"setvar\":\"XPNDR_SET\",\"value\":1}\n");
  SimAPIHandler again(folder(), true, SimAPIHandler::Options{.console = [](const std::string&) {}});
  (void)again.read_output_data();
  return 0;
}
