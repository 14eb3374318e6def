// "Traffic to tablet" end to end: the reference server with the emulator's aircraft, the real
// window connected on its feed, and a tablet on 127.0.0.1 that decodes what arrives.
#include <QCheckBox>
#include <QRadioButton>

#include <map>
#include <regex>
#include <set>

#include "efb_output.h"
#include "fake_mp_server.h"
#include "flight_emulator.h"
#include "http_session.h"
#include "net.h"
#include "projection.h"
#include "tablet_output.h"
#include "tool_processes.h"
#include "window_fixture.h"
#include "xgps_sender.h"
#include "xtraffic.h"

namespace tarvik {
namespace {

// A tablet app's two listeners: GDL90 frames checked and unstuffed, XTRAFFIC texts split.
class Tablet {
 public:
  Tablet() {
    net::ensure_network_started();
    net::UdpListenOptions o;
    o.bind_address = "127.0.0.1";
    o.reuse_port = false;
    gdl90_port = net::free_loopback_port(false);
    xtraffic_port = net::free_loopback_port(false);
    gdl90_ = net::open_udp_listener(gdl90_port, o);
    xtraffic_ = net::open_udp_listener(xtraffic_port, o);
  }
  // Takes what has arrived: the addresses of the traffic reports and XTRAFFIC lines.
  void drain() {
    char buffer[4096];
    while (net::wait_readable(gdl90_, 0.0, nullptr) == net::Wait::ready) {
      const auto d = net::receive_datagram(gdl90_, buffer, sizeof buffer);
      decode_gdl90(std::string_view(buffer, d.size));
    }
    while (net::wait_readable(xtraffic_, 0.0, nullptr) == net::Wait::ready) {
      const auto d = net::receive_datagram(xtraffic_, buffer, sizeof buffer);
      const std::string text(buffer, d.size);
      ASSERT_EQ(text.rfind("XTRAFFIC", 0), 0u) << text;
      const auto first = text.find(','), second = text.find(',', first + 1);
      xtraffic_addresses.insert(static_cast<std::uint32_t>(std::stoul(text.substr(first + 1, second - first - 1))));
    }
  }
  void clear() {
    gdl90_addresses.clear();
    xtraffic_addresses.clear();
    ownship_address.reset();
    heartbeats = 0;
  }

  std::uint16_t gdl90_port = 0, xtraffic_port = 0;
  std::set<std::uint32_t> gdl90_addresses, xtraffic_addresses;
  std::optional<std::uint32_t> ownship_address;
  int heartbeats = 0;
  int bad_frames = 0;

 private:
  void decode_gdl90(std::string_view frame) {
    if (frame.size() < 4 || frame.front() != 0x7E || frame.back() != 0x7E) {
      ++bad_frames;
      return;
    }
    efb::Bytes message;
    for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
      auto b = static_cast<std::uint8_t>(frame[i]);
      if (b == 0x7D && i + 2 < frame.size()) b = static_cast<std::uint8_t>(frame[++i]) ^ 0x20;
      message.push_back(b);
    }
    const std::uint16_t crc = static_cast<std::uint16_t>(message[message.size() - 2] | (message.back() << 8));
    message.resize(message.size() - 2);
    if (efb::gdl90_crc(message) != crc) {
      ++bad_frames;
      return;
    }
    const auto address = [&] {
      return static_cast<std::uint32_t>(message[2] << 16 | message[3] << 8 | message[4]);
    };
    if (message[0] == efb::GDL90_HEARTBEAT) ++heartbeats;
    if (message[0] == efb::GDL90_OWNSHIP_REPORT) ownship_address = address();
    if (message[0] == efb::GDL90_TRAFFIC_REPORT) gdl90_addresses.insert(address());
  }

