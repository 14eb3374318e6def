// The launcher's decisions, without widgets: version texts and their order, the update
// check's request and outcome, and where a program to start lies.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tarvik/build_settings.h>

namespace tarvik::launcher {

inline constexpr std::string_view APP_NAME = "Tarvik Launcher";
inline constexpr std::string_view APP_VERSION = build::VERSION;
inline constexpr int MIN_BUTTON_WIDTH = 30;  // characters
inline constexpr double VERSION_TIMEOUT_S = 10.0;

struct Program {
  std::string button_text;
  std::string app_name;   // the name in messages
  std::string base_name;  // the executable, without ".exe"
};
// The four programs, in the order of their buttons.
const std::vector<Program>& programs();
// The executable's file name on this system ("tarvik_gui", "tarvik_gui.exe").
std::string executable_file_name(std::string_view base_name);

// Whole numbers between the dots; (0, 0, 0) when any piece is no number or the value no text.
std::vector<long long> parse_version_value(const nlohmann::json& version);
std::vector<long long> parse_version(std::string_view version);
// -1, 0 or 1; a tuple that runs out first is the smaller one.
int compare_versions(const std::vector<long long>& v1, const std::vector<long long>& v2);

// GET {server}/api/client/version?variant=..., without the program's own headers: the answer
// object of a 200 with a JSON body, else absent.
// `cancel`, when given and set, ends the request early (absent then).
std::optional<nlohmann::json> get_latest_version(const std::string& server_url, const std::string& variant = "beta",
                                                 double timeout_s = VERSION_TIMEOUT_S,
                                                 const std::atomic<bool>* cancel = nullptr);

// Whether the launcher opens its settings at start: no configuration file gives a usable API key.
bool settings_needed_at_start();

// What the user is shown; a window supplies the boxes (modal) and the browser.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void error(const std::string& title, const std::string& text) = 0;
  virtual void info(const std::string& title, const std::string& text) = 0;
  virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
  virtual void open_url(const std::string& url) = 0;
};

// Only a web page is opened: a server's answer must not start a local file or another program.
bool is_web_url(std::string_view url);

void show_update_result(const std::optional<nlohmann::json>& latest_info, std::string_view local_version,
                        bool show_no_update, std::string_view website_host, Dialogs& dialogs);

// The message of a program that cannot be found, or absent when it is there.
std::optional<std::string> missing_program_message(const std::filesystem::path& launcher_dir, std::string_view file_name);
std::string failed_launch_message(std::string_view app_name, std::string_view error);

}  // namespace tarvik::launcher
