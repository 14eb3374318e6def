// Connect and disconnect of the real window against the fake multiplayer server, with a real
// simulator feed on the fixed ports.
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>

#include <condition_variable>
#include <regex>
#include <thread>

#include "../common/deep_json.h"
#include "fake_fswidget_server.h"
#include "own_fix_share.h"
#include "raw_tcp.h"
#include "window_fixture.h"
#include "xgps_sender.h"

namespace tarvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;

class ConnectionTest : public WindowTest {
 protected:
  void fill_inputs(const std::string& callsign = "TST123") {
    set_text("server_url_entry", server.base_url());
    set_text("api_key_entry", KEY);
    set_text("callsign_entry", callsign);
  }
  bool all_inputs_enabled(bool enabled) const {
    for (const char* name : {"server_url_entry", "api_key_entry", "callsign_entry", "departure_airport_entry",
                             "arrival_airport_entry", "airplane_model_entry", "airplane_livery_entry", "cruise_altitude_entry"})
      if (entry(name)->isEnabled() != enabled) return false;
    return w<QPlainTextEdit>("flightplan_route_text")->isEnabled() == enabled &&
           w<QCheckBox>("ferrolog_checkbox")->isEnabled() == enabled &&
           w<QRadioButton>("udp_radio")->isEnabled() == enabled;
  }
};

TEST_F(ConnectionTest, UdpConnectAndDisconnect) {
  make();
  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  set_text("departure_airport_entry", " EDDF ");
  set_text("squawk_code_input", "7000");  // typed, never applied: not used
  connect_and_wait_started();
  EXPECT_TRUE(in_order({"Connecting to " + server.base_url() + "...", "Using user-provided callsign: TST123",
                        "Client started successfully", "Listening for Aerofly data on port 49002",
                        "Making GET /api/health request...", "Server is online (status: 200)",
                        "Making PUT /api/position request to validate API key...", "API key validated successfully",
                        "Client started successfully", "Listening for Aerofly data on port 49002"}))
      << dump();
  EXPECT_EQ(connect_button()->text().toStdString(), "Disconnect");
  EXPECT_TRUE(connect_button()->isEnabled());
  EXPECT_TRUE(all_inputs_enabled(false));
  EXPECT_FALSE(entry("fswidget_ip_entry")->isEnabled());
  EXPECT_TRUE(entry("squawk_code_input")->isEnabled());
  EXPECT_FALSE(gui->udp_monitor_running()) << "the connection's own source holds the port";

  const auto options = built_options();
  ASSERT_EQ(options.size(), 1U);
  EXPECT_FALSE(options[0].use_fswidget);
  EXPECT_EQ(options[0].aerofly_port, 49002);
  EXPECT_EQ(options[0].departure_airport, "EDDF");
  EXPECT_EQ(options[0].arrival_airport, std::nullopt);
  EXPECT_EQ(options[0].flightplan_route, std::nullopt);
  EXPECT_EQ(options[0].squawk_code, "0000");
  EXPECT_EQ(options[0].cruise_altitude, std::nullopt);

  testing::XgpsSender sim(DEFAULT_AEROFLY_PORT);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sim.send_fix(11.34, 47.26, 600, 75, 30);
        return label("sim_status_label").rfind("Receiving (last: ", 0) == 0;
      },
      10000));
  EXPECT_TRUE(wait_label("server_status_label_left", "OK (uptime: 12345s)"));
  EXPECT_EQ(fill("server_status_dot_left"), "#00ff00");
  EXPECT_EQ(log_count("Connected to simulator"), 1);
  screenshot("connected_udp");

  server.clear_requests();
  gui->clear_status();
  disconnect_and_wait();
  // The reopened monitor goes on from the connection's last fix, so a feed that was live just now
  // may show as live at once.
  auto lines = log();
  if (lines.size() == 4 && lines[3] == "Connected to simulator") lines.pop_back();
  EXPECT_THAT(lines, ElementsAre("Disconnecting...", "ATC Mode disabled - Using simulator data source", "Disconnected"));
  EXPECT_EQ(server.count("DELETE", "/api/position"), 1);
  EXPECT_EQ(connect_button()->text().toStdString(), "Connect");
  EXPECT_TRUE(all_inputs_enabled(true));
  EXPECT_FALSE(gui->flightplan_finalized());
  EXPECT_TRUE(gui->udp_monitor_running()) << "the window listens again";
  EXPECT_EQ(label("server_status_label_left"), "Not connected");
  screenshot("disconnected");
}

TEST_F(ConnectionTest, TheRequestSequenceOfAConnection) {
  make();
  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  ASSERT_TRUE(server.wait_for_count("PUT", "/api/flightplan", 1, 10));
  const auto seq = request_sequence();
  ASSERT_GE(seq.size(), 5U);
  EXPECT_THAT(std::vector<std::string>(seq.begin(), seq.begin() + 5),
              ElementsAre("GET /api/health", "PUT /api/position", "GET /api/health", "PUT /api/flightplan",
                          "PUT /api/position"));
  const auto probe = server.requests_for("PUT", "/api/position").front();
  ASSERT_TRUE(probe.json);
  EXPECT_FALSE(probe.json->contains("squawk_code")) << "the probe carries no squawk";
  EXPECT_EQ(probe.header("X-API-Key"), KEY);
}

TEST_F(ConnectionTest, FswidgetConnectShowsTheFeedAndSendsIt) {
  testing::FakeFswidgetServer sim({.host = "127.0.0.1", .port = FSWIDGET_PORT});
  make();
  fill_inputs();
  set_text("fswidget_ip_entry", "127.0.0.1");
  connect_and_wait_started();
  EXPECT_EQ(log_count("Connecting to FSWidget at 127.0.0.1:58585"), 2);
  EXPECT_TRUE(gui->udp_monitor_running()) << "an FSWidget connection leaves the port to the window";
  ASSERT_TRUE(server.wait_until(
      [](const std::vector<testing::RecordedRequest>& all) {
        for (const auto& r : all)
          if (r.method == "PUT" && r.path == "/api/position" && r.json && (*r.json)["latitude"] == 47.26) return true;
        return false;
      },
      10));
  EXPECT_TRUE(wait_label("sim_status_label", "Receiving (last: "));
  screenshot("connected_fswidget");
  disconnect_and_wait();
  EXPECT_TRUE(in_order({"Disconnecting...", "ATC Mode disabled - Using simulator data source", "Disconnected"}));
}

