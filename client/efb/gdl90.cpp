#include "gdl90.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarvik::efb {

namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc << 1) ^ ((crc & 0x8000) ? 0x1021 : 0);
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}

constexpr auto CRC_TABLE = make_crc_table();

void put24(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

long clamp_round(double v, long lo, long hi) {
  if (!std::isfinite(v)) return lo;
  return std::clamp(std::lround(v), lo, hi);
}

}  // namespace

std::uint16_t gdl90_crc(std::span<const std::uint8_t> message) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : message) {
    crc = static_cast<std::uint16_t>(CRC_TABLE[crc >> 8] ^ static_cast<std::uint16_t>(crc << 8) ^ b);
  }
  return crc;
}

Bytes gdl90_frame(std::span<const std::uint8_t> message) {
  const std::uint16_t crc = gdl90_crc(message);
  Bytes out;
  out.reserve(message.size() + 8);
  out.push_back(0x7E);
  auto put = [&](std::uint8_t b) {
    if (b == 0x7D || b == 0x7E) {
      out.push_back(0x7D);
      out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
    } else {
      out.push_back(b);
    }
  };
  for (std::uint8_t b : message) put(b);
  put(static_cast<std::uint8_t>(crc & 0xFF));
  put(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(0x7E);
  return out;
}

std::uint32_t gdl90_angle24(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  double d = std::fmod(degrees + 180.0, 360.0);
  if (d < 0) d += 360.0;
  d -= 180.0;  // [-180, 180)
  constexpr double UNITS_PER_DEGREE = 8388608.0 / 180.0;  // 2^23 / 180
  long v = std::lround(d * UNITS_PER_DEGREE);
  if (v >= 8388608L) v -= 16777216L;  // just under +180 rounds to +180, which is -180
  return static_cast<std::uint32_t>(v) & 0xFFFFFF;
}

std::uint16_t gdl90_altitude12(std::optional<double> altitude_ft) {
  if (!altitude_ft || !std::isfinite(*altitude_ft)) return 0xFFF;
  return static_cast<std::uint16_t>(clamp_round((*altitude_ft + 1000.0) / 25.0, 0, 0xFFE));
}

Bytes gdl90_heartbeat(std::uint32_t seconds_since_midnight_utc, bool position_valid) {
  const std::uint32_t t = seconds_since_midnight_utc % 86400;
  Bytes m{GDL90_HEARTBEAT};
  m.push_back(static_cast<std::uint8_t>((position_valid ? 0x80 : 0x00) | 0x01));  // UAT initialised
  m.push_back(static_cast<std::uint8_t>(((t >> 16) & 1) << 7 | 0x01));             // UTC OK
  m.push_back(static_cast<std::uint8_t>(t & 0xFF));
  m.push_back(static_cast<std::uint8_t>((t >> 8) & 0xFF));
  m.push_back(0);  // message counts: we relay no uplink messages
  m.push_back(0);
  return m;
}

Bytes gdl90_report(std::uint8_t id, const Target& target) {
  Bytes m{id};
  m.reserve(28);
  m.push_back(static_cast<std::uint8_t>((target.alert ? 1 : 0) << 4));  // address type 0: ADS-B, ICAO
  put24(m, target.address & 0xFFFFFF);
  put24(m, gdl90_angle24(std::clamp(target.latitude, -90.0, 90.0)));
  put24(m, gdl90_angle24(target.longitude));
  const std::uint16_t alt = gdl90_altitude12(target.altitude_ft);
  // Miscellaneous: airborne (bit 3), report updated (bit 2 clear), the track field holds the
  // true track (01) or nothing (00).
  const bool has_track = target.track_deg && std::isfinite(*target.track_deg);
  const std::uint8_t misc = static_cast<std::uint8_t>((target.airborne ? 0x8 : 0) | (has_track ? 0x1 : 0));
  m.push_back(static_cast<std::uint8_t>(alt >> 4));
  m.push_back(static_cast<std::uint8_t>(((alt & 0xF) << 4) | misc));
  // NIC 8 (< 0.1 nm) and NACp 8 (< 93 m): the simulator's and the server's positions are exact,
  // and apps hide targets whose accuracy is marked unknown.
  m.push_back(0x88);
  const std::uint16_t h = target.ground_speed_kt && std::isfinite(*target.ground_speed_kt)
                              ? static_cast<std::uint16_t>(clamp_round(*target.ground_speed_kt, 0, 0xFFE))
                              : 0xFFF;
  std::uint16_t v = 0x800;
  if (target.vertical_speed_fpm && std::isfinite(*target.vertical_speed_fpm)) {
    v = static_cast<std::uint16_t>(clamp_round(*target.vertical_speed_fpm / 64.0, -510, 510)) & 0xFFF;
  }
  m.push_back(static_cast<std::uint8_t>(h >> 4));
  m.push_back(static_cast<std::uint8_t>(((h & 0xF) << 4) | (v >> 8)));
  m.push_back(static_cast<std::uint8_t>(v & 0xFF));
  std::uint8_t track = 0;
  if (has_track) {
    double t = std::fmod(*target.track_deg, 360.0);
    if (t < 0) t += 360.0;
    track = static_cast<std::uint8_t>(std::lround(t * 256.0 / 360.0) & 0xFF);
  }
  m.push_back(track);
  m.push_back(static_cast<std::uint8_t>(target.emitter));
  for (char c : gdl90_callsign(target.callsign)) m.push_back(static_cast<std::uint8_t>(c));
  m.push_back(0);  // no emergency
  return m;
}

Bytes gdl90_ownship_geometric_altitude(double altitude_ft) {
  const long five_ft = std::isfinite(altitude_ft) ? clamp_round(altitude_ft / 5.0, -32768, 32767) : 0;
  const auto a = static_cast<std::uint16_t>(static_cast<std::int16_t>(five_ft));
  // No vertical warning; a figure of merit of 10 m, as a good GPS would give.
  return Bytes{GDL90_OWNSHIP_GEOMETRIC_ALTITUDE, static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 0xFF),
               0x00, 0x0A};
}

