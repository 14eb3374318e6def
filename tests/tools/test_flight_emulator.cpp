#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aircraft_status.h"
#include "airports.h"
#include "flight_emulator.h"
#include "line_recorder.h"
#include "simulator_data_source.h"
#include "xgps_sender.h"

namespace tarvik::tools {
namespace {

TEST(Airports, AreRealWithTheirElevations) {
  EXPECT_GE(airports().size(), 40u);
  EXPECT_EQ(find_airport("eddf")->elevation_ft, 364);
  EXPECT_EQ(find_airport(" LOWI ")->elevation_ft, 1907);
  EXPECT_FALSE(find_airport("ZZZZ"));
  // Heathrow to Charles de Gaulle is about 188 nautical miles (348 km).
  const auto a = *find_airport("EGLL"), b = *find_airport("LFPG");
  EXPECT_NEAR(distance_nm(a.latitude, a.longitude, b.latitude, b.longitude), 188, 3);
  EXPECT_NEAR(distance_miles(a.latitude, a.longitude, b.latitude, b.longitude), 216, 4);
}

TEST(FlightModel, FliesEveryPhaseTheTrackerKnows) {
  const auto from = *find_airport("LOWI"), to = *find_airport("EDDM");
  FlightModel model(from, to, 9000);
  aircraft tracker("TVK1", airport(from.icao, from.elevation_ft, {}, {}), airport(to.icao, to.elevation_ft, {}, {}), "", "",
                   "TVK1", 9000);
  std::vector<std::string> phases;
  for (int t = 0; t < 4 * 3600 && !(model.stopped() && phases.back() == "ground"); ++t) {
    model.step(1.0);
    tracker.set_speed(model.state().ground_speed_kt);
    tracker.set_altitude(model.state().altitude_ft);
    if (const auto phase = tracker.aircraft_state_machine(); phase && (phases.empty() || phases.back() != *phase))
      phases.push_back(*phase);
  }
  EXPECT_THAT(phases, ::testing::ElementsAre("ground", "taxiing", "departing", "airborne", "cruising", "descending",
                                             "landed", "ground"));
  EXPECT_LT(distance_nm(model.state().latitude, model.state().longitude, to.latitude, to.longitude), 2.0);
}

TEST(FlightEmulator, OffersTheFlightOverBothProtocolsAndPauses) {
  const auto xgps_port = testing::free_udp_port();
  FlightEmulator emulator({.speed_factor = 50, .xgps_host = "127.0.0.1", .xgps_port = xgps_port, .fswidget_port = 0,
                           .pause_at_s = 200, .pause_for_s = 2.5});
  emulator.start();
  SimulatorDataSource udp({.source_type = DataSourceType::UDP, .udp_port = xgps_port, .console = [](const std::string&) {}});
  SimulatorDataSource tcp({.source_type = DataSourceType::FSWIDGET, .fswidget_ip = "127.0.0.1", .fswidget_port = emulator.fswidget_port(),
                           .console = [](const std::string&) {}});
  udp.start();
  tcp.start();
  ASSERT_TRUE(testing::eventually([&] { return udp.messages_received() > 0 && tcp.messages_received() > 0; }));
  EXPECT_NEAR(tcp.get_latest_gps()->latitude(), find_airport("LOWI")->latitude, 0.1);
  EXPECT_EQ(tcp.get_latest_gps()->raw_message().find('|') != std::string::npos, true);
  // The pause starts at 200 simulated seconds, within about four real ones: both feeds go stale.
  ASSERT_TRUE(testing::eventually([&] { return !udp.is_receiving_data(1.5) && !tcp.is_receiving_data(1.5); }, 15));
  ASSERT_TRUE(testing::eventually([&] { return udp.is_receiving_data(1.5) && tcp.is_receiving_data(1.5); }, 15));
  udp.stop();
  tcp.stop();
  emulator.stop();
}

}  // namespace
}  // namespace tarvik::tools