TEST_F(ConnectionTest, AutoDetectPassesLocalhostWhateverTheEntryHolds) {
  make();
  fill_inputs();
  set_text("fswidget_ip_entry", "10.1.2.3");
  w<QCheckBox>("auto_detect_checkbox")->setChecked(true);
  connect_and_wait_started();
  const auto options = built_options();
  ASSERT_EQ(options.size(), 1U);
  EXPECT_EQ(options[0].fswidget_ip, "localhost");
  EXPECT_TRUE(options[0].auto_detect);
  EXPECT_TRUE(options[0].use_fswidget);
}

TEST_F(ConnectionTest, AtcModeConnectSendsTheFixedPositionAndFindsTheCallsign) {
  const std::string own = *compute_own_icao(KEY);
  server.set_traffic(nlohmann::ordered_json::array({{{"icao_address", "F00F00"}, {"callsign", "SOMEONE"}},
                                                    {{"icao_address", own}, {"callsign", "ATC_EDDF_GROUND"}}}));
  make();
  fill_inputs("");
  w<QCheckBox>("atc_mode_checkbox")->setChecked(true);
  set_text("atc_latitude_entry", "50.0333");
  set_text("atc_longitude_entry", "8.5706");
  set_text("atc_altitude_entry", "364");
  connect_and_wait_started();
  EXPECT_EQ(gui->own_icao(), own);
  EXPECT_EQ(log_count("ATC Mode: Using fixed position (50.033300, 8.570600)"), 2);
  EXPECT_TRUE(wait_label("sim_status_label", "ATC Mode: Fixed Position"));
  EXPECT_TRUE(entry("atc_latitude_entry")->isEnabled() == false);

  ASSERT_TRUE(wait_log("Traffic polling stopped (callsign retrieved)")) << dump();
  EXPECT_TRUE(in_order({"Traffic polling started (will fetch callsign from server)",
                        "Fetching callsign from server (using ATC position)...",
                        "Making traffic API request (lat=50.0333, lon=8.5706)", "Callsign from server: ATC_EDDF_GROUND",
                        "Traffic polling stopped (callsign retrieved)"}));
  EXPECT_EQ(entry("callsign_entry")->text().toStdString(), "ATC_EDDF_GROUND");
  EXPECT_FALSE(entry("callsign_entry")->isEnabled());
  const auto traffic = server.requests_for("GET", "/api/traffic");
  ASSERT_FALSE(traffic.empty());
  EXPECT_EQ(traffic[0].raw_query, "lat=50.0333&lon=8.5706&radius_miles=50.0");
  EXPECT_EQ(traffic[0].header("X-API-Key"), KEY);

  const auto options = built_options();
  ASSERT_EQ(options.size(), 1U);
  EXPECT_TRUE(options[0].atc_mode_enabled);
  EXPECT_FALSE(options[0].use_fswidget);
  EXPECT_FALSE(options[0].auto_detect);
  EXPECT_EQ(options[0].atc_latitude, 50.0333);
  EXPECT_EQ(options[0].atc_altitude, 364.0);
  EXPECT_EQ(options[0].atc_vertical_speed, 0.0);
  screenshot("connected_atc");

  // The maps on this computer are told the controller's fixed position, not a simulator's.
  map::OwnFixReader shared(config.path() / "own_fix");
  const auto wall = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  std::optional<map::OwnFix> fix;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (fix = shared.read(wall())).has_value(); }, 10000));
  EXPECT_EQ(fix->latitude, 50.0333);
  EXPECT_EQ(fix->longitude, 8.5706);
  EXPECT_EQ(fix->altitude_ft, 364.0);
  EXPECT_TRUE(fix->fixed_position);

  gui->clear_status();
  disconnect_and_wait();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !shared.read(wall()); }, 10000));  // withdrawn with the connection
  EXPECT_THAT(log(), ElementsAre("Disconnecting...", "ATC Mode enabled - Using fixed position", "Disconnected"));
  EXPECT_EQ(entry("callsign_entry")->text().toStdString(), "ATC_EDDF_GROUND") << "the found callsign stays";
  EXPECT_TRUE(entry("callsign_entry")->isEnabled());
  EXPECT_TRUE(entry("atc_latitude_entry")->isEnabled());
  EXPECT_FALSE(entry("squawk_code_input")->isEnabled());
}

TEST_F(ConnectionTest, PollerWaitsForTheOwnAircraftAndIgnoresOthers) {
  const std::string own = *compute_own_icao(KEY);
  server.set_traffic(nlohmann::ordered_json::array({{{"icao_address", "ABC123"}, {"callsign", "NOTME"}}}));
  make();
  fill_inputs("");
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  ASSERT_TRUE(wait_log("own aircraft not found yet (poll #3)")) << dump();
  EXPECT_TRUE(in_order({"Fetching callsign from server (using test coordinates 0,0)...",
                        "Making traffic API request (lat=0.0000, lon=0.0000)",
                        "Traffic query successful but own aircraft not found yet (poll #1)",
                        "Traffic query successful but own aircraft not found yet (poll #2)",
                        "Traffic query successful but own aircraft not found yet (poll #3)"}));
  EXPECT_EQ(server.requests_for("GET", "/api/traffic").front().raw_query, "lat=0.0&lon=0.0&radius_miles=50.0");
  ASSERT_TRUE(server.wait_for_count("GET", "/api/traffic", 5, 10));
  EXPECT_EQ(log_count("not found yet (poll #4)"), 0) << "silent from poll 4 on";
  EXPECT_EQ(log_count("NOTME"), 0);
  EXPECT_TRUE(entry("callsign_entry")->text().isEmpty());

  // Own entry with an empty callsign first: still nothing; then the callsign arrives.
  server.set_traffic(nlohmann::ordered_json::array({{{"icao_address", own}, {"callsign", ""}}}));
  const int seen = server.count("GET", "/api/traffic");
  ASSERT_TRUE(server.wait_for_count("GET", "/api/traffic", seen + 2, 10));
  EXPECT_EQ(log_count("Callsign from server"), 0);
  server.set_traffic(nlohmann::ordered_json::array({{{"icao_address", own}, {"callsign", "TVK42"}}}));
  ASSERT_TRUE(wait_log("Callsign from server: TVK42"));
  EXPECT_EQ(entry("callsign_entry")->text().toStdString(), "TVK42");
}

