#include "traffic_text.h"

#include <cmath>

#include "text_utils.h"

namespace tarvik::map {

TrafficDetails traffic_details(const TrafficAircraft& a) {
  TrafficDetails d;
  d.model = a.aircraft_model.value_or(std::string());
  d.departure = a.departure.value_or(std::string());
  d.arrival = a.arrival.value_or(std::string());
  d.squawk = a.squawk_code.value_or(std::string());
  return d;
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

const std::string& display_name(const TrafficAircraft& a) {
  return !a.callsign.empty() ? a.callsign : (!a.icao_address.empty() ? a.icao_address : a.key);
}

QStringList data_block_lines(const TrafficAircraft& a, bool scope) {
  return data_block_lines(display_name(a), a.station, a.altitude_ft, a.ground_speed_kt, traffic_details(a), scope);
}

QStringList data_block_lines(const std::string& name, bool station, std::optional<double> altitude_ft,
                             std::optional<double> ground_speed_kt, const TrafficDetails& d, bool scope) {
  QStringList lines{QString::fromStdString(name)};
  if (station) return lines;
  if (scope) {
    const std::string gs = ground_speed_kt && std::isfinite(*ground_speed_kt) ? std::to_string(std::llround(*ground_speed_kt))
                                                                              : std::string("---");
    lines << QString::fromStdString(altitude_label(altitude_ft) + "  " + gs);
  } else {
    lines << QString::fromStdString(altitude_label(altitude_ft) + "  " + ground_speed_label(ground_speed_kt));
  }
  std::string extra = d.model;
  const std::string route = route_text(d);
  if (!scope && !route.empty()) extra += (extra.empty() ? "" : "  ") + route;
  if (!d.squawk.empty()) extra += (extra.empty() ? "" : "  ") + d.squawk;
  if (!extra.empty()) lines << QString::fromStdString(extra);
  return lines;
}

}  // namespace tarvik::map
