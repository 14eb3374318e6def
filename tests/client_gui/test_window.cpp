// The client window's layout, indicators, log, control states and local inputs.
#include <QApplication>
#include <QFont>
#include <QGroupBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QWheelEvent>

#include "own_fix_share.h"
#include "window_fixture.h"
#include "xgps_sender.h"

namespace tarvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(WindowTest, StartsNotConnectedWithTheInitialTexts) {
  config.write("grisom.json", R"({"api_key": "  from-config  "})");
  make();
  EXPECT_EQ(root->windowTitle().toStdString(), "Tarvik Client");
  EXPECT_EQ(label("title_label"), "Tarvik Client v3.1.1");
  const QFont title = w<QLabel>("title_label")->font();
  EXPECT_EQ(title.pixelSize(), 16);
  EXPECT_TRUE(title.bold());
  EXPECT_EQ(w<QPlainTextEdit>("status_text")->font().pixelSize(), 9);

  EXPECT_EQ(entry("server_url_entry")->text().toStdString(), server.base_url());
  EXPECT_EQ(entry("api_key_entry")->text().toStdString(), "from-config");
  EXPECT_EQ(entry("api_key_entry")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(entry("fswidget_ip_entry")->text().toStdString(), "localhost");
  EXPECT_EQ(entry("atc_latitude_entry")->text().toStdString(), "0.0");
  EXPECT_EQ(entry("atc_heading_entry")->text().toStdString(), "0");
  EXPECT_EQ(entry("transponder_display")->text().toStdString(), "0000");
  EXPECT_TRUE(entry("transponder_display")->isReadOnly());
  EXPECT_TRUE(w<QRadioButton>("fswidget_radio")->isChecked());
  EXPECT_FALSE(w<QCheckBox>("auto_detect_checkbox")->isChecked());
  EXPECT_EQ(connect_button()->text().toStdString(), "Connect");

  // Enabled as for not connected with ATC off.
  for (const char* name : {"server_url_entry", "api_key_entry", "callsign_entry", "cruise_altitude_entry",
                           "fswidget_ip_entry", "squawk_code_input"})
    EXPECT_TRUE(entry(name)->isEnabled()) << name;
  for (const char* name : {"atc_latitude_entry", "atc_longitude_entry", "atc_altitude_entry", "atc_heading_entry",
                           "atc_ground_speed_entry"})
    EXPECT_FALSE(entry(name)->isEnabled()) << name;

  EXPECT_EQ(label("server_status_label_left"), "Not connected");
  EXPECT_EQ(fill("server_status_dot_left"), "#ff0000");
  EXPECT_EQ(label("sim_status_label"), "Sim Not Ready \u2014 please spawn somewhere");
  EXPECT_EQ(fill("sim_status_dot"), "#888888");
  EXPECT_THAT(log(), ElementsAre("Ready. Enter API key and click Connect to start."));
  EXPECT_TRUE(gui->udp_monitor_running());
  screenshot("initial");
}

TEST_F(WindowTest, LogLinesCarryTheTimeAndClearEmptiesThem) {
  make();
  gui->add_status_message("first\nsecond");
  const std::string text = w<QPlainTextEdit>("status_text")->toPlainText().toStdString();
  const auto at = text.rfind("] first\nsecond\n");
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_GE(at, 9U);
  const std::string stamp = text.substr(at - 9, 10);  // "[HH:MM:SS]"
  EXPECT_TRUE(stamp[0] == '[' && stamp[3] == ':' && stamp[6] == ':') << stamp;
  QTest::mouseClick(w<QPushButton>("clear_log_button"), Qt::LeftButton);
  EXPECT_TRUE(w<QPlainTextEdit>("status_text")->toPlainText().isEmpty());
  EXPECT_TRUE(w<QPlainTextEdit>("status_text")->isReadOnly());
}

TEST_F(WindowTest, IndicatorsShowDefaultTextsForAnEmptyMessage) {
  make();
  gui->update_server_status_left(true);
  EXPECT_EQ(label("server_status_label_left"), "Connected");
  EXPECT_EQ(fill("server_status_dot_left"), "#00ff00");
  gui->update_server_status_left(false);
  EXPECT_EQ(label("server_status_label_left"), "Disconnected");
  gui->update_sim_status(true);
  EXPECT_EQ(label("sim_status_label"), "Receiving data");
  EXPECT_EQ(fill("sim_status_dot"), "#00ff00");
  gui->update_sim_status(false);
  EXPECT_EQ(label("sim_status_label"), "No data");
  EXPECT_EQ(w<QWidget>("sim_status_dot")->property("outline").toString().toStdString(), "#666666");
}

TEST_F(WindowTest, SimulatorIpRuleKeepsTheText) {
  make();
  QLineEdit* ip = entry("fswidget_ip_entry");
  ip->setText("10.0.0.7");
  w<QCheckBox>("auto_detect_checkbox")->setChecked(true);
  EXPECT_FALSE(ip->isEnabled());
  EXPECT_EQ(ip->text().toStdString(), "10.0.0.7");
  w<QCheckBox>("auto_detect_checkbox")->setChecked(false);
  EXPECT_TRUE(ip->isEnabled());
  w<QRadioButton>("udp_radio")->setChecked(true);
  EXPECT_FALSE(ip->isEnabled());
  EXPECT_EQ(ip->text().toStdString(), "10.0.0.7");
}

TEST_F(WindowTest, WheelScrollsTheLeftColumnByWholeNotches) {
  make();
  root->resize(900, 300);  // small enough that the column scrolls
  auto* area = w<QScrollArea>("left_scroll");
  ASSERT_TRUE(QTest::qWaitFor([&] { return area->verticalScrollBar()->maximum() > 0; }, 5000));
  QScrollBar* bar = area->verticalScrollBar();
  const int step = bar->singleStep();
  const auto wheel = [&](int delta) {
    QWheelEvent e(QPointF(5, 5), area->viewport()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(area->viewport(), &e);
  };
  wheel(-120);
  EXPECT_EQ(bar->value(), step);
  wheel(-120);
  wheel(240);
  EXPECT_EQ(bar->value(), 0);
  wheel(-240);
  wheel(60);
  EXPECT_EQ(bar->value(), 2 * step);
}

TEST_F(WindowTest, AtcToggleSwitchesTheControlsBothWays) {
  make();
  auto* atc = w<QCheckBox>("atc_mode_checkbox");
  atc->setChecked(true);
  EXPECT_TRUE(gui->atc_mode_enabled());
  EXPECT_TRUE(entry("atc_latitude_entry")->isEnabled());
  EXPECT_FALSE(w<QRadioButton>("fswidget_radio")->isEnabled());
  EXPECT_FALSE(w<QCheckBox>("auto_detect_checkbox")->isEnabled());
  EXPECT_FALSE(entry("fswidget_ip_entry")->isEnabled());
  EXPECT_FALSE(entry("squawk_code_input")->isEnabled());
  EXPECT_FALSE(w<QPushButton>("squawk_apply_button")->isEnabled());
  EXPECT_FALSE(w<QCheckBox>("ferrolog_checkbox")->isEnabled());
  screenshot("atc_mode_on");

  // The not-connected state in ATC mode: ATC entries usable, and the IP entry by its rule alone.
  gui->update_ui_state();
  EXPECT_TRUE(entry("atc_latitude_entry")->isEnabled());
  EXPECT_FALSE(w<QRadioButton>("udp_radio")->isEnabled());
  EXPECT_FALSE(w<QCheckBox>("ferrolog_checkbox")->isEnabled());
  EXPECT_TRUE(entry("fswidget_ip_entry")->isEnabled());

  atc->setChecked(false);
  EXPECT_FALSE(entry("atc_latitude_entry")->isEnabled());
  EXPECT_TRUE(w<QRadioButton>("fswidget_radio")->isEnabled());
  EXPECT_TRUE(entry("fswidget_ip_entry")->isEnabled());
  EXPECT_TRUE(entry("squawk_code_input")->isEnabled());
  EXPECT_TRUE(w<QCheckBox>("ferrolog_checkbox")->isEnabled());
  EXPECT_EQ(label("sim_status_label"), "Waiting for data...");
  EXPECT_TRUE(wait_label("sim_status_label", "Sim Not Ready")) << "the status loop takes over again";
  EXPECT_EQ(log_count("ATC Mode enabled - Using fixed position"), 2);
  EXPECT_EQ(log_count("ATC Mode disabled - Using simulator data source"), 1);
}

TEST_F(WindowTest, SquawkIsNormalisedShownAndLogged) {
  make();
  const std::pair<const char*, const char*> cases[] = {{"7", "0007"},    {"1200", "1200"}, {"12345", "0000"},
                                                       {"-1", "0000"},   {"abc", "0000"},  {"", "0000"},
                                                       {" 7700 ", "7700"}};
  for (const auto& [input, shown] : cases) {
    SCOPED_TRACE(input);
    set_text("squawk_code_input", input);
    QTest::mouseClick(w<QPushButton>("squawk_apply_button"), Qt::LeftButton);
    EXPECT_EQ(entry("transponder_display")->text().toStdString(), shown);
    EXPECT_EQ(gui->current_squawk_code(), shown);
    EXPECT_EQ(log().back(), std::string("Squawk code applied: ") + shown);
  }
  EXPECT_TRUE(entry("transponder_display")->isReadOnly());
}

TEST_F(WindowTest, SaveShowsTheSanitisedRoute) {
  make();
  auto* route = w<QPlainTextEdit>("flightplan_route_text");
  auto* save = w<QPushButton>("save_button");
  QTest::mouseClick(save, Qt::LeftButton);
  EXPECT_EQ(log().back(), "Flight plan route saved: NO DATA (sanitized from input)");
  route->setPlainText("  EDDF DCT <b>ANEKI</b>  ");
  QTest::mouseClick(save, Qt::LeftButton);
  EXPECT_EQ(log().back(), "Flight plan route saved: EDDF DCT bANEKI/b...");
  const std::string eighty = "ABCDE FGHIJ " + std::string(68, 'K');
  route->setPlainText(QString::fromStdString(eighty));
  QTest::mouseClick(save, Qt::LeftButton);
  EXPECT_EQ(log().back(), "Flight plan route saved: " + eighty.substr(0, 50) + "...");
  EXPECT_EQ(route->toPlainText().toStdString(), eighty) << "Save leaves the text alone";
}

TEST_F(WindowTest, OneDatagramTurnsTheIndicatorGreenThenStale) {
  std::atomic<double> offset{0.0};
  auto o = options();
  o.clock = [&offset] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + offset.load();
  };
  make(o);
  ASSERT_TRUE(gui->udp_monitor_running());
  testing::XgpsSender(DEFAULT_AEROFLY_PORT).send("XGPSTestSim,11.0,47.0,500,90,50");
  ASSERT_TRUE(wait_label("sim_status_label", "Receiving (last: 0."));
  EXPECT_EQ(fill("sim_status_dot"), "#00ff00");
  screenshot("sim_receiving");
  offset = 5.0;  // the window's clock jumps past the freshness limit
  ASSERT_TRUE(wait_label("sim_status_label", "Stale data (5."));
  EXPECT_EQ(fill("sim_status_dot"), "#888888");
  offset = 9.0;
  ASSERT_TRUE(wait_label("sim_status_label", "Stale data (9."));
  EXPECT_EQ(log_count("Connected to simulator"), 1);
}

TEST_F(WindowTest, NewestFixIsSharedWithTheMapsOnThisComputerAndGoesWithTheWindow) {
  const std::uint16_t port = testing::free_udp_port();
  auto source = std::make_shared<SimulatorDataSource>(DataSourceType::UDP, port);
  source->start();
  auto o = options();
  const std::filesystem::path folder = *o.own_fix_folder;
  make(o, source);
  map::OwnFixReader reader(folder);
  const auto now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  EXPECT_FALSE(reader.read(now()));  // no fix yet: nothing shared
  testing::XgpsSender sim(port);
  sim.send("XGPSTestSim,11.39,47.26,1000,270.5,60");
  std::optional<map::OwnFix> shared;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (shared = reader.read(now())).has_value(); }, 10000));
  EXPECT_DOUBLE_EQ(shared->latitude, 47.26);
  EXPECT_DOUBLE_EQ(shared->longitude, 11.39);
  EXPECT_DOUBLE_EQ(shared->altitude_ft, 1000.0 * METRES_TO_FEET);
  EXPECT_DOUBLE_EQ(shared->ground_speed_kt, 60.0 * MPS_TO_KNOTS);
  EXPECT_DOUBLE_EQ(shared->track_deg, 270.5);
  EXPECT_NEAR(shared->t, now(), 10.0);
  gui.reset();  // the window ends: a map must not take its last fix for a live one
  EXPECT_FALSE(reader.read(now()));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  source->stop();
}

