#include "xtraffic.h"

#include <charconv>
#include <cmath>

namespace tarvik::efb {

namespace {

void append_fixed(std::string& out, double v, int decimals) {
  if (!std::isfinite(v)) v = 0.0;
  if (v == 0.0) v = 0.0;  // no "-0.0"
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

}  // namespace

std::string xtraffic_text(const Target& t, std::string_view name) {
  std::string out = "XTRAFFIC";
  out += name;
  out += ',';
  out += std::to_string(t.address & 0xFFFFFF);
  out += ',';
  append_fixed(out, t.latitude, 8);
  out += ',';
  append_fixed(out, t.longitude, 8);
  out += ',';
  append_fixed(out, t.altitude_ft.value_or(0.0), 1);
  out += ',';
  append_fixed(out, t.vertical_speed_fpm.value_or(0.0), 1);
  out += t.airborne ? ",1," : ",0,";
  double heading = t.track_deg.value_or(0.0);
  if (std::isfinite(heading)) {
    heading = std::fmod(heading, 360.0);
    if (heading < 0) heading += 360.0;
  }
  append_fixed(out, heading, 1);
  out += ',';
  append_fixed(out, t.ground_speed_kt.value_or(0.0), 1);
  out += ',';
  for (char c : t.callsign) {
    if (c != ',' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
  }
  return out;
}

std::optional<std::uint32_t> icao_address_from_hex(std::string_view hex) {
  if (hex.size() != 6) return std::nullopt;
  std::uint32_t v = 0;
  const auto r = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (r.ec != std::errc{} || r.ptr != hex.data() + hex.size()) return std::nullopt;
  return v;
}

bool is_foreign_tablet_message(std::string_view datagram) {
  return datagram.rfind("XTRAFFIC", 0) == 0 || datagram.rfind("XATT", 0) == 0;
}

}  // namespace tarvik::efb
