#include "aircraft_state.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <numbers>

#include "text_utils.h"

namespace tarvik::corvane {

LocalCalendar machine_local_calendar(double epoch_s) {
  const auto t = static_cast<std::time_t>(std::floor(epoch_s));
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return {.year = tm.tm_year + 1900, .day_of_year = tm.tm_yday + 1, .hour = tm.tm_hour, .minute = tm.tm_min,
          .second = tm.tm_sec};
}

double BridgeClock::wall_now() const {
  if (now) return now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LocalCalendar BridgeClock::local(double epoch_s) const {
  return calendar ? calendar(epoch_s) : machine_local_calendar(epoch_s);
}

double round_half_even(double value) noexcept {
  // nearbyint rounds in the current mode, which nothing here changes from to-nearest-even.
  return std::nearbyint(value);
}

long long truncate_to_ll(double value) noexcept {
  if (std::isnan(value)) return 0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value >= limit) return std::numeric_limits<long long>::max();
  if (value <= -limit) return std::numeric_limits<long long>::min();
  return static_cast<long long>(value);
}

int truncate_to_int(double value) noexcept {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

int magnetic_variation(double latitude_deg, double longitude_deg, int year, int day_of_year) {
  const double phi = latitude_deg * std::numbers::pi / 180.0;
  const double lambda = longitude_deg * std::numbers::pi / 180.0;
  const double t = static_cast<double>(year) + static_cast<double>(day_of_year) / 365.0;
  const double base = 11.0 * std::sin(phi) + 0.5 * std::sin(2.0 * phi) * std::cos(lambda);
  const double secular = 0.1 * (t - 2020.0);
  return truncate_to_int(round_half_even(base + secular));
}

AircraftStateManager::AircraftStateManager(BridgeClock clock) : clock_(std::move(clock)) {}

AircraftStateManager::FixTexts AircraftStateManager::texts_of(const GpsFix& fix,
                                                             const std::optional<AttitudeSample>& attitude) {
  const double heading = attitude ? attitude->true_heading : fix.track;
  return {text::format_fixed(fix.latitude, 4) + ", " + text::format_fixed(fix.longitude, 4),
          text::format_shortest(fix.altitude) + " ft", text::format_fixed(heading, 1) + DEGREE_SIGN};
}

void AircraftStateManager::update_from_gps(const std::optional<GpsFix>& fix,
                                           const std::optional<AttitudeSample>& attitude) {
  if (!fix) return;
  state.latitude = fix->latitude;
  state.longitude = fix->longitude;
  state.ground_speed = fix->ground_speed;
  state.indicated_airspeed =
      fix->indicated_air_speed && *fix->indicated_air_speed > 0.0 ? *fix->indicated_air_speed : 0.0;
  FixTexts texts = texts_of(*fix, attitude);
  state.altitude = std::move(texts.altitude);
  state.position = std::move(texts.position);
  state.heading = std::move(texts.heading);

  // One clock reading serves the rate, the times of day and the date of the variation.
  const double now = clock_.wall_now();
  state.vertical_speed = _measure_vertical_speed(fix->altitude, now);
  state.on_ground = fix->ground_speed < 0.1;
  if (attitude) {
    state.bank = attitude->roll;
    state.pitch = attitude->pitch;
  }
  const LocalCalendar cal = clock_.local(now);
  state.local_time = static_cast<double>(cal.hour * 3600 + cal.minute * 60 + cal.second);
  state.zulu_time = state.local_time + ZULU_OFFSET_S;
  state.magvar = magnetic_variation(fix->latitude, fix->longitude, cal.year, cal.day_of_year);
}

int AircraftStateManager::_measure_vertical_speed(double altitude, double now) {
  const double dt = now - last_time;
  if (!(dt > 0.0)) return 0;
  const double rate = (altitude - last_altitude) / dt * 60.0;
  last_altitude = altitude;
  last_time = now;
  return truncate_to_int(rate);
}

void AircraftStateManager::set_engine_type(int engine_type) {
  if (engine_type >= 0 && engine_type <= 5) state.engine_type = engine_type;
}

void AircraftStateManager::set_total_weight(int weight) {
  if (weight > 0) state.total_weight = weight;
}

void AircraftStateManager::set_sea_level_pressure(int pressure) {
  if (pressure >= 2800 && pressure <= 3100) state.sea_level_pressure = pressure;
}

void AircraftStateManager::set_typical_descent_rate(int rate) {
  if (rate > 0) state.typical_descent_rate = rate;
}

void AircraftStateManager::set_electrical_state(bool master, bool com1, bool com2) {
  state.electrical_master_battery = master;
  state.circuit_com1 = com1;
  state.circuit_com2 = com2;
}

void AircraftStateManager::set_wind_data(int direction, int velocity) {
  if (direction >= 0 && direction <= 360) state.ambient_wind_direction = direction;
  if (velocity >= 0) state.ambient_wind_velocity = velocity;
}

}  // namespace tarvik::corvane
