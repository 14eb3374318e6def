// The combined window under the offscreen platform: the real client window and map, one
// simulator feed on a free UDP port, the fake multiplayer server and a fake FSWidget server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config_utils.h"
#include "dpi_utils.h"
#include "efb_output.h"
#include "net.h"
#include "fake_fswidget_server.h"
#include "fake_mp_server.h"
#include "map_canvas.h"
#include "omnivue_window.h"
#include "platform_limits.h"
#include "temp_dir.h"
#include "text_utils.h"
#include "xgps_sender.h"

namespace tarvik::omnivue {
namespace {

using ::testing::HasSubstr;

constexpr const char* KEY = "omnivue-test-key-51c9";

class OmnivueTest : public ::testing::Test {
 protected:
  void SetUp() override { set_base_dir_for_testing(config.path()); }
  void TearDown() override {
    if (window) {
      TarvikClientGUI* gui = window->client_window();
      if (gui->is_connected() && !gui->disconnecting()) gui->disconnect();
      EXPECT_TRUE(QTest::qWaitFor([&] { return !gui->is_connected(); }, 10000));
    }
    window.reset();
    set_base_dir_for_testing(std::nullopt);
  }

  OmnivueOptions options() {
    OmnivueOptions o;
    o.client.default_server_url = server.base_url();  // never the built-in default
    o.client.debug_api_requests = false;
    o.client.timing = {.status_update_interval_ms = 50, .health_check_interval_ms = 200, .traffic_poll_interval_s = 0.2,
                       .client_check_interval_s = 0.05, .detect_poll_ms = 20, .request_timeout_s = 2.0};
    o.client.alert = [](QWidget*) {};
    o.client.customize_client = [this](TarvikClient::Options& c) {
      c.timing = {.update_interval_s = 0.2, .stale_timeout_s = 5.0, .http_timeout_s = 2.0, .pass_pause_s = 0.02,
                  .stale_pause_s = 0.05, .error_pause_s = 0.05, .join_timeout_s = 2.0};
      c.console = [](const std::string&) {};
      c.debug = [](std::string_view, std::string_view, bool) {};
      c.ledger_dir = config.path();
    };
    o.source.udp_port = sim_port;
    o.source.fswidget_port = fswidget.port();
    o.source.timing.reconnect_delay_s = 0.1;
    o.source.console = [](const std::string&) {};
    // A machine without a network of its own: detection never probes a real interface.
    o.source.discovery.local_ip = [this] {
      ++local_ip_asked;
      return std::string("127.0.0.1");
    };
    o.source.discovery.probe = [this](const std::string& host, double) {
      const std::lock_guard lock(mutex);
      probed.push_back(host);
      return false;
    };
    o.map.server_url = server.base_url();
    o.map.api_key = "";  // nothing is polled until a connection names a key
    o.map.poller.interval_s = 0.1;
    o.map.poller.request_timeout_s = 2.0;
    o.feed_interval_ms = 50;
    return o;
  }
  void make(OmnivueOptions o, bool show = true) {
    window = std::make_unique<OmnivueWindow>(std::move(o));
    if (show) window->show();
  }
  void make() { make(options()); }

  TarvikClientGUI* gui() const { return window->client_window(); }
  template <typename T>
  T* w(const char* name) const {
    T* found = gui()->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  void set_text(const char* name, const std::string& text) const {
    w<QLineEdit>(name)->setText(QString::fromStdString(text));
  }
  std::string log() const { return w<QPlainTextEdit>("status_text")->toPlainText().toStdString(); }
  std::string label(const char* name) const {
    const QLabel* l = w<QLabel>(name);
    const QVariant full = l->property("full_text");
    return (full.isValid() ? full.toString() : l->text()).toStdString();
  }
  void fill_inputs() const {
    set_text("server_url_entry", server.base_url());
    set_text("api_key_entry", KEY);
    set_text("callsign_entry", "OMV1");  // no callsign poller: every traffic query is the map's
  }
  void connect_and_wait_started() const {
    QTest::mouseClick(w<QPushButton>("connect_button"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return gui()->client() && gui()->client()->running(); }, 15000)) << log();
  }
  void disconnect_and_wait() const {
    QTest::mouseClick(w<QPushButton>("connect_button"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gui()->is_connected(); }, 10000)) << log();
  }

