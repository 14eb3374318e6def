// The flight phase tracker: derives the phase of a flight (ground, taxiing, departing,
// airborne, cruising, descending, landed) from speed and altitude, one tick at a time.
// Used by the send thread alone, so it has no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvik {

// The phase names; they appear in the flight-log debug lines, so they are fixed texts.
inline constexpr std::string_view PHASE_GROUND = "ground";
inline constexpr std::string_view PHASE_TAXIING = "taxiing";
inline constexpr std::string_view PHASE_DEPARTING = "departing";
inline constexpr std::string_view PHASE_AIRBORNE = "airborne";
inline constexpr std::string_view PHASE_CRUISING = "cruising";
inline constexpr std::string_view PHASE_DESCENDING = "descending";
inline constexpr std::string_view PHASE_LANDED = "landed";
inline constexpr std::string_view PHASE_UNKNOWN = "unknown";

// Top of the landing band: arrival elevation * ARRIVAL_ALT_FACTOR + ARRIVAL_MSLAGL_BUFFER_FT.
inline constexpr double ARRIVAL_ALT_FACTOR = 1.2;
inline constexpr double ARRIVAL_MSLAGL_BUFFER_FT = 400.0;
// How far below the cruise altitude "airborne" may go straight to "descending".
inline constexpr double CRUISE_CLEARANCE_BELOW_FT = 2000.0;
// Above this speed a ground roll is a take-off run.
inline constexpr double TAXI_SPEED_LIMIT_KTS = 60.0;
// Height above the departure elevation that ends the departure.
inline constexpr double DEPARTURE_CLIMB_FT = 1000.0;

inline constexpr double DEFAULT_CRUISE_ALTITUDE_FT = 30000.0;
inline constexpr double DEFAULT_CRUISE_ALTITUDE_MARGIN_PERCENT = 10.0;

// A list of runways or gates from JSON: each element as text (strings as they are, other
// values in their JSON form, true/false/null as True/False/None). Throws
// std::invalid_argument("Error: <value> must be a list") for anything but an array.
std::vector<std::string> check_if_list(const nlohmann::json& value);

class airport {
 public:
  airport(std::string airport_name, double altitude, std::vector<std::string> runways,
          std::vector<std::string> gates);

  const std::string& get_airport_name() const { return airport_name; }
  double get_altitude() const { return altitude; }
  const std::vector<std::string>& get_runways() const { return runways; }
  const std::vector<std::string>& get_gates() const { return gates; }

 private:
  std::string airport_name;  // as the uplink client received it, not normalised
  double altitude;           // elevation, feet above mean sea level
  std::vector<std::string> runways;
  std::vector<std::string> gates;
};

class aircraft {
 public:
  aircraft(std::string aircraft_number, airport departure_airport, airport arrival_airport,
           std::string departure_time, std::string arrival_time, std::string pilot,
           double cruise_altitude = DEFAULT_CRUISE_ALTITUDE_FT, std::string action = {}, std::string gate = {},
           std::string runway = {});

  void set_speed(double speed_kts) { speed = speed_kts; }
  void set_altitude(double altitude_ft) { altitude = altitude_ft; }
  double get_speed() const { return speed; }
  double get_altitude() const { return altitude; }
  const std::string& get_state() const { return state; }
  void set_state(std::string new_state) { state = std::move(new_state); }

  // One tick: updates the phase and returns it; absent for a negative speed from
  // "ground" or "unknown", where the phase stays as it was.
  std::optional<std::string> aircraft_state_machine();

  // Top of the landing band, feet above mean sea level.
  double _arrival_landing_ceiling_msl() const;

  const std::string& get_departure_airport_name() const { return departure_airport.get_airport_name(); }
  const std::string& get_arrival_airport_name() const { return arrival_airport.get_airport_name(); }

  // Read and written directly by the uplink client.
  std::string aircraft_number;
  airport departure_airport;
  airport arrival_airport;
  std::string departure_time;  // local "%Y-%m-%d %H:%M:%S", stamped by the uplink client
  std::string arrival_time;
  std::string pilot;
  std::string action;
  std::string gate;
  std::string runway;
  double cruise_altitude;
  double cruise_altitude_margin = DEFAULT_CRUISE_ALTITUDE_MARGIN_PERCENT;  // half-width of the band

 private:
  bool in_cruise_band() const;
  double cruise_band_floor() const;

  std::string state{PHASE_GROUND};
  double speed = 0.0;  // knots, of the latest tick
  double altitude;     // feet above mean sea level, of the latest tick
};

}  // namespace tarvik
