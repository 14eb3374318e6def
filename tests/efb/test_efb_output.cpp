#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "efb_output.h"
#include "net.h"

using namespace tarvik::efb;
namespace net = tarvik::net;

namespace {

TrafficItem item(std::uint32_t address, double lat, double lon, double heard_t, std::string callsign = "") {
  TrafficItem i;
  i.target.address = address;
  i.target.latitude = lat;
  i.target.longitude = lon;
  i.target.altitude_ft = 3000.0;
  i.target.callsign = std::move(callsign);
  i.heard_t = heard_t;
  return i;
}

OwnFix own_at(double lat, double lon) {
  OwnFix own;
  own.address = 0x111111;
  own.callsign = "OWN1";
  own.latitude = lat;
  own.longitude = lon;
  own.altitude_ft = 5000.0;
  return own;
}

}  // namespace

TEST(EfbTraffic, OnlyFreshOtherAircraftWithinTheRadiusGoOut) {
  const double now = 1000.0;
  const std::vector<TrafficItem> traffic{
      item(0x111111, 47.26, 11.35, now, "OWN1"),    // the own aircraft, as the server lists it
      item(0x222222, 47.30, 11.40, now - 1.0),      // near and fresh
      item(0x333333, 47.30, 11.40, now - 10.5),     // not heard for over 10 s
      item(0x444444, 48.35, 11.78, now),            // Munich, about 68 nm away
      item(0x555555, 47.26, 11.35 + 0.7, now),      // about 28.5 nm east
  };
  const auto out = traffic_to_send(own_at(47.26, 11.35), traffic, 30.0, now);
  std::set<std::uint32_t> sent;
  for (const Target& t : out) sent.insert(t.address);
  EXPECT_EQ(sent, (std::set<std::uint32_t>{0x222222, 0x555555}));
  EXPECT_TRUE(traffic_to_send(std::nullopt, traffic, 30.0, now).empty()) << "no fix, no traffic";
  EXPECT_EQ(traffic_to_send(own_at(47.26, 11.35), traffic, 100.0, now).size(), 3u);
}

TEST(EfbTraffic, AcrossTheAntimeridian) {
  const auto out = traffic_to_send(own_at(0.0, 179.9), {item(0x222222, 0.0, -179.9, 5.0)}, 30.0, 5.0);
  EXPECT_EQ(out.size(), 1u);
}

TEST(EfbTargets, OnlyAddressesOfTheLocalNetwork) {
  struct Case {
    const char* text;
    std::vector<std::string> addresses;
    bool problem;
  } cases[] = {
      {"", {}, false},
      {"192.168.1.20, 10.0.0.255;172.16.4.1 broadcast", {"192.168.1.20", "10.0.0.255", "172.16.4.1", "255.255.255.255"}, false},
      {"127.0.0.1", {"127.0.0.1"}, false},
      {"169.254.3.4", {"169.254.3.4"}, false},
      {"8.8.8.8", {}, true},
      {"172.32.0.1", {}, true},
      {"tablet.local", {}, true},
      {"192.168.01.2", {}, true},
      {"192.168.1", {}, true},
      {"192.168.1.256", {}, true},
      {"192.168.1.2, 1.1.1.1", {"192.168.1.2"}, true},
  };
  for (const Case& c : cases) {
    const TargetList list = parse_targets(c.text);
    EXPECT_EQ(list.addresses, c.addresses) << c.text;
    EXPECT_EQ(!list.problem.empty(), c.problem) << c.text << ": " << list.problem;
  }
}

