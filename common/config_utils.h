// The JSON configuration files beside the executable and the questions the programs ask of
// them. The programs only read them, and nothing is cached: every call reads again. Only the
// settings dialog writes, and only tarvik.json (save_tarvik_config).
// Every operation may be called from any thread and never throws.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvik {

// Consulted in this order; the first file that answers a question wins.
inline constexpr std::string_view GRISOM_CONFIG_FILE = "grisom.json";
inline constexpr std::string_view TARVIK_CONFIG_FILE = "tarvik.json";
inline constexpr std::array<std::string_view, 2> CONFIG_FILES = {GRISOM_CONFIG_FILE, TARVIK_CONFIG_FILE};

inline constexpr std::string_view CONFIG_KEY_API_KEY = "api_key";
inline constexpr std::string_view CONFIG_KEY_SERVER = "server";
inline constexpr std::string_view CONFIG_KEY_DEBUG_API_REQUESTS = "debug_api_requests";
inline constexpr std::string_view CONFIG_KEY_CONFLICT_LATERAL_NM = "conflict_lateral_nm";
inline constexpr std::string_view CONFIG_KEY_CONFLICT_VERTICAL_FT = "conflict_vertical_ft";

// A number the maps take from the configuration files, with its default and the values that
// make sense: below the lower bound an alert comes only once aircraft nearly touch, above the
// upper one every aircraft in a busy sky is one.
struct NumberSetting {
  std::string_view key;
  double default_value;
  double min;
  double max;
  std::string_view unit;        // "nautical miles"
  std::string_view unit_short;  // "nm"
};
inline constexpr NumberSetting CONFLICT_LATERAL_SETTING = {CONFIG_KEY_CONFLICT_LATERAL_NM, 3.0, 0.5, 20.0,
                                                           "nautical miles", "nm"};
inline constexpr NumberSetting CONFLICT_VERTICAL_SETTING = {CONFIG_KEY_CONFLICT_VERTICAL_FT, 1000.0, 100.0, 5000.0,
                                                            "feet", "ft"};
inline constexpr std::array<NumberSetting, 2> NUMBER_SETTINGS = {CONFLICT_LATERAL_SETTING, CONFLICT_VERTICAL_SETTING};

// Fixed when the programs are built (TARVIK_DEFAULT_SERVER_URL).
extern const std::string_view DEFAULT_SERVER_URL;

// The folder that holds the running executable, or the test redirect while one is set.
// Should the operating system not tell, the current folder.
std::filesystem::path _get_base_dir();

// Test hook: makes _get_base_dir() answer `dir` until it is called again with nullopt, so
// tests never read or write beside the build's programs. Not a user setting.
void set_base_dir_for_testing(std::optional<std::filesystem::path> dir);

// One file from the base folder as a JSON object. Absent when the file gives no
// configuration: missing, the empty object, or unusable (see config_file_problems).
std::optional<nlohmann::json> _load_config_file(std::string_view filename);

// A configuration file that is there but gives no configuration, and why.
struct ConfigFileProblem {
  std::filesystem::path path;
  // One line for the user: which file, what is wrong, how to fix it, that the program goes on
  // without it. Never any of the file's content.
  std::string message;
  // The middle of the message: what is wrong and how to fix it, without the file's name.
  std::string reason;
};

// Every file of CONFIG_FILES in the base folder that exists but is unusable, in their order:
// not a readable file (a folder, no permission, a failed read), not valid UTF-8, blank, not
// valid JSON, nested deeper than MAX_JSON_DEPTH, or not an object at the top. A missing file
// and the empty object are no problem, and a leading UTF-8 byte-order mark is skipped. Reads
// exactly as _load_config_file does, so the two always agree. After a usable file come its
// "api_key" and "server" values that hold a control character, one problem each, and the
// values of NUMBER_SETTINGS it decides (see get_number_setting) that cannot be used.
std::vector<ConfigFileProblem> config_file_problems();

