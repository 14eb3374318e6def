// The position fix that the whole suite passes around, the two simulator protocols and the
// parsers that turn one simulator message into one fix.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvik {

enum class DataSourceType { UDP, FSWIDGET };

// "udp" / "fswidget"
std::string_view to_text(DataSourceType type) noexcept;
std::optional<DataSourceType> data_source_type_from_text(std::string_view text) noexcept;

inline constexpr int DEFAULT_AEROFLY_PORT = 49002;
inline constexpr int FSWIDGET_PORT = 58585;
inline constexpr std::string_view FSWIDGET_REQUEST = "req_gmap_dat\n";

// One position fix. Immutable: every field is given when it is made, and there are no setters.
class GPSData {
 public:
  GPSData(double latitude, double longitude, double altitude, double track, double magnetic_track,
          double indicated_air_speed, double vertical_speed, double ground_speed, std::string raw_message,
          DataSourceType source_type)
      : latitude_(latitude), longitude_(longitude), altitude_(altitude), track_(track),
        magnetic_track_(magnetic_track), indicated_air_speed_(indicated_air_speed),
        vertical_speed_(vertical_speed), ground_speed_(ground_speed), raw_message_(std::move(raw_message)),
        source_type_(source_type) {}

  double latitude() const noexcept { return latitude_; }                        // degrees, north positive
  double longitude() const noexcept { return longitude_; }                      // degrees, east positive
  double altitude() const noexcept { return altitude_; }                        // feet above mean sea level
  double track() const noexcept { return track_; }                              // degrees true
  double magnetic_track() const noexcept { return magnetic_track_; }            // degrees magnetic
  double indicated_air_speed() const noexcept { return indicated_air_speed_; }  // knots
  double vertical_speed() const noexcept { return vertical_speed_; }            // feet per minute
  double ground_speed() const noexcept { return ground_speed_; }                // knots
  const std::string& raw_message() const noexcept { return raw_message_; }
  DataSourceType source_type() const noexcept { return source_type_; }

  bool operator==(const GPSData&) const = default;

 private:
  double latitude_;
  double longitude_;
  double altitude_;
  double track_;
  double magnetic_track_;
  double indicated_air_speed_;
  double vertical_speed_;
  double ground_speed_;
  std::string raw_message_;
  DataSourceType source_type_;
};

// An XGPS field made of number characters that is still no number ("1.2.3", "-").
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr double METRES_TO_FEET = 3.28084;
inline constexpr double MPS_TO_KNOTS = 1.944;

// A ForeFlight-format XGPS message: absent when it is no usable XGPS message (or the null fix);
// throws ConversionError when a field matches the number characters but is no number.
std::optional<GPSData> parse_udp_gps_data(std::string_view message);

// One FSWidget reply line: absent when it has fewer than eight numeric fields or is the null fix.
std::optional<GPSData> parse_fswidget_data(std::string_view message);

}  // namespace tarvik
