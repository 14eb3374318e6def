#include "gui_logic.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include "json_limits.h"
#include "status_texts.h"
#include "text_utils.h"

namespace tarvik::gui {

namespace {

std::string abs_text(long long n) { return std::to_string(n < 0 ? -n : n); }

// Whole numbers whose magnitude stays within `limit`; larger ones count as no number.
std::optional<long long> whole_number(std::string_view s, long long limit) {
  const auto n = text::parse_integer(text::trim(s));
  if (!n || *n > limit || *n < -limit) return std::nullopt;
  return n;
}

}  // namespace

CruiseAltitude parse_cruise_altitude(std::string_view entry_text) {
  const std::string typed(text::trim(entry_text));
  CruiseAltitude out;
  if (typed.empty()) return out;
  if (typed.size() >= 2 && text::to_upper_ascii(typed.substr(0, 2)) == "FL") {
    const auto n = whole_number(std::string_view(typed).substr(2), INT_MAX / 100);
    if (!n) {
      out.error = "Error: Invalid FL notation '" + typed + "'. Use format FL### (e.g., FL300)";
    } else if (*n < 0) {
      out.corrected_text = "FL" + abs_text(*n);
      out.error = "Error: Invalid FL notation '" + typed + "'. Must be positive. Corrected to FL" + abs_text(*n);
    } else {
      out.feet = static_cast<int>(*n * 100);
    }
    return out;
  }
  const auto n = whole_number(typed, INT_MAX);
  if (!n) {
    out.error = "Error: Invalid cruise altitude '" + typed + "'. Must be a number or FL notation (e.g., 30000 or FL300)";
  } else if (*n < 0) {
    out.corrected_text = abs_text(*n);
    out.error = "Error: Invalid cruise altitude '" + typed + "'. Must be a positive number. Corrected to " + abs_text(*n);
  } else {
    out.feet = static_cast<int>(*n);
  }
  return out;
}

namespace {

// One ATC field: absent for an empty text, else the number or the parser's complaint.
struct Field {
  std::optional<double> value;
  std::optional<std::string> error;
  bool empty = false;
};

Field read_field(std::string_view raw) {
  const std::string s(text::trim(raw));
  if (s.empty()) return {.empty = true};
  if (const auto v = text::parse_decimal(s)) return {.value = *v};
  return {.error = "Invalid number format: could not read a decimal number from '" + s + "'"};
}

AtcValidation fail(std::string message) { return {.valid = false, .error = std::move(message)}; }

}  // namespace

AtcValidation validate_atc_position(bool atc_mode_enabled, const AtcInputs& inputs) {
  if (!atc_mode_enabled) return {.valid = true};
  AtcPosition p;

  const Field lat = read_field(inputs.latitude);
  if (lat.empty) return fail("Latitude is required");
  if (lat.error) return fail(*lat.error);
  if (*lat.value < -90.0 || *lat.value > 90.0) return fail("Latitude must be between -90.0 and 90.0");
  p.latitude = *lat.value;

  const Field lon = read_field(inputs.longitude);
  if (lon.empty) return fail("Longitude is required");
  if (lon.error) return fail(*lon.error);
  if (*lon.value < -180.0 || *lon.value > 180.0) return fail("Longitude must be between -180.0 and 180.0");
  p.longitude = *lon.value;

  const Field alt = read_field(inputs.altitude);
  if (alt.error) return fail(*alt.error);
  p.altitude = alt.value.value_or(0.0);

  const Field hdg = read_field(inputs.heading);
  if (hdg.error) return fail(*hdg.error);
  p.heading = hdg.value.value_or(0.0);
  if (p.heading < 0.0 || p.heading > 360.0) return fail("Heading must be between 0.0 and 360.0");

  const Field gs = read_field(inputs.ground_speed);
  if (gs.error) return fail(*gs.error);
  p.ground_speed = gs.value.value_or(0.0);
  if (p.ground_speed < 0.0) return fail("Ground speed must be >= 0.0");

  p.vertical_speed = 0.0;
  return {.valid = true, .position = p};
}

bool simulator_ip_enabled(bool fswidget_selected, bool auto_detect) { return fswidget_selected && !auto_detect; }

ControlStates control_states(ConnectionState state, bool atc_mode, bool fswidget_selected, bool auto_detect) {
  ControlStates c;
  switch (state) {
    case ConnectionState::not_connected:
      c.connect_text = "Connect";
      c.ferrolog = !atc_mode;
      c.source_controls = !atc_mode;
      c.ip_entry = simulator_ip_enabled(fswidget_selected, auto_detect);
      c.atc_entries = atc_mode;
      c.squawk = !atc_mode;
      break;
    case ConnectionState::connecting:
    case ConnectionState::detecting:
    case ConnectionState::connected:
      c.connect_text = state == ConnectionState::connected   ? "Disconnect"
                       : state == ConnectionState::detecting ? "Detecting sim..."
                                                             : "Connecting...";
      c.connect_enabled = state == ConnectionState::connected;
      c.entries = c.route = c.ferrolog = c.source_controls = c.ip_entry = c.atc_entries = false;
      c.squawk = !atc_mode;
      break;
  }
  return c;
}

int wheel_scroll_units(int delta) { return -(delta / 120); }

std::string SimStatus::text() const {
  switch (kind) {
    case SimCase::atc: return "ATC Mode: Fixed Position";
    case SimCase::fresh: return "Receiving (last: " + text::format_fixed(age_s, 1) + "s ago)";
    case SimCase::stale: return "Stale data (" + text::format_fixed(age_s, 1) + "s old)";
    case SimCase::no_data: return "No data received";
    case SimCase::not_ready: break;
  }
  return "Sim Not Ready \u2014 please spawn somewhere";
}

namespace {

SimStatus by_age(double age) { return {.kind = age < SIM_FRESHNESS_S ? SimCase::fresh : SimCase::stale, .age_s = age}; }

SimStatus from_source(const SourceReading& s, double now) {
  if (!s.last_gps_time) return {.kind = SimCase::no_data};
  return by_age(now - *s.last_gps_time);
}

}  // namespace

SimStatus choose_sim_status(const StatusInputs& in) {
  if (in.connected_with_client) {
    if (in.atc_mode) return {.kind = SimCase::atc};
    if (in.client_source && in.client_source->receiving) return from_source(*in.client_source, in.now);
    return {.kind = SimCase::no_data};
  }
  if (in.shared_source && in.shared_source->receiving) return from_source(*in.shared_source, in.now);
  if (in.last_udp_time > 0.0) return by_age(in.now - in.last_udp_time);
  return {.kind = SimCase::not_ready};
}

HealthOutcome interpret_health(const HttpResult& result) {
  const auto unreachable = [](const std::string& why, bool logs) {
    return HealthOutcome{.online = false, .status_text = "Server unreachable: " + why, .server_logs_in_response = logs};
  };
  if (!result.response) {
    if (answer_too_large(result.error)) return {.online = false, .status_text = too_large_text()};
    // The request is known; its reason is what the pilot needs.
    return unreachable(text::first_chars(failure_reason(result.error), 50), false);
  }
  const HttpResponse& r = *result.response;
  if (r.status != 200) return {.online = false, .status_text = "Health check error: " + std::to_string(r.status)};
  nlohmann::json body;
  try {
    body = parse_json_bounded(r.body);
  } catch (const std::exception& e) {
    return unreachable(failure_in_our_words(e), text::first_chars(r.body, 200).find("INFO:") != std::string::npos);
  }
  double uptime = 0.0;
  if (body.is_object() && body.contains("uptime_seconds")) {
    const auto& u = body["uptime_seconds"];
    if (!u.is_number()) return unreachable("the server's uptime is not a number", false);
    uptime = u.get<double>();
  }
  // nearbyint rounds ties to even in the default rounding mode.
  return {.online = true, .status_text = "OK (uptime: " + text::format_fixed(std::nearbyint(uptime), 0) + "s)"};
}

nlohmann::ordered_json build_probe_body(const std::optional<GPSData>& fix, double timestamp) {
  nlohmann::ordered_json body;
  body["latitude"] = fix ? fix->latitude() : 0.0;
  body["longitude"] = fix ? fix->longitude() : 0.0;
  body["altitude"] = fix ? fix->altitude() : 0.0;
  body["track"] = fix ? fix->track() : 0.0;
  body["ground_speed"] = fix ? fix->ground_speed() : 0.0;
  body["vertical_speed"] = fix ? fix->vertical_speed() : 0.0;
  body["timestamp"] = timestamp;
  return body;
}

std::string name_failed_request(std::string_view failure_text) {
  const std::string lower = text::to_lower_ascii(failure_text);
  const auto has = [](std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; };
  if (has(lower, "health") || has(failure_text, "GET")) return "GET /api/health";
  if (has(lower, "position") || has(failure_text, "PUT")) return "PUT /api/position";
  return "unknown request";
}

HttpQuery traffic_query(double latitude, double longitude) {
  return {{"lat", text::format_shortest(latitude)},
          {"lon", text::format_shortest(longitude)},
          {"radius_miles", text::format_shortest(TRAFFIC_RADIUS_MILES)}};
}

std::optional<std::string> find_own_callsign(const nlohmann::json& body, const std::optional<std::string>& own_icao) {
  if (!body.is_object()) throw std::runtime_error("traffic response is not a JSON object");
  const auto it = body.find("traffic");
  if (it == body.end()) return std::nullopt;
  if (!it->is_array()) throw std::runtime_error("traffic response: \"traffic\" is not a list");
  if (!own_icao) return std::nullopt;
  for (const auto& aircraft : *it) {
    if (!aircraft.is_object()) continue;
    const auto icao = aircraft.find("icao_address");
    if (icao == aircraft.end() || !icao->is_string() || icao->get<std::string>() != *own_icao) continue;
    const auto cs = aircraft.find("callsign");
    return cs != aircraft.end() && cs->is_string() ? cs->get<std::string>() : std::string();
  }
  return std::nullopt;
}

}  // namespace tarvik::gui