  bool map_centred_on(double lat, double lon) const {
    const map::GeoPoint c = window->map_window()->canvas()->centre();
    return std::abs(c.lat - lat) < 1e-3 && std::abs(c.lon - lon) < 1e-3;
  }
  // The map's own aircraft, once the feed has put it at that position.
  bool own_aircraft_at(double lat, double lon) const {
    const map::TrafficAircraft* own = window->map_window()->traffic().own_aircraft();
    return own != nullptr && std::abs(own->latitude - lat) < 1e-6 && std::abs(own->longitude - lon) < 1e-6;
  }
  bool map_asked_with_key(const std::string& key) const {
    return server.wait_until(
        [&](const std::vector<testing::RecordedRequest>& all) {
          for (const auto& r : all)
            if (r.method == "GET" && r.path == "/api/traffic" && r.header("X-API-Key") == key) return true;
          return false;
        },
        10);
  }

  testing::TempDir config;
  testing::FakeMultiplayerServer server;
  testing::FakeFswidgetServer fswidget;  // "47.26|11.34|1900|75|72|0|0|0"
  const std::uint16_t sim_port = testing::free_udp_port();
  std::mutex mutex;
  std::vector<std::string> probed;
  std::atomic<int> local_ip_asked{0};
  std::unique_ptr<OmnivueWindow> window;
};

TEST_F(OmnivueTest, OneFeedServesTheClientAndShowsTheOwnAircraftBeforeTheServerDoes) {
  make();
  const auto feed = window->data_source();
  ASSERT_TRUE(feed && feed->running());
  EXPECT_EQ(feed->source_type(), DataSourceType::UDP);
  EXPECT_EQ(feed->udp_port(), sim_port);
  EXPECT_EQ(gui()->shared_data_source(), feed);
  EXPECT_FALSE(gui()->udp_monitor_running()) << "the feed alone listens for the simulator";

  const testing::XgpsSender sim(sim_port);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sim.send_fix(11.34, 47.26, 600, 75, 30);
        return own_aircraft_at(47.26, 11.34);
      },
      10000));
  EXPECT_EQ(server.count("GET", "/api/traffic"), 0) << "shown from the feed, before any server answer";
  ASSERT_TRUE(QTest::qWaitFor([&] { return label("sim_status_label").rfind("Receiving (last: ", 0) == 0; }, 10000))
      << "the client window reads the same feed";

  fill_inputs();
  set_text("departure_airport_entry", "EDDM");
  set_text("arrival_airport_entry", "LOWW");
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  EXPECT_EQ(window->data_source(), feed) << "the running feed already served the choice";
  // The flight's airports are marked and joined, with the distance to go from the own aircraft.
  map::MapCanvas* canvas = window->map_window()->canvas();
  ASSERT_TRUE(canvas->route().has_value());
  EXPECT_EQ(canvas->route()->departure_code, "EDDM");
  EXPECT_EQ(canvas->route()->arrival_code, "LOWW");
  EXPECT_EQ(gui()->client()->data_source(), feed) << "the uplink sends from the one feed";
  EXPECT_FALSE(gui()->udp_monitor_running());
  EXPECT_TRUE(map_asked_with_key(KEY)) << "the map polls the connection's server with its key";

  // The map follows the own aircraft; the uplink sends the same fixes.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sim.send_fix(8.5706, 50.0333, 110, 250, 70);
        return map_centred_on(50.0333, 8.5706);
      },
      10000));
  const double to_go = map::distance_nm({50.0333, 8.5706}, canvas->route()->arrival);
  EXPECT_EQ(canvas->route_text().toStdString(), "LOWW " + text::format_fixed(to_go, 0) + " nm to go");
  EXPECT_TRUE(server.wait_until(
      [](const std::vector<testing::RecordedRequest>& all) {
        for (const auto& r : all)
          if (r.method == "PUT" && r.path == "/api/position" && r.json && r.json->contains("latitude") &&
              std::abs((*r.json)["latitude"].get<double>() - 50.0333) < 1e-6)
            return true;
        return false;
      },
      10));
  disconnect_and_wait();
  EXPECT_TRUE(feed->running()) << "the map keeps the feed after the connection";
}

