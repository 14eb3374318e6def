#include "config_utils.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <variant>

#include <tarvik/build_settings.h>

#include "json_limits.h"
#include "path_text.h"
#include "system_error_text.h"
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

// What one file in the base folder gives: nothing (missing), its object (the empty object
// included), or why it is there but unusable. The one reading behind both the loader and the
// problem report, so the two never disagree.
using ConfigFileRead = std::variant<std::monostate, nlohmann::json, ConfigFileProblem>;

// One line whatever the folder or the system's error text holds.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') c = ' ';
  }
  return std::string(text::trim(text));
}

std::string position_words(const TextPosition& at) {
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

ConfigFileProblem problem(const std::filesystem::path& path, const std::string& what_and_fix) {
  return {path, "Configuration file " + one_line(path_utf8(path)) + " is not used: " + what_and_fix +
                    " Until then the program runs without it."};
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

constexpr const char* SAVE_AS_UTF8 = "Save it again as \"UTF-8\" (Notepad: File > Save As, Encoding \"UTF-8\").";

std::string unreadable(const std::string& reason) {
  std::string why = one_line(reason);
  if (!why.empty() && why.back() == '.') why.pop_back();  // Windows' own texts end in one
  return "it cannot be read (" + why +
         "). Close any program that has it open and check that you may read it.";
}

std::string top_level_kind(const nlohmann::json& value) {
  if (value.is_array()) return "a list [ ... ]";
  if (value.is_string()) return "a single text in quotes";
  if (value.is_number()) return "a single number";
  if (value.is_boolean()) return "a single true or false";
  return "a single null";
}

ConfigFileRead read_config_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::monostate{};
  if (ec) return problem(path, unreadable(error_text(ec)));
  if (std::filesystem::is_directory(status)) {
    return problem(path, "it is a folder, not a file. Remove or rename the folder and put your settings in a file "
                         "of that name.");
  }
  // Opening a pipe or a device could wait for ever.
  if (!std::filesystem::is_regular_file(status)) return problem(path, unreadable("not an ordinary file"));

  std::string bytes;
  try {
    errno = 0;
    const std::unique_ptr<std::FILE, CloseFile> file(open_file(path, "rb"));
    if (!file) {
      const int error = errno;
      return problem(path, unreadable(error != 0 ? std::generic_category().message(error) : "it cannot be opened"));
    }
    char chunk[4096];
    std::size_t n = 0;
    errno = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, n);
    if (std::ferror(file.get())) {
      const int error = errno;
      return problem(path, unreadable(error != 0 ? std::generic_category().message(error) : "a read failed"));
    }
  } catch (const std::bad_alloc&) {
    std::string().swap(bytes);  // the memory back for the message
    return problem(path, unreadable("it is too large"));
  }

  // The JSON reader would skip a byte-order mark; the files are plain UTF-8 and such a file
  // counts as malformed.
  if (text::starts_with(bytes, "\xEF\xBB\xBF")) {
    return problem(path, std::string("it starts with a byte-order mark (saved as \"UTF-8 with BOM\"). Save it again "
                                     "as \"UTF-8\" without BOM (Notepad: File > Save As, Encoding \"UTF-8\")."));
  }
  if (const auto bad = text::find_utf8_error(bytes)) {
    if (text::starts_with(bytes, "\xFF\xFE") || text::starts_with(bytes, "\xFE\xFF")) {
      return problem(path, std::string("it is saved as UTF-16 (\"Unicode\"), not as UTF-8. ") + SAVE_AS_UTF8);
    }
    return problem(path, "it is not UTF-8 text (a character at " + position_words(text_position(bytes, bad->position)) +
                             "). " + SAVE_AS_UTF8);
  }
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
    return problem(path, "it is empty. Write your settings in it as one { ... } object like tarvik.example.json, or "
                         "delete it.");
  }
  auto parsed = parse_json_bounded_or_failure(bytes);
  if (const auto* failure = std::get_if<JsonParseFailure>(&parsed)) {
    if (failure->kind == JsonParseFailure::Kind::too_deep) {
      return problem(path, "it has more than " + std::to_string(MAX_JSON_DEPTH) +
                               " levels of brackets inside each other (at " + position_words(failure->position) +
                               "). The settings need only one { ... } object like tarvik.example.json.");
    }
    return problem(path, "it is not valid JSON: the error is at or just before " + position_words(failure->position) +
                             ". Correct it there (often a missing or extra comma, quote or bracket).");
  }
  auto& value = std::get<nlohmann::json>(parsed);
  if (!value.is_object()) {
    return problem(path, "it holds " + top_level_kind(value) +
                             ", but it must be one { ... } object like tarvik.example.json. Put your settings "
                             "between { and }.");
  }
  return std::move(value);
}

std::filesystem::path config_file_path(std::string_view filename) {
  // Through u8string so that a non-ASCII name means the same on Windows.
  return _get_base_dir() / std::filesystem::path(std::u8string(filename.begin(), filename.end()));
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
    auto read = read_config_file(config_file_path(filename));
    auto* config = std::get_if<nlohmann::json>(&read);
    if (config == nullptr || config->empty()) return std::nullopt;
    return std::move(*config);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::vector<ConfigFileProblem> config_file_problems() {
  std::vector<ConfigFileProblem> problems;
  for (const auto file : CONFIG_FILES) {
    try {
      auto read = read_config_file(config_file_path(file));
      if (auto* p = std::get_if<ConfigFileProblem>(&read)) problems.push_back(std::move(*p));
    } catch (const std::bad_alloc&) {
      // Without the memory for its message the file goes unreported; it still gives nothing.
    }
  }
  return problems;
}

std::vector<ConfigFileProblem> report_config_file_problems(const std::function<void(const std::string&)>& window_log) {
  auto problems = config_file_problems();
  for (const auto& p : problems) {
    std::fprintf(stderr, "%s\n", p.message.c_str());
    if (window_log) window_log(p.message);
  }
  return problems;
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