TEST_F(ConnectionTest, AnEndedConnectionsPollerStaysSilent) {
  server.set_traffic(nlohmann::ordered_json::array());
  // Slow traffic answers keep the first poller inside its request across the reconnect.
  server.on("GET", "/api/traffic", [](const testing::RecordedRequest&) {
    Reply r = Reply::json(200, {{"traffic", nlohmann::ordered_json::array()}});
    r.delay_s = 0.5;
    return r;
  });
  make();
  fill_inputs("");
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  ASSERT_TRUE(server.wait_for_count("GET", "/api/traffic", 1, 10));
  disconnect_and_wait();
  set_text("callsign_entry", "");
  gui->clear_status();
  connect_and_wait_started();
  ASSERT_TRUE(wait_log("own aircraft not found yet (poll #2)")) << dump();
  EXPECT_EQ(log_count("Making traffic API request"), 1) << dump();
  EXPECT_EQ(log_count("(poll #1)"), 1) << "only the new poller reports";
}

struct InputErrorCase {
  const char* name;
  const char* url;
  const char* key;
  const char* message;
};

TEST_F(ConnectionTest, EmptyUrlOrKeyChangesNothing) {
  make();
  const InputErrorCase cases[] = {{"empty_url", "  ", KEY, "Error: Server URL is required"},
                                  {"empty_key", "http://127.0.0.1:9", " ", "Error: API Key is required"},
                                  {"both_empty", "", "", "Error: Server URL is required"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_text("server_url_entry", c.url);
    set_text("api_key_entry", c.key);
    gui->clear_status();
    QTest::mouseClick(connect_button(), Qt::LeftButton);
    EXPECT_THAT(log(), ElementsAre(c.message));
    EXPECT_EQ(connect_button()->text().toStdString(), "Connect");
    EXPECT_TRUE(all_inputs_enabled(true));
    EXPECT_FALSE(gui->flightplan_finalized());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConnectionTest, CruiseAltitudeErrorsRevertAndCorrect) {
  make();
  fill_inputs();
  struct Case {
    const char* typed;
    const char* message;
    const char* entry_after;
  };
  const Case cases[] = {
      {"FL-350", "Error: Invalid FL notation 'FL-350'. Must be positive. Corrected to FL350", "FL350"},
      {"-5000", "Error: Invalid cruise altitude '-5000'. Must be a positive number. Corrected to 5000", "5000"},
      {"35000ft", "Error: Invalid cruise altitude '35000ft'. Must be a number or FL notation (e.g., 30000 or FL300)",
       "35000ft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    set_text("cruise_altitude_entry", c.typed);
    gui->clear_status();
    QTest::mouseClick(connect_button(), Qt::LeftButton);
    EXPECT_TRUE(in_order({"Connecting to ", c.message, "ATC Mode disabled - Using simulator data source"})) << dump();
    EXPECT_EQ(entry("cruise_altitude_entry")->text().toStdString(), c.entry_after);
    EXPECT_FALSE(gui->is_connected());
    EXPECT_EQ(connect_button()->text().toStdString(), "Connect");
    EXPECT_TRUE(all_inputs_enabled(true));
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(built_options().empty());

  set_text("cruise_altitude_entry", "fl 350");
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  ASSERT_EQ(built_options().size(), 1U);
  EXPECT_EQ(built_options()[0].cruise_altitude, 35000);
}

TEST_F(ConnectionTest, InvalidAtcPositionReverts) {
  make();
  fill_inputs();
  w<QCheckBox>("atc_mode_checkbox")->setChecked(true);
  struct Case {
    const char* lat;
    const char* lon;
    const char* heading;
    const char* message;
  };
  const Case cases[] = {{"", "x", "0", "Error: Latitude is required"},
                        {"90.0001", "0", "0", "Error: Latitude must be between -90.0 and 90.0"},
                        {"12,5", "0", "0", "Error: Invalid number format: "},
                        {"1", "1", "360.5", "Error: Heading must be between 0.0 and 360.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    set_text("atc_latitude_entry", c.lat);
    set_text("atc_longitude_entry", c.lon);
    set_text("atc_heading_entry", c.heading);
    gui->clear_status();
    QTest::mouseClick(connect_button(), Qt::LeftButton);
    EXPECT_TRUE(in_order({"Connecting to ", c.message, "ATC Mode enabled - Using fixed position"})) << dump();
    EXPECT_FALSE(gui->is_connected());
    EXPECT_TRUE(entry("atc_latitude_entry")->isEnabled());
    EXPECT_EQ(entry("atc_latitude_entry")->text().toStdString(), c.lat) << "the entries keep what was typed";
    EXPECT_FALSE(w<QCheckBox>("ferrolog_checkbox")->isEnabled());
  }
  EXPECT_EQ(log_count("'12,5'"), 0);  // the last case's log; the decimal-comma text is checked below
  set_text("atc_latitude_entry", "12,5");
  gui->clear_status();
  QTest::mouseClick(connect_button(), Qt::LeftButton);
  EXPECT_EQ(log_count("'12,5'"), 1) << dump();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConnectionTest, HealthTextsFollowTheServer) {
  make();
  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  struct Case {
    const char* name;
    Reply reply;
    const char* text;
    const char* fill;
  };
  const Case cases[] = {
      {"uptime", Reply::json(200, {{"uptime_seconds", 12345.6}}), "OK (uptime: 12346s)", "#00ff00"},
      {"no_uptime", Reply::json(200, {{"status", "ok"}}), "OK (uptime: 0s)", "#00ff00"},
      {"unavailable", Reply::text(503, "down"), "Health check error: 503", "#ff0000"},
      {"server_log", Reply::text(200, "INFO: booting"), "Server unreachable: ", "#ff0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_reply("GET", "/api/health", c.reply);
    EXPECT_TRUE(wait_label("server_status_label_left", c.text)) << label("server_status_label_left");
    EXPECT_EQ(fill("server_status_dot_left"), c.fill);
    EXPECT_EQ(gui->server_online(), std::string(c.fill) == "#00ff00");
  }
  EXPECT_GE(log_count("ERROR: GET /api/health returned server logs in response!"), 1);
  server.stop();
  EXPECT_TRUE(wait_label("server_status_label_left", "Server unreachable: GET " + server.base_url()));
  screenshot("server_unreachable");
}

TEST_F(ConnectionTest, ProbeUnauthorizedDisconnects) {
  server.set_reply("PUT", "/api/position", Reply::json(401, {{"detail", "bad key"}}));
  make();
  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  QTest::mouseClick(connect_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_log("Disconnected")) << dump();
  EXPECT_TRUE(in_order({"Making PUT /api/position request to validate API key...", "ERROR: Invalid API key (401 Unauthorized)",
                        "Please check your API key and try again", "Disconnecting...", "Disconnected"}));
  EXPECT_FALSE(gui->is_connected());
  EXPECT_EQ(server.count("PUT", "/api/flightplan"), 0) << "the uplink client never starts";
  EXPECT_EQ(log_count("Client started successfully"), 1);
  EXPECT_EQ(connect_button()->text().toStdString(), "Connect");
}

TEST_F(ConnectionTest, ProbeDetailIsLoggedAndTheClientStartsAnyway) {
  server.enqueue("PUT", "/api/position", Reply::json(422, {{"detail", "position out of range"}}));
  auto o = options();
  o.debug_api_requests = true;
  make(o);
  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  EXPECT_TRUE(in_order({"[DEBUG] PUT /api/position payload:", "[DEBUG] PUT /api/position response status: 422",
                        "[DEBUG] PUT /api/position response body:", "ERROR: position out of range",
                        "Warning: API key check returned status 422", "Client started successfully"}))
      << dump();
  EXPECT_EQ(log_count("Response: "), 0);
  EXPECT_TRUE(server.wait_for_count("PUT", "/api/flightplan", 1, 10));
  // The payload: six zero members and the time, indented by two blanks.
  const std::string text = w<QPlainTextEdit>("status_text")->toPlainText().toStdString();
  EXPECT_THAT(text, HasSubstr("payload:\n{\n  \"latitude\": 0.0,\n  \"longitude\": 0.0,\n  \"altitude\": 0.0,\n"
                              "  \"track\": 0.0,\n  \"ground_speed\": 0.0,\n  \"vertical_speed\": 0.0,\n  \"timestamp\": "));
}

// A probe that finds no server to send to ends the attempt: the window never stays
// "connected" with an uplink client that sends nothing.
TEST_F(ConnectionTest, AProbeFailureEndsAsAFailedConnect) {
  testing::RawTcpPort refusing(testing::RawTcpPort::Mode::refusing);
  struct Case {
    const char* name;
    bool refused_port;
    std::function<void()> script;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"connection refused", true, [] {},
       {"Making GET /api/health request...", "Warning: GET /api/health failed: ",
        "Connection failed: server unreachable. Press Connect to try again."}},
      {"health status 503", false, [&] { server.enqueue("GET", "/api/health", Reply::text(503, "maintenance")); },
       {"Making GET /api/health request...", "Server health check failed: 503",
        "Connection failed: server error 503. Press Connect to try again."}},
      {"position check dropped", false,
       [&] {
         Reply dropped;
         dropped.drop_connection = true;
         server.set_reply("PUT", "/api/position", dropped);
       },
       {"Server is online (status: 200)", "Making PUT /api/position request to validate API key...",
        "Warning: PUT /api/position failed: ", "Connection failed: server unreachable. Press Connect to try again."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    c.script();
    make();
    fill_inputs();
    if (c.refused_port) set_text("server_url_entry", "http://127.0.0.1:" + std::to_string(refusing.port()));
    w<QRadioButton>("udp_radio")->setChecked(true);
    QTest::mouseClick(connect_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_log(c.lines[c.lines.size() - 2])) << dump();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !gui->is_connected(); }, 5000)) << dump();
    EXPECT_TRUE(in_order(c.lines)) << dump();
    EXPECT_EQ(connect_button()->text().toStdString(), "Connect");
    EXPECT_TRUE(connect_button()->isEnabled());
    EXPECT_TRUE(all_inputs_enabled(true));
    EXPECT_FALSE(gui->flightplan_finalized());
    EXPECT_EQ(gui->client(), nullptr);
    EXPECT_TRUE(gui->udp_monitor_running()) << "the window listens again";
    EXPECT_TRUE(wait_label("server_status_label_left", "Not connected"));
    EXPECT_EQ(fill("server_status_dot_left"), "#ff0000");
    EXPECT_EQ(server.count("PUT", "/api/flightplan"), 0);
    server.clear_script("PUT", "/api/position");
    if (gui->is_connected()) disconnect_and_wait();
  }
  screenshot("connect_failed");
}

// The fault this guards: once the server came back, the health check turned the indicator
// green for a connection that had never started sending.
TEST_F(ConnectionTest, AServerBackAfterAFailedConnectIsGreenOnlyOncePositionsGoOut) {
  auto refusing = std::make_unique<testing::RawTcpPort>(testing::RawTcpPort::Mode::refusing);
  const std::uint16_t port = refusing->port();
  make();
  set_text("server_url_entry", "http://127.0.0.1:" + std::to_string(port));
  set_text("api_key_entry", KEY);
  set_text("callsign_entry", "TST1");
  w<QCheckBox>("atc_mode_checkbox")->setChecked(true);
  set_text("atc_latitude_entry", "47.26");
  set_text("atc_longitude_entry", "11.34");
  QTest::mouseClick(connect_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_log("Warning: GET /api/health failed: ")) << dump();

  refusing.reset();
  testing::FakeMultiplayerServer back({.port = port, .lifetime_s = 60.0});
  QTest::qWait(600);  // many status-loop runs and health-check periods
  EXPECT_EQ(label("server_status_label_left"), "Not connected");
  EXPECT_EQ(fill("server_status_dot_left"), "#ff0000");
  EXPECT_EQ(back.count("PUT", "/api/position"), 0);
  EXPECT_FALSE(gui->is_connected());
  EXPECT_EQ(connect_button()->text().toStdString(), "Connect");

  // Connect again: now the positions go out, and only then is the server shown green.
  connect_and_wait_started();
  EXPECT_TRUE(back.wait_until(
      [](const std::vector<testing::RecordedRequest>& all) {
        for (const auto& r : all)
          if (r.method == "PUT" && r.path == "/api/position" && r.json && (*r.json)["latitude"] == 47.26) return true;
        return false;
      },
      10));
  EXPECT_TRUE(wait_label("server_status_label_left", "OK (uptime: 12345s)"));
  EXPECT_EQ(fill("server_status_dot_left"), "#00ff00");
  disconnect_and_wait();
}

TEST_F(ConnectionTest, EmbeddedWithSharedSourceAndHooks) {
  const std::uint16_t port = testing::free_udp_port();
  auto source = std::make_shared<SimulatorDataSource>(DataSourceType::UDP, port);
  source->start();
  struct Call {
    bool use_fswidget;
    std::string ip;
    bool auto_detect;
  };
  std::vector<Call> hook_calls;
  std::vector<std::tuple<std::string, std::string, std::optional<double>, std::optional<double>>> connected_calls;

  QTabWidget tabs;
  auto* page = new QWidget();
  tabs.addTab(page, "Client");
  auto o = options();
  TarvikClientGUI embedded(
      page, source,
      [&](const std::string& url, const std::string& key, std::optional<double> lat, std::optional<double> lon) {
        connected_calls.emplace_back(url, key, lat, lon);
        throw std::runtime_error("host not ready");
      },
      [&](bool use_fswidget, const std::string& ip, bool auto_detect) {
        hook_calls.push_back({use_fswidget, ip, auto_detect});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // outlasts many detection polls
        return source;
      },
      o);
  tabs.show();
  const auto find = [&](const char* name) { return embedded.findChild<QWidget*>(name); };
  const auto text_of = [&](const char* name) { return static_cast<QLabel*>(find(name))->text().toStdString(); };

  // Not connected: the shared source's data is shown.
  testing::XgpsSender sim(port);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sim.send_fix(11.34, 47.26, 600, 75, 30);
        return text_of("sim_status_label").rfind("Receiving (last: ", 0) == 0;
      },
      10000));

  static_cast<QLineEdit*>(find("api_key_entry"))->setText(KEY);
  static_cast<QLineEdit*>(find("callsign_entry"))->setText("EMB1");
  static_cast<QCheckBox*>(find("auto_detect_checkbox"))->setChecked(true);
  QTest::mouseClick(static_cast<QPushButton*>(find("connect_button")), Qt::LeftButton);
  const auto log_text = [&] { return static_cast<QPlainTextEdit*>(find("status_text"))->toPlainText().toStdString(); };
  EXPECT_THAT(log_text(), HasSubstr("Detecting sim... (this may take up to 30 seconds)"));
  EXPECT_EQ(static_cast<QPushButton*>(find("connect_button"))->text().toStdString(), "Detecting sim...");
  EXPECT_FALSE(static_cast<QPushButton*>(find("connect_button"))->isEnabled());
  tabs.grab().save(QString(TARVIK_SCREENSHOT_DIR) + "/embedded_detecting.png");
  ASSERT_TRUE(QTest::qWaitFor([&] { return embedded.client() && embedded.client()->running(); }, 10000)) << log_text();
  ASSERT_EQ(hook_calls.size(), 1U);
  EXPECT_TRUE(hook_calls[0].use_fswidget);
  EXPECT_EQ(hook_calls[0].ip, "localhost");
  EXPECT_TRUE(hook_calls[0].auto_detect);
  ASSERT_EQ(connected_calls.size(), 1U);
  EXPECT_EQ(std::get<0>(connected_calls[0]), server.base_url());
  EXPECT_EQ(std::get<1>(connected_calls[0]), KEY);
  EXPECT_EQ(std::get<2>(connected_calls[0]), std::nullopt);
  EXPECT_THAT(log_text(), HasSubstr("Warning: on_connected callback error: host not ready"));
  EXPECT_EQ(embedded.client()->data_source(), source) << "the shared source is lent to the client";
  EXPECT_TRUE(embedded.udp_monitor_running()) << "a lent source leaves the port to the window";
  tabs.grab().save(QString(TARVIK_SCREENSHOT_DIR) + "/embedded_connected.png");

  QTest::mouseClick(static_cast<QPushButton*>(find("connect_button")), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !embedded.is_connected(); }, 10000));
  EXPECT_TRUE(source->running()) << "the window never stops a lent source";
  source->stop();
}

