#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "airports.h"
#include "conflicts.h"
#include "flight_emulator.h"
#include "http_session.h"
#include "line_recorder.h"
#include "phase_tracker.h"
#include "reference_server.h"
#include "simulator_data_source.h"
#include "temp_dir.h"
#include "tool_processes.h"
#include "uplink_client.h"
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

TEST(FlightEmulator, TakesOnlyLoopbackServers) {
  for (const char* url : {"http://127.0.0.1:8765", "http://127.0.0.1", "http://127.1.2.3:80/api", "http://localhost:8765/",
                          "http://LOCALHOST:1", "http://[::1]:8765"})
    EXPECT_TRUE(is_loopback_http_url(url)) << url;
  for (const char* url : {"https://127.0.0.1:8765", "http://192.168.1.10:8765", "http://127.0.0.1.example.com:8765",
                          "http://127.0.0.1@example.com/", "http://127.0.0.1:80@example.com", "http://localhost.example.com",
                          "http://128.0.0.1", "http://127.0.0:8765", "http://127.0.0.256", "http://[::2]:8765", "http://127.0.0.1:",
                          "http://127.0.0.1:x", "127.0.0.1:8765", ""})
    EXPECT_FALSE(is_loopback_http_url(url)) << url;
}

TEST(FlightEmulator, OtherRoutesAreNearbyAndDistinct) {
  const auto from = *find_airport("LOWI"), to = *find_airport("EDDM");
  const auto routes = nearby_routes(from, to, 11);
  ASSERT_EQ(routes.size(), 11u);
  std::set<std::string> seen;
  for (const auto& [a, b] : routes) {
    EXPECT_FALSE(a.icao == from.icao && b.icao == to.icao) << "the first route itself";
    EXPECT_NE(a.icao, b.icao);
    EXPECT_TRUE(seen.insert(a.icao + b.icao).second) << a.icao << "-" << b.icao << " twice";
    for (const auto& end : {a, b}) EXPECT_LT(distance_nm(end.latitude, end.longitude, from.latitude, from.longitude), 320) << end.icao;
  }
  // Far from every other airport of the table: the same route again.
  const auto far = nearby_routes(*find_airport("YSSY"), *find_airport("WSSS"), 2);
  ASSERT_EQ(far.size(), 2u);
  EXPECT_EQ(far[1].first.icao, "YSSY");
  EXPECT_EQ(far[1].second.icao, "WSSS");
}

map::AircraftMotion motion_of(const FlightState& s) {
  return {s.latitude, s.longitude, s.altitude_ft, s.track, s.ground_speed_kt, s.vertical_speed_fpm, false};
}

TEST(FlightEmulator, ConflictPairCrossesOnTime) {
  const auto from = *find_airport("LOWI"), to = *find_airport("EDDM");
  struct Case {
    double t_s;
    bool violates, inside_now;
    double time_to_cpa_s;
  };
  // 12 nm each to the crossing at 360 kt: there at 120 s; 400 ft apart, so only the 3 nm
  // count: lost when both are 3/√2 nm from it.
  const Case cases[] = {{0, true, false, 120}, {60, true, false, 60}, {110, true, true, 10},
                        {200, false, false, 0}, {CONFLICT_CYCLE_S + 60, true, false, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t_s);
    const auto [a, b] = conflict_pair_at(from, to, 9000, c.t_s);
    const auto p = map::predict_pair(motion_of(a), motion_of(b));
    EXPECT_EQ(p.violates, c.violates);
    EXPECT_EQ(p.inside_now, c.inside_now);
    EXPECT_NEAR(p.time_to_cpa_s, c.time_to_cpa_s, 0.5);
    if (c.violates && !c.inside_now) {
      EXPECT_NEAR(*p.time_to_loss_s, c.time_to_cpa_s - 30 / std::sqrt(2.0), 0.5);
    }
    EXPECT_NEAR(p.vertical_ft_now, 400, 1e-9);
  }
  // The crossing is 15 nm along the route.
  const auto [a, b] = conflict_pair_at(from, to, 9000, 120);
  double lat = from.latitude, lon = from.longitude;
  move_along(lat, lon, initial_course_deg(from.latitude, from.longitude, to.latitude, to.longitude), 15);
  EXPECT_LT(distance_nm(a.latitude, a.longitude, lat, lon), 0.01);
  EXPECT_LT(distance_nm(b.latitude, b.longitude, lat, lon), 0.01);
}

TEST(FlightEmulator, ConflictPairReportsToTheServerInConflict) {
  ReferenceServer server({.port = 0, .api_keys = {other_aircraft_key(2), other_aircraft_key(3), "reader"},
                          .log = [](const std::string&) {}});
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  FlightEmulator emulator({.xgps = false, .fswidget = false, .aircraft = 3, .server_url = url, .conflict = true,
                           .log = [](const std::string&) {}});
  emulator.start();
  HttpSession http({.default_headers = {{"X-API-Key", "reader"}}});
  const auto from = *find_airport("LOWI");
  nlohmann::json list;
  ASSERT_TRUE(testing::eventually([&] {
    const auto r = http.get(url + "/api/traffic", {{"lat", std::to_string(from.latitude)}, {"lon", std::to_string(from.longitude)},
                                                   {"radius_miles", "100"}});
    list = r.ok() ? nlohmann::json::parse(r.response->body)["traffic"] : nlohmann::json::array();
    return list.size() == 2;
  }));
  const auto motion = [](const nlohmann::json& e) {
    return map::AircraftMotion{e["latitude"], e["longitude"], e["altitude"], e["track"], e["ground_speed"], e["vertical_speed"], false};
  };
  const auto p = map::predict_pair(motion(list[0]), motion(list[1]));
  EXPECT_TRUE(p.violates);
  EXPECT_LT(p.lateral_nm_at_cpa, 0.5);
  for (const auto& e : list) EXPECT_TRUE(e.contains("airplane_model") && e.contains("departure_airport")) << e.dump();
  const auto described = emulator.others_described();
  ASSERT_EQ(described.size(), 2u);
  EXPECT_THAT(described[0], ::testing::HasSubstr("flying into a conflict with TVK03"));
  EXPECT_THAT(described[1], ::testing::HasSubstr("flying into a conflict with TVK02"));
  emulator.stop();
  server.stop();
}

