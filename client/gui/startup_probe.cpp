#include "startup_probe.h"

#include "config_utils.h"
#include "gui_logic.h"
#include "json_limits.h"
#include "text_utils.h"
#include "uplink_client.h"

namespace tarvik::gui {

StartupProbeResult run_startup_probe(HttpSession& http, const std::string& base_url,
                                     const std::function<nlohmann::ordered_json()>& make_body, double timeout_s,
                                     const std::atomic<bool>* cancel, bool debug, const StartupProbeSink& sink) {
  const auto say = [&](const std::string& line) {
    if (sink.log) sink.log(line);
  };
  const auto indicator = [&](bool online, const std::string& text) {
    if (sink.server_indicator) sink.server_indicator(online, text);
  };
  StartupProbeResult result;
  const auto failed = [&](const HttpResult& r) {
    result.outcome = StartupProbeResult::Outcome::request_failed;
    result.failed_request = name_failed_request(r.error);
    result.error = r.error;
    result.failure = r.failure;
    say("Warning: " + result.failed_request + " failed: " + text::first_chars(r.error, 200));
    indicator(false, "Connection failed");
    return result;
  };

  say("Making GET /api/health request...");
  const HttpResult health = http.get(base_url + "/api/health", {}, timeout_s, cancel);
  if (!health.response) return failed(health);
  result.status = health.response->status;
  if (health.response->status != 200) {
    const std::string code = std::to_string(health.response->status);
    say("Server health check failed: " + code);
    indicator(false, "Server error: " + code);
    result.outcome = StartupProbeResult::Outcome::health_error;
    return result;
  }
  say("Server is online (status: 200)");
  indicator(true, "Server online");

  const nlohmann::ordered_json body = make_body();
  say("Making PUT /api/position request to validate API key...");
  if (debug) say("[DEBUG] PUT /api/position payload:\n" + body.dump(2));
  const HttpResult put = http.put_json(base_url + "/api/position", body, timeout_s, cancel);
  if (!put.response) return failed(put);
  const HttpResponse& r = *put.response;
  result.status = r.status;
  std::optional<nlohmann::ordered_json> json;
  try {
    json = parse_json_bounded<nlohmann::ordered_json>(r.body);
  } catch (const std::exception&) {
    json.reset();
  }
  if (debug) {
    say("[DEBUG] PUT /api/position response status: " + std::to_string(r.status));
    if (json) {
      say("[DEBUG] PUT /api/position response body:\n" + body_for_debug(json->dump(2)));
    } else {
      say("[DEBUG] PUT /api/position response body (non-JSON):\n" + body_for_debug(r.body));
    }
  }
  if (r.status == 200) {
    say("API key validated successfully");
    indicator(true, "Connected");
    result.outcome = StartupProbeResult::Outcome::key_accepted;
  } else if (r.status == 401) {
    say("ERROR: Invalid API key (401 Unauthorized)");
    say("Please check your API key and try again");
    indicator(false, "Invalid API key");
    result.outcome = StartupProbeResult::Outcome::key_refused;
  } else {
    result.outcome = StartupProbeResult::Outcome::key_check_status;
    if (json && json->is_object() && json->contains("detail")) {
      const auto& d = (*json)["detail"];
      const std::string text = d.is_string() ? d.get<std::string>() : d.dump();
      if (!text.empty() && !d.is_null()) {
        result.detail = text;
        say("ERROR: " + text);
      }
    }
    say("Warning: API key check returned status " + std::to_string(r.status));
    result.body_start = text::first_chars(r.body, 200);
    if (!result.detail) say("Response: " + result.body_start);
  }
  return result;
}

StartupProbeResult test_api_key(const std::string& server, const std::string& api_key, double timeout_s,
                                const std::atomic<bool>* cancel, double timestamp, const std::string& ca_file) {
  TarvikClient::Options options;
  options.api_key = api_key;
  options.ca_file = ca_file;
  HttpSession http(uplink_channel_options(options));
  const std::string base = normalize_server_url(server, options.use_https);
  StartupProbeResult result = run_startup_probe(
      http, base, [timestamp] { return build_probe_body(std::nullopt, timestamp); }, timeout_s, cancel, false, {});
  // The check placed an aircraft at 0°, 0°: a test is no flight, so it is withdrawn again.
  if (result.outcome == StartupProbeResult::Outcome::key_accepted)
    static_cast<void>(http.del(base + "/api/position", timeout_s, cancel));
  return result;
}

namespace {
// Exactly one full stop at the end.
std::string sentence_end(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text + ".";
}
}  // namespace

std::string describe_probe_result(const StartupProbeResult& r, const std::string& base_url) {
  using Outcome = StartupProbeResult::Outcome;
  const std::string code = std::to_string(r.status);
  switch (r.outcome) {
    case Outcome::key_accepted:
      return "The key works: " + base_url + " is online and accepted the API key.";
    case Outcome::key_refused:
      return "The server is online, but it refused this API key (HTTP 401). Check the key (copy it again from "
             "your account page) and test again.";
    case Outcome::key_check_status:
      return "The server is online, but its key check answered HTTP " + code +
             (r.detail ? ": " + sentence_end(text::first_chars(*r.detail, 200)) : std::string(".")) +
             " Connect would go on and try anyway.";
    case Outcome::health_error:
      return "The server at " + base_url + " answered its health check with HTTP " + code +
             ", so the key was not checked. Try again later, or check the server URL.";
    case Outcome::request_failed:
      if (r.failure == HttpFailure::cancelled) return "The test was cancelled.";
      return "The server could not be reached (" + escape_control_characters(text::first_chars(r.error, 200)) +
             "). Check the server URL and your internet connection, then test again.";
  }
  return {};
}

}  // namespace tarvik::gui
