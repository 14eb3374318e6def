// Real airports with their published elevations, for the local reference server and the
// simulator emulator.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::tools {

struct Airport {
  std::string icao;
  std::string name;
  double latitude;      // degrees
  double longitude;     // degrees
  double elevation_ft;  // aerodrome elevation, feet above mean sea level
  bool elevation_known = true;  // false: the map's airport table gives none (elevation_ft is 0)
};

const std::vector<Airport>& airports();
// Upper or lower case alike.
std::optional<Airport> find_airport(std::string_view icao);
// The table above first (its positions and elevations stay the answers for its codes), then
// the map's built-in airports by ICAO code or ident, as the reference server looks them up.
std::optional<Airport> find_any_airport(std::string_view icao);

// Great-circle distance in statute miles and in nautical miles, and the initial true course.
double distance_miles(double lat1, double lon1, double lat2, double lon2);
double distance_nm(double lat1, double lon1, double lat2, double lon2);
double initial_course_deg(double lat1, double lon1, double lat2, double lon2);
// The point `nm` nautical miles from (lat, lon) along `course_deg`.
void move_along(double& lat, double& lon, double course_deg, double nm);

}  // namespace tarvik::tools
