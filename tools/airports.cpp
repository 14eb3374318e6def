#include "airports.h"

#include <cmath>
#include <numbers>

#include "builtin_airports.h"
#include "text_utils.h"

namespace tarvik::tools {

// Source: the aerodrome reference points and elevations published in the national
// aeronautical information publications (AIP) and, for the United States and Canada, the FAA
// Chart Supplement and the Canada Flight Supplement; positions rounded to about 0.001 degree,
// elevations in whole feet.
const std::vector<Airport>& airports() {
  static const std::vector<Airport> table = {
      {"EDDF", "Frankfurt am Main", 50.0333, 8.5706, 364},
      {"EDDM", "Munich", 48.3538, 11.7861, 1487},
      {"EDDB", "Berlin Brandenburg", 52.3667, 13.5033, 157},
      {"EDDH", "Hamburg", 53.6304, 9.9882, 53},
      {"EDDK", "Cologne Bonn", 50.8659, 7.1427, 302},
      {"EDDL", "Duesseldorf", 51.2895, 6.7668, 147},
      {"EDDS", "Stuttgart", 48.6899, 9.2220, 1276},
      {"LOWW", "Vienna Schwechat", 48.1103, 16.5697, 600},
      {"LOWI", "Innsbruck", 47.2602, 11.3440, 1907},
      {"LOWS", "Salzburg", 47.7933, 13.0043, 1411},
      {"LOWG", "Graz", 46.9911, 15.4396, 1115},
      {"LSZH", "Zurich", 47.4647, 8.5492, 1416},
      {"LSGG", "Geneva", 46.2381, 6.1090, 1411},
      {"LSZB", "Bern Belp", 46.9141, 7.4971, 1674},
      {"EGLL", "London Heathrow", 51.4706, -0.4619, 83},
      {"EGKK", "London Gatwick", 51.1481, -0.1903, 202},
      {"LFPG", "Paris Charles de Gaulle", 49.0097, 2.5479, 392},
      {"LFPO", "Paris Orly", 48.7233, 2.3794, 291},
      {"LFMN", "Nice Cote d'Azur", 43.6584, 7.2159, 12},
      {"EHAM", "Amsterdam Schiphol", 52.3086, 4.7639, -11},
      {"EBBR", "Brussels", 50.9014, 4.4844, 184},
      {"LEMD", "Madrid Barajas", 40.4719, -3.5626, 1998},
      {"LEBL", "Barcelona El Prat", 41.2971, 2.0785, 14},
      {"LPPT", "Lisbon", 38.7813, -9.1359, 374},
      {"LIRF", "Rome Fiumicino", 41.8003, 12.2389, 13},
      {"LIMC", "Milan Malpensa", 45.6306, 8.7281, 768},
      {"EKCH", "Copenhagen Kastrup", 55.6179, 12.6560, 17},
      {"ESSA", "Stockholm Arlanda", 59.6519, 17.9186, 137},
      {"ENGM", "Oslo Gardermoen", 60.1939, 11.1004, 681},
      {"EFHK", "Helsinki Vantaa", 60.3172, 24.9633, 179},
      {"EPWA", "Warsaw Chopin", 52.1657, 20.9671, 362},
      {"LKPR", "Prague", 50.1008, 14.2600, 1247},
      {"LHBP", "Budapest", 47.4369, 19.2556, 495},
      {"LGAV", "Athens", 37.9364, 23.9445, 308},
      {"EIDW", "Dublin", 53.4213, -6.2701, 242},
      {"KJFK", "New York John F. Kennedy", 40.6398, -73.7789, 13},
      {"KLAX", "Los Angeles", 33.9425, -118.4081, 128},
      {"KSFO", "San Francisco", 37.6190, -122.3750, 13},
      {"KDEN", "Denver", 39.8617, -104.6731, 5434},
      {"KATL", "Atlanta Hartsfield-Jackson", 33.6367, -84.4281, 1026},
      {"KSEA", "Seattle-Tacoma", 47.4490, -122.3093, 433},
      {"KDFW", "Dallas/Fort Worth", 32.8968, -97.0380, 607},
      {"KLAS", "Las Vegas Harry Reid", 36.0801, -115.1522, 2181},
      {"KPHX", "Phoenix Sky Harbor", 33.4343, -112.0116, 1135},
      {"KMIA", "Miami", 25.7932, -80.2906, 8},
      {"CYYZ", "Toronto Pearson", 43.6772, -79.6306, 569},
      {"CYVR", "Vancouver", 49.1939, -123.1844, 14},
      {"OMDB", "Dubai", 25.2528, 55.3644, 62},
      {"VHHH", "Hong Kong", 22.3089, 113.9146, 28},
      {"WSSS", "Singapore Changi", 1.3502, 103.9940, 22},
      {"YSSY", "Sydney Kingsford Smith", -33.9461, 151.1772, 21},
      {"FAOR", "Johannesburg O. R. Tambo", -26.1392, 28.2460, 5558},
      {"MMMX", "Mexico City", 19.4363, -99.0721, 7316},
  };
  return table;
}

std::optional<Airport> find_airport(std::string_view icao) {
  const std::string code = text::to_upper_ascii(text::trim(icao));
  for (const auto& a : airports())
    if (a.icao == code) return a;
  return std::nullopt;
}

std::optional<Airport> find_any_airport(std::string_view icao) {
  if (auto curated = find_airport(icao)) return curated;
  const map::Airport* a = map::builtin_airports().find_icao(icao);
  if (!a) return std::nullopt;
  Airport out{a->icao.empty() ? a->ident : a->icao, a->name, a->latitude, a->longitude,
              static_cast<double>(a->elevation_ft.value_or(0)), a->elevation_ft.has_value()};
  return out;
}

namespace {
constexpr double EARTH_RADIUS_NM = 3440.065;
constexpr double NM_TO_MILES = 1.150779;
double rad(double deg) { return deg * std::numbers::pi / 180.0; }
double deg(double rad_) { return rad_ * 180.0 / std::numbers::pi; }
}  // namespace

double distance_nm(double lat1, double lon1, double lat2, double lon2) {
  const double dlat = rad(lat2 - lat1), dlon = rad(lon2 - lon1);
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(rad(lat1)) * std::cos(rad(lat2)) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * EARTH_RADIUS_NM * std::asin(std::min(1.0, std::sqrt(a)));
}

double distance_miles(double lat1, double lon1, double lat2, double lon2) {
  return distance_nm(lat1, lon1, lat2, lon2) * NM_TO_MILES;
}

double initial_course_deg(double lat1, double lon1, double lat2, double lon2) {
  const double y = std::sin(rad(lon2 - lon1)) * std::cos(rad(lat2));
  const double x = std::cos(rad(lat1)) * std::sin(rad(lat2)) - std::sin(rad(lat1)) * std::cos(rad(lat2)) * std::cos(rad(lon2 - lon1));
  return std::fmod(deg(std::atan2(y, x)) + 360.0, 360.0);
}

void move_along(double& lat, double& lon, double course_deg, double nm) {
  const double d = nm / EARTH_RADIUS_NM, c = rad(course_deg), p1 = rad(lat), l1 = rad(lon);
  const double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(c));
  const double l2 = l1 + std::atan2(std::sin(c) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
  lat = deg(p2);
  lon = std::fmod(deg(l2) + 540.0, 360.0) - 180.0;
}

}  // namespace tarvik::tools
