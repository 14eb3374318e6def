#include "config_utils.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <variant>

#include <tarvik/build_settings.h>

#include "atomic_file.h"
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
  return {path,
          "Configuration file " + one_line(path_utf8(path)) + " is not used: " + what_and_fix +
              " Until then the program runs without it.",
          what_and_fix};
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

// A file's bytes, nothing (missing), or why it cannot be read.
using ConfigBytes = std::variant<std::monostate, std::string, ConfigFileProblem>;

ConfigBytes read_config_bytes(const std::filesystem::path& path) {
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
  return bytes;
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The object a file's bytes hold, or why they hold none. `blank_is_empty`: a file of only
// blanks counts as the empty object (for a file about to be written anew).
template <class Json>
std::variant<Json, ConfigFileProblem> parse_config_bytes(const std::filesystem::path& path, std::string_view bytes,
                                                          bool blank_is_empty = false) {
  // Notepad saves "UTF-8 with BOM" by default; the mark says nothing more than UTF-8.
  if (text::starts_with(bytes, BYTE_ORDER_MARK)) bytes.remove_prefix(BYTE_ORDER_MARK.size());
  if (const auto bad = text::find_utf8_error(bytes)) {
    if (text::starts_with(bytes, "\xFF\xFE") || text::starts_with(bytes, "\xFE\xFF")) {
      return problem(path, std::string("it is saved as UTF-16 (\"Unicode\"), not as UTF-8. ") + SAVE_AS_UTF8);
    }
    return problem(path, "it is not UTF-8 text (a character at " + position_words(text_position(bytes, bad->position)) +
                             "). " + SAVE_AS_UTF8);
  }
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (blank_is_empty) return Json::object();
    return problem(path, "it is empty. Write your settings in it as one { ... } object like tarvik.example.json, or "
                         "delete it.");
  }
  auto parsed = parse_json_bounded_or_failure<Json>(bytes);
  if (const auto* failure = std::get_if<JsonParseFailure>(&parsed)) {
    if (failure->kind == JsonParseFailure::Kind::too_deep) {
      return problem(path, "it has more than " + std::to_string(MAX_JSON_DEPTH) +
                               " levels of brackets inside each other (at " + position_words(failure->position) +
                               "). The settings need only one { ... } object like tarvik.example.json.");
    }
    return problem(path, "it is not valid JSON: the error is at or just before " + position_words(failure->position) +
                             ". Correct it there (often a missing or extra comma, quote or bracket).");
  }
  auto& value = std::get<Json>(parsed);
  if (!value.is_object()) {
    return problem(path, "it holds " + top_level_kind(value) +
                             ", but it must be one { ... } object like tarvik.example.json. Put your settings "
                             "between { and }.");
  }
  return std::move(value);
}

ConfigFileRead read_config_file(const std::filesystem::path& path) {
  auto bytes = read_config_bytes(path);
  if (std::holds_alternative<std::monostate>(bytes)) return std::monostate{};
  if (auto* p = std::get_if<ConfigFileProblem>(&bytes)) return std::move(*p);
  auto parsed = parse_config_bytes<nlohmann::json>(path, std::get<std::string>(bytes));
  if (auto* p = std::get_if<ConfigFileProblem>(&parsed)) return std::move(*p);
  return std::move(std::get<nlohmann::json>(parsed));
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
    // A line break or another control character would end up in a request header or URL.
    if (!value.empty() && !control_character_in(value)) return std::string(value);
  }
  return std::nullopt;
}

// The keys whose values go into requests, and so may hold no control character.
constexpr std::array<std::string_view, 2> REQUEST_VALUE_KEYS = {CONFIG_KEY_API_KEY, CONFIG_KEY_SERVER};

// A problem for each such value of a usable file that holds a control character.
void add_value_problems(const std::filesystem::path& path, const nlohmann::json& config,
                        std::vector<ConfigFileProblem>& problems) {
  for (const auto key : REQUEST_VALUE_KEYS) {
    const auto it = config.find(key);
    if (it == config.end() || !it->is_string()) continue;
    const auto value = text::trim(it->get_ref<const std::string&>());
    if (value.empty()) continue;
    if (const auto why = control_character_in(value)) {
      const std::string what = "its \"" + std::string(key) + "\" value holds " + *why +
                               ", which no " + (key == CONFIG_KEY_API_KEY ? "API key" : "server address") +
                               " has. Write the value again on one line with nothing but its own characters "
                               "(or enter it in the launcher's Settings).";
      problems.push_back({path,
                          "Configuration file " + one_line(path_utf8(path)) + ": \"" + std::string(key) +
                              "\" is not used: " + what + " Until then the program runs without that value.",
                          what});
    }
  }
}

