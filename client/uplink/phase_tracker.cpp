#include "phase_tracker.h"

#include <stdexcept>
#include <utility>

#include "text_utils.h"

namespace tarvik {

namespace {

// The text of one JSON value as the error line and the element conversion show it.
std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return text::format_shortest(value.get<double>());
  return value.dump();
}

}  // namespace

std::vector<std::string> check_if_list(const nlohmann::json& value) {
  if (!value.is_array()) throw std::invalid_argument("Error: " + value_text(value) + " must be a list");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& element : value) items.push_back(value_text(element));
  return items;
}

airport::airport(std::string name, double elevation_ft, std::vector<std::string> runway_list,
                 std::vector<std::string> gate_list)
    : airport_name(std::move(name)),
      altitude(elevation_ft),
      runways(std::move(runway_list)),
      gates(std::move(gate_list)) {}

aircraft::aircraft(std::string number, airport departure, airport arrival, std::string departure_stamp,
                   std::string arrival_stamp, std::string pilot_name, double cruise_altitude_ft,
                   std::string action_text, std::string gate_text, std::string runway_text)
    : aircraft_number(std::move(number)),
      departure_airport(std::move(departure)),
      arrival_airport(std::move(arrival)),
      departure_time(std::move(departure_stamp)),
      arrival_time(std::move(arrival_stamp)),
      pilot(std::move(pilot_name)),
      action(std::move(action_text)),
      gate(std::move(gate_text)),
      runway(std::move(runway_text)),
      cruise_altitude(cruise_altitude_ft),
      altitude(departure_airport.get_altitude()) {}

double aircraft::_arrival_landing_ceiling_msl() const {
  return arrival_airport.get_altitude() * ARRIVAL_ALT_FACTOR + ARRIVAL_MSLAGL_BUFFER_FT;
}

double aircraft::cruise_band_floor() const {
  return cruise_altitude - cruise_altitude * cruise_altitude_margin / 100.0;
}

bool aircraft::in_cruise_band() const {
  const double ceiling = cruise_altitude + cruise_altitude * cruise_altitude_margin / 100.0;
  return cruise_band_floor() < altitude && altitude < ceiling;
}

std::optional<std::string> aircraft::aircraft_state_machine() {
  const auto become = [this](std::string_view phase) {
    state = std::string(phase);
    return std::optional<std::string>(state);
  };

  if (speed == 0.0) return become(PHASE_GROUND);

  if (state == PHASE_GROUND || state == PHASE_UNKNOWN) {
    if (speed > TAXI_SPEED_LIMIT_KTS) return become(PHASE_DEPARTING);
    if (speed > 0.0) return become(PHASE_TAXIING);
    return std::nullopt;  // negative speed: no phase, nothing changes
  }
  if (state == PHASE_TAXIING) {
    return become(speed > TAXI_SPEED_LIMIT_KTS ? PHASE_DEPARTING : PHASE_TAXIING);
  }
  if (state == PHASE_DEPARTING) {
    const bool climbed_out = altitude > departure_airport.get_altitude() + DEPARTURE_CLIMB_FT;
    return become(climbed_out ? PHASE_AIRBORNE : PHASE_DEPARTING);
  }
  if (state == PHASE_AIRBORNE) {
    if (altitude <= _arrival_landing_ceiling_msl() && altitude < cruise_altitude - CRUISE_CLEARANCE_BELOW_FT) {
      return become(PHASE_DESCENDING);
    }
    return become(in_cruise_band() ? PHASE_CRUISING : PHASE_AIRBORNE);
  }
  if (state == PHASE_CRUISING) {
    return become(altitude < cruise_band_floor() ? PHASE_DESCENDING : PHASE_CRUISING);
  }
  if (state == PHASE_DESCENDING) {
    return become(altitude <= _arrival_landing_ceiling_msl() ? PHASE_LANDED : PHASE_DESCENDING);
  }
  if (state == PHASE_LANDED) return become(PHASE_LANDED);
  return become(PHASE_UNKNOWN);
}

}  // namespace tarvik