TEST_F(ConnectionTest, FailingDetectionHookReverts) {
  QTabWidget tabs;
  auto* page = new QWidget();
  tabs.addTab(page, "Client");
  TarvikClientGUI embedded(page, {}, {},
                           [](bool, const std::string&, bool) -> std::shared_ptr<SimulatorDataSource> {
                             throw std::runtime_error("no simulator found");
                           },
                           options());
  static_cast<QLineEdit*>(embedded.findChild<QWidget*>("api_key_entry"))->setText(KEY);
  static_cast<QCheckBox*>(embedded.findChild<QWidget*>("auto_detect_checkbox"))->setChecked(true);
  auto* button = embedded.findChild<QPushButton*>("connect_button");
  QTest::mouseClick(button, Qt::LeftButton);
  const auto log_text = [&] { return embedded.findChild<QPlainTextEdit*>("status_text")->toPlainText().toStdString(); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().find("Connection error: no simulator found") != std::string::npos; },
                              10000));
  EXPECT_EQ(button->text().toStdString(), "Connect");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_FALSE(embedded.is_connected());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConnectionTest, DisconnectWaitsOffTheEventLoopWithTheControlsDisabled) {
  make();
  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  server.set_reply("DELETE", "/api/position", [] {
    Reply r = Reply::json(200, {{"status", "ok"}});
    r.delay_s = 0.6;
    return r;
  }());
  gui->clear_status();
  QTest::mouseClick(connect_button(), Qt::LeftButton);
  // The click returned while the stop still waits on the server.
  EXPECT_THAT(log(), ElementsAre("Disconnecting..."));
  EXPECT_FALSE(connect_button()->isEnabled());
  EXPECT_TRUE(all_inputs_enabled(false));
  gui->add_status_message("event loop alive");
  ASSERT_TRUE(wait_log("Disconnected"));
  EXPECT_THAT(log(), ElementsAre("Disconnecting...", "event loop alive", "ATC Mode disabled - Using simulator data source",
                                 "Disconnected"));
  EXPECT_TRUE(connect_button()->isEnabled());
  EXPECT_TRUE(all_inputs_enabled(true));
}