TEST(EfbSettingsFile, ReadsEveryMemberAndKeepsDefaultsOnBadOnes) {
  EXPECT_FALSE(efb_settings_from_json(nlohmann::json::object()).enabled);
  EXPECT_TRUE(efb_settings_from_json(true).enabled);
  std::string problem;
  const EfbSettings s = efb_settings_from_json(
      nlohmann::json::parse(R"({"enabled": true, "formats": ["xtraffic", "gdl90"], "radius_nm": 50,
                                "targets": ["192.168.1.20"]})"),
      &problem);
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(s.enabled && s.gdl90 && s.xtraffic);
  EXPECT_EQ(s.radius_nm, 50.0);
  EXPECT_EQ(s.targets, std::vector<std::string>{"192.168.1.20"});
  for (const char* bad : {R"({"radius_nm": 2})", R"({"radius_nm": 101})", R"({"formats": []})",
                          R"({"formats": ["adsb"]})", R"({"targets": ["8.8.8.8"]})", R"({"enabled": "yes"})", "3"}) {
    problem.clear();
    const EfbSettings d = efb_settings_from_json(nlohmann::json::parse(bad), &problem);
    EXPECT_NE(problem, "") << bad;
    EXPECT_EQ(d.radius_nm, DEFAULT_RADIUS_NM);
    EXPECT_TRUE(d.gdl90 && !d.xtraffic && d.targets.empty()) << bad;
  }
}

TEST(EfbStatus, SaysHowManyToWhomInWhichFormats) {
  EfbSettings s;
  EXPECT_EQ(sending_text(s, 3), "Tablet: 3 aircraft to broadcast (GDL90)");
  s.xtraffic = true;
  s.targets = {"192.168.1.20", "255.255.255.255"};
  EXPECT_EQ(sending_text(s, 1), "Tablet: 1 aircraft to 192.168.1.20, broadcast (XTRAFFIC, GDL90)");
}

TEST(EfbSender, OneSecondReachesAReceiverOnLoopbackInBothFormats) {
  net::ensure_network_started();
  net::UdpListenOptions options;
  options.bind_address = "127.0.0.1";
  options.reuse_port = false;
  const std::uint16_t gdl90_port = net::free_loopback_port(false);
  const std::uint16_t xtraffic_port = net::free_loopback_port(false);
  net::Socket gdl90 = net::open_udp_listener(gdl90_port, options);
  net::Socket xtraffic = net::open_udp_listener(xtraffic_port, options);

  EfbSettings s;
  s.enabled = true;
  s.xtraffic = true;
  s.targets = {"127.0.0.1"};
  s.gdl90_port = gdl90_port;
  s.xtraffic_port = xtraffic_port;
  EfbSender sender;
  const double now = 1000.0;
  const auto result = sender.send_second(s, own_at(47.26, 11.35),
                                         {item(0x111111, 47.26, 11.35, now, "OWN1"), item(0x222222, 47.3, 11.4, now, "DLH4")},
                                         now);
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.aircraft, 1u);

  std::vector<int> ids;
  char buffer[2048];
  while (net::wait_readable(gdl90, 1.0, nullptr) == net::Wait::ready) {
    const auto d = net::receive_datagram(gdl90, buffer, sizeof buffer);
    ASSERT_GE(d.size, 2u);
    EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 0x7E);
    ids.push_back(static_cast<unsigned char>(buffer[1]));
    if (ids.size() == 5) break;
  }
  EXPECT_EQ(ids, (std::vector<int>{0, 0x65, 10, 11, 20}));
  ASSERT_EQ(net::wait_readable(xtraffic, 1.0, nullptr), net::Wait::ready);
  const auto d = net::receive_datagram(xtraffic, buffer, sizeof buffer);
  const std::string text(buffer, d.size);
  EXPECT_EQ(text.rfind("XTRAFFICTarvik,2236962,", 0), 0u) << text;
  EXPECT_NE(text.find(",DLH4"), std::string::npos) << text;
  EXPECT_EQ(net::wait_readable(xtraffic, 0.2, nullptr), net::Wait::timeout) << "the own aircraft is never sent";
}

