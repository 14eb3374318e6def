#include "phase_tracker.h"

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvik {
namespace {

aircraft make_tracker(double departure_elevation_ft = 0.0, double arrival_elevation_ft = 0.0,
                      double cruise_altitude_ft = 30000.0) {
  return aircraft("DLH4X", airport("EDDF", departure_elevation_ft, {}, {}),
                  airport("LOWW", arrival_elevation_ft, {}, {}), "", "", "DLH4X", cruise_altitude_ft);
}

TEST(Airport, KeepsItsValues) {
  const airport a("k-sfo", 13.0, {"28L", "28R"}, {"A1"});
  EXPECT_EQ(a.get_airport_name(), "k-sfo");
  EXPECT_EQ(a.get_altitude(), 13.0);
  EXPECT_THAT(a.get_runways(), ::testing::ElementsAre("28L", "28R"));
  EXPECT_THAT(a.get_gates(), ::testing::ElementsAre("A1"));
}

TEST(AirportCheckIfList, ConvertsEachElementToText) {
  const auto items = check_if_list(nlohmann::json::parse(R"(["09L", 27, 1.5, true, null])"));
  EXPECT_THAT(items, ::testing::ElementsAre("09L", "27", "1.5", "True", "None"));
  EXPECT_TRUE(check_if_list(nlohmann::json::array()).empty());
}

TEST(AirportCheckIfList, RefusesAnythingButAList) {
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {"09L", "Error: 09L must be a list"},
      {27, "Error: 27 must be a list"},
      {nullptr, "Error: None must be a list"},
      {nlohmann::json::object(), "Error: {} must be a list"},
  };
  for (const auto& [value, message] : cases) {
    try {
      check_if_list(value);
      ADD_FAILURE() << "accepted " << value.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(Aircraft, StartsOnTheGroundAtTheDepartureElevation) {
  const aircraft a("N1", airport("EDDF", 364.0, {}, {}), airport("LOWW", 600.0, {}, {}), "", "", "pilot");
  EXPECT_EQ(a.get_state(), "ground");
  EXPECT_EQ(a.get_speed(), 0.0);
  EXPECT_EQ(a.get_altitude(), 364.0);
  EXPECT_EQ(a.cruise_altitude, 30000.0);
  EXPECT_EQ(a.cruise_altitude_margin, 10.0);
  EXPECT_EQ(a.get_departure_airport_name(), "EDDF");
  EXPECT_EQ(a.get_arrival_airport_name(), "LOWW");
  EXPECT_TRUE(a.action.empty() && a.gate.empty() && a.runway.empty());
}

TEST(Aircraft, LandingBandTopIsArrivalElevationTimesFactorPlusBuffer) {
  EXPECT_DOUBLE_EQ(make_tracker(0, 0)._arrival_landing_ceiling_msl(), 400.0);
  EXPECT_DOUBLE_EQ(make_tracker(0, 364)._arrival_landing_ceiling_msl(), 836.8);
  EXPECT_DOUBLE_EQ(make_tracker(0, 5000)._arrival_landing_ceiling_msl(), 6400.0);
}

struct TickCase {
  const char* name;
  std::string phase_before;
  double speed_kts;
  double altitude_ft;
  std::optional<std::string> returned;
  std::string phase_after;
  double departure_elevation_ft = 0.0;
  double arrival_elevation_ft = 0.0;
  double cruise_altitude_ft = 30000.0;
};
void PrintTo(const TickCase& row, std::ostream* os) { *os << row.name; }

class PhaseTick : public ::testing::TestWithParam<TickCase> {};

TEST_P(PhaseTick, GivesThePhase) {
  const auto& row = GetParam();
  aircraft a = make_tracker(row.departure_elevation_ft, row.arrival_elevation_ft, row.cruise_altitude_ft);
  a.set_state(row.phase_before);
  a.set_speed(row.speed_kts);
  a.set_altitude(row.altitude_ft);
  EXPECT_EQ(a.aircraft_state_machine(), row.returned);
  EXPECT_EQ(a.get_state(), row.phase_after);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PhaseTick,
    ::testing::Values(
        // Ground roll: the 60-knot line.
        TickCase{"GroundCrawlTaxis", "ground", 0.1, 0, "taxiing", "taxiing"},
        TickCase{"GroundAt60Taxis", "ground", 60.0, 0, "taxiing", "taxiing"},
        TickCase{"GroundAbove60Departs", "ground", 60.1, 0, "departing", "departing"},
        TickCase{"NegativeSpeedOnGroundGivesNoPhase", "ground", -5.0, 0, std::nullopt, "ground"},
        TickCase{"NegativeSpeedWhileUnknownGivesNoPhase", "unknown", -1.0, 0, std::nullopt, "unknown"},
        TickCase{"UnknownTaxisLikeGround", "unknown", 30.0, 0, "taxiing", "taxiing"},
        TickCase{"UnknownDepartsLikeGround", "unknown", 80.0, 0, "departing", "departing"},
        TickCase{"TaxiingAbove60Departs", "taxiing", 61.0, 0, "departing", "departing"},
        TickCase{"TaxiingAt60Stays", "taxiing", 60.0, 0, "taxiing", "taxiing"},
        TickCase{"TaxiingBackwardsStays", "taxiing", -3.0, 0, "taxiing", "taxiing"},
        // A full stop from any phase, even an unrecognised one.
        TickCase{"StopWhileCruising", "cruising", 0.0, 35000, "ground", "ground"},
        TickCase{"StopWhileLanded", "landed", 0.0, 0, "ground", "ground"},
        TickCase{"StopFromUnrecognisedPhase", "hovering", 0.0, 0, "ground", "ground"},
        TickCase{"NegativeZeroIsAStop", "departing", -0.0, 0, "ground", "ground"},
        // Departure ends more than 1000 ft above the departure elevation; speed does not matter.
        TickCase{"DepartingAt1000FtAboveStays", "departing", 150, 2115.0, "departing", "departing", 1115},
        TickCase{"DepartingAbove1000FtIsAirborne", "departing", 150, 2115.1, "airborne", "airborne", 1115},
        TickCase{"DepartingSlowedDownStays", "departing", 30, 1200, "departing", "departing", 1115},
        // Cruise band 27000..33000, both ends excluded.
        TickCase{"AirborneAtBandTopStays", "airborne", 400, 33000, "airborne", "airborne"},
        TickCase{"AirborneAtBandFloorStays", "airborne", 400, 27000, "airborne", "airborne"},
        TickCase{"AirborneJustInsideBandCruises", "airborne", 400, 27000.5, "cruising", "cruising"},
        TickCase{"AirborneJustBelowBandTopCruises", "airborne", 400, 32999, "cruising", "cruising"},
        TickCase{"CruisingClimbingHighStays", "cruising", 400, 35000, "cruising", "cruising"},
        TickCase{"CruisingAtFloorStays", "cruising", 400, 27000, "cruising", "cruising"},
        TickCase{"CruisingBelowFloorDescends", "cruising", 400, 26999, "descending", "descending"},
        // Airborne straight to descending: in the landing band and 2000 ft below cruise.
        TickCase{"AirborneAtBandTopDescends", "airborne", 200, 400, "descending", "descending"},
        TickCase{"AirborneAboveLandingBandStays", "airborne", 200, 401, "airborne", "airborne"},
        TickCase{"AirborneInBandButNotBelowCruiseStays", "airborne", 200, 6000, "airborne", "airborne", 0, 5000,
                 7000},
        TickCase{"ZeroCruiseNeverCruises", "airborne", 200, 0, "airborne", "airborne", 0, 0, 0},
        TickCase{"ZeroCruiseDescendsBelowMinus2000", "airborne", 200, -2000.5, "descending", "descending", 0, 0, 0},
        TickCase{"ZeroCruiseAtMinus2000Stays", "airborne", 200, -2000, "airborne", "airborne", 0, 0, 0},
        // Landing band top: 0 ft gives 400, 364 ft gives 836.8.
        TickCase{"DescendingAtBandTopLands", "descending", 140, 400, "landed", "landed"},
        TickCase{"DescendingAboveBandStays", "descending", 140, 400.5, "descending", "descending"},
        TickCase{"DescendingAtFractionalBandTopLands", "descending", 140, 836.8, "landed", "landed", 0, 364},
        TickCase{"DescendingJustAboveFractionalTopStays", "descending", 140, 836.9, "descending", "descending", 0,
                 364},
        TickCase{"HighAirportWithUnknownElevationNeverLands", "descending", 80, 1500, "descending", "descending"},
        TickCase{"ClimbDuringDescentStaysDescending", "descending", 300, 31000, "descending", "descending"},
        TickCase{"LandedStaysAtAnySpeedAndHeight", "landed", 150, 9000, "landed", "landed"},
        TickCase{"UnrecognisedPhaseBecomesUnknown", "hovering", 10, 0, "unknown", "unknown"}),
    [](const auto& row) { return std::string(row.param.name); });

struct Step {
  double speed_kts;
  double altitude_ft;
  std::optional<std::string> expected;
};

void fly(aircraft& a, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    a.set_speed(steps[i].speed_kts);
    a.set_altitude(steps[i].altitude_ft);
    EXPECT_EQ(a.aircraft_state_machine(), steps[i].expected) << "step " << i;
  }
}

TEST(PhaseSequence, FullFlightFromGroundToGround) {
  aircraft a = make_tracker(364, 600);
  fly(a, {{0, 364, "ground"},
          {15, 364, "taxiing"},
          {45, 364, "taxiing"},
          {140, 400, "departing"},
          {160, 1364, "departing"},
          {180, 1365, "airborne"},
          {280, 15000, "airborne"},
          {450, 30000, "cruising"},
          {450, 34000, "cruising"},
          {350, 20000, "descending"},
          {200, 3000, "descending"},
          {140, 1120, "landed"},
          {60, 600, "landed"},
          {0, 600, "ground"},
          {250, 600, "departing"}});
}

TEST(PhaseSequence, WithoutCruiseBandLandsOnTheTickAfterEnteringTheLandingBand) {
  aircraft a = make_tracker(0, 0, 10000);
  fly(a, {{90, 0, "departing"},
          {110, 1500, "airborne"},
          {110, 2500, "airborne"},
          {100, 350, "descending"},
          {80, 300, "landed"}});
}

TEST(PhaseSequence, FirstTickAlreadyFlyingFastGivesDeparting) {
  aircraft a = make_tracker(0, 0);
  fly(a, {{250, 12000, "departing"}, {250, 12000, "airborne"}});
}

TEST(PhaseSequence, UnknownPhaseThenWorksLikeGround) {
  aircraft a = make_tracker();
  a.set_state("parked");
  fly(a, {{5, 0, "unknown"}, {5, 0, "taxiing"}});
}

}  // namespace
}  // namespace tarvik