TEST_F(ConnectionTest, DisconnectDuringTheProbe) {
  server.set_reply("GET", "/api/health", [] {
    Reply r = Reply::json(200, {{"uptime_seconds", 1}});
    r.delay_s = 0.4;
    return r;
  }());
  make();
  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  QTest::mouseClick(connect_button(), Qt::LeftButton);
  ASSERT_TRUE(server.wait_for_count("GET", "/api/health", 1, 10));
  QTest::mouseClick(connect_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_log("Disconnected")) << dump();
  ASSERT_TRUE(wait_log("Client error: ")) << dump();
  EXPECT_FALSE(gui->is_connected());
  EXPECT_EQ(connect_button()->text().toStdString(), "Connect");
  EXPECT_EQ(server.count("PUT", "/api/flightplan"), 0);
}

TEST_F(ConnectionTest, PollerReportsServerLogsInPlaceOfJson) {
  server.set_reply("GET", "/api/traffic", Reply::text(200, "INFO: worker started\nHTTP/1.1 200"));
  make();
  fill_inputs("");
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  ASSERT_TRUE(server.wait_for_count("GET", "/api/traffic", 4, 10));
  ASSERT_TRUE(wait_log("Traffic API error: ", 2)) << dump();
  EXPECT_EQ(log_count("ERROR: GET /api/traffic returned unexpected data. contact developer at support@tarvik.example "
                      "with the following information:"),
            log_count(" - Response preview: INFO: worker started"));
  EXPECT_GE(log_count("ERROR: GET /api/traffic returned unexpected data."), 2);
  EXPECT_EQ(log_count("Traffic API error: "), 2) << "failures are reported in the first two polls only";
}

