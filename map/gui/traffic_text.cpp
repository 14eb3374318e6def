#include "traffic_text.h"

#include <cmath>

#include "text_utils.h"

namespace tarvik::map {

namespace {

std::string text_member(const nlohmann::json& extra, std::initializer_list<const char*> names) {
  if (!extra.is_object()) return {};
  for (const char* name : names) {
    const auto it = extra.find(name);
    if (it == extra.end() || !it->is_string()) continue;
    const std::string t(text::trim(it->get<std::string>()));
    if (!t.empty()) return text::first_chars(t, MAX_SHOWN_TEXT_CHARS);
  }
  return {};
}

bool ascii_iequal_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

TrafficDetails traffic_details(const TrafficAircraft& a) {
  TrafficDetails d;
  d.model = text_member(a.extra, {"airplane_model", "aircraft_model", "model", "aircraft_type"});
  d.departure = text_member(a.extra, {"departure_airport", "departure"});
  d.arrival = text_member(a.extra, {"arrival_airport", "arrival"});
  if (a.squawk_code) d.squawk = text::first_chars(std::string(text::trim(*a.squawk_code)), 8);
  return d;
}

bool is_station_callsign(std::string_view callsign) {
  return ascii_iequal_prefix(text::trim(callsign), "ATC_");
}

bool likely_on_ground(const TrafficAircraft& a) {
  return a.ground_speed_kt && std::isfinite(*a.ground_speed_kt) && *a.ground_speed_kt < GROUND_SPEED_LIMIT_KT;
}

std::string route_text(const TrafficDetails& d) {
  if (d.departure.empty() && d.arrival.empty()) return {};
  if (d.arrival.empty()) return d.departure + " →";
  if (d.departure.empty()) return "→ " + d.arrival;
  return d.departure + " → " + d.arrival;
}

QStringList data_block_lines(const TrafficAircraft& a, bool scope) {
  const std::string& name = !a.callsign.empty() ? a.callsign : (!a.icao_address.empty() ? a.icao_address : a.key);
  QStringList lines{QString::fromStdString(name)};
  if (is_station_callsign(a.callsign)) return lines;
  if (scope) {
    const std::string gs = a.ground_speed_kt && std::isfinite(*a.ground_speed_kt)
                               ? std::to_string(std::llround(*a.ground_speed_kt))
                               : std::string("---");
    lines << QString::fromStdString(altitude_label(a.altitude_ft) + "  " + gs);
  } else {
    lines << QString::fromStdString(altitude_label(a.altitude_ft) + "  " + ground_speed_label(a.ground_speed_kt));
  }
  const TrafficDetails d = traffic_details(a);
  std::string extra = d.model;
  const std::string route = route_text(d);
  if (!scope && !route.empty()) extra += (extra.empty() ? "" : "  ") + route;
  if (!d.squawk.empty()) extra += (extra.empty() ? "" : "  ") + d.squawk;
  if (!extra.empty()) lines << QString::fromStdString(extra);
  return lines;
}

}  // namespace tarvik::map