TEST_F(OmnivueTest, AtcConnectCentresTheMapOnTheControllerAndAPilotConnectFollowsAgain) {
  make();
  const testing::XgpsSender sim(sim_port);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sim.send_fix(11.34, 47.26, 600, 75, 30);
        return own_aircraft_at(47.26, 11.34);
      },
      10000));
  fill_inputs();
  w<QCheckBox>("atc_mode_checkbox")->setChecked(true);
  set_text("atc_latitude_entry", "50.0333");
  set_text("atc_longitude_entry", "8.5706");
  connect_and_wait_started();
  EXPECT_TRUE(map_asked_with_key(KEY));
  // Fixes that reached the feed after the poller asked: the centre stays with the controller.
  const long long before = window->data_source()->messages_received();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sim.send_fix(11.40, 47.30, 600, 75, 30);
        return window->data_source()->messages_received() > before + 2;
      },
      10000));
  QTest::qWait(0);
  EXPECT_TRUE(map_centred_on(50.0333, 8.5706));
  EXPECT_FALSE(own_aircraft_at(47.30, 11.40)) << "a controller's map shows no simulator aircraft";
  EXPECT_TRUE(window->map_window()->scope()) << "a controller gets the scope";

  // A pilot's connection after it: the centre follows the own aircraft again.
  disconnect_and_wait();
  w<QCheckBox>("atc_mode_checkbox")->setChecked(false);
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sim.send_fix(11.40, 47.30, 600, 75, 30);
        return map_centred_on(47.30, 11.40);
      },
      10000));
  EXPECT_FALSE(window->map_window()->scope()) << "the pilot's map again";
}

TEST_F(OmnivueTest, AnotherSimulatorChoiceReplacesTheFeedAndTheSameOneKeepsIt) {
  // Detection without a network address gives "localhost".
  if (!tarvik::testing::localhost_in_hosts_file()) GTEST_SKIP() << "localhost is not in /etc/hosts";
  make();
  const auto first = window->data_source();
  fill_inputs();
  w<QRadioButton>("fswidget_radio")->setChecked(true);
  w<QCheckBox>("auto_detect_checkbox")->setChecked(true);
  connect_and_wait_started();  // detection runs the hook on the client's worker
  const auto feed = window->data_source();
  ASSERT_NE(feed, first);
  EXPECT_FALSE(first->running()) << "the replaced feed is stopped";
  EXPECT_EQ(feed->source_type(), DataSourceType::FSWIDGET);
  EXPECT_EQ(feed->fswidget_ip(), "localhost");
  EXPECT_EQ(gui()->shared_data_source(), feed);
  EXPECT_EQ(gui()->client()->data_source(), feed);
  EXPECT_TRUE(QTest::qWaitFor([&] { return own_aircraft_at(47.26, 11.34); }, 10000)) << "the new feed reaches the map";
  disconnect_and_wait();

  // What the user may choose next, in turn, and whether the running feed serves it.
  struct Choice {
    bool use_fswidget;
    std::string ip;
    bool auto_detect;
    bool same;
    DataSourceType type;
  };
  const Choice choices[] = {
      {true, "localhost", true, true, DataSourceType::FSWIDGET},  // found before and still answering
      {true, "localhost", false, true, DataSourceType::FSWIDGET},
      {true, "127.0.0.1", false, false, DataSourceType::FSWIDGET},  // another host
      {false, "localhost", false, false, DataSourceType::UDP},
      {false, "localhost", true, true, DataSourceType::UDP},  // a UDP feed hears every sender
      {false, "10.1.2.3", false, true, DataSourceType::UDP},  // ATC mode passes the entry's text
  };
  auto previous = feed;
  for (const Choice& c : choices) {
    SCOPED_TRACE(std::string(c.use_fswidget ? "fswidget " : "udp ") + c.ip + (c.auto_detect ? " auto" : ""));
    const auto got = window->get_simulator_data_source(c.use_fswidget, c.ip, c.auto_detect);
    ASSERT_TRUE(got);
    EXPECT_EQ(got == previous, c.same);
    EXPECT_TRUE(got->running());
    EXPECT_EQ(got->source_type(), c.type);
    if (!c.same) {
      EXPECT_FALSE(previous->running());
    }
    EXPECT_EQ(window->data_source(), got);
    if (got->source_type() == DataSourceType::FSWIDGET) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return got->is_receiving_data(); }, 10000));
    } else {
      EXPECT_EQ(got->udp_port(), sim_port);
    }
    previous = got;
  }
  EXPECT_GE(local_ip_asked.load(), 1) << "detection ran against the test's network";
  const std::lock_guard lock(mutex);
  EXPECT_TRUE(probed.empty()) << "no host is probed without a network of its own";
}

TEST_F(OmnivueTest, ABlockedSimulatorPortIsReportedAndAControllerConnectsAnyway) {
  const net::Socket blocker = net::open_udp_listener(sim_port, {.reuse_address = false, .reuse_port = false});
  make();
  EXPECT_FALSE(window->data_source()->running());
  EXPECT_THAT(log(), HasSubstr("Warning: Could not listen for Aerofly data on port " + std::to_string(sim_port) + ": "));
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("Could not start Aerofly UDP monitor"))) << "one warning, not two";

  // A controller needs no feed: the connection stands all the same.
  fill_inputs();
  w<QCheckBox>("atc_mode_checkbox")->setChecked(true);
  set_text("atc_latitude_entry", "50.0333");
  set_text("atc_longitude_entry", "8.5706");
  connect_and_wait_started();
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("Connection error")));
}