// The emulator's program with three more aircraft and a client flying its feed, against the
// reference server's program: four pilots in the traffic, each near its route, and the
// emulator's own three gone once it ends.
TEST(SimEmulatorProgram, SeveralAircraftReportAsPilotsOfTheirOwn) {
  testing::ServerProcess server({"--port", "0", "--key", "tarvik-demo-key,tarvik-demo-key-2", "--key", "tarvik-demo-key-3,tarvik-demo-key-4"});
  testing::ServerProcess emulator({"--aircraft", "4", "--server", server.url(), "--no-xgps", "--fswidget-port", "0", "--speed", "20"},
                                  testing::tool_program("tarvik_sim_emulator"), "FSWidget on 127.0.0.1:");
  std::map<std::string, std::pair<Airport, Airport>> routes = {{"TVK1", {*find_airport("LOWI"), *find_airport("EDDM")}}};
  while (routes.size() < 4) {
    // "aircraft 2 TVK02 (key tarvik-demo-key-2): EDDM to LOWI, reporting to http://..."
    const auto line = emulator.read_line();
    ASSERT_TRUE(line);
    const auto colon = line->find("): ");
    if (!line->starts_with("aircraft ") || colon == std::string::npos) continue;  // the flight's own lines
    const std::string callsign = line->substr(line->find(' ', 9) + 1, 5);
    routes[callsign] = {*find_airport(line->substr(colon + 3, 4)), *find_airport(line->substr(colon + 11, 4))};
  }
  ASSERT_EQ(routes.size(), 4u);

  auto feed = std::make_shared<SimulatorDataSource>(SimulatorDataSource::Options{
      .source_type = DataSourceType::FSWIDGET, .fswidget_ip = "127.0.0.1", .fswidget_port = emulator.port(), .console = [](const std::string&) {}});
  feed->start();
  testing::TempDir folder;
  TarvikClient client({.api_key = "tarvik-demo-key", .server_url = server.url(), .callsign = "TVK1", .data_source = feed,
                       .console = [](const std::string&) {}, .debug = [](std::string_view, std::string_view, bool) {},
                       .ledger_dir = folder.path()});
  client.start();

  HttpSession http({.default_headers = {{"X-API-Key", "tarvik-demo-key"}}});
  const auto traffic = [&] {
    const auto r = http.get(server.url() + "/api/traffic", {{"lat", "47.8"}, {"lon", "11.6"}, {"radius_miles", "300"}});
    return r.ok() ? nlohmann::json::parse(r.response->body)["traffic"] : nlohmann::json::array();
  };
  nlohmann::json list;
  ASSERT_TRUE(testing::eventually([&] { return (list = traffic()).size() == 4; }, 30)) << list.dump();
  std::set<std::string> callsigns;
  for (const auto& entry : list) {
    const std::string callsign = entry["callsign"];
    callsigns.insert(callsign);
    ASSERT_TRUE(routes.contains(callsign)) << callsign;
    const auto& [a, b] = routes[callsign];
    const double lat = entry["latitude"], lon = entry["longitude"];
    // Within a few miles of the line between its airports.
    EXPECT_LT(distance_nm(lat, lon, a.latitude, a.longitude) + distance_nm(lat, lon, b.latitude, b.longitude),
              distance_nm(a.latitude, a.longitude, b.latitude, b.longitude) + 5)
        << callsign << " at " << lat << ", " << lon;
  }
  EXPECT_EQ(callsigns.size(), 4u);

  emulator.rest_of_output();  // ends it; it withdraws its aircraft first
#ifndef _WIN32  // Windows ends a console program without a word, so there it cannot withdraw them
  for (const auto& entry : traffic()) EXPECT_EQ(entry["callsign"], "TVK1") << "still listed after the emulator ended";
#endif
  client.stop();
  feed->stop();
}

TEST(SimEmulatorProgram, RefusesOtherAircraftWithoutALoopbackServer) {
  const std::string program = testing::tool_program("tarvik_sim_emulator");
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--aircraft", "3"}, "--aircraft 3 needs --server http://127.0.0.1:PORT"},
      {{"--aircraft", "3", "--server", "http://192.168.1.10:8765"}, "loopback only"},
      {{"--server", "http://example.com:8765"}, "loopback only"},
      {{"--aircraft", "0", "--server", "http://127.0.0.1:8765"}, "--aircraft takes a whole number from 1 to 50"},
      {{"--aircraft", "two"}, "--aircraft takes a whole number"},
      {{"--aircraft", "2", "--server", "http://127.0.0.1:8765", "--conflict"}, "give --aircraft 3 or more"},
  };
  testing::TempDir folder;
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--no-xgps", "--fswidget-port", "0"});
    {
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), args.begin(), args.end());
      testing::ChildProcess started(argv);
      ASSERT_EQ(started.read_line(), std::nullopt) << c.message << ": it flies";
    }
    const auto run = testing::run_to_end(program, args, folder);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_THAT(run.output, ::testing::HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace tarvik::tools
