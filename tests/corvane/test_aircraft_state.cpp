#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "aircraft_state.h"
#include "bridge_clock_fixture.h"

namespace tarvik::corvane {
namespace {

using testing::FakeClock;

GpsFix fix_at(double altitude, double ground_speed = 271.0) {
  return {.latitude = 41.78709, .longitude = 12.147029, .altitude = altitude, .track = 321.0,
          .ground_speed = ground_speed, .indicated_air_speed = 250.0};
}

TEST(AircraftState, AbsentFixChangesNothingNotEvenTheTimes) {
  FakeClock clock;
  AircraftStateManager m(clock.clock());
  EXPECT_TRUE(m.get_state().position.empty());
  EXPECT_TRUE(m.get_state().altitude.empty());
  EXPECT_TRUE(m.get_state().heading.empty());

  m.update_from_gps(std::nullopt);
  EXPECT_EQ(m.get_state(), AircraftState{});

  clock.set(1767225600.0 + 3600.0);
  m.update_from_gps(fix_at(6399.0));
  const AircraftState before = m.get_state();
  const double last_time = m.get_last_time();
  clock.advance(5000.0);
  m.update_from_gps(std::nullopt);
  EXPECT_EQ(m.get_state(), before);
  EXPECT_EQ(m.get_last_time(), last_time);
}

struct TextCase {
  const char* name;
  GpsFix fix;
  const char* position;
  const char* altitude;
  const char* heading;
};

class AircraftStateTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(AircraftStateTexts, AreWrittenFromTheFix) {
  FakeClock clock;
  AircraftStateManager m(clock.clock());
  m.update_from_gps(GetParam().fix);
  EXPECT_EQ(m.get_state().position, GetParam().position);
  EXPECT_EQ(m.get_state().altitude, GetParam().altitude);
  EXPECT_EQ(m.get_state().heading, GetParam().heading);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AircraftStateTexts,
    ::testing::Values(
        TextCase{"worked_fix", {41.78709, 12.147029, 6399.0, 321.0, 271.0, 250.0}, "41.7871, 12.1470", "6399.0 ft",
                 "321.0\xC2\xB0"},
        TextCase{"fraction_altitude", {47.0, 8.0, 1234.5, 90.25, 0.0, {}}, "47.0000, 8.0000", "1234.5 ft",
                 "90.2\xC2\xB0"},
        TextCase{"track_rounds_up_to_360", {-33.9, 151.2, 0.0, 359.96, 0.0, {}}, "-33.9000, 151.2000", "0.0 ft",
                 "360.0\xC2\xB0"},
        TextCase{"shortest_altitude", {0.00004, -0.00006, 0.1, 0.0, 0.0, {}}, "0.0000, -0.0001", "0.1 ft",
                 "0.0\xC2\xB0"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AircraftState, CopiesTheFixAndTakesHeadingAndAttitudeFromTheSample) {
  FakeClock clock;
  AircraftStateManager m(clock.clock());
  m.update_from_gps(fix_at(6399.0));
  EXPECT_EQ(m.get_state().latitude, 41.78709);
  EXPECT_EQ(m.get_state().longitude, 12.147029);
  EXPECT_EQ(m.get_state().ground_speed, 271.0);
  EXPECT_EQ(m.get_state().indicated_airspeed, 250.0);
  EXPECT_EQ(m.get_state().bank, 0.0);
  EXPECT_EQ(m.get_state().pitch, 0.0);

  m.update_from_gps(fix_at(6399.0), AttitudeSample{.true_heading = 12.34, .roll = -15.5, .pitch = 3.25});
  EXPECT_EQ(m.get_state().heading, "12.3\xC2\xB0");
  EXPECT_EQ(m.get_state().bank, -15.5);
  EXPECT_EQ(m.get_state().pitch, 3.25);
}

TEST(AircraftState, IndicatedAirspeedOnlyWhenPositive) {
  struct Case {
    std::optional<double> ias;
    double expected;
  };
  for (const Case& c : {Case{std::nullopt, 0.0}, Case{0.0, 0.0}, Case{-5.0, 0.0}, Case{0.5, 0.5}, Case{250.0, 250.0}}) {
    FakeClock clock;
    AircraftStateManager m(clock.clock());
    m.update_from_gps(GpsFix{.latitude = 1.0, .ground_speed = 80.0, .indicated_air_speed = c.ias});
    EXPECT_EQ(m.get_state().indicated_airspeed, c.expected) << c.ias.value_or(-999.0);
  }
}

TEST(AircraftState, OnGroundBelowATenthOfAKnot) {
  struct Case {
    double ground_speed;
    bool on_ground;
  };
  for (const Case& c : {Case{0.0, true}, Case{0.09, true}, Case{0.1, false}, Case{5.0, false}}) {
    FakeClock clock;
    AircraftStateManager m(clock.clock());
    m.update_from_gps(fix_at(100.0, c.ground_speed));
    EXPECT_EQ(m.get_state().on_ground, c.on_ground) << c.ground_speed;
  }
}

TEST(AircraftState, VerticalSpeedBetweenSuccessiveCalls) {
  FakeClock clock;
  AircraftStateManager m(clock.clock());
  // The first call measures against time 0 and altitude 0.
  m.update_from_gps(fix_at(6399.0));
  EXPECT_EQ(m.get_state().vertical_speed, 0);
  EXPECT_EQ(m.get_last_altitude(), 6399.0);

  clock.advance(0.75);
  m.update_from_gps(fix_at(6499.0));
  EXPECT_EQ(m.get_state().vertical_speed, 8000);

  // Same clock reading: 0, and the memory stays.
  m.update_from_gps(fix_at(9999.0));
  EXPECT_EQ(m.get_state().vertical_speed, 0);
  EXPECT_EQ(m.get_last_altitude(), 6499.0);

  clock.advance(0.75);
  m.update_from_gps(fix_at(6489.0));
  EXPECT_EQ(m.get_state().vertical_speed, -800);

  // A clock that went back is no interval either.
  clock.advance(-10.0);
  m.update_from_gps(fix_at(0.0));
  EXPECT_EQ(m.get_state().vertical_speed, 0);
  EXPECT_EQ(m.get_last_altitude(), 6489.0);

  // Truncated toward zero: 1 ft in 0.75 s is 80 ft/min, 0.01 ft is 0.8.
  clock.advance(10.75);
  m.update_from_gps(fix_at(6489.01));
  EXPECT_EQ(m.get_state().vertical_speed, 0);
}

TEST(AircraftState, TimesOfDayWithTheFixedZuluOffset) {
  struct Case {
    double seconds_of_day;
    double local;
    double zulu;
  };
  for (const Case& c : {Case{0.0, 0.0, 14400.0}, Case{13 * 3600 + 45 * 60 + 30.9, 49530.0, 63930.0},
                        Case{86399.0, 86399.0, 100799.0}}) {
    FakeClock clock;
    clock.set(1767225600.0 + c.seconds_of_day);
    AircraftStateManager m(clock.clock());
    EXPECT_EQ(m.get_state().local_time, 0.0);
    m.update_from_gps(fix_at(100.0));
    EXPECT_EQ(m.get_state().local_time, c.local);
    EXPECT_EQ(m.get_state().zulu_time, c.zulu);
  }
}

TEST(AircraftState, RoundHalfEven) {
  struct Case {
    double in;
    double out;
  };
  for (const Case& c : {Case{0.5, 0.0}, Case{1.5, 2.0}, Case{2.5, 2.0}, Case{-0.5, 0.0}, Case{-1.5, -2.0},
                        Case{-2.6, -3.0}, Case{281.995, 282.0}, Case{9.139, 9.0}})
    EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
}

TEST(AircraftState, MagneticVariationWorkedValues) {
  struct Case {
    double lat, lon;
    int year, day, expected;
  };
  for (const Case& c : {Case{47.0, 8.0, 2026, 1, 9}, Case{0.0, 0.0, 2026, 1, 1}, Case{-33.9, 151.2, 2026, 60, -5},
                        Case{90.0, 0.0, 2026, 1, 12}, Case{41.78709, 12.147029, 2026, 1, 8},
                        // Exact ties at the origin (t = 2025, 2035, 2045): to even, not up
                        Case{0.0, 0.0, 2024, 365, 0}, Case{0.0, 0.0, 2034, 365, 2}, Case{0.0, 0.0, 2044, 365, 2},
                        Case{0.0, 0.0, 2000, 365, -2}})
    EXPECT_EQ(magnetic_variation(c.lat, c.lon, c.year, c.day), c.expected) << c.lat << "," << c.lon << " " << c.year;
}

TEST(AircraftState, MagneticVariationUsesTheLocalDate) {
  FakeClock clock;
  clock.set_date(2026, 60);
  AircraftStateManager m(clock.clock());
  m.update_from_gps(GpsFix{.latitude = -33.9, .longitude = 151.2, .altitude = 10.0});
  EXPECT_EQ(m.get_state().magvar, -5);
  clock.set_date(2026, 1);
  m.update_from_gps(GpsFix{.latitude = 47.0, .longitude = 8.0, .altitude = 10.0});
  EXPECT_EQ(m.get_state().magvar, 9);
}

TEST(AircraftState, SettersIgnoreValuesOutOfRange) {
  AircraftStateManager m;
  const auto& s = m.get_state();
  m.set_sea_level_pressure(2799);
  m.set_sea_level_pressure(3101);
  EXPECT_EQ(s.sea_level_pressure, 2992);
  m.set_sea_level_pressure(2800);
  EXPECT_EQ(s.sea_level_pressure, 2800);
  m.set_sea_level_pressure(3100);
  EXPECT_EQ(s.sea_level_pressure, 3100);

  m.set_engine_type(-1);
  m.set_engine_type(6);
  EXPECT_EQ(s.engine_type, 1);
  m.set_engine_type(0);
  EXPECT_EQ(s.engine_type, 0);
  m.set_engine_type(5);
  EXPECT_EQ(s.engine_type, 5);

  m.set_total_weight(0);
  m.set_total_weight(-1);
  EXPECT_EQ(s.total_weight, 150000);
  m.set_total_weight(1);
  EXPECT_EQ(s.total_weight, 1);

  m.set_typical_descent_rate(0);
  EXPECT_EQ(s.typical_descent_rate, 1000);
  m.set_typical_descent_rate(1500);
  EXPECT_EQ(s.typical_descent_rate, 1500);

  m.set_electrical_state(false, true, false);
  EXPECT_FALSE(s.electrical_master_battery);
  EXPECT_TRUE(s.circuit_com1);
  EXPECT_FALSE(s.circuit_com2);
}

TEST(AircraftState, WindDirectionAndVelocityAreTestedEachOnItsOwn) {
  struct Case {
    int direction, velocity;
    int expected_direction, expected_velocity;
  };
  for (const Case& c : {Case{400, 10, 0, 10}, Case{360, -1, 360, 0}, Case{-1, 0, 0, 0}, Case{0, 0, 0, 0},
                        Case{270, 25, 270, 25}}) {
    AircraftStateManager m;
    m.set_wind_data(c.direction, c.velocity);
    EXPECT_EQ(m.get_state().ambient_wind_direction, c.expected_direction) << c.direction << "," << c.velocity;
    EXPECT_EQ(m.get_state().ambient_wind_velocity, c.expected_velocity) << c.direction << "," << c.velocity;
  }
}

}  // namespace
}  // namespace tarvik::corvane