// Answers nested too deeply to write back out count as no JSON on every endpoint, and the
// window goes on.
TEST_F(ConnectionTest, DeeplyNestedAnswersCountAsNoJson) {
  const std::string deep = testing::deep_json_list();
  for (const char* method : {"GET", "PUT"})
    for (const char* path : {"/api/health", "/api/position", "/api/flightplan", "/api/traffic", "/api/airport"})
      server.set_reply(method, path, Reply::text(200, deep));
  auto o = options();
  o.debug_api_requests = true;
  make(o);
  fill_inputs("");
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  EXPECT_TRUE(in_order({"[DEBUG] PUT /api/position response body (non-JSON):",
                        std::string(500, '[') + "\u2026 (" + std::to_string(deep.size()) + " bytes)",
                        "API key validated successfully", "Client started successfully"}))
      << dump();
  EXPECT_TRUE(wait_log("Traffic API error: [json.exception.parse_error.101] parse error at line 1, column 65")) << dump();
  EXPECT_TRUE(wait_label("server_status_label_left", "Server unreachable: [json.exception.parse_error.101] parse error at"))
      << label("server_status_label_left");
  // The probe and the uplink client's zero position; no feed sends more.
  EXPECT_TRUE(server.wait_for_count("PUT", "/api/position", 2, 10));
  EXPECT_TRUE(gui->client() && gui->client()->running());
}

TEST_F(ConnectionTest, EmbeddedAtcPassesTheObserverPosition) {
  std::vector<std::pair<std::optional<double>, std::optional<double>>> calls;
  std::vector<bool> hook_fswidget;
  QTabWidget tabs;
  auto* page = new QWidget();
  tabs.addTab(page, "Client");
  TarvikClientGUI embedded(
      page, {},
      [&](const std::string&, const std::string&, std::optional<double> lat, std::optional<double> lon) {
        calls.emplace_back(lat, lon);
      },
      [&](bool use_fswidget, const std::string&, bool auto_detect) {
        hook_fswidget.push_back(use_fswidget || auto_detect);
        return std::shared_ptr<SimulatorDataSource>();
      },
      options());
  embedded.findChild<QLineEdit*>("api_key_entry")->setText(KEY);
  embedded.findChild<QLineEdit*>("callsign_entry")->setText("ATC_LOWI_TWR");
  embedded.findChild<QCheckBox*>("auto_detect_checkbox")->setChecked(true);
  embedded.findChild<QCheckBox*>("atc_mode_checkbox")->setChecked(true);
  embedded.findChild<QLineEdit*>("atc_latitude_entry")->setText("47.26");
  embedded.findChild<QLineEdit*>("atc_longitude_entry")->setText("11.34");
  QTest::mouseClick(embedded.findChild<QPushButton*>("connect_button"), Qt::LeftButton);
  // In ATC mode the hook runs at once on the event loop: no detection.
  ASSERT_EQ(hook_fswidget.size(), 1U);
  EXPECT_FALSE(hook_fswidget[0]);
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].first, 47.26);
  EXPECT_EQ(calls[0].second, 11.34);
  ASSERT_TRUE(QTest::qWaitFor([&] { return embedded.client() && embedded.client()->running(); }, 10000));
  embedded.disconnect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !embedded.is_connected(); }, 10000));
}

TEST_F(ConnectionTest, ClosingTheWindowDuringDetectionIsHarmless) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  {
    QTabWidget tabs;
    auto* page = new QWidget();
    tabs.addTab(page, "Client");
    TarvikClientGUI embedded(page, {}, {},
                             [&](bool, const std::string&, bool) {
                               entered = true;
                               std::unique_lock lock(m);
                               cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
                               return std::shared_ptr<SimulatorDataSource>();
                             },
                             options());
    embedded.findChild<QLineEdit*>("api_key_entry")->setText(KEY);
    embedded.findChild<QCheckBox*>("auto_detect_checkbox")->setChecked(true);
    QTest::mouseClick(embedded.findChild<QPushButton*>("connect_button"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return entered.load(); }, 5000));
    {
      const std::lock_guard lock(m);
      release = true;  // the hook ends while the window goes
    }
    cv.notify_all();
  }
  QTest::qWait(100);  // any leftover timer or post would run here
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConnectionTest, AFailedStartReturnsToNotConnectedAndTheNextConnectPollsAgain) {
  auto blocker = std::make_unique<net::Socket>(
      net::open_udp_listener(DEFAULT_AEROFLY_PORT, {.reuse_address = false, .reuse_port = false}));
  make();
  fill_inputs("");
  w<QRadioButton>("udp_radio")->setChecked(true);
  QTest::mouseClick(connect_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_log("Client error: ")) << dump();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !gui->is_connected(); }, 5000));
  EXPECT_EQ(connect_button()->text().toStdString(), "Connect");
  EXPECT_TRUE(all_inputs_enabled(true));

  blocker.reset();
  gui->clear_status();
  connect_and_wait_started();
  ASSERT_TRUE(wait_log("Making traffic API request")) << dump();
  EXPECT_EQ(log_count("Traffic polling started (will fetch callsign from server)"), 1);
}

// The one test at the specified periods: health checks at least 5 s apart.
TEST_F(ConnectionTest, HealthChecksKeepTheirSpacingAtTheRealPeriods) {
  auto o = options();
  o.timing = TarvikClientGUI::Timing{};
  make(o);
  fill_inputs();
  w<QCheckBox>("atc_mode_checkbox")->setChecked(true);
  connect_and_wait_started();
  // The probe's and the client's own checks, then two of the window's.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.count("GET", "/api/health") >= 4; }, 15000));
  const auto checks = server.requests_for("GET", "/api/health");
  EXPECT_GE(checks[3].steady_s - checks[2].steady_s, 4.9);
  EXPECT_TRUE(wait_label("server_status_label_left", "OK (uptime: 12345s)"));
}


