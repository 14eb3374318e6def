#include "launcher_logic.h"
#include "path_text.h"

#include <system_error>

#include "config_utils.h"
#include "http_session.h"
#include "json_limits.h"
#include "text_utils.h"

namespace tarvik::launcher {

const std::vector<Program>& programs() {
  static const std::vector<Program> list = {
      {"Tarvik (Unified - Connect + Map)", "Tarvik Unified", "omnivue"},
      {"Tarvik Client (Position Sharing)", "Client", "tarvik_gui"},
      {"\U0001F5FA\uFE0F Quillon (Map Visualization)", "Quillon", "quillon"},
      {"Corvane (SayIntentions)", "Corvane", "corvane"},
  };
  return list;
}

std::string executable_file_name(std::string_view base_name) {
#ifdef _WIN32
  return std::string(base_name) + ".exe";
#else
  return std::string(base_name);
#endif
}

std::vector<long long> parse_version(std::string_view version) {
  std::vector<long long> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = version.find('.', start);
    const auto piece = text::parse_integer(text::trim(version.substr(start, dot - start)));
    if (!piece) return {0, 0, 0};
    parts.push_back(*piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::vector<long long> parse_version_value(const nlohmann::json& version) {
  if (!version.is_string()) return {0, 0, 0};
  return parse_version(std::string_view(version.get_ref<const std::string&>()));
}

int compare_versions(const std::vector<long long>& v1, const std::vector<long long>& v2) {
  for (std::size_t i = 0; i < v1.size() && i < v2.size(); ++i) {
    if (v1[i] != v2[i]) return v1[i] < v2[i] ? -1 : 1;
  }
  if (v1.size() == v2.size()) return 0;
  return v1.size() < v2.size() ? -1 : 1;
}

std::optional<nlohmann::json> get_latest_version(const std::string& server_url, const std::string& variant,
                                                 double timeout_s, const std::atomic<bool>* cancel) {
  std::string base = server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpSession session;  // no API key and no header of our own
  const HttpResult r = session.get(base + "/api/client/version", {{"variant", variant}}, timeout_s, cancel);
  if (!r.response || r.response->status != 200) return std::nullopt;
  auto body = parse_json_bounded_or_discarded(r.response->body);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

bool settings_needed_at_start() { return !get_grisom_api_key(); }

bool is_web_url(std::string_view url) {
  const std::string lower = text::to_lower_ascii(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

namespace {
std::string text_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}
}  // namespace

void show_update_result(const std::optional<nlohmann::json>& latest_info, std::string_view local_version,
                        bool show_no_update, std::string_view website_host, Dialogs& dialogs) {
  if (!latest_info) {
    dialogs.error("Update Check Failed",
                  "Could not check for updates.\n\nPlease check your internet connection\nand try again later.");
    return;
  }
  if (!latest_info->is_object() || text_of(*latest_info, "latest_version").empty()) {
    dialogs.error("Update Check Failed", "Invalid response from server.");
    return;
  }
  const std::string latest = text_of(*latest_info, "latest_version");
  std::string download_url = text_of(*latest_info, "download_url");
  if (!is_web_url(download_url)) download_url.clear();
  const std::string local(local_version);
  const int order = compare_versions(parse_version(local_version), parse_version_value(latest_info->at("latest_version")));
  if (order < 0) {
    if (!dialogs.ask_yes_no("Update Available", "Update Available!\n\nCurrent version: " + local +
                                                    "\nLatest version: " + latest +
                                                    "\n\nWould you like to download the update?"))
      return;
    if (!download_url.empty()) {
      dialogs.open_url(download_url);
      dialogs.info("Download",
                   "Opening download page in your browser.\n\nAfter downloading, extract the zip file\nand replace your current files.");
    } else {
      dialogs.info("Update Available", "Latest version: " + latest + "\n\nPlease visit " + std::string(website_host) +
                                           " to download the update.");
    }
  } else if (!show_no_update) {
    return;
  } else if (order == 0) {
    dialogs.info("Up to Date", "You're running the latest version (" + local + ").\n\nNo updates available.");
  } else {
    dialogs.info("Version Check", "Local version: " + local + "\nServer version: " + latest +
                                      "\n\nYour version appears to be newer than the server version.");
  }
}

std::optional<std::string> missing_program_message(const std::filesystem::path& launcher_dir, std::string_view file_name) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(launcher_dir / path_from_utf8(file_name), ec))
    return std::nullopt;
  return "Not found: " + std::string(file_name) + "\n\nRun the launcher from the Tarvik folder.";
}

std::string failed_launch_message(std::string_view app_name, std::string_view error) {
  return "Failed to launch " + std::string(app_name) + ":\n" + std::string(error);
}

}  // namespace tarvik::launcher
