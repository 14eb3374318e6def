#include "gps_data.h"

#include <array>

#include "text_utils.h"

namespace tarvik {

std::string_view to_text(DataSourceType type) noexcept {
  return type == DataSourceType::FSWIDGET ? "fswidget" : "udp";
}

std::optional<DataSourceType> data_source_type_from_text(std::string_view text) noexcept {
  if (text == "udp") return DataSourceType::UDP;
  if (text == "fswidget") return DataSourceType::FSWIDGET;
  return std::nullopt;
}

namespace {

constexpr bool is_xgps_number_char(char c) noexcept { return c == '-' || c == '.' || (c >= '0' && c <= '9'); }

double convert_xgps_field(std::string_view field) {
  if (const auto value = text::parse_decimal(field)) return *value;
  throw ConversionError("could not convert string to float: '" + std::string(field) + "'");
}

}  // namespace

std::optional<GPSData> parse_udp_gps_data(std::string_view message) {
  // XGPS<simulator name>,<lon>,<lat>,<alt m>,<track>,<ground speed m/s>[anything]
  if (!message.starts_with("XGPS")) return std::nullopt;
  std::size_t pos = message.find(',', 4);
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  std::array<std::string_view, 5> fields;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const std::size_t start = pos;
    while (pos < message.size() && is_xgps_number_char(message[pos])) ++pos;
    if (pos == start) return std::nullopt;
    fields[k] = message.substr(start, pos - start);
    if (k + 1 < fields.size()) {
      if (pos >= message.size() || message[pos] != ',') return std::nullopt;
      ++pos;
    }
  }
  const double longitude = convert_xgps_field(fields[0]);
  const double latitude = convert_xgps_field(fields[1]);
  const double altitude_m = convert_xgps_field(fields[2]);
  const double track = convert_xgps_field(fields[3]);
  const double ground_speed_mps = convert_xgps_field(fields[4]);

  const double altitude_ft = altitude_m * METRES_TO_FEET;
  const double ground_speed_kt = ground_speed_mps * MPS_TO_KNOTS;
  // The simulator sends this exact fix before the aircraft has been placed anywhere.
  if (latitude == 0.0 && longitude == 0.0 && altitude_ft == 0.0 && track == 90.0 && ground_speed_mps == 0.0)
    return std::nullopt;
  return GPSData(latitude, longitude, altitude_ft, track, 0.0, 0.0, 0.0, ground_speed_kt,
                 std::string(text::trim(message)), DataSourceType::UDP);
}

namespace {

constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Any text: split at the bars, trim each field, read it.
bool read_fields_general(std::string_view text, std::array<double, 8>& values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos && k + 1 < values.size()) return false;
    const auto value = text::parse_decimal(text::trim(text.substr(0, bar)));
    if (!value) return false;
    values[k] = *value;
    text = bar == std::string_view::npos ? std::string_view{} : text.substr(bar + 1);
  }
  return true;
}

// ASCII text, in one pass: each number is read where it stands and must be followed by blanks
// and the next bar (or the end, for the eighth).
bool read_fields_ascii(std::string_view text, std::array<double, 8>& values) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (std::size_t k = 0; k < values.size(); ++k) {
    while (p != end && is_ascii_space(*p)) ++p;
    p = text::scan_decimal(p, end, values[k]);
    if (p == nullptr) return false;
    while (p != end && is_ascii_space(*p)) ++p;
    if (p == end) return k + 1 == values.size();
    if (*p != '|') return false;
    ++p;
  }
  return true;
}

}  // namespace

std::optional<GPSData> parse_fswidget_data(std::string_view message) {
  std::string clean(text::trim(message));
  // Line breaks inside the reply are dropped wherever they stand.
  unsigned line_breaks = 0, high_bits = 0;
  for (char c : clean) {  // branch-free, so the compiler vectorises it
    line_breaks |= static_cast<unsigned>(c == '\r') | static_cast<unsigned>(c == '\n');
    high_bits |= static_cast<unsigned char>(c);
  }
  const bool has_line_break = line_breaks != 0;
  const bool ascii = (high_bits & 0x80u) == 0;
  if (has_line_break) std::erase_if(clean, [](char c) { return c == '\r' || c == '\n'; });

  std::array<double, 8> values{};
  if (!(ascii ? read_fields_ascii(clean, values) : read_fields_general(clean, values))) return std::nullopt;
  const auto [latitude, longitude, altitude, track, magnetic_track, ias, ground_speed, vertical_speed] = values;
  if (latitude == 0.0 && longitude == 0.0 && altitude == 0.0 && track == 0.0) return std::nullopt;
  return GPSData(latitude, longitude, altitude, track, magnetic_track, ias, vertical_speed, ground_speed,
                 std::move(clean), DataSourceType::FSWIDGET);
}

}  // namespace tarvik