// The shortest text that reads back as the number: "20", "0.5".
std::string number_words(double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

std::string json_kind(const nlohmann::json& value) {
  if (value.is_string()) return "a text in quotes";
  if (value.is_boolean()) return "true or false";
  if (value.is_array()) return "a list [ ... ]";
  return "an object { ... }";
}

// A problem for each number setting this file decides (the first file that holds the key)
// whose value cannot be used; `decided` carries over to the next file.
void add_number_problems(const std::filesystem::path& path, const nlohmann::json& config,
                         std::array<bool, NUMBER_SETTINGS.size()>& decided, std::vector<ConfigFileProblem>& problems) {
  for (std::size_t i = 0; i < NUMBER_SETTINGS.size(); ++i) {
    const NumberSetting& setting = NUMBER_SETTINGS[i];
    const auto it = config.find(setting.key);
    if (decided[i] || it == config.end() || it->is_null()) continue;
    decided[i] = true;
    if (auto what = number_setting_problem(setting, *it)) {
      *what += " Write a number of " + std::string(setting.unit) + " from " + number_words(setting.min) + " to " +
               number_words(setting.max) + " (or set it in the launcher's Settings).";
      problems.push_back({path,
                          "Configuration file " + one_line(path_utf8(path)) + ": \"" + std::string(setting.key) +
                              "\" is not used: " + *what + " Until then the maps use the default, " +
                              number_words(setting.default_value) + " " + std::string(setting.unit_short) + ".",
                          *what});
    }
  }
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
  std::array<bool, NUMBER_SETTINGS.size()> decided{};
  for (const auto file : CONFIG_FILES) {
    try {
      const auto path = config_file_path(file);
      auto read = read_config_file(path);
      if (auto* p = std::get_if<ConfigFileProblem>(&read)) problems.push_back(std::move(*p));
      if (const auto* config = std::get_if<nlohmann::json>(&read)) {
        add_value_problems(path, *config, problems);
        add_number_problems(path, *config, decided, problems);
      }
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

std::optional<std::string> control_character_in(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    char32_t code = 0;
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(value[i + 1]);  // U+0080 to U+009F
    } else {
      continue;
    }
    if (code == '\r' || code == '\n' || code == 0x85) return "a line break";
    if (code == '\t') return "a tab";
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(code));
    return std::string("an invisible control character (U+") + hex + ")";
  }
  return std::nullopt;
}

std::string escape_control_characters(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    char hex[8];
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
      out += hex;
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(value[i + 1])));
      out += hex;
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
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

std::optional<std::string> number_setting_problem(const NumberSetting& setting, const nlohmann::json& value) {
  const std::string start = "its \"" + std::string(setting.key) + "\" value is ";
  const std::string unit(setting.unit);
  if (!value.is_number()) return start + json_kind(value) + ", not a number.";
  const double v = value.get<double>();
  if (v < setting.min) {
    return start + "below the smallest that makes sense, " + number_words(setting.min) + " " + unit + ".";
  }
  if (v > setting.max) {
    return start + "above the largest that makes sense, " + number_words(setting.max) + " " + unit + ".";
  }
  return std::nullopt;
}

double get_number_setting(const NumberSetting& setting) {
  for (const auto file : CONFIG_FILES) {
    const auto config = _load_config_file(file);
    if (!config) continue;
    const auto it = config->find(setting.key);
    if (it == config->end() || it->is_null()) continue;
    return number_setting_problem(setting, *it) ? setting.default_value : it->get<double>();
  }
  return setting.default_value;
}

ConflictSeparation get_conflict_separation() {
  return {get_number_setting(CONFLICT_LATERAL_SETTING), get_number_setting(CONFLICT_VERTICAL_SETTING)};
}

EditableConfig read_tarvik_config_for_edit() {
  EditableConfig result;
  result.path = config_file_path(TARVIK_CONFIG_FILE);
  try {
    auto bytes = read_config_bytes(result.path);
    if (std::holds_alternative<std::monostate>(bytes)) {
      result.object = nlohmann::ordered_json::object();
    } else if (auto* p = std::get_if<ConfigFileProblem>(&bytes)) {
      result.problem = std::move(*p);
    } else {
      auto parsed = parse_config_bytes<nlohmann::ordered_json>(result.path, std::get<std::string>(bytes),
                                                               /*blank_is_empty=*/true);
      if (auto* bad = std::get_if<ConfigFileProblem>(&parsed)) {
        result.problem = std::move(*bad);
      } else {
        result.object = std::move(std::get<nlohmann::ordered_json>(parsed));
      }
    }
  } catch (const std::bad_alloc&) {
    result.object.reset();
    result.problem = problem(result.path, unreadable("it is too large"));
  }
  return result;
}

