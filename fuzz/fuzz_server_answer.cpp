// A response body from the server as the programs read it: the client window's health check
// and traffic list, and the launcher's update check (its answer shown through fake dialogs).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "gui_logic.h"
#include "json_limits.h"
#include "launcher_logic.h"

namespace {

class SilentDialogs : public tarvik::launcher::Dialogs {
 public:
  void error(const std::string&, const std::string&) override {}
  void info(const std::string&, const std::string&) override {}
  bool ask_yes_no(const std::string&, const std::string&) override { return true; }
  void open_url(const std::string& url) override {
    // Only a web page may ever be opened from a server's answer.
    if (!tarvik::launcher::is_web_url(url)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  for (const long status : {200L, 503L}) {
    tarvik::HttpResult result;
    result.response = tarvik::HttpResponse{.status = status, .body = body};
    (void)tarvik::gui::interpret_health(result);
  }
  (void)tarvik::gui::name_failed_request(body);

  // Read as the window and the launcher read their answers.
  const auto json = tarvik::parse_json_bounded_or_discarded(body);
  if (json.is_discarded()) return 0;
  for (const auto& icao : {std::optional<std::string>{}, std::optional<std::string>{"4CA2D1"}}) {
    try {
      (void)tarvik::gui::find_own_callsign(json, icao);
    } catch (const std::runtime_error&) {
      // a body that is no traffic list
    }
  }

  // The launcher takes the answer object of a 200 as it is.
  if (json.is_object()) {
    SilentDialogs dialogs;
    tarvik::launcher::show_update_result(json, "3.1.1", true, "www.tarvik.example", dialogs);
    if (const auto v = json.find("latest_version"); v != json.end()) (void)tarvik::launcher::parse_version_value(*v);
  }
  return 0;
}