const std::string DASH = "\u2014";

// The rows while positions go out, then while they fail; a run of failures past 10 s calls the
// pilot once.
TEST_F(ConnectionTest, FlightStatusRowsFollowTheSendsAndFailuresAlertOncePerRun) {
  server.set_airport("LOWI", 1906);
  server.set_airport("EDDF", 364);
  make();
  fill_inputs();
  set_text("departure_airport_entry", "LOWI");
  set_text("arrival_airport_entry", "EDDF");
  w<QCheckBox>("atc_mode_checkbox")->setChecked(true);
  set_text("atc_latitude_entry", "47.26");
  set_text("atc_longitude_entry", "11.34");
  set_text("atc_altitude_entry", "1906.4");
  set_text("atc_ground_speed_entry", "12");
  connect_and_wait_started();
  const auto c = gui->client();
  ASSERT_TRUE(wait_label("last_send_label", "OK at ")) << dump();
  EXPECT_TRUE(std::regex_match(label("last_send_label"), std::regex("OK at [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << label("last_send_label");
  EXPECT_EQ(label("altitude_label"), "1906 ft");
  EXPECT_EQ(label("ground_speed_label"), "12 kt");
  EXPECT_TRUE(std::regex_match(label("positions_label"), std::regex("[1-9][0-9]* sent, 0 failed"))) << label("positions_label");
  ASSERT_TRUE(QTest::qWaitFor([&] { return label("flight_phase_label") == c->current_aircraft_status(); }, 5000));
  EXPECT_NE(label("flight_phase_label"), "unknown") << "both airports known: the tracker's phase";
  QScrollBar* column = w<QScrollArea>("left_scroll")->verticalScrollBar();
  column->setValue(column->maximum());  // the rows sit at the foot of the left column
  QTest::qWait(100);
  screenshot("flight_status_sending");

  server.set_reply("PUT", "/api/position", Reply::text(503, "busy"));
  ASSERT_TRUE(wait_label("last_send_label", "failed at ")) << dump();
  EXPECT_TRUE(std::regex_match(label("last_send_label"), std::regex("failed at [0-9]{2}:[0-9]{2}:[0-9]{2}: HTTP 503")))
      << label("last_send_label");
  EXPECT_TRUE(QTest::qWaitFor([&] { return label("positions_label").find(" 0 failed") == std::string::npos; }, 5000));
  QTest::qWait(300);
  EXPECT_EQ(alerts, 0) << "failing, but not yet for 10 s";
  EXPECT_EQ(log_count("Attention: positions have failed for 10 s"), 0);
  screenshot("flight_status_failing");

  clock_offset = 11.0;  // the window's clock: the run of failures is now older than 10 s
  ASSERT_TRUE(wait_log("Attention: positions have failed for 10 s")) << dump();
  QTest::qWait(300);  // many status-loop runs
  EXPECT_EQ(alerts, 1);
  EXPECT_EQ(alerted_window, root.get());
  EXPECT_EQ(log_count("Attention: positions have failed for 10 s"), 1);

  // One success ends the run; the next run is a new one.
  server.clear_script("PUT", "/api/position");
  ASSERT_TRUE(wait_label("last_send_label", "OK at "));
  server.set_reply("PUT", "/api/position", Reply::text(500, "oops"));
  ASSERT_TRUE(wait_log("Attention: positions have failed for 10 s", 2)) << dump();
  QTest::qWait(300);
  EXPECT_EQ(alerts, 2);
  server.clear_script("PUT", "/api/position");

  disconnect_and_wait();
  for (const char* row : {"flight_phase_label", "altitude_label", "ground_speed_label", "positions_label", "last_send_label"})
    EXPECT_TRUE(wait_label(row, DASH)) << row;
}

// The stale DELETE and the return of the feed in the log, once per episode, with the alert.
TEST_F(ConnectionTest, FeedSilentAndBackAreLoggedOncePerEpisode) {
  const std::uint16_t port = testing::free_udp_port();
  auto source = std::make_shared<SimulatorDataSource>(DataSourceType::UDP, port);
  source->start();
  auto o = options();
  o.customize_client = [base = o.customize_client](TarvikClient::Options& c) {
    base(c);
    c.timing.stale_timeout_s = 0.5;
  };
  make(o, source);
  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  const testing::XgpsSender sim(port);
  const std::string silent = "feed silent \u2014 aircraft withdrawn from the server";
  const std::string back = "feed back \u2014 sending again";
  for (int episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          sim.send_fix(11.34, 47.26, 600, 75, 30);
          return log_count(back) == episode - 1 && wait_label("altitude_label", "1969 ft", 50);
        },
        10000))
        << dump();
    const int deletes_before = server.count("DELETE", "/api/position");
    ASSERT_TRUE(wait_log(silent, episode)) << dump();  // the feed stopped: stale after 0.5 s
    EXPECT_GT(server.count("DELETE", "/api/position"), deletes_before) << "the line follows the withdrawal";
    EXPECT_TRUE(wait_log("Attention: the simulator feed is silent", episode));
    QTest::qWait(400);  // many stale passes and status-loop runs
    EXPECT_EQ(log_count(silent), episode);
    EXPECT_EQ(alerts, episode);
    EXPECT_EQ(server.count("DELETE", "/api/position"), deletes_before + 1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          sim.send_fix(11.34, 47.26, 600, 75, 30);
          return log_count(back) == episode;
        },
        10000))
        << dump();
  }
  QTest::qWait(300);
  EXPECT_EQ(log_count(back), 2);
  EXPECT_TRUE(in_order({silent, "Attention: the simulator feed is silent", back, silent,
                        "Attention: the simulator feed is silent", back}))
      << dump();
  disconnect_and_wait();
  source->stop();
}