namespace {

void set_or_remove_text(nlohmann::ordered_json& object, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  const std::string k(key);
  if (value->empty()) {
    object.erase(k);
  } else {
    object[k] = *value;
  }
}

void set_number(nlohmann::ordered_json& object, std::string_view key, const std::optional<double>& value) {
  if (!value) return;
  // Whole numbers as a person would write them: 1500, not 1500.0.
  if (std::abs(*value) < 1e15 && std::trunc(*value) == *value) {
    object[std::string(key)] = static_cast<long long>(*value);
  } else {
    object[std::string(key)] = *value;
  }
}

bool is_folder_error(int error) {
  // A full disk or a quota is no matter of the folder's rights.
  return error != ENOSPC && error != EMFILE && error != ENFILE && error != ENOMEM
#ifdef EDQUOT
         && error != EDQUOT
#endif
      ;
}

}  // namespace

ConfigSaveResult save_tarvik_config(const ConfigEdit& edit) {
  ConfigSaveResult result;
  try {
    EditableConfig current = read_tarvik_config_for_edit();
    result.path = current.path;
    const std::string folder = one_line(path_utf8(current.path.parent_path()));
    if (!current.object) {
      result.outcome = ConfigSaveResult::Outcome::file_unusable;
      result.message = "The settings were not saved: tarvik.json in " + folder + " is there, but " +
                       current.problem->reason +
                       " Saving would lose what it holds: correct it, or rename or delete it, then save again.";
      return result;
    }
    nlohmann::ordered_json& object = *current.object;
    set_or_remove_text(object, CONFIG_KEY_API_KEY, edit.api_key);
    set_or_remove_text(object, CONFIG_KEY_SERVER, edit.server);
    if (edit.debug_api_requests) object[std::string(CONFIG_KEY_DEBUG_API_REQUESTS)] = *edit.debug_api_requests;
    if (edit.terminal_debug) {
      if (edit.terminal_debug->is_null()) {
        object.erase("terminal_debug");
      } else {
        object["terminal_debug"] = *edit.terminal_debug;
      }
    }
    set_number(object, CONFIG_KEY_CONFLICT_LATERAL_NM, edit.conflict_lateral_nm);
    set_number(object, CONFIG_KEY_CONFLICT_VERTICAL_FT, edit.conflict_vertical_ft);
    const std::string content = object.dump(2, ' ', /*ensure_ascii=*/false) + "\n";

    const auto temp = unique_temp_path(current.path);
    errno = 0;
    std::FILE* file = open_file(temp, "wb");
    if (file == nullptr) {
      const int error = errno;
      const std::string why = one_line(error != 0 ? std::generic_category().message(error) : "it cannot be created");
      if (is_folder_error(error)) {
        result.outcome = ConfigSaveResult::Outcome::folder_not_writable;
        result.message = "The settings were not saved: the folder " + folder + " cannot be written (" + why +
                         "). A program folder under \"Program Files\" can only be changed by an administrator. "
                         "Move the Tarvik folder to a folder of your own (for example Documents), start the "
                         "launcher from there and save again.";
      } else {
        result.outcome = ConfigSaveResult::Outcome::write_failed;
        result.message = "The settings were not saved in " + folder + " (" + why +
                         "). Make room on the disk, then save again.";
      }
      return result;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    int error = errno;
    const bool flushed = written && flush_to_disk(file);
    if (written && !flushed) error = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && flushed && !closed) error = errno;
    std::string failure;
    if (!written || !flushed || !closed) {
      failure = std::generic_category().message(error);
    } else {
      failure = replace_file(temp, current.path);
    }
    if (!failure.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      result.outcome = ConfigSaveResult::Outcome::write_failed;
      std::string why = one_line(failure);
      if (!why.empty() && why.back() == '.') why.pop_back();
      result.message = "The settings were not saved in " + folder + " (" + why +
                       "). Close any program that has tarvik.json open, make sure it is not read-only and the "
                       "disk has room, then save again.";
    }
  } catch (const std::exception&) {
    // bad_alloc, or a member that cannot be written as text
    result.outcome = ConfigSaveResult::Outcome::write_failed;
    result.message = "The settings were not saved: they could not be written as text. Save again.";
  }
  return result;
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
