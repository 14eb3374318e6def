#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aircraft_state.h"
#include "bridge_clock_fixture.h"
#include "radio_manager.h"
#include "simapi_handler.h"
#include "temp_dir.h"
#include "transponder_manager.h"

namespace tarvik::corvane {
namespace {

using testing::FakeClock;
using tarvik::testing::TempDir;

class SimAPIRecord : public ::testing::Test {
 protected:
  FakeClock clock;
  TempDir dir;
  SimAPIHandler handler{dir.path(), true, SimAPIHandler::Options{.clock = clock.clock()}};
  RadioManager radios;
  TransponderManager transponder;

  nlohmann::ordered_json build(const AircraftState& state) const {
    return handler.create_simapi_data(state, radios.get_radio_state(), transponder.get_transponder_state());
  }
  nlohmann::ordered_json variables(const AircraftState& state) const { return build(state)["sim"]["variables"]; }

  // A state that has taken a fix, for the tables that vary one field.
  static AircraftState flying() {
    AircraftState s;
    s.position = "1.0000, 2.0000";
    s.altitude = "5000.0 ft";
    s.heading = "90.0\xC2\xB0";
    s.ground_speed = 120.0;
    s.on_ground = false;
    s.local_time = 3600.0;
    s.zulu_time = 18000.0;
    return s;
  }
};

TEST_F(SimAPIRecord, WorkedRecordOnTheFirstOfJanuary2026) {
  clock.set(1767225600.0 + 13 * 3600 + 45 * 60 + 30);
  AircraftStateManager manager(clock.clock());
  manager.update_from_gps(GpsFix{.latitude = 41.78709, .longitude = 12.147029, .altitude = 6399.0, .track = 321.0,
                                 .ground_speed = 271.0, .indicated_air_speed = 250.0});
  const auto record = build(manager.get_state());

  const std::vector<std::string> names = {
      "AIRSPEED INDICATED", "AIRSPEED TRUE", "ENGINE TYPE", "INDICATED ALTITUDE", "MAGNETIC COMPASS", "MAGVAR",
      "PLANE ALT ABOVE GROUND MINUS CG", "PLANE ALTITUDE", "PLANE BANK DEGREES", "PLANE HEADING DEGREES TRUE",
      "PLANE LATITUDE", "PLANE LONGITUDE", "PLANE PITCH DEGREES", "SEA LEVEL PRESSURE", "SIM ON GROUND",
      "TOTAL WEIGHT", "VERTICAL SPEED", "WHEEL RPM:1", "TYPICAL DESCENT RATE", "AMBIENT WIND DIRECTION",
      "AMBIENT WIND VELOCITY", "LOCAL TIME", "ZULU TIME", "ELECTRICAL MASTER BATTERY:0", "CIRCUIT COM ON:1",
      "CIRCUIT COM ON:2", "TITLE", "ATC MODEL", "PLANE TOUCHDOWN LATITUDE", "PLANE TOUCHDOWN LONGITUDE",
      "PLANE TOUCHDOWN NORMAL VELOCITY", "INTERCOM SYSTEM ACTIVE", "AUDIO PANEL VOLUME", "COM VOLUME:1",
      "COM VOLUME:2", "WING SPAN", "ZULU DAY OF YEAR", "COM ACTIVE FREQUENCY:1", "COM ACTIVE FREQUENCY:2",
      "COM RECEIVE:1", "COM RECEIVE:2", "COM TRANSMIT:1", "COM TRANSMIT:2", "TRANSPONDER CODE:1",
      "TRANSPONDER STATE:1", "TRANSPONDER IDENT"};
  std::vector<std::string> sim_members, variable_names;
  for (const auto& [name, value] : record["sim"].items()) sim_members.push_back(name);
  for (const auto& [name, value] : record["sim"]["variables"].items()) variable_names.push_back(name);
  EXPECT_EQ(sim_members, (std::vector<std::string>{"variables", "exe", "simapi_version", "name", "version",
                                                   "adapter_version"}));
  EXPECT_EQ(variable_names, names);

  // Every value in its JSON form: integers plain, the two positions and frequencies with a fraction.
  EXPECT_EQ(record.dump(),
            R"({"sim":{"variables":{"AIRSPEED INDICATED":250,"AIRSPEED TRUE":282,"ENGINE TYPE":1,)"
            R"("INDICATED ALTITUDE":6399,"MAGNETIC COMPASS":313,"MAGVAR":8,"PLANE ALT ABOVE GROUND MINUS CG":6399,)"
            R"("PLANE ALTITUDE":6399,"PLANE BANK DEGREES":0,"PLANE HEADING DEGREES TRUE":321,)"
            R"("PLANE LATITUDE":41.78709,"PLANE LONGITUDE":12.147029,"PLANE PITCH DEGREES":0,)"
            R"("SEA LEVEL PRESSURE":2992,"SIM ON GROUND":0,"TOTAL WEIGHT":150000,"VERTICAL SPEED":0,)"
            R"("WHEEL RPM:1":0,"TYPICAL DESCENT RATE":1000,"AMBIENT WIND DIRECTION":0,"AMBIENT WIND VELOCITY":0,)"
            R"("LOCAL TIME":49530,"ZULU TIME":63930,"ELECTRICAL MASTER BATTERY:0":1,"CIRCUIT COM ON:1":1,)"
            R"("CIRCUIT COM ON:2":1,"TITLE":"Aerofly FS4","ATC MODEL":"ATCCOM.AC_MODEL A320.0.text",)"
            R"("PLANE TOUCHDOWN LATITUDE":0,"PLANE TOUCHDOWN LONGITUDE":0,"PLANE TOUCHDOWN NORMAL VELOCITY":0,)"
            R"("INTERCOM SYSTEM ACTIVE":0,"AUDIO PANEL VOLUME":75,"COM VOLUME:1":46,"COM VOLUME:2":81,)"
            R"("WING SPAN":36,"ZULU DAY OF YEAR":1,"COM ACTIVE FREQUENCY:1":118.7,"COM ACTIVE FREQUENCY:2":118.0,)"
            R"("COM RECEIVE:1":1,"COM RECEIVE:2":1,"COM TRANSMIT:1":1,"COM TRANSMIT:2":0,)"
            R"("TRANSPONDER CODE:1":1200,"TRANSPONDER STATE:1":3,"TRANSPONDER IDENT":0},)"
            R"("exe":"corvane.exe","simapi_version":"1.0","name":"Aerofly","version":"1.0","adapter_version":"1.0"}})");
}

TEST_F(SimAPIRecord, IndicatedAirspeedFallsBackToTheWholeKnotGroundSpeed) {
  struct Case {
    double ground_speed;
    double indicated;
    long long expected;
  };
  for (const Case& c : {Case{0.5, 0.0, 0}, Case{1.5, 0.0, 2}, Case{2.5, 0.0, 2}, Case{-3.0, 0.0, 0},
                        Case{271.0, 0.0, 271}, Case{271.0, 250.5, 250}, Case{271.0, 251.5, 252}}) {
    AircraftState s = flying();
    s.altitude = "0.0 ft";  // no altitude gain: true equals indicated
    s.ground_speed = c.ground_speed;
    s.indicated_airspeed = c.indicated;
    const auto v = variables(s);
    EXPECT_EQ(v["AIRSPEED INDICATED"], c.expected) << c.ground_speed << "/" << c.indicated;
    EXPECT_EQ(v["AIRSPEED TRUE"], c.expected) << c.ground_speed << "/" << c.indicated;
  }
}

TEST_F(SimAPIRecord, TrueAirspeedGainsTwoPercentPerThousandFeet) {
  struct Case {
    const char* altitude;
    double indicated;
    long long expected;
  };
  for (const Case& c : {Case{"10000.0 ft", 100.0, 120}, Case{"6399.0 ft", 250.0, 282}, Case{"-1000.0 ft", 100.0, 98},
                        Case{"abc ft", 100.0, 100}}) {
    AircraftState s = flying();
    s.altitude = c.altitude;
    s.indicated_airspeed = c.indicated;
    EXPECT_EQ(variables(s)["AIRSPEED TRUE"], c.expected) << c.altitude;
  }
}

TEST_F(SimAPIRecord, HeadingAndMagneticCompass) {
  struct Case {
    const char* heading;
    int magvar;
    long long true_heading, compass;
  };
  for (const Case& c : {Case{"321.0\xC2\xB0", 8, 321, 313}, Case{"360.0\xC2\xB0", 0, 360, 0},
                        Case{"359.9\xC2\xB0", 0, 359, 359}, Case{"5.0\xC2\xB0", 8, 5, 357},
                        Case{"358.0\xC2\xB0", -5, 358, 3}, Case{"0.0\xC2\xB0", -725, 0, 5},
                        Case{"12.7", 0, 12, 12}}) {
    AircraftState s = flying();
    s.heading = c.heading;
    s.magvar = c.magvar;
    const auto v = variables(s);
    EXPECT_EQ(v["PLANE HEADING DEGREES TRUE"], c.true_heading) << c.heading;
    EXPECT_EQ(v["MAGNETIC COMPASS"], c.compass) << c.heading;
  }
}

TEST_F(SimAPIRecord, NoRecordWithoutAReadableHeading) {
  EXPECT_THROW(build(AircraftState{}), SimAPIError);
  for (const char* heading : {"", "\xC2\xB0", "abc\xC2\xB0", "nan\xC2\xB0", "inf"}) {
    AircraftState s = flying();
    s.heading = heading;
    EXPECT_THROW(build(s), SimAPIError) << heading;
  }
}

TEST_F(SimAPIRecord, IndicatedAltitudeFollowsTheSeaLevelPressure) {
  struct Case {
    int pressure;
    long long indicated;
  };
  for (const Case& c : {Case{2992, 5000}, Case{2993, 4990}, Case{3100, 3920}, Case{3000, 4920}, Case{2900, 5920},
                        Case{2800, 6920}}) {
    AircraftState s = flying();
    s.sea_level_pressure = c.pressure;
    const auto v = variables(s);
    EXPECT_EQ(v["INDICATED ALTITUDE"], c.indicated) << c.pressure;
    EXPECT_EQ(v["PLANE ALTITUDE"], 5000) << c.pressure;
    EXPECT_EQ(v["SEA LEVEL PRESSURE"], c.pressure);
  }
}

TEST_F(SimAPIRecord, OnTheGroundTheHeightIsZeroButTheAltitudeStays) {
  AircraftState s = flying();
  s.on_ground = true;
  s.ground_speed = 0.05;
  const auto v = variables(s);
  EXPECT_EQ(v["SIM ON GROUND"], 1);
  EXPECT_EQ(v["PLANE ALT ABOVE GROUND MINUS CG"], 0);
  EXPECT_EQ(v["PLANE ALTITUDE"], 5000);
  EXPECT_EQ(v["WHEEL RPM:1"], 0);
}

TEST_F(SimAPIRecord, ConfigurationRadiosAndTransponderAreCarried) {
  AircraftState s = flying();
  s.engine_type = 5;
  s.total_weight = 2400;
  s.typical_descent_rate = 700;
  s.electrical_master_battery = false;
  s.circuit_com2 = false;
  s.ambient_wind_direction = 360;
  s.ambient_wind_velocity = 12;
  s.vertical_speed = -800;
  s.bank = -15.9;
  s.pitch = 3.9;
  radios.adjust_frequency(1, "fine", +1);
  radios.adjust_frequency(1, "fine", +1);
  radios.swap_frequencies(1);
  transponder.code = 42;
  transponder.toggle_ident();
  clock.set_date(2024, 366);
  const auto v = variables(s);
  EXPECT_EQ(v["ENGINE TYPE"], 5);
  EXPECT_EQ(v["TOTAL WEIGHT"], 2400);
  EXPECT_EQ(v["TYPICAL DESCENT RATE"], 700);
  EXPECT_EQ(v["ELECTRICAL MASTER BATTERY:0"], 0);
  EXPECT_EQ(v["CIRCUIT COM ON:1"], 1);
  EXPECT_EQ(v["CIRCUIT COM ON:2"], 0);
  EXPECT_EQ(v["AMBIENT WIND DIRECTION"], 360);
  EXPECT_EQ(v["AMBIENT WIND VELOCITY"], 12);
  EXPECT_EQ(v["VERTICAL SPEED"], -800);
  EXPECT_EQ(v["PLANE BANK DEGREES"], -15);
  EXPECT_EQ(v["PLANE PITCH DEGREES"], 3);
  EXPECT_EQ(v["ZULU DAY OF YEAR"], 366);
  EXPECT_EQ(v["COM ACTIVE FREQUENCY:1"].dump(), "121.50999999999999");
  EXPECT_EQ(v["TRANSPONDER CODE:1"], 42);
  EXPECT_EQ(v["TRANSPONDER IDENT"], 1);
}

TEST(SimAPIAltitude, FirstWordTruncatedTowardZero) {
  struct Case {
    const char* text;
    long long feet;
  };
  for (const Case& c : {Case{"6399.0 ft", 6399}, Case{"6399.7 ft", 6399}, Case{"-12.5 ft", -12}, Case{"", 0},
                        Case{"   ", 0}, Case{"abc ft", 0}, Case{"  1234.5   ft", 1234}, Case{"1e3 ft", 1000},
                        Case{"1,5 ft", 0}, Case{"inf ft", 0}, Case{"42", 42}, Case{"1e300 ft", 9223372036854775807LL}})
    EXPECT_EQ(SimAPIHandler::_parse_altitude_ft(c.text), c.feet) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tarvik::corvane