// A refused flight plan is not sent again; the window says so instead of looking all fine.
TEST_F(ConnectionTest, ARefusedFlightPlanIsShownInTheLogAndBesideTheServer) {
  struct Case {
    const char* name;
    Reply reply;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"string detail", Reply::json(400, {{"detail", "invalid airport code"}}),
       "Flight plan refused by the server: invalid airport code"},
      {"no detail", Reply::text(500, "<html>oops</html>"), "Flight plan refused by the server: HTTP 500"},
      {"detail that is no text", Reply::json(422, {{"detail", {{{"loc", "body"}}}}}),
       "Flight plan refused by the server: HTTP 422"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.set_reply("PUT", "/api/flightplan", c.reply);
    make();
    fill_inputs();
    set_text("departure_airport_entry", "XXXX");
    w<QCheckBox>("atc_mode_checkbox")->setChecked(true);
    set_text("atc_latitude_entry", "47.26");
    set_text("atc_longitude_entry", "11.34");
    connect_and_wait_started();
    ASSERT_TRUE(wait_log(c.line)) << dump();
    EXPECT_EQ(log_count("Flight plan refused by the server: "), 1);
    EXPECT_TRUE(in_order({"Client started successfully", "Client started successfully",
                          "ATC Mode: Using fixed position (47.260000, 11.340000)", c.line}))
        << dump();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return label("server_status_label_left") == "OK (uptime: 12345s) \u2014 flight plan refused"; }, 5000))
        << label("server_status_label_left");
    // The client goes on sending and does not send the plan again.
    ASSERT_TRUE(wait_label("last_send_label", "OK at "));
    EXPECT_TRUE(gui->client()->running());
    EXPECT_EQ(server.count("PUT", "/api/flightplan"), 1);
    if (std::string(c.name) == "string detail") screenshot("flight_plan_refused");
    disconnect_and_wait();
    server.clear_script("PUT", "/api/flightplan");
  }
  // The next connection with an accepted plan shows the server plainly again.
  make();
  fill_inputs();
  w<QCheckBox>("atc_mode_checkbox")->setChecked(true);
  set_text("atc_latitude_entry", "47.26");
  set_text("atc_longitude_entry", "11.34");
  connect_and_wait_started();
  EXPECT_TRUE(wait_label("server_status_label_left", "OK (uptime: 12345s)"));
  QTest::qWait(200);
  EXPECT_EQ(label("server_status_label_left"), "OK (uptime: 12345s)");
  EXPECT_EQ(log_count("Flight plan"), 0);
}

// The fault: after a UDP connection the indicator showed the age of the last datagram from
// before it ("Stale data (1312.9s old)") although the feed had been live to the end.
TEST_F(ConnectionTest, TheReopenedUdpMonitorGoesOnFromTheConnectionsLastFix) {
  const std::uint16_t port = testing::free_udp_port();
  auto o = options();
  o.udp_monitor_port = port;
  o.customize_client = [base = o.customize_client, port](TarvikClient::Options& c) {
    base(c);
    c.aerofly_port = port;  // the connection's own source on the monitor's port
  };
  clock_offset = -100.0;  // the monitor's one datagram before the connection is 100 s old later
  make(o);
  ASSERT_TRUE(gui->udp_monitor_running());
  const testing::XgpsSender sim(port);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sim.send("XGPSTestSim,11.0,47.0,500,90,50");
        return label("sim_status_label").rfind("Receiving (last: ", 0) == 0;
      },
      10000));
  clock_offset = 0.0;
  ASSERT_TRUE(wait_label("sim_status_label", "Stale data (")) << label("sim_status_label");

  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  connect_and_wait_started();
  ASSERT_FALSE(gui->udp_monitor_running()) << "the connection's source holds the port";
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sim.send_fix(11.34, 47.26, 600, 75, 30);
        return label("sim_status_label").rfind("Receiving (last: ", 0) == 0;
      },
      10000));
  disconnect_and_wait();  // the sender is quiet from here on
  EXPECT_TRUE(gui->udp_monitor_running());
  ASSERT_TRUE(wait_label("sim_status_label", "Receiving (last: ", 3000)) << label("sim_status_label");
  EXPECT_THAT(label("sim_status_label"), Not(HasSubstr("100.")));
}

// Closing the window with a connection takes the aircraft off the server once, even when the
// server holds every answer, and leaves no worker behind: nothing of the window keeps the
// connection's uplink client alive and nothing more reaches the server.
enum class CloseStage { starting, sending, disconnecting };
struct CloseCase {
  const char* name;
  CloseStage stage;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class ClosingTheWindow : public ConnectionTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingTheWindow, WithdrawsTheAircraftOnceAndLeavesNoWorker) {
  const Reply held{.status = 200, .body = "{}", .delay_s = 60};
  server.set_reply("DELETE", "/api/position", held);
  server.set_reply("GET", "/api/traffic", held);
  if (GetParam().stage == CloseStage::starting) server.set_reply("PUT", "/api/flightplan", held);
  make();
  fill_inputs();
  w<QRadioButton>("udp_radio")->setChecked(true);
  std::weak_ptr<TarvikClient> weak;
  switch (GetParam().stage) {
    case CloseStage::starting:
      QTest::mouseClick(connect_button(), Qt::LeftButton);
      ASSERT_TRUE(server.wait_for_count("PUT", "/api/flightplan", 1, 10)) << dump();
      weak = gui->client();
      break;
    case CloseStage::sending: {
      connect_and_wait_started();
      weak = gui->client();
      const int puts = server.count("PUT", "/api/position");
      server.set_reply("PUT", "/api/position", held);
      testing::XgpsSender sim(DEFAULT_AEROFLY_PORT);
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            sim.send_fix(11.34, 47.26, 600, 75, 30);
            return server.count("PUT", "/api/position") > puts;
          },
          10000));
      break;
    }
    case CloseStage::disconnecting:
      connect_and_wait_started();
      weak = gui->client();
      QTest::mouseClick(connect_button(), Qt::LeftButton);
      ASSERT_TRUE(server.wait_for_count("DELETE", "/api/position", 1, 10));
      break;
  }
  ASSERT_FALSE(weak.expired());
  const int plans = server.count("PUT", "/api/flightplan");
  const int positions = server.count("PUT", "/api/position");

  gui.reset();  // as closing the window does
  root.reset();
  EXPECT_TRUE(weak.expired()) << "a worker still holds the uplink client";
  EXPECT_EQ(server.count("DELETE", "/api/position"), 1);
  QTest::qWait(300);  // a leftover worker or timer would send here
  EXPECT_EQ(server.count("DELETE", "/api/position"), 1);
  EXPECT_EQ(server.count("PUT", "/api/flightplan"), plans);
  EXPECT_EQ(server.count("PUT", "/api/position"), positions) << "no zero position or position after the close";
  const auto all = server.requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().method + " " + all.back().path, "DELETE /api/position");
}

INSTANTIATE_TEST_SUITE_P(Table, ClosingTheWindow,
                         ::testing::Values(CloseCase{"while_the_client_starts", CloseStage::starting},
                                           CloseCase{"while_a_position_is_held", CloseStage::sending},
                                           CloseCase{"while_disconnecting", CloseStage::disconnecting}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tarvik