TEST_F(WindowTest, ABlockedMonitorPortIsReportedOnce) {
  const net::Socket blocker = net::open_udp_listener(DEFAULT_AEROFLY_PORT, {.reuse_address = false, .reuse_port = false});
  make();
  EXPECT_FALSE(gui->udp_monitor_running());
  EXPECT_EQ(log_count("Warning: Could not start Aerofly UDP monitor: "), 1);
  EXPECT_EQ(label("sim_status_label"), "Sim Not Ready \u2014 please spawn somewhere");
}

constexpr const char* FLIGHT_ROWS[] = {"flight_phase_label", "altitude_label", "ground_speed_label", "positions_label",
                                       "last_send_label"};

TEST_F(WindowTest, FlightStatusRowsShowDashesWhileNotConnected) {
  make();
  const auto* frame = w<QGroupBox>("flight_status_frame");
  EXPECT_EQ(frame->title().toStdString(), "Flight status");
  std::vector<std::string> captions;
  for (const QLabel* l : frame->findChildren<QLabel*>())
    if (l->objectName().isEmpty()) captions.push_back(l->text().toStdString());
  EXPECT_THAT(captions, ::testing::ElementsAre("Flight phase:", "Altitude:", "Ground speed:", "Positions:", "Last send:"));
  for (const char* row : FLIGHT_ROWS) EXPECT_EQ(label(row), "\u2014") << row;
}

