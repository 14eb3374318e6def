// The check that Connect makes before it starts the uplink client: GET /api/health, then a
// PUT /api/position that shows whether the server takes the API key. The settings dialog's
// Test makes the same check on its own. No widgets: lines and indicator changes go to a sink.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http_session.h"

namespace tarvik::gui {

struct StartupProbeResult {
  enum class Outcome {
    request_failed,    // no answer to one of the two requests
    health_error,      // the health check answered, but not 200
    key_accepted,      // 200 to the PUT
    key_refused,       // 401 to the PUT
    key_check_status,  // any other status to the PUT; Connect goes on regardless
  };
  Outcome outcome = Outcome::request_failed;
  long status = 0;             // of the last answer
  std::string failed_request;  // request_failed: "GET /api/health", "PUT /api/position" or "unknown request"
  std::string error;           // request_failed: the failure's text
  HttpFailure failure = HttpFailure::none;
  std::optional<std::string> detail;  // key_check_status: the answer's "detail" as text
  std::string body_start;             // key_check_status: the answer's first 200 characters
};

struct StartupProbeSink {
  std::function<void(const std::string& line)> log;
  std::function<void(bool online, const std::string& text)> server_indicator;
};

// Runs the probe on the calling thread, logging as the client window does. `make_body` is
// called after the health check has answered 200 (the newest fix is taken then) and may throw
// to end the probe. `base_url` is normalised (normalize_server_url); `http` carries the key.
StartupProbeResult run_startup_probe(HttpSession& http, const std::string& base_url,
                                     const std::function<nlohmann::ordered_json()>& make_body, double timeout_s,
                                     const std::atomic<bool>* cancel, bool debug_api_requests,
                                     const StartupProbeSink& sink);

// The probe on its own for a server and key, on a channel and base URL made as the uplink
// client makes them, with the body of a connection without a fix. Nothing is logged.
StartupProbeResult test_api_key(const std::string& server, const std::string& api_key, double timeout_s,
                                const std::atomic<bool>* cancel, double timestamp, const std::string& ca_file = {});

// The outcome for a person, in one or two sentences, never with the key.
std::string describe_probe_result(const StartupProbeResult& result, const std::string& base_url);

}  // namespace tarvik::gui
