// What the map and its list say about one aircraft beyond its position: the model and the
// flight's airports from the server's traffic entry, whether it is on the ground, and the
// data block's lines.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <string_view>

#include "traffic_model.h"

namespace tarvik::map {

// Below this ground speed an aircraft counts as on the ground.
inline constexpr double GROUND_SPEED_LIMIT_KT = 40.0;

struct TrafficDetails {
  std::string model;      // empty: not given
  std::string departure;  // empty: not given
  std::string arrival;    // empty: not given
  std::string squawk;     // empty: not given
};
TrafficDetails traffic_details(const TrafficAircraft& a);

bool likely_on_ground(const TrafficAircraft& a);

// "EDDM → LOWW", "EDDM →", "→ LOWW" or empty.
std::string route_text(const TrafficDetails& d);

// The data block: callsign, then altitude and ground speed, then what the traffic entry adds
// (model, route, squawk) when it gives any. A station shows its callsign alone.
QStringList data_block_lines(const TrafficAircraft& a, bool scope);
// The same from the parts: `name` is the callsign, else the address or key.
QStringList data_block_lines(const std::string& name, bool station, std::optional<double> altitude_ft,
                             std::optional<double> ground_speed_kt, const TrafficDetails& details, bool scope);
// What the data block shows as the aircraft's name: its callsign, else its address, else its key.
const std::string& display_name(const TrafficAircraft& a);

}  // namespace tarvik::map