Bytes gdl90_foreflight_id(std::string_view short_name, std::string_view long_name) {
  Bytes m{GDL90_FOREFLIGHT, 0x00, 0x01};
  for (int i = 0; i < 8; ++i) m.push_back(0xFF);  // no serial number
  auto put_name = [&](std::string_view name, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) m.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
  };
  put_name(short_name.substr(0, 8), 8);
  put_name(long_name.substr(0, 16), 16);
  m.insert(m.end(), {0x00, 0x00, 0x00, 0x01});  // capabilities: geometric altitude above MSL
  return m;
}

std::string gdl90_callsign(std::string_view callsign) {
  std::string out;
  for (char c : callsign) {
    if (out.size() == 8) break;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  out.resize(8, ' ');
  return out;
}

Emitter emitter_for_model(std::string_view model) {
  std::string m;
  for (char c : model) m.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  auto starts = [&](std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return m.rfind(p, 0) == 0; });
  };
  if (m.empty()) return Emitter::light;
  if (starts({"A33", "A34", "A35", "A38", "B74", "B76", "B77", "B78", "MD11", "A124", "A225", "C5"})) return Emitter::heavy;
  if (starts({"A31", "A32", "A20", "A21", "A22", "B73", "B75", "B71", "E17", "E19", "E29", "CRJ", "MD8", "MD9", "BCS",
              "AT4", "AT7", "DH8"}))
    return Emitter::large;
  if (starts({"R22", "R44", "R66", "EC", "H12", "H13", "H14", "H16", "AS35", "AS50", "B06", "B407", "B412", "S76"}))
    return Emitter::rotorcraft;
  return Emitter::light;
}

}  // namespace tarvik::efb
