// What the client window says about the connection, decided without widgets: the server's
// own words from an error answer, failures said in our words rather than a library's, the
// server indicator's text, and the always-visible status strip.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gui_logic.h"

namespace tarvik::gui {

// ---- The server's own words ----

// How many characters of an answer's text a line shows before it is cut.
inline constexpr std::size_t SERVER_WORDS_CHARS = 200;

struct ServerWords {
  std::string text;  // what a line shows: at most SERVER_WORDS_CHARS characters, "…" when cut
  std::string full;  // the whole text, for a tooltip
  bool from_detail = false;  // the answer's "detail" member, not its raw text
};

// A "detail" member as a line: text as it is; a list of {loc, msg} as
// "departure_airport: field required; arrival_airport: field required" (the "body" part of a
// location is left out); anything else as compact JSON.
std::string detail_text(const nlohmann::json& detail);

// What an error answer says: its "detail" when it is a JSON object that has one, else its text
// with runs of white space made one blank. Absent for an empty answer.
std::optional<ServerWords> server_words(std::string_view body);

// "HTTP 503: maintenance until 14:00", or "HTTP 503" when the answer says nothing.
ServerWords status_with_words(long status, std::string_view body);

// ---- Failures in our words ----

// A JSON reading failure as the window says it: "the server's answer is not JSON (line 1,
// column 1)", "... ends early (line 1, column 6)", "... is empty", "... is nested too deeply",
// "... is not in the expected form"; any other failure's own text.
std::string failure_in_our_words(const std::exception& e);

// A transport failure's reason without the request's method and URL, which the failure text
// names first ("GET http://h:1/api/health: Connection refused" gives "Connection refused").
std::string failure_reason(std::string_view failure_text);

// The answer was cut off at the size cap.
bool answer_too_large(std::string_view failure_text);
// The server indicator's text for it: "Server answer too large (over 1 MiB)".
std::string too_large_text();

// ---- The server indicator ----

// Why the last attempt ended, kept beside "Not connected" until the next Connect.
std::string invalid_key_reason();                     // "invalid API key (HTTP 401)"
std::string unreachable_reason(std::string_view failure_text);  // "server unreachable: Connection refused"
std::string server_error_reason(long status);         // "server error (HTTP 500)"
// From the log's "Connection failed: {reason}.": "server error 503" gives "server error (HTTP 503)".
std::string failed_connect_reason(std::string_view reason);

struct ServerIndicatorInputs {
  bool connected_with_client = false;
  bool online = false;
  std::string health_status;         // the last health check's text
  std::string flight_plan_note;      // "flight plan refused", "flight plan not registered" or empty
  std::string not_connected_reason;  // why the last attempt ended, or empty
};
struct ServerIndicator {
  bool green = false;
  std::string text;
};
// One rule for every writer of the indicator, so its text never changes with who wrote it.
ServerIndicator server_indicator(const ServerIndicatorInputs& in);

// ---- The status strip ----

// "HH:MM:SS" in local time.
std::string local_clock_text(double epoch_s);

enum class Tone { good, warn, bad, idle };

struct StripInputs {
  bool connected = false;        // the window is connected (its uplink client may still be starting)
  bool client_running = false;   // the uplink client has started
  bool atc_mode = false;
  double now = 0.0;
  // Simulator: the indicator's case, and the arrival time of the newest fix, if any.
  SimCase sim = SimCase::not_ready;
  std::optional<double> last_fix_time;
  ServerIndicator server;
  // Uplink.
  bool withdrawn = false;        // the feed went silent and the aircraft was taken off the server
  std::optional<double> silent_since;
  bool last_send_ok = false;
  double last_send_at = 0.0;
  double failing_since = 0.0;
  std::string failure_reason;    // "HTTP 503: down for maintenance", a transport reason
  // Flight.
  std::string flight_phase;      // empty before the client has one
  std::optional<double> altitude_ft, ground_speed_kt;
  std::string squawk;
  // Flight log: the switch of the connection (or the box while not connected), and the last
  // file written.
  bool flight_log_on = false;
  std::string flight_log_written;  // its path, or empty
};

struct StripCell {
  std::string text;
  std::string tooltip;  // empty: none beyond an elided text's own
  Tone tone = Tone::idle;
};
struct StripTexts {
  StripCell simulator, server, uplink, phase, altitude_speed, squawk, flight_log;
};
StripTexts strip_texts(const StripInputs& in);
// The strip's server cell alone, for the indicator's writers between status-loop runs.
StripCell server_cell(const ServerIndicator& server, bool connected);

}  // namespace tarvik::gui