TEST(EfbTraffic, ReportsBecomeTargetsOnlyWithAnAddress) {
  tarvik::map::TrafficReport r;
  r.icao_address = "4B1A2C";
  r.callsign = "SWR12";
  r.latitude = 47.5;
  r.longitude = 8.5;
  r.altitude_ft = 12000.0;
  r.ground_speed_kt = 280.0;
  r.heading_deg = 90.0;  // no track: the heading stands in
  r.aircraft_model = "B77W";
  const auto t = target_from_report(r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address, 0x4B1A2Cu);
  EXPECT_EQ(t->callsign, "SWR12");
  EXPECT_EQ(t->track_deg, 90.0);
  EXPECT_EQ(t->emitter, Emitter::heavy);
  EXPECT_TRUE(t->airborne);

  r.ground_speed_kt = 12.0;
  r.altitude_ft = 1400.0;
  EXPECT_FALSE(target_from_report(r)->airborne) << "taxiing";
  r.extra = {{"on_ground", false}};
  EXPECT_TRUE(target_from_report(r)->airborne) << "the server's word counts";

  for (const char* bad : {"", "4B1A2", "4B1A2CX", "ZZZZZZ"}) {
    r.icao_address = bad;
    EXPECT_FALSE(target_from_report(r)) << bad;
  }
}

TEST(EfbTraffic, PositionsMoveOnBetweenAnswersForAtMostTheTimeout) {
  TrafficItem i = item(0x222222, 0.0, 0.0, 100.0);
  i.target.ground_speed_kt = 360.0;  // 0.1 nm a second
  i.target.track_deg = 90.0;
  i.target.vertical_speed_fpm = 600.0;
  const Target now = extrapolated(i, 105.0);
  EXPECT_NEAR(now.longitude, 0.5 / 60.0, 1e-4) << "half a nautical mile east";
  EXPECT_NEAR(now.latitude, 0.0, 1e-9);
  EXPECT_NEAR(*now.altitude_ft, 3050.0, 1e-9);
  EXPECT_NEAR(extrapolated(i, 200.0).longitude, 1.0 / 60.0, 1e-4) << "never past the timeout";
  EXPECT_DOUBLE_EQ(extrapolated(i, 90.0).longitude, 0.0) << "an answer from the future stays put";
  i.target.airborne = false;
  EXPECT_DOUBLE_EQ(extrapolated(i, 105.0).longitude, 0.0) << "taxiing aircraft are not dead-reckoned";
}

TEST(EfbTraffic, OnlyConflictsWithTheOwnAircraftRaiseTheAlert) {
  OwnFix own = own_at(47.0, 11.0);
  own.track_deg = 90.0;
  own.ground_speed_kt = 120.0;
  auto at = [](std::uint32_t address, double lon, double alt, double track) {
    Target t;
    t.address = address;
    t.latitude = 47.0;
    t.longitude = lon;
    t.altitude_ft = alt;
    t.track_deg = track;
    t.ground_speed_kt = 120.0;
    return t;
  };
  std::vector<Target> traffic = {
      at(0xA1, 11.05, 5000.0, 270.0),   // head-on, 2 nm ahead at our level
      at(0xA2, 11.05, 8000.0, 270.0),   // the same, 3000 ft above
      at(0xA3, 12.00, 5000.0, 270.0),   // 40 nm away
      at(0xA4, 10.50, 20000.0, 90.0),   // these two meet each other, not us
      at(0xA5, 10.55, 20000.0, 270.0)};
  traffic[1].alert = true;  // a stale mark is cleared
  tarvik::map::ConflictDetector detector;
  mark_conflicts_with_own(own, traffic, detector, 100.0);
  std::vector<bool> alerts;
  for (const Target& t : traffic) alerts.push_back(t.alert);
  EXPECT_EQ(alerts, (std::vector<bool>{true, false, false, false, false}));

  mark_conflicts_with_own(std::nullopt, traffic, detector, 101.0);
  for (const Target& t : traffic) EXPECT_FALSE(t.alert) << "no own fix, no threat";
}
