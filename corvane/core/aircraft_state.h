// The bridge's picture of the aircraft: the record, and the manager that takes position fixes
// into it (texts, vertical speed, on-ground flag, times of day, magnetic variation). No lock of
// its own: callers hold the bridge state lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarvik::corvane {

// Added to the local time of day to give "zulu" time, whatever the machine's time zone.
inline constexpr double ZULU_OFFSET_S = 14400.0;

// The degree sign, UTF-8 encoded, that ends the heading text.
inline constexpr const char* DEGREE_SIGN = "\xC2\xB0";

struct AircraftState {
  std::string callsign = "aabbcc";
  std::string type;
  std::string position;  // "41.7871, 12.1470"; empty until the first fix
  std::string altitude;  // "6399.0 ft"
  std::string heading;   // "321.0°"
  double latitude = 0.0;
  double longitude = 0.0;
  double ground_speed = 0.0;        // knots
  double indicated_airspeed = 0.0;  // knots
  double bank = 0.0;                // degrees
  double pitch = 0.0;               // degrees
  int vertical_speed = 0;           // feet per minute
  bool on_ground = true;
  int engine_type = 1;              // 0 Piston, 1 Jet, 2 None, 3 Helicopter, 4 Unsupported, 5 Turboprop
  int total_weight = 150000;        // pounds
  int sea_level_pressure = 2992;    // hundredths of inHg
  int magvar = 0;                   // degrees; magnetic = true - magvar
  int typical_descent_rate = 1000;  // feet per minute
  bool electrical_master_battery = true;
  bool circuit_com1 = true;
  bool circuit_com2 = true;
  int ambient_wind_direction = 0;  // degrees
  int ambient_wind_velocity = 0;   // knots
  double local_time = 0.0;         // seconds since local midnight
  double zulu_time = 0.0;          // local_time + ZULU_OFFSET_S

  bool operator==(const AircraftState&) const = default;
};

// The position fix as the state model reads it: six fields of a GPSData fix.
struct GpsFix {
  double latitude = 0.0;   // degrees
  double longitude = 0.0;  // degrees
  double altitude = 0.0;   // feet
  double track = 0.0;      // degrees true
  double ground_speed = 0.0;                   // knots
  std::optional<double> indicated_air_speed;  // knots

  bool operator==(const GpsFix&) const = default;
};

struct AttitudeSample {
  double true_heading = 0.0;  // degrees
  double roll = 0.0;          // degrees
  double pitch = 0.0;         // degrees
};

// The local calendar reading of one instant.
struct LocalCalendar {
  int year = 1970;
  int day_of_year = 1;  // 1 to 366
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Wall clock and local calendar, injectable so tests can fix the date and the time.
struct BridgeClock {
  std::function<double()> now;                    // seconds since the Unix epoch; the wall clock by default
  std::function<LocalCalendar(double)> calendar;  // local calendar of an instant; the machine's by default

  double wall_now() const;
  LocalCalendar local(double epoch_s) const;
};

// The machine's local calendar reading of an instant.
LocalCalendar machine_local_calendar(double epoch_s);

// Round to the nearest whole number, ties to even.
double round_half_even(double value) noexcept;
// Truncate toward zero into the range of T; not-a-number gives 0.
long long truncate_to_ll(double value) noexcept;
int truncate_to_int(double value) noexcept;

// The simple model: 11 sin(lat) + 0.5 sin(2 lat) cos(lon) + 0.1 (t - 2020), t = year + day / 365,
// rounded ties to even.
int magnetic_variation(double latitude_deg, double longitude_deg, int year, int day_of_year);

class AircraftStateManager {
 public:
  explicit AircraftStateManager(BridgeClock clock = {});

  // The position, altitude and heading texts a fix gives the state.
  struct FixTexts {
    std::string position, altitude, heading;
  };
  static FixTexts texts_of(const GpsFix& fix, const std::optional<AttitudeSample>& attitude = std::nullopt);

  // An absent fix changes nothing at all.
  void update_from_gps(const std::optional<GpsFix>& fix, const std::optional<AttitudeSample>& attitude = std::nullopt);

  // Values outside their range are ignored without a message.
  void set_engine_type(int engine_type);
  void set_total_weight(int weight);
  void set_sea_level_pressure(int pressure);
  void set_typical_descent_rate(int rate);
  void set_electrical_state(bool master, bool com1, bool com2);
  void set_wind_data(int direction, int velocity);

  AircraftState& get_state() noexcept { return state; }
  const AircraftState& get_state() const noexcept { return state; }

  double get_last_altitude() const noexcept { return last_altitude; }
  double get_last_time() const noexcept { return last_time; }

 private:
  int _measure_vertical_speed(double altitude, double now);

  BridgeClock clock_;
  AircraftState state;
  double last_altitude = 0.0;  // feet, of the previous vertical-speed measurement
  double last_time = 0.0;      // epoch seconds of that measurement
};

}  // namespace tarvik::corvane
