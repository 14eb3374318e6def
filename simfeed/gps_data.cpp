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

std::optional<GPSData> parse_fswidget_data(std::string_view message) {
  const std::string_view trimmed = text::trim(message);
  std::string clean;
  clean.reserve(trimmed.size());
  for (char c : trimmed)
    if (c != '\r' && c != '\n') clean.push_back(c);

  std::array<double, 8> values{};
  std::string_view rest = clean;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::size_t bar = rest.find('|');
    // The eighth field runs to the next bar or the end; fewer than eight fields is no reply.
    if (bar == std::string_view::npos && k + 1 < values.size()) return std::nullopt;
    const std::string_view field = rest.substr(0, bar);
    const auto value = text::parse_decimal(text::trim(field));
    if (!value) return std::nullopt;
    values[k] = *value;
    rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  }
  const auto [latitude, longitude, altitude, track, magnetic_track, ias, ground_speed, vertical_speed] = values;
  if (latitude == 0.0 && longitude == 0.0 && altitude == 0.0 && track == 0.0) return std::nullopt;
  return GPSData(latitude, longitude, altitude, track, magnetic_track, ias, vertical_speed, ground_speed,
                 std::move(clean), DataSourceType::FSWIDGET);
}

}  // namespace tarvik
