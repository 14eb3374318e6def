// GDL 90 messages as tablet moving-map apps take them on UDP 4000: the heartbeat, the ownship
// and traffic reports, the ownship geometric altitude and the device's ID message. Plain
// functions over plain values, so every byte can be checked against worked examples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::efb {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t GDL90_PORT = 4000;
inline constexpr std::uint8_t GDL90_HEARTBEAT = 0;
inline constexpr std::uint8_t GDL90_OWNSHIP_REPORT = 10;
inline constexpr std::uint8_t GDL90_OWNSHIP_GEOMETRIC_ALTITUDE = 11;
inline constexpr std::uint8_t GDL90_TRAFFIC_REPORT = 20;
inline constexpr std::uint8_t GDL90_FOREFLIGHT = 0x65;

// Emitter categories of the reports (the ones we choose between).
enum class Emitter : std::uint8_t { unknown = 0, light = 1, large = 3, heavy = 5, rotorcraft = 7 };

// One aircraft as a report carries it. Absent values go out as the format's "unknown".
struct Target {
  std::uint32_t address = 0;  // 24-bit ICAO address
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<double> altitude_ft;  // sent as the pressure-altitude field
  std::optional<double> ground_speed_kt;
  std::optional<double> vertical_speed_fpm;
  std::optional<double> track_deg;  // true track
  bool airborne = true;
  bool alert = false;  // only when our own conflict probe says so
  Emitter emitter = Emitter::light;
  std::string callsign;
};

// The frame check of GDL 90: CRC-CCITT (0x1021) in the table form `table[crc >> 8] ^ (crc << 8)
// ^ byte`, from 0.
std::uint16_t gdl90_crc(std::span<const std::uint8_t> message);
// Flag, message, check (low byte first), flag; 0x7D and 0x7E inside escaped as 0x7D, b ^ 0x20.
Bytes gdl90_frame(std::span<const std::uint8_t> message);

// Latitude or longitude as the reports' 24-bit signed fraction of a half circle (180 / 2^23 °).
// Longitudes are taken into [-180, 180) first, so +180° is sent as -180°.
std::uint32_t gdl90_angle24(double degrees);
// Altitude field: (ft + 1000) / 25 in 12 bits, 0xFFF when unknown.
std::uint16_t gdl90_altitude12(std::optional<double> altitude_ft);

// The messages, unframed (ID first).
Bytes gdl90_heartbeat(std::uint32_t seconds_since_midnight_utc, bool position_valid);
Bytes gdl90_report(std::uint8_t id, const Target& target);
Bytes gdl90_ownship_geometric_altitude(double altitude_ft);
// ForeFlight's ID message: version 1, no serial number, the names padded with NULs, and the
// capability that says the geometric altitude is above mean sea level.
Bytes gdl90_foreflight_id(std::string_view short_name, std::string_view long_name);

// Callsign field: up to 8 letters and digits, upper case, padded with spaces.
std::string gdl90_callsign(std::string_view callsign);
// A rough category from an aircraft model text ("B738" → large), light when unknown.
Emitter emitter_for_model(std::string_view model);

}  // namespace tarvik::efb