  net::Socket gdl90_, xtraffic_;
};

class TabletTest : public WindowTest {};

TEST_F(TabletTest, TheNetworksTrafficNearTheOwnAircraftReachesTheTabletAndStopsAtDisconnect) {
  testing::ServerProcess reference({"--port", "0", "--key", "tarvik-demo-key,tarvik-demo-key-2,tarvik-demo-key-3,tarvik-demo-key-4"});
  tools::FlightEmulator emulator({.speed_factor = 20, .xgps_host = "127.0.0.1", .xgps_port = DEFAULT_AEROFLY_PORT,
                                  .fswidget = false, .aircraft = 4, .server_url = reference.url()});
  emulator.start();

  Tablet tablet;
  auto o = options();
  o.default_server_url = reference.url();
  efb::EfbSettings s;
  s.enabled = false;  // the user ticks it
  s.xtraffic = true;
  s.radius_nm = 100;
  s.targets = {"127.0.0.1"};
  s.gdl90_port = tablet.gdl90_port;
  s.xtraffic_port = tablet.xtraffic_port;
  o.tablet.settings = s;
  o.tablet.poller.interval_s = 0.5;
  o.tablet.fix_max_age_s = 1.5;
  make(std::move(o));
  EXPECT_EQ(label("efb_output_status"), "Tablet: off");
  w<QCheckBox>("efb_output_check")->setChecked(true);
  EXPECT_EQ(label("efb_output_status"), "Tablet: not connected");

  set_text("server_url_entry", reference.url());
  set_text("api_key_entry", "tarvik-demo-key");
  set_text("callsign_entry", "TVK1");
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();

  // Whom the tablet must see: every other aircraft the server lists within the radius.
  const std::uint32_t own = efb::own_address_for_key("tarvik-demo-key");
  ASSERT_NE(own, 0u);
  HttpSession http({.default_headers = {{"X-API-Key", "tarvik-demo-key"}}});
  std::set<std::uint32_t> expected;
  std::string seen;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto fix = gui->own_fix_for_tablet();
        if (!fix) { seen = "no own fix"; return false; }
        const auto r = http.get(reference.url() + "/api/traffic", {{"lat", std::to_string(fix->latitude)},
                                                                  {"lon", std::to_string(fix->longitude)},
                                                                  {"radius_miles", "200"}});
        if (!r.ok()) { seen = "traffic: " + r.error; return false; }
        seen = r.response->body;
        expected.clear();
        const auto body = nlohmann::json::parse(r.response->body);
        for (const auto& a : body["traffic"]) {
          const auto address = efb::icao_address_from_hex(a.value("icao_address", ""));
          if (!address || *address == own) continue;
          const map::GeoPoint at{a["latitude"].get<double>(), a["longitude"].get<double>()};
          if (map::distance_nm({fix->latitude, fix->longitude}, at) < 90) expected.insert(*address);
        }
        return expected.size() >= 2;
      },
      20000))
      << "the emulator's other aircraft never reached the server near the own one: " << seen;

  tablet.clear();
  const bool all_seen = QTest::qWaitFor(
      [&] {
        tablet.drain();
        return std::includes(tablet.gdl90_addresses.begin(), tablet.gdl90_addresses.end(), expected.begin(), expected.end()) &&
               std::includes(tablet.xtraffic_addresses.begin(), tablet.xtraffic_addresses.end(), expected.begin(), expected.end());
      },
      5000);
  EXPECT_TRUE(all_seen) << "expected " << expected.size() << ", GDL90 " << tablet.gdl90_addresses.size() << ", XTRAFFIC "
                        << tablet.xtraffic_addresses.size() << "; status: " << label("efb_output_status");
  EXPECT_FALSE(tablet.gdl90_addresses.contains(own)) << "the own aircraft is never traffic";
  EXPECT_FALSE(tablet.xtraffic_addresses.contains(own));
  EXPECT_EQ(tablet.ownship_address, own) << "the ownship report carries the own address";
  EXPECT_GT(tablet.heartbeats, 0);
  EXPECT_EQ(tablet.bad_frames, 0);
  EXPECT_TRUE(std::regex_match(label("efb_output_status"), std::regex(R"(Tablet: \d+ aircraft to 127\.0\.0\.1 \(XTRAFFIC, GDL90\))")))
      << label("efb_output_status");
  screenshot("tablet_output");

  // A silent simulator: its last fix is no position, and no traffic goes out around it.
  emulator.stop();
  EXPECT_TRUE(QTest::qWaitFor([&] { return label("efb_output_status") == "Tablet: no fix"; }, 5000))
      << label("efb_output_status");
  tablet.drain();
  tablet.clear();
  QTest::qWait(1500);
  tablet.drain();
  EXPECT_TRUE(tablet.gdl90_addresses.empty() && tablet.xtraffic_addresses.empty() && !tablet.ownship_address)
      << "nothing is sent around a frozen position";

  disconnect_and_wait();
  QTest::qWait(300);
  tablet.drain();
  tablet.clear();
  QTest::qWait(1500);
  tablet.drain();
  EXPECT_TRUE(tablet.gdl90_addresses.empty() && tablet.xtraffic_addresses.empty() && tablet.heartbeats == 0)
      << "nothing goes out after Disconnect";
  EXPECT_EQ(label("efb_output_status"), "Tablet: not connected");
}

// Sharing the map's answers: while they cover the tablet's radius around the own aircraft
// the tablet asks nothing itself; a map looking elsewhere, or closer in, makes it poll.
TEST(TabletSharedTraffic, PollsItselfOnlyWhileTheMapsAnswersDoNotCoverItsRadius) {
  testing::FakeMultiplayerServer server;
  TabletOutputOptions o;
  efb::EfbSettings s;
  s.enabled = true;
  s.gdl90 = true;
  s.radius_nm = 30;
  s.targets = {"127.0.0.1"};
  s.gdl90_port = testing::free_udp_port();
  o.settings = s;
  o.poller.interval_s = 0.2;
  efb::OwnFix own;
  own.latitude = 47.26;
  own.longitude = 11.34;
  TabletOutput tablet([&] { return std::optional<efb::OwnFix>(own); }, o);
  tablet.connection_started(server.base_url(), "tablet-key-7c2d", true);
  EXPECT_FALSE(tablet.polls_itself());

  map::TrafficPollResult answer;
  answer.latitude = 48.35;  // the map shows Munich, 70 nm away
  answer.longitude = 11.79;
  answer.radius_miles = 50;
  tablet.take_answer(answer);
  EXPECT_TRUE(tablet.polls_itself());
  const auto own_queries = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests_for("GET", "/api/traffic"))
      if (r.raw_query.find("radius_miles=34.5") != std::string::npos) ++n;
    return n;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return own_queries() > 0; }, 5000)) << "the tablet never asked for its own radius";

  answer.latitude = own.latitude;  // back over the own aircraft, only just wide enough
  answer.longitude = own.longitude;
  answer.radius_miles = 40;
  tablet.take_answer(answer);
  EXPECT_TRUE(tablet.polls_itself()) << "no margin yet: a map at the edge would start and stop it with every answer";
  answer.radius_miles = 50;  // with room to spare
  tablet.take_answer(answer);
  EXPECT_FALSE(tablet.polls_itself());
  QTest::qWait(100);
  const std::size_t after = own_queries();
  QTest::qWait(600);
  EXPECT_EQ(own_queries(), after) << "polled on while the map's answers covered the radius";
}

}  // namespace
}  // namespace tarvik
