// A configuration file beside the programs. The loaders read only from the base folder, so the
// input is written to a file in a private temporary folder that the test hook points them at.
// The first byte picks which of the two files holds it; the loaders promise never to throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config_utils.h"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik_fuzz_config_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    tarvik::set_base_dir_for_testing(std::filesystem::path(tmpl));
    std::atexit([] { std::filesystem::remove_all(folder()); });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = folder();
  if (size == 0) return 0;
  const bool first_file = (data[0] & 1) != 0;
  const auto& name = first_file ? tarvik::GRISOM_CONFIG_FILE : tarvik::TARVIK_CONFIG_FILE;
  const auto& other = first_file ? tarvik::TARVIK_CONFIG_FILE : tarvik::GRISOM_CONFIG_FILE;
  std::filesystem::remove(dir / other);
  {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  (void)tarvik::_load_config_file(name);
  (void)tarvik::config_file_problems();
  const auto key = tarvik::get_grisom_api_key();
  (void)tarvik::compute_own_icao(key);
  (void)tarvik::get_server_url();
  (void)tarvik::get_debug_api_requests();
  return 0;
}