// The tablet takes the map's answers: one poller for the connection, and what it lists goes out.
TEST_F(OmnivueTest, TrafficToTabletTakesTheMapsAnswers) {
  net::ensure_network_started();
  net::UdpListenOptions listen;
  listen.bind_address = "127.0.0.1";
  listen.reuse_port = false;
  const std::uint16_t gdl90_port = net::free_loopback_port(false);
  const net::Socket tablet = net::open_udp_listener(gdl90_port, listen);
  server.set_traffic(nlohmann::ordered_json::array(
      {{{"icao_address", "4B1A2C"}, {"callsign", "SWR12"}, {"latitude", 47.3}, {"longitude", 11.4}, {"altitude", 6000.0}},
       {{"icao_address", "3C4D5E"}, {"callsign", "DLH4"}, {"latitude", 47.2}, {"longitude", 11.3}, {"altitude", 8000.0}}}));
  auto o = options();
  efb::EfbSettings s;
  s.enabled = true;
  s.targets = {"127.0.0.1"};
  s.gdl90_port = gdl90_port;
  o.client.tablet.settings = s;
  make(std::move(o));
  const testing::XgpsSender sim(sim_port);
  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sim.send_fix(11.34, 47.26, 600, 75, 30);
        return label("efb_output_status") == "Tablet: 2 aircraft to 127.0.0.1 (GDL90)";
      },
      10000))
      << label("efb_output_status");
  std::set<int> ids;
  char buffer[2048];
  while (net::wait_readable(tablet, 0.0, nullptr) == net::Wait::ready) {
    const auto d = net::receive_datagram(tablet, buffer, sizeof buffer);
    if (d.size > 1) ids.insert(static_cast<unsigned char>(buffer[1]));
  }
  EXPECT_TRUE(ids.contains(20)) << "traffic reports went out";
  // Once the map follows the own aircraft its answers cover the tablet's 30 nm (34.5 statute
  // miles), and every traffic query is the map's.
  const auto tablet_queries = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests_for("GET", "/api/traffic"))
      if (r.raw_query.find("radius_miles=34.5") != std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !gui()->tablet_output()->polls_itself(); }, 10000));
  const std::size_t before = tablet_queries();
  QTest::qWait(1500);
  EXPECT_EQ(tablet_queries(), before) << "the tablet polled beside a map that covers its radius";
  disconnect_and_wait();
  EXPECT_EQ(label("efb_output_status"), "Tablet: not connected");
}

TEST_F(OmnivueTest, ClientAndMapTabsFitASmallLaptopScreen) {
  make(options(), false);
  EXPECT_EQ(window->windowTitle().toStdString(), "Tarvik Unified");
  QTabWidget* tabs = window->tabs();
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0).toStdString(), "Connect");
  EXPECT_TRUE(tabs->widget(0)->isAncestorOf(gui()));
  EXPECT_EQ(gui()->window(), window.get()) << "the client window scales this top-level window";
  EXPECT_EQ(tabs->tabText(1).toStdString(), "Map");
  EXPECT_EQ(tabs->widget(1), window->map_window());
  EXPECT_EQ(tabs->currentIndex(), 0) << "the connection inputs first";

  // The geometry that a 1366 x 768 screen gives the window holds either page whole.
  const auto geometry = parse_window_geometry(get_safe_window_geometry(ScreenSize{1366, 768}, BASE_WIDTH, BASE_HEIGHT, 1.0));
  ASSERT_TRUE(geometry);
  window->resize(geometry->size.width, geometry->size.height);
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->width() == geometry->size.width; }, 5000));
  EXPECT_LE(window->minimumSizeHint().width(), geometry->size.width);
  EXPECT_LE(window->minimumSizeHint().height(), geometry->size.height);
  QDir().mkpath(TARVIK_SCREENSHOT_DIR);
  window->grab().save(QString(TARVIK_SCREENSHOT_DIR) + "/omnivue_connect_1366x768.png");
  tabs->setCurrentIndex(1);
  QTest::qWait(0);
  window->grab().save(QString(TARVIK_SCREENSHOT_DIR) + "/omnivue_map_1366x768.png");
}

}  // namespace
}  // namespace tarvik::omnivue
