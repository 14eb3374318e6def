// A whole flight through a real client: XGPS datagrams on loopback in, the fake multiplayer
// server out, with the flight log on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "uplink_fixture.h"

namespace tarvik {
namespace {

using testing::XgpsSender;

struct Step {
  double altitude_ft, ground_speed_kt;
};

// Taxi, take-off roll, climb to the planned cruise altitude of 10000 ft, cruise, descent,
// landing at an airport 364 ft high, roll-out and full stop.
std::vector<Step> scripted_flight() {
  // Departure at 1907 ft: airborne above 2907 ft.
  std::vector<Step> steps = {{1907, 0}, {1907, 12}, {1907, 25}, {1907, 80}, {1907, 140}, {2400, 150}, {2900, 160}};
  for (double alt = 4000; alt <= 9000; alt += 2500) steps.push_back({alt, 250});
  for (int i = 0; i < 3; ++i) steps.push_back({10000, 300});  // cruise at 10000 ft
  for (double alt = 8500; alt >= 1500; alt -= 2500) steps.push_back({alt, 220});
  steps.push_back({800, 140});  // inside the landing band (364 * 1.2 + 400 = 836.8 ft)
  steps.push_back({400, 120});
  steps.push_back({380, 60});
  steps.push_back({370, 0});
  return steps;
}

class EndToEnd : public UplinkTest {
 protected:
  TarvikClient::Options flight_options() {
    server.set_airport("LOWI", 1907);
    server.set_airport("EDDF", 364);
    auto o = options();
    o.callsign = "TVK123";
    o.departure_airport = "LOWI";
    o.arrival_airport = "EDDF";
    o.airplane_model = " C172 ";
    o.cruise_altitude = 10000;
    o.ferrolog_export = true;
    o.squawk_code = "1200";
    o.timing.update_interval_s = 0.05;  // every step gets its own tick quickly
    return o;
  }
  // Sends one step and waits until the client has sent it on: every step gets its own tick.
  void fly(const XgpsSender& sim, const Step& step, int n) {
    const double latitude = 47.0 + n * 0.001;
    sim.send_fix(11.0, latitude, step.altitude_ft / 3.28084, 90.0, step.ground_speed_kt / 1.944);
    ASSERT_TRUE(wait_for_position_with_latitude(latitude)) << "step " << n;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    const std::regex ret("sm_ret='([a-z]+)'");
    for (const auto& l : lines.debug_lines()) {
      std::smatch m;
      if (l.starts_with("ledger") && std::regex_search(l, m, ret) && (out.empty() || out.back() != m[1])) out.push_back(m[1]);
    }
    return out;
  }
  std::vector<std::filesystem::path> files(const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder.path()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }
};

TEST_F(EndToEnd, AFlightFromTaxiToFullStopWritesOneFlightLog) {
  auto o = flight_options();
  std::mutex saved_mutex;
  std::vector<std::filesystem::path> saved;  // guarded by saved_mutex: written by the send thread
  o.ledger_saved = [&](const std::filesystem::path& file) {
    const std::lock_guard lock(saved_mutex);
    saved.push_back(file);
  };
  TarvikClient client(o);
  client.start();
  const XgpsSender sim(udp_port);
  const auto steps = scripted_flight();
  int n = 0;
  for (std::size_t i = 0; i < 8; ++i) fly(sim, steps[i], ++n);
  // A pause past the stale limit: one DELETE, then the positions resume.
  ASSERT_TRUE(server.wait_for_count("DELETE", "/api/position", 1, 10));
  for (std::size_t i = 8; i < steps.size(); ++i) fly(sim, steps[i], ++n);
  client.stop();

  EXPECT_EQ(phases(), (std::vector<std::string>{"ground", "taxiing", "departing", "airborne", "cruising", "descending",
                                                 "landed", "ground"}));
  EXPECT_EQ(server.count("DELETE", "/api/position"), 2) << "one for the stale feed, one for the stop";
  const auto plan = server.requests_for("PUT", "/api/flightplan");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].body,
            R"({"departure_airport":"LOWI","arrival_airport":"EDDF","airplane_model":" C172 ","callsign":"TVK123"})");
  EXPECT_EQ(server.requests_for("GET", "/api/airport").size(), 2u) << "each airport looked up once";
  for (const auto& p : positions()) EXPECT_EQ((*p.json)["squawk_code"], "1200");
  EXPECT_TRUE(lines.has("Airport LOWI elevation: 1907.0 ft (from API)") || lines.has("Airport LOWI elevation: 1907 ft (from API)"));

  EXPECT_TRUE(files("Ferrolog_WIP_").empty());
  const auto logs = files("Ferrolog_LOWI_EDDF_");
  ASSERT_EQ(logs.size(), 1u);
  std::ifstream in(logs[0], std::ios::binary);
  std::string header, row, rest;
  std::getline(in, header);
  std::getline(in, row);
  EXPECT_FALSE(std::getline(in, rest));
  EXPECT_EQ(header, "departure,arrival,aircraft,duration,date,flight_number");
  EXPECT_TRUE(std::regex_match(row, std::regex(R"(LOWI,EDDF,c172,0:0\d,\d{4}-\d\d-\d\d,TVK123)"))) << row;
  const std::lock_guard lock(saved_mutex);
  EXPECT_EQ(saved, logs) << "the caller hears where the flight log went";
}

TEST_F(EndToEnd, ADisconnectMidFlightLeavesNoWorkFile) {
  TarvikClient client(flight_options());
  client.start();
  const XgpsSender sim(udp_port);
  const auto steps = scripted_flight();
  for (int i = 0; i < 7; ++i) fly(sim, steps[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(files("Ferrolog_WIP_").size(), 1u);
  client.stop();
  EXPECT_TRUE(files("Ferrolog_").empty());
  EXPECT_TRUE(lines.has("[DEBUG LEDGER] Removed unfinished WIP on disconnect/stop: "));
}

}  // namespace
}  // namespace tarvik