// The fault: a long status was cut at the label's edge ("...Connection refu") with no way to read it.
TEST_F(WindowTest, LongStatusTextsAreElidedWithTheWholeTextAsTooltip) {
  auto o = options();
  o.timing.status_update_interval_ms = 600000;  // the loop must not overwrite the texts under test
  make(o);
  root->resize(900, 800);
  QApplication::processEvents();
  const std::string long_text = "Server unreachable: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused " +
                                std::string(200, 'x');
  struct Case {
    const char* name;
    std::function<void(const std::string&)> set;
  };
  const std::vector<Case> cases = {
      {"server_status_label_left", [&](const std::string& t) { gui->update_server_status_left(false, t); }},
      {"sim_status_label", [&](const std::string& t) { gui->update_sim_status(false, t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QLabel* l = w<QLabel>(c.name);
    c.set(long_text);
    QApplication::processEvents();
    const QString shown = l->text();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(long_text.starts_with(shown.chopped(1).toStdString()));
    EXPECT_LE(l->fontMetrics().horizontalAdvance(shown), l->contentsRect().width());
    EXPECT_EQ(l->toolTip().toStdString(), long_text);
    EXPECT_EQ(label(c.name), long_text);

    // Wider window, longer visible part: elided again on resize.
    const int before = l->width();
    root->resize(1800, 800);
    QApplication::processEvents();
    ASSERT_GT(l->width(), before);
    EXPECT_GT(l->text().size(), shown.size());
    EXPECT_TRUE(l->text().endsWith(QChar(0x2026)));

    c.set("Not connected");  // a text that fits: whole, no tooltip
    QApplication::processEvents();
    EXPECT_EQ(l->text().toStdString(), "Not connected");
    EXPECT_TRUE(l->toolTip().isEmpty());
    root->resize(900, 800);
    QApplication::processEvents();
  }
  for (const char* row : FLIGHT_ROWS) EXPECT_TRUE(w<QLabel>(row)->property("full_text").isValid()) << row << " elides too";
}

TEST_F(WindowTest, UnusableConfigFilesAreReportedInTheLogOnce) {
  config.write("grisom.json", "{ \"api_key\": ");
  config.write("tarvik.json", "[1, 2]");
  const auto problems = config_file_problems();
  make();
  for (const auto& p : problems) EXPECT_EQ(log_count(p.message), 1) << p.message;
  EXPECT_EQ(log().at(0), "Ready. Enter API key and click Connect to start.");
}

TEST_F(WindowTest, EmbeddedModeSetsNoTitleButScales) {
  QTabWidget tabs;
  auto* page = new QWidget();
  tabs.addTab(page, "Client");
  tabs.setWindowTitle("Host");
  TarvikClientGUI embedded(page, {}, {}, {}, options());
  tabs.show();
  EXPECT_EQ(tabs.windowTitle().toStdString(), "Host");
  EXPECT_GT(embedded.scale_factor(), 0.0);
  EXPECT_EQ(embedded.findChild<QLabel*>("title_label")->text().toStdString(), "Tarvik Client v3.1.1");
}

}  // namespace
}  // namespace tarvik
