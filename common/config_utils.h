// The JSON configuration files beside the executable and the questions the programs ask of
// them. Files are only read, never written, and nothing is cached: every call reads again.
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
};

// Every file of CONFIG_FILES in the base folder that exists but is unusable, in their order:
// not a readable file (a folder, no permission, a failed read), starting with a UTF-8
// byte-order mark, not valid UTF-8, blank, not valid JSON, nested deeper than MAX_JSON_DEPTH,
// or not an object at the top. A missing file and the empty object are no problem. Reads
// exactly as _load_config_file does, so the two always agree.
std::vector<ConfigFileProblem> config_file_problems();

// Prints each problem's message to standard error and hands it to `window_log` (when given),
// so that every program reports an unusable file the same way: a window calls it once when it
// is built, and nothing else prints them. Returns the problems.
std::vector<ConfigFileProblem> report_config_file_problems(
    const std::function<void(const std::string& line)>& window_log = {});

// The first non-blank "api_key" string, trimmed.
std::optional<std::string> get_grisom_api_key();

// The first non-blank "server" string, trimmed and otherwise unchecked, else DEFAULT_SERVER_URL.
std::string get_server_url();

// "debug_api_requests" of the first file that gives any configuration: a boolean as it is,
// a string true exactly when it is "true" in any ASCII case, a missing key false. Values of
// other types do not decide and the next file is asked. False when no file decides.
bool get_debug_api_requests();

// The own aircraft's address as the server derives it from the API key: the first six hex
// digits of the MD5 of the key's bytes, upper case. Absent for an absent, empty or blank key.
// The key is hashed exactly as passed, not trimmed.
std::optional<std::string> compute_own_icao(std::optional<std::string_view> api_key);

}  // namespace tarvik