// Prints each problem's message to standard error and hands it to `window_log` (when given),
// so that every program reports an unusable file the same way: a window calls it once when it
// is built, and nothing else prints them. Returns the problems.
std::vector<ConfigFileProblem> report_config_file_problems(
    const std::function<void(const std::string& line)>& window_log = {});

// The first control character (C0, DEL or C1) in a value, in words ("a line break", "a tab",
// "an invisible control character (U+0007)"); absent when there is none. Such an "api_key" or
// "server" value is not used: it would end up inside a request.
std::optional<std::string> control_character_in(std::string_view value);
// The text with each control character written out ("\r", "\n", "\t", "\x07", "\u0085"), for
// messages that repeat a value the user gave, such as a server URL.
std::string escape_control_characters(std::string_view value);

// The first non-blank "api_key" string without a control character, trimmed.
std::optional<std::string> get_grisom_api_key();

// The first non-blank "server" string without a control character, trimmed and otherwise
// unchecked, else DEFAULT_SERVER_URL.
std::string get_server_url();

// "debug_api_requests" of the first file that gives any configuration: a boolean as it is,
// a string true exactly when it is "true" in any ASCII case, a missing key false. Values of
// other types do not decide and the next file is asked. False when no file decides.
bool get_debug_api_requests();

// Why `value` cannot stand for `setting`, in one sentence ("its "conflict_lateral_nm" value is
// below the smallest that makes sense, 0.5 nautical miles."); absent when it can.
std::optional<std::string> number_setting_problem(const NumberSetting& setting, const nlohmann::json& value);

// The setting's value in the first file that holds its key (not null): that file decides, and
// a value there that cannot be used gives the default (config_file_problems says why). The
// default when no file holds it.
double get_number_setting(const NumberSetting& setting);

// When the maps raise a conflict alert for a pair of aircraft.
struct ConflictSeparation {
  double lateral_nm = CONFLICT_LATERAL_SETTING.default_value;
  double vertical_ft = CONFLICT_VERTICAL_SETTING.default_value;
  bool operator==(const ConflictSeparation&) const = default;
};
ConflictSeparation get_conflict_separation();

// ---- tarvik.json as the settings dialog edits it ----

// tarvik.json's object with its members in their order: the empty object when the file is
// missing or blank (saving drops a byte-order mark).
// Absent, with the problem, when the file is there but its content cannot be kept.
struct EditableConfig {
  std::filesystem::path path;
  std::optional<nlohmann::ordered_json> object;
  std::optional<ConfigFileProblem> problem;
};
EditableConfig read_tarvik_config_for_edit();

// What Save changes; an absent field leaves its member as it is, an empty text removes it.
struct ConfigEdit {
  std::optional<std::string> api_key;
  std::optional<std::string> server;
  std::optional<bool> debug_api_requests;
  std::optional<nlohmann::ordered_json> terminal_debug;  // null removes the member
  std::optional<double> conflict_lateral_nm;
  std::optional<double> conflict_vertical_ft;
};

struct ConfigSaveResult {
  enum class Outcome { saved, file_unusable, folder_not_writable, write_failed };
  Outcome outcome = Outcome::saved;
  std::filesystem::path path;  // tarvik.json in the base folder
  std::string message;         // for the user, saying what to do; empty when saved
  bool ok() const { return outcome == Outcome::saved; }
};

// Reads tarvik.json again, applies the edit, keeps every other member in its place and
// writes the file whole: UTF-8 without a byte-order mark, to a temporary name beside it,
// flushed, then renamed over it. A file whose content cannot be kept is left as it is.
// grisom.json is never touched.
ConfigSaveResult save_tarvik_config(const ConfigEdit& edit);

// The own aircraft's address as the server derives it from the API key: the first six hex
// digits of the MD5 of the key's bytes, upper case. Absent for an absent, empty or blank key.
// The key is hashed exactly as passed, not trimmed.
std::optional<std::string> compute_own_icao(std::optional<std::string_view> api_key);

}  // namespace tarvik
