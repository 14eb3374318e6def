#include "config_utils.h"

#include <cstddef>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include <tarvik/build_settings.h>

#include "json_limits.h"
#include "text_utils.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace tarvik {

const std::string_view DEFAULT_SERVER_URL = build::DEFAULT_SERVER_URL;

namespace {

std::mutex base_dir_override_mutex;
std::optional<std::filesystem::path> base_dir_override;  // guarded by base_dir_override_mutex

std::filesystem::path executable_path() {
#ifdef _WIN32
  // The path can exceed MAX_PATH; a full buffer means it was cut short.
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
#else
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
#endif
}

// Reads the whole file; absent when it cannot be opened or a read fails.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk), in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The value of `key` in the first file that gives a non-blank string for it.
std::optional<std::string> first_non_blank_string(std::string_view key) {
  for (const auto file : CONFIG_FILES) {
    const auto config = _load_config_file(file);
    if (!config) continue;
    const auto it = config->find(key);
    if (it == config->end() || !it->is_string()) continue;
    const auto value = text::trim(it->get_ref<const std::string&>());
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::array<unsigned char, 16>> md5(std::string_view bytes) {
  std::array<unsigned char, 16> digest{};
#ifdef _WIN32
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
    return std::nullopt;
  }
  // BCryptHash takes a non-const input pointer but does not write through it.
  auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
  const NTSTATUS status = BCryptHash(algorithm, nullptr, 0, input, static_cast<ULONG>(bytes.size()),
                                     digest.data(), static_cast<ULONG>(digest.size()));
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return std::nullopt;
#else
  const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> algorithm(EVP_MD_fetch(nullptr, "MD5", nullptr),
                                                                   &EVP_MD_free);
  if (!algorithm) return std::nullopt;  // a FIPS-only provider has no MD5
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, algorithm.get(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
#endif
  return digest;
}

}  // namespace

std::filesystem::path _get_base_dir() {
  {
    const std::lock_guard lock(base_dir_override_mutex);
    if (base_dir_override) return *base_dir_override;
  }
  auto exe = executable_path();
  if (!exe.empty()) return exe.parent_path();
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

void set_base_dir_for_testing(std::optional<std::filesystem::path> dir) {
  const std::lock_guard lock(base_dir_override_mutex);
  base_dir_override = std::move(dir);
}

std::optional<nlohmann::json> _load_config_file(std::string_view filename) {
  try {
    // Through u8string so that a non-ASCII name means the same on Windows.
    const std::u8string name(filename.begin(), filename.end());
    const auto bytes = read_file_bytes(_get_base_dir() / std::filesystem::path(name));
    if (!bytes) return std::nullopt;
    // The JSON reader would skip a byte-order mark; the files are plain UTF-8 and such a
    // file counts as malformed.
    if (text::starts_with(*bytes, "\xEF\xBB\xBF")) return std::nullopt;
    if (!text::is_valid_utf8(*bytes)) return std::nullopt;
    auto config = parse_json_bounded_or_discarded(*bytes);
    if (config.is_discarded() || !config.is_object() || config.empty()) return std::nullopt;
    return config;
  } catch (const std::bad_alloc&) {
    // A file too large to hold counts as unreadable.
    return std::nullopt;
  }
}

std::optional<std::string> get_grisom_api_key() { return first_non_blank_string(CONFIG_KEY_API_KEY); }

std::string get_server_url() {
  auto url = first_non_blank_string(CONFIG_KEY_SERVER);
  return url ? std::move(*url) : std::string(DEFAULT_SERVER_URL);
}

bool get_debug_api_requests() {
  for (const auto file : CONFIG_FILES) {
    const auto config = _load_config_file(file);
    if (!config) continue;
    const auto it = config->find(CONFIG_KEY_DEBUG_API_REQUESTS);
    // The first file that gives any configuration decides when it lacks the key.
    if (it == config->end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return text::to_lower_ascii(it->get_ref<const std::string&>()) == "true";
  }
  return false;
}

std::optional<std::string> compute_own_icao(std::optional<std::string_view> api_key) {
  if (!api_key || text::trim(*api_key).empty()) return std::nullopt;
  const auto digest = md5(*api_key);
  if (!digest) return std::nullopt;
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string icao;
  for (std::size_t i = 0; i < 3; ++i) {
    const unsigned char b = (*digest)[i];
    icao += HEX[b >> 4];
    icao += HEX[b & 0x0F];
  }
  return icao;
}

}  // namespace tarvik
