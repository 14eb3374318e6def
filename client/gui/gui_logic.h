// Decisions of the client window that need no widget: input parsing, the control states,
// the status indicators' choice, and the reading of the server's answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tarvik/build_settings.h>

#include "gps_data.h"
#include "http_session.h"

namespace tarvik::gui {

inline constexpr std::string_view APP_NAME = "Tarvik Client";
inline constexpr std::string_view APP_VERSION = build::VERSION;
inline constexpr int STATUS_UPDATE_INTERVAL = 1000;  // ms
inline constexpr int HEALTH_CHECK_INTERVAL = 5000;   // ms
inline constexpr double SIM_FRESHNESS_S = 5.0;
inline constexpr double REQUEST_TIMEOUT_S = 5.0;
inline constexpr double TRAFFIC_POLL_INTERVAL_S = 5.0;
inline constexpr double TRAFFIC_RADIUS_MILES = 50.0;
inline constexpr double SEND_FAILURE_ALERT_S = 10.0;  // positions failing this long call the pilot
// Closing the window: the aircraft's withdrawal may take this long, and the workers this much
// more to end, so the program is gone about a second after its window.
inline constexpr double CLOSE_WITHDRAWAL_TIMEOUT_S = 1.0;
inline constexpr double CLOSE_WORKER_JOIN_S = 0.5;

// ---- Cruise altitude entry ----
struct CruiseAltitude {
  std::optional<int> feet;                    // the accepted value; absent for an empty entry
  std::optional<std::string> error;           // the log line of a rejected entry
  std::optional<std::string> corrected_text;  // the entry's new text after a negative value
  bool rejected() const { return error.has_value(); }
};
CruiseAltitude parse_cruise_altitude(std::string_view entry_text);

// ---- ATC position ----
struct AtcInputs {
  std::string latitude, longitude, altitude, heading, ground_speed;
};
struct AtcPosition {
  double latitude = 0, longitude = 0, altitude = 0, heading = 0, ground_speed = 0, vertical_speed = 0;
};
struct AtcValidation {
  bool valid = false;
  std::optional<std::string> error;
  std::optional<AtcPosition> position;  // only when ATC mode is on and the inputs are valid
};
AtcValidation validate_atc_position(bool atc_mode_enabled, const AtcInputs& inputs);

// ---- Control states ----
enum class ConnectionState { not_connected, connecting, detecting, connected };

bool simulator_ip_enabled(bool fswidget_selected, bool auto_detect);

struct ControlStates {
  std::string connect_text;
  bool connect_enabled = true;
  bool entries = true;  // URL, key, callsign, departure, arrival, model, airline, cruise altitude
  bool route = true;    // enabled, and unlocked
  bool ferrolog = true;
  bool source_controls = true;  // both radio buttons and the auto-detect box
  bool ip_entry = true;
  bool atc_entries = false;
  bool squawk = true;  // entry and Apply
};
ControlStates control_states(ConnectionState state, bool atc_mode, bool fswidget_selected, bool auto_detect);

// Units the left column scrolls for a wheel delta (120 per notch; wheel-up scrolls up).
int wheel_scroll_units(int delta);

// ---- Simulator indicator ----
struct SourceReading {
  bool receiving = false;                // a fix within the freshness limit
  std::optional<double> last_gps_time;   // absent when the source holds no fix
};
struct StatusInputs {
  bool connected_with_client = false;
  bool atc_mode = false;
  std::optional<SourceReading> client_source;  // the uplink client's data source
  std::optional<SourceReading> shared_source;  // the source lent by an embedding program
  double last_udp_time = 0.0;
  double now = 0.0;
};
enum class SimCase { atc, fresh, stale, no_data, not_ready };
struct SimStatus {
  SimCase kind = SimCase::not_ready;
  double age_s = 0.0;
  bool green() const { return kind == SimCase::atc || kind == SimCase::fresh; }
  std::string text() const;
};
SimStatus choose_sim_status(const StatusInputs& in);

// ---- Health check ----
struct HealthOutcome {
  bool online = false;
  std::string status_text;
  bool server_logs_in_response = false;  // a 200 whose unreadable body looks like a server log
};
HealthOutcome interpret_health(const HttpResult& result);

// ---- Start-up probe ----
nlohmann::ordered_json build_probe_body(const std::optional<GPSData>& fix, double timestamp);
// "GET /api/health", "PUT /api/position" or "unknown request", from a failure's text.
std::string name_failed_request(std::string_view failure_text);

// ---- Traffic list ----
HttpQuery traffic_query(double latitude, double longitude);
// The own aircraft's callsign (empty when the server lists none), or absent when it is not
// listed. Throws std::runtime_error for a body that is no object or a "traffic" that is no array.
std::optional<std::string> find_own_callsign(const nlohmann::json& body, const std::optional<std::string>& own_icao);

}  // namespace tarvik::gui
