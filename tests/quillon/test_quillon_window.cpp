// The traffic map window, offscreen, against the fake multiplayer server on loopback. The
// window's clock is a variable the tests move, so fading takes no real minute.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QItemSelectionModel>
#include <QTreeView>
#include <QWheelEvent>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config_utils.h"
#include "elided_label.h"
#include "fake_mp_server.h"
#include "map_canvas.h"
#include "own_fix_share.h"
#include "quillon_window.h"
#include "raw_tcp.h"
#include "settings_dialog.h"
#include "temp_dir.h"
#include "text_utils.h"
#include "view_memory.h"

namespace tarvik::map {
namespace {

using ::testing::HasSubstr;
using tarvik::testing::FakeMultiplayerServer;
using tarvik::testing::RawTcpPort;
using tarvik::testing::Reply;
using tarvik::testing::TempDir;
using json = nlohmann::ordered_json;

constexpr const char* KEY = "quillon-test-key";
constexpr double T0 = 1.8e9;

json plane(const std::string& icao, const std::string& callsign, double lat, double lon, double alt_ft = 12000) {
  return {{"icao_address", icao}, {"callsign", callsign}, {"latitude", lat}, {"longitude", lon},
          {"altitude", alt_ft}, {"ground_speed", 250.0}, {"track", 90.0}};
}

class QuillonWindowTest : public ::testing::Test {
 protected:
  QuillonWindowTest() {
    set_base_dir_for_testing(config_.path());  // no configuration file beside the build
    qputenv("TARVIK_TERMINAL_DEBUG", "none");
  }
  ~QuillonWindowTest() override {
    window_.reset();
    set_base_dir_for_testing(std::nullopt);
  }

  QuillonWindow& open(std::optional<std::string> url, std::optional<std::string> key = std::string(KEY)) {
    QuillonOptions o;
    o.server_url = std::move(url);
    o.api_key = std::move(key);
    o.poller.interval_s = 0.1;
    o.poller.request_timeout_s = 2.0;
    o.clock = [c = clock_] { return c->load(); };
    if (tweak_) tweak_(o);
    window_ = std::make_unique<QuillonWindow>(std::move(o));
    window_->resize(1100, 720);
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    return *window_;
  }
  QuillonWindow& open() { return open(server_.base_url()); }

  template <class T>
  T* find(const char* name) const {
    T* w = window_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QTreeView* list() const { return find<QTreeView>("traffic_list"); }
  int list_rows() const { return list()->model()->rowCount(); }
  QString list_header(int column) const { return list()->model()->headerData(column, Qt::Horizontal).toString(); }
  std::vector<std::string> list_keys() const {
    std::vector<std::string> keys;
    for (int i = 0; i < list_rows(); ++i)
      keys.push_back(list()->model()->index(i, 0).data(Qt::UserRole).toString().toStdString());
    return keys;
  }
  // One row of the list as the view shows it.
  struct Row {
    QModelIndex index;  // its first column
    QString text(int column) const { return index.siblingAtColumn(column).data().toString(); }
    QFont font(int column) const { return index.siblingAtColumn(column).data(Qt::FontRole).value<QFont>(); }
  };
  std::optional<Row> row(const std::string& key) const {
    for (int i = 0; i < list_rows(); ++i) {
      const QModelIndex index = list()->model()->index(i, 0);
      if (index.data(Qt::UserRole).toString().toStdString() == key) return Row{index};
    }
    return std::nullopt;
  }
  // Paints the map now, so what it drew can be asked.
  void paint() const { (void)window_->canvas()->grab(); }
  bool wait_state(const std::string& prefix) const {
    return QTest::qWaitFor([&] { return text::starts_with(window_->state_text(), prefix); }, 10000);
  }
  void type_centre(const std::string& text) const {
    find<QLineEdit>("centre_entry")->setText(QString::fromStdString(text));
    QTest::mouseClick(find<QPushButton>("centre_button"), Qt::LeftButton);
  }
  bool wait_centre(double lat, double lon) const {
    return QTest::qWaitFor([&] {
      const GeoPoint c = window_->canvas()->centre();
      return std::abs(c.lat - lat) < 1e-6 && std::abs(c.lon - lon) < 1e-6;
    }, 10000);
  }
  void drag_map(QPoint from, QPoint to) const {
    QWidget* c = window_->canvas();
    QMouseEvent press(QEvent::MouseButtonPress, from, c->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(c, &press);
    for (int i = 1; i <= 4; ++i) {
      const QPoint p = from + (to - from) * i / 4;
      QMouseEvent move(QEvent::MouseMove, p, c->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(c, &move);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, to, c->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(c, &release);
  }
  // The newest traffic request's query value.
  std::optional<double> last_query(const char* name) const {
    const auto r = server_.requests_for("GET", "/api/traffic");
    if (r.empty()) return std::nullopt;
    const auto v = r.back().query_value(name);
    return v ? text::parse_decimal(*v) : std::nullopt;
  }

  std::function<void(QuillonOptions&)> tweak_;
  TempDir config_;
  FakeMultiplayerServer server_;
  std::shared_ptr<std::atomic<double>> clock_ = std::make_shared<std::atomic<double>>(T0);
  std::unique_ptr<QuillonWindow> window_;
};

TEST(ParseCentreInput, PositionsAirportCodesAndMistakes) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<GeoPoint> position;
    const char* airport;
    const char* error_part;
  };
  const Case cases[] = {
      {"comma", "47.26, 11.35", GeoPoint{47.26, 11.35}, "", ""},
      {"blanks and signs", "  -33.9461 151.1772 ", GeoPoint{-33.9461, 151.1772}, "", ""},
      {"the ends of the ranges", "-90,180", GeoPoint{-90.0, 180.0}, "", ""},
      {"lower-case code", " eddm ", std::nullopt, "EDDM", ""},
      {"three characters", "LAX", std::nullopt, "LAX", ""},
      {"latitude out of range", "91, 10", std::nullopt, "", "latitude -90 to 90"},
      {"locale comma is no decimal point", "47,26 11,35", std::nullopt, "", "Not a position"},
      {"no second number", "47.26,", std::nullopt, "", "Not a position"},
      {"too long for a code", "EDDMX", std::nullopt, "", "Not an airport code or a position"},
      {"empty", "   ", std::nullopt, "", "Type an airport code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CentreInput in = parse_centre_input(c.text);
    EXPECT_EQ(in.position, c.position);
    EXPECT_EQ(in.airport_code, c.airport);
    if (*c.error_part) {
      EXPECT_THAT(in.error, HasSubstr(c.error_part));
    } else {
      EXPECT_EQ(in.error, "");
    }
  }
}

TEST_F(QuillonWindowTest, ListedAircraftAppearInTheListAndOnTheMapWithTheOwnOneMarked) {
  const std::string own = *compute_own_icao(KEY);
  json own_plane = plane(own, "OWN1", 47.0, 11.0, 9000);
  json other = plane("3C4B26", "DLH4AB", 47.1, 11.1, 35000);
  other["aircraft_type"] = "A320";
  other["origin"] = json{{"icao", "EDDM"}};
  server_.set_traffic(json::array({own_plane, other, plane("4B1805", "", 46.9, 10.9)}));
  QuillonWindow& w = open();

  ASSERT_TRUE(wait_state("Last update "));
  EXPECT_THAT(w.state_text(), HasSubstr("(3 aircraft)"));
  EXPECT_EQ(find<ElidedLabel>("status_label")->full_text().toStdString(), w.state_text());
  ASSERT_TRUE(QTest::qWaitFor([&] { return list_rows() == 3; }, 5000));
  // Nearest the own aircraft first; it is followed and so in the map's middle.
  EXPECT_EQ(list_keys().front(), own);
  ASSERT_NE(w.traffic().own_aircraft(), nullptr);
  EXPECT_EQ(w.traffic().own_aircraft()->key, own);
  EXPECT_TRUE(row(own)->font(0).bold());
  EXPECT_FALSE(row("3C4B26")->font(0).bold());
  EXPECT_EQ(row("3C4B26")->text(0).toStdString(), "DLH4AB");
  EXPECT_EQ(row("3C4B26")->text(1).toStdString(), "FL350");
  EXPECT_EQ(row("3C4B26")->text(2).toStdString(), "250 kt");
  EXPECT_EQ(row("4B1805")->text(0).toStdString(), "(4B1805)");
  EXPECT_FALSE(find<QLabel>("map_overlay")->isVisible());

  paint();
  const auto own_at = w.canvas()->drawn_position(own);
  ASSERT_TRUE(own_at.has_value());
  EXPECT_NEAR(own_at->x(), w.canvas()->width() / 2.0, 1.0);
  EXPECT_NEAR(own_at->y(), w.canvas()->height() / 2.0, 1.0);
  const auto other_at = w.canvas()->drawn_position("3C4B26");
  ASSERT_TRUE(other_at.has_value());
  EXPECT_GT(other_at->x(), own_at->x());  // east
  EXPECT_LT(other_at->y(), own_at->y());  // north
  EXPECT_TRUE(w.canvas()->drawn_position("4B1805").has_value());
  QDir().mkpath(TARVIK_SCREENSHOT_DIR);
  EXPECT_TRUE(w.grab().save(QString(TARVIK_SCREENSHOT_DIR) + "/quillon_traffic.png"));

  // Sorting by callsign: the one without a callsign goes last, in either order.
  QTest::mouseClick(list()->header()->viewport(), Qt::LeftButton, {},
                    QPoint(list()->header()->sectionViewportPosition(0) + 5, list()->header()->height() / 2));
  EXPECT_EQ(list_keys(), (std::vector<std::string>{"3C4B26", own, "4B1805"}));
  QTest::mouseClick(list()->header()->viewport(), Qt::LeftButton, {},
                    QPoint(list()->header()->sectionViewportPosition(0) + 5, list()->header()->height() / 2));
  EXPECT_EQ(list_keys(), (std::vector<std::string>{own, "3C4B26", "4B1805"}));
}

TEST_F(QuillonWindowTest, SelectionInTheListSelectsOnTheMapAndBackWithAllMembersInTheDetails) {
  json other = plane("3C4B26", "DLH4AB", 47.1, 11.1, 35000);
  other["aircraft_type"] = "A320";
  other["squawk_code"] = "1000";
  other["departure_airport"] = "EDDM";
  other["arrival_airport"] = "LOWW";
  other["pilot_rating"] = "S2";
  server_.set_traffic(json::array({plane("4B1805", "SWR12", 46.9, 10.9), other}));
  QuillonWindow& w = open();
  w.centre_on(47.0, 11.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return list_rows() == 2; }, 10000));

  list()->setCurrentIndex(row("3C4B26")->index);
  EXPECT_EQ(w.canvas()->selected(), "3C4B26");
  const std::string details = find<QPlainTextEdit>("details_view")->toPlainText().toStdString();
  EXPECT_THAT(details, HasSubstr("Callsign: DLH4AB"));
  EXPECT_THAT(details, HasSubstr("ICAO address: 3C4B26"));
  EXPECT_THAT(details, HasSubstr("Squawk: 1000"));
  EXPECT_THAT(details, HasSubstr("Model: A320"));
  EXPECT_THAT(details, HasSubstr("Departure: EDDM"));
  EXPECT_THAT(details, HasSubstr("Arrival: LOWW"));
  EXPECT_THAT(details, HasSubstr("pilot_rating: S2"));
  // The list's row and the data block carry them too.
  EXPECT_EQ(row("3C4B26")->text(4).toStdString(), "A320");
  EXPECT_EQ(row("3C4B26")->text(5).toStdString(), "EDDM → LOWW");
  EXPECT_EQ(row("3C4B26")->text(6).toStdString(), "1000");
  paint();
  EXPECT_THAT(w.canvas()->drawn_label_lines("3C4B26").join('|').toStdString(),
              HasSubstr("A320  EDDM → LOWW  1000"));
  w.resize(1366, 768);
  QDir().mkpath(TARVIK_SCREENSHOT_DIR);
  EXPECT_TRUE(w.grab().save(QString(TARVIK_SCREENSHOT_DIR) + "/quillon_details.png"));

  // A click on the other aircraft on the map selects it in the list.
  paint();
  const auto at = w.canvas()->drawn_position("4B1805");
  ASSERT_TRUE(at.has_value());
  QTest::mouseClick(w.canvas(), Qt::LeftButton, {}, at->toPoint());
  EXPECT_EQ(w.canvas()->selected(), "4B1805");
  ASSERT_TRUE(list()->currentIndex().isValid());
  EXPECT_EQ(list()->currentIndex().siblingAtColumn(0).data(Qt::UserRole).toString().toStdString(), "4B1805");
  EXPECT_TRUE(list()->selectionModel()->isRowSelected(list()->currentIndex().row(), {}));
  EXPECT_THAT(find<QPlainTextEdit>("details_view")->toPlainText().toStdString(), HasSubstr("Callsign: SWR12"));

  // A click on empty map clears both.
  QTest::mouseClick(w.canvas(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(w.canvas()->selected(), "");
  EXPECT_TRUE(list()->selectionModel()->selectedRows().isEmpty());
  EXPECT_EQ(find<QPlainTextEdit>("details_view")->toPlainText().toStdString(), "");
}

TEST_F(QuillonWindowTest, EachStateIsShownPlainlyInTheStatusLineAndOnTheEmptyMap) {
  struct Case {
    const char* name;
    std::function<void(FakeMultiplayerServer&)> script;
    bool no_key;
    bool nothing_listening;
    std::vector<std::string> parts;
  };
  const RawTcpPort refusing(RawTcpPort::Mode::refusing);
  const Case cases[] = {
      {"no API key in the configuration", {}, true, false,
       {"Not configured: no API key — put \"api_key\" in tarvik.json"}},
      {"nothing listening", {}, false, true,
       {"Server unreachable: ", "127.0.0.1:" + std::to_string(refusing.port())}},
      {"key refused with the server's detail",
       [](FakeMultiplayerServer& s) { s.set_reply("GET", "/api/traffic", Reply::json(401, {{"detail", "Invalid API key"}})); },
       false, false, {"API key refused: Invalid API key"}},
      {"server error",
       [](FakeMultiplayerServer& s) { s.set_reply("GET", "/api/traffic", Reply::json(500, {{"detail", "database down"}})); },
       false, false, {"Bad answer from the server: HTTP 500", "database down"}},
      {"not JSON",
       [](FakeMultiplayerServer& s) { s.set_reply("GET", "/api/traffic", Reply::text(200, "INFO: starting up")); },
       false, false, {"Bad answer from the server: ", "not JSON"}},
      {"an empty list", [](FakeMultiplayerServer& s) { s.set_traffic(json::array()); }, false, false,
       {"No traffic within 50 nm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_script("GET", "/api/traffic");
    if (c.script) c.script(server_);
    const std::string url = c.nothing_listening ? "http://127.0.0.1:" + std::to_string(refusing.port()) : server_.base_url();
    QuillonWindow& w = open(url, c.no_key ? std::nullopt : std::optional<std::string>(KEY));
    ASSERT_TRUE(wait_state(c.parts.front())) << w.state_text();
    for (const auto& part : c.parts) EXPECT_THAT(w.state_text(), HasSubstr(part));
    EXPECT_EQ(find<ElidedLabel>("status_label")->full_text().toStdString(), w.state_text());
    auto* overlay = find<QLabel>("map_overlay");
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_THAT(overlay->text().toStdString(), HasSubstr(w.state_text()));
    // Without a key nothing is asked of the server (this row comes first).
    if (c.no_key) {
      EXPECT_EQ(server_.count("GET", "/api/traffic"), 0);
      QDir().mkpath(TARVIK_SCREENSHOT_DIR);
      EXPECT_TRUE(w.grab().save(QString(TARVIK_SCREENSHOT_DIR) + "/quillon_not_configured.png"));
    }
  }
}

TEST_F(QuillonWindowTest, AFailureAfterAGoodAnswerKeepsTheTrafficAndSaysWhenTheLastGoodAnswerCame) {
  server_.set_traffic(json::array({plane("3C4B26", "DLH4AB", 47.1, 11.1)}));
  QuillonWindow& w = open();
  ASSERT_TRUE(wait_state("Last update "));
  const std::string good_time = w.state_text().substr(std::string("Last update ").size(), 8);
  server_.set_reply("GET", "/api/traffic", Reply::json(403, {{"detail", "key revoked"}}));
  ASSERT_TRUE(wait_state("API key refused: key revoked"));
  EXPECT_THAT(w.state_text(), HasSubstr("last good answer " + good_time));
  EXPECT_NE(w.traffic().find("3C4B26"), nullptr);
  EXPECT_FALSE(find<QLabel>("map_overlay")->isVisible());
}

TEST_F(QuillonWindowTest, AnUnusableConfigurationFileIsShownInTheWindow) {
  config_.write("tarvik.json", "{\"api_key\": ");
  QuillonWindow& w = open();
  auto* problems = find<QLabel>("config_problems_label");
  EXPECT_TRUE(problems->isVisible());
  EXPECT_THAT(problems->text().toStdString(), HasSubstr("tarvik.json"));
  (void)w;
}

TEST_F(QuillonWindowTest, TypedPositionsAndAirportsCentreTheMapAndThePoll) {
  server_.set_traffic(json::array());
  server_.on("GET", "/api/airport", [](const tarvik::testing::RecordedRequest& r) {
    if (r.query_value("icao_code") == "XSRV")
      return Reply::json(200, {{"icao_code", "XSRV"}, {"name", "Server Field"}, {"latitude", 48.3538}, {"longitude", 11.7861},
                               {"elevation_ft", 1487}});
    if (r.query_value("icao_code") == "NOPO") return Reply::json(200, {{"icao_code", "NOPO"}, {"elevation_ft", 10}});
    return Reply::json(404, {{"detail", "Airport not found"}});
  });
  QuillonWindow& w = open();
  EXPECT_TRUE(w.following());

  type_centre("47.26, 11.35");
  EXPECT_TRUE(wait_centre(47.26, 11.35));
  EXPECT_FALSE(w.following());
  EXPECT_FALSE(find<QCheckBox>("follow_own_checkbox")->isChecked());
  ASSERT_TRUE(QTest::qWaitFor([&] { return last_query("lat") == 47.26 && last_query("lon") == 11.35; }, 10000));

  // Codes the built-in table knows need no server: ICAO, IATA, a name's beginning.
  for (const char* typed : {"eddm", "MUC", "Munich Airport"}) {
    SCOPED_TRACE(typed);
    type_centre("0, 0");
    type_centre(typed);
    EXPECT_TRUE(wait_centre(48.353802, 11.7861));
    EXPECT_THAT(find<QLabel>("centre_message_label")->text().toStdString(), HasSubstr("Centred on EDDM (Munich"));
  }
  EXPECT_TRUE(server_.requests_for("GET", "/api/airport").empty());
  EXPECT_EQ(w.canvas()->drawn_airport_codes(true).empty(), false);

  type_centre("xsrv");
  EXPECT_TRUE(wait_centre(48.3538, 11.7861));
  EXPECT_THAT(find<QLabel>("centre_message_label")->text().toStdString(), HasSubstr("Centred on XSRV (Server Field)"));
  const auto asked = server_.requests_for("GET", "/api/airport");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().query_value("icao_code"), "XSRV");
  EXPECT_EQ(asked.back().header("X-API-Key"), KEY);
  ASSERT_TRUE(QTest::qWaitFor([&] { return last_query("lat") == 48.3538; }, 10000));

  // Unknown airports and answers without a position leave the map where it is.
  for (const auto& [code, expected] : {std::pair{"ZZZZ", "Airport ZZZZ not found in server database"},
                                       std::pair{"NOPO", "Airport NOPO: the server's answer gives no position"}}) {
    const std::string message = expected;
    type_centre(code);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QLabel>("centre_message_label")->text().toStdString() == message; }, 10000));
    EXPECT_TRUE(wait_centre(48.3538, 11.7861));
  }
  type_centre("north pole");
  EXPECT_THAT(find<QLabel>("centre_message_label")->text().toStdString(), HasSubstr("Not a position"));

  // The radius in nautical miles goes out as the server's statute miles.
  auto* radius = find<QComboBox>("radius_combo");
  radius->setCurrentIndex(radius->findData(100));
  ASSERT_TRUE(QTest::qWaitFor([&] { return last_query("radius_miles") && *last_query("radius_miles") == 115.08; }, 10000));
  EXPECT_TRUE(wait_state("No traffic within 100 nm"));
}

TEST_F(QuillonWindowTest, ACentreGivenRightAfterConstructionIsWhatTheFirstPollAsksAbout) {
  QuillonOptions o;
  o.server_url = server_.base_url();
  o.api_key = KEY;
  o.embedded = true;
  window_ = std::make_unique<QuillonWindow>(std::move(o));
  window_->centre_on(-33.9461, 151.1772);  // as a host does for a controller's position
  EXPECT_TRUE(window_->windowTitle().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_.count("GET", "/api/traffic") >= 1; }, 10000));
  const auto first = server_.requests_for("GET", "/api/traffic").front();
  EXPECT_EQ(first.query_value("lat"), "-33.9461");
  EXPECT_EQ(first.query_value("lon"), "151.1772");
  EXPECT_EQ(first.query_value("radius_miles"), "57.54");
}

TEST_F(QuillonWindowTest, TheMapFollowsTheOwnAircraftUntilTheUserPansIt) {
  server_.set_traffic(json::array());
  QuillonWindow& w = open();
  w.set_own_fix(47.5, 11.5, 8000, 120, 45, T0);
  EXPECT_TRUE(wait_centre(47.5, 11.5));
  ASSERT_NE(w.traffic().own_aircraft(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return last_query("lat") == 47.5; }, 10000));
  w.set_own_fix(47.6, 11.6, 8000, 120, 45, T0 + 1);
  EXPECT_TRUE(wait_centre(47.6, 11.6));

  // A zoom keeps following; a pan stops it.
  QWheelEvent wheel(QPointF(10, 10), w.canvas()->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w.canvas(), &wheel);
  EXPECT_TRUE(w.following());
  EXPECT_TRUE(wait_centre(47.6, 11.6));

  drag_map({300, 300}, {420, 360});
  // The status line shows the point under the cursor.
  const GeoPoint under = w.canvas()->view().to_geo(420, 360);
  const std::string cursor = find<QLabel>("cursor_label")->text().toStdString();
  const CentreInput read_back = parse_centre_input(cursor);
  ASSERT_TRUE(read_back.position.has_value()) << cursor;
  EXPECT_NEAR(read_back.position->lat, under.lat, 1e-4);
  EXPECT_NEAR(read_back.position->lon, under.lon, 1e-4);
  EXPECT_FALSE(w.following());
  EXPECT_FALSE(find<QCheckBox>("follow_own_checkbox")->isChecked());
  const GeoPoint panned = w.canvas()->centre();
  EXPECT_GT(std::abs(panned.lon - 11.6), 1e-3);
  w.set_own_fix(47.7, 11.7, 8000, 120, 45, T0 + 2);
  EXPECT_TRUE(wait_centre(panned.lat, panned.lon));
  // The poll goes where the user looks, once the map has settled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return last_query("lat") && std::abs(*last_query("lat") - panned.lat) < 1e-9; }, 10000));

  // Ticking the box follows again.
  find<QCheckBox>("follow_own_checkbox")->setChecked(true);
  EXPECT_TRUE(w.following());
  EXPECT_TRUE(wait_centre(47.7, 11.7));
}

TEST_F(QuillonWindowTest, AnAircraftNoLongerListedFadesAndGoes) {
  server_.set_traffic(json::array({plane("3C4B26", "DLH4AB", 47.1, 11.1), plane("4B1805", "SWR12", 47.0, 11.0)}));
  QuillonWindow& w = open();
  w.centre_on(47.0, 11.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return list_rows() == 2; }, 10000));
  list()->setCurrentIndex(row("3C4B26")->index);
  server_.set_traffic(json::array({plane("4B1805", "SWR12", 47.0, 11.0)}));
  const int asked = server_.count("GET", "/api/traffic");
  ASSERT_TRUE(server_.wait_for_count("GET", "/api/traffic", asked + 2, 10));

  *clock_ = T0 + 45.0;  // past the fade, before gone
  // Once an answer at the new time has come, the listed one is fresh and the other fades.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    paint();
    const auto o = w.canvas()->drawn_opacity("3C4B26");
    return o && *o < 0.9 && *o > 0.1 && w.canvas()->drawn_opacity("4B1805") == 1.0;
  }, 10000));
  EXPECT_TRUE(row("3C4B26").has_value());

  *clock_ = T0 + 61.0;
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.traffic().find("3C4B26") == nullptr; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !row("3C4B26").has_value(); }, 5000));
  paint();
  EXPECT_FALSE(w.canvas()->drawn_position("3C4B26").has_value());
  EXPECT_TRUE(w.canvas()->drawn_position("4B1805").has_value());
  EXPECT_EQ(w.canvas()->selected(), "");
  EXPECT_EQ(find<QPlainTextEdit>("details_view")->toPlainText().toStdString(), "");
}

TEST_F(QuillonWindowTest, SetConnectionPointsTheMapAtAnotherServerAndKey) {
  FakeMultiplayerServer other;
  other.set_traffic(json::array({plane("AAAAAA", "OTHER1", 10.0, 10.0)}));
  server_.set_traffic(json::array({plane("3C4B26", "DLH4AB", 47.1, 11.1)}));
  QuillonWindow& w = open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.traffic().find("3C4B26") != nullptr; }, 10000));

  w.set_connection(other.base_url(), "another-key");
  EXPECT_EQ(w.traffic().find("3C4B26"), nullptr);
  EXPECT_EQ(find<QLineEdit>("server_url_entry")->text().toStdString(), other.base_url());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.traffic().find("AAAAAA") != nullptr; }, 10000));
  // The old key never went to the new server.
  for (const auto& r : other.requests()) EXPECT_EQ(r.header("X-API-Key"), "another-key");
  EXPECT_EQ(w.traffic().find("3C4B26"), nullptr);

  // The server field and Apply do the same with the key kept.
  server_.clear_requests();
  find<QLineEdit>("server_url_entry")->setText(QString::fromStdString(server_.base_url()));
  QTest::mouseClick(find<QPushButton>("apply_server_button"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.traffic().find("3C4B26") != nullptr; }, 10000));
  EXPECT_EQ(w.traffic().find("AAAAAA"), nullptr);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("X-API-Key"), "another-key");
}

TEST_F(QuillonWindowTest, NotConfiguredOffersTheSettingsAndASavedKeyIsUsedAtOnce) {
  server_.set_traffic(json::array());
  config_.write("tarvik.json", R"({"server": ")" + server_.base_url() + R"("})");
  QuillonWindow& w = open(server_.base_url(), std::nullopt);
  ASSERT_TRUE(wait_state("Not configured"));
  auto* settings_button = find<QPushButton>("open_settings_button");
  EXPECT_TRUE(settings_button->isVisible());
  QTest::mouseClick(settings_button, Qt::LeftButton);
  auto* dialog = w.findChild<settings::SettingsDialog*>();
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QLineEdit*>("api_key_entry")->setText("saved-key");
  ASSERT_TRUE(dialog->save());
  ASSERT_TRUE(wait_state("No traffic within")) << w.state_text();
  EXPECT_FALSE(settings_button->isVisible());
  EXPECT_EQ(server_.requests_for("GET", "/api/traffic").back().header("X-API-Key"), "saved-key");
  dialog->close();
}

TEST_F(QuillonWindowTest, FollowsTheFixAClientSharesWithinTwoSeconds) {
  TempDir share;
  tweak_ = [&](QuillonOptions& o) { o.own_fix_folder = share.path(); };
  server_.set_traffic(json::array());
  QuillonWindow& w = open();
  auto* message = find<QLabel>("centre_message_label");
  ASSERT_TRUE(QTest::qWaitFor([&] { return message->text() == OWN_NOT_FOUND_TEXT; }, 2000));
  EXPECT_TRUE(message->isVisible());

  OwnFixWriter client(share.path());
  client.publish(OwnFix{47.5, 11.5, 5000.0, 200.0, 90.0, T0});
  ASSERT_TRUE(client.flush());
  QElapsedTimer found;
  found.start();
  EXPECT_TRUE(wait_centre(47.5, 11.5));
  EXPECT_LT(found.elapsed(), 2000) << "followed within 2 s";
  EXPECT_TRUE(w.following());
  ASSERT_NE(w.traffic().own_aircraft(), nullptr);
  EXPECT_TRUE(message->text().isEmpty());
  EXPECT_EQ(list_header(3).toStdString(), "Distance (own)");
  ASSERT_TRUE(QTest::qWaitFor([&] { return last_query("lat") == 47.5 && last_query("lon") == 11.5; }, 10000));

  // The client's aircraft moves on; the map goes with it.
  clock_->store(T0 + 1.0);
  client.publish(OwnFix{47.8, 11.5, 5200.0, 200.0, 0.0, T0 + 1.0});
  ASSERT_TRUE(client.flush());
  EXPECT_TRUE(wait_centre(47.8, 11.5));

  // A controller's client shares its fixed position: the scope round it.
  OwnFix atc{50.0333, 8.5706, 364.0, 0.0, 0.0, T0 + 2.0};
  atc.fixed_position = true;
  clock_->store(T0 + 2.0);
  client.publish(atc);
  ASSERT_TRUE(client.flush());
  EXPECT_TRUE(wait_centre(50.0333, 8.5706));
  EXPECT_TRUE(w.scope());
}

TEST_F(QuillonWindowTest, KeepsItsCentreAndRadiusBetweenRunsAndSaysTheOwnAircraftIsNotFound) {
  TempDir state;
  const auto file = state.path() / "quillon_view.json";
  tweak_ = [&](QuillonOptions& o) { o.view_file = file; };
  server_.set_traffic(json::array());
  {
    QuillonWindow& w = open();
    EXPECT_EQ(find<QLabel>("centre_message_label")->text(), OWN_NOT_FOUND_TEXT);
    EXPECT_EQ(list_header(3).toStdString(), "Distance (centre)");
    w.centre_on(46.5, 7.5);
    auto* radius = find<QComboBox>("radius_combo");
    radius->setCurrentIndex(radius->findData(200));
    window_.reset();
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(read_view_file(file), (RememberedView{{46.5, 7.5}, 200}));

  QuillonWindow& w = open();
  EXPECT_NEAR(w.canvas()->centre().lat, 46.5, 1e-9);
  EXPECT_NEAR(w.canvas()->centre().lon, 7.5, 1e-9);
  EXPECT_EQ(w.radius_nm(), 200);
  EXPECT_EQ(find<QComboBox>("radius_combo")->currentData().toInt(), 200);
  EXPECT_TRUE(w.following()) << "it still waits for the own aircraft";
  EXPECT_EQ(find<QLabel>("centre_message_label")->text(), OWN_NOT_FOUND_TEXT);
  ASSERT_TRUE(QTest::qWaitFor([&] { return last_query("lat") == 46.5 && last_query("lon") == 7.5; }, 10000));

  // Files that hold no usable view are passed over.
  for (const char* text : {"", "{}", "[1]", "{\"latitude\": 91, \"longitude\": 0, \"radius_nm\": 50}",
                           "{\"latitude\": 1, \"longitude\": 2, \"radius_nm\": 0.5}",
                           "{\"latitude\": 1, \"longitude\": 2, \"radius_nm\": \"50\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_view_file(state.write("bad.json", text)).has_value());
  }
  EXPECT_FALSE(read_view_file(state.path() / "missing.json").has_value());
}

TEST_F(QuillonWindowTest, ScopeFiltersTrafficAndRaisesConflictAlertsTheStatusLineCounts) {
  json west = plane("3C0001", "DLH1", 47.0, 10.95, 10000);
  json east = plane("3C0002", "SWR2", 47.0, 11.05, 10000);
  east["track"] = 270.0;
  json high = plane("3C0003", "AUA3", 47.2, 11.0, 30000);
  json taxiing = plane("3C0004", "EWG4", 47.0, 11.0, 10000);  // in the middle of the pair, on the ground
  taxiing["ground_speed"] = 12.0;
  json tower = plane("3C0005", "ATC_LOWI_TWR", 47.26, 11.34, 1900);
  tower["ground_speed"] = 0.0;
  server_.set_traffic(json::array({west, east, high, taxiing, tower}));
  QuillonWindow& w = open();
  w.set_atc_position(47.26, 11.34);
  EXPECT_TRUE(w.scope());
  EXPECT_TRUE(find<QCheckBox>("scope_checkbox")->isChecked());
  EXPECT_EQ(w.canvas()->style(), MapStyle::scope);

  auto* conflicts = find<QListWidget>("conflict_list");
  ASSERT_TRUE(QTest::qWaitFor([&] { return conflicts->count() == 1; }, 10000));
  EXPECT_TRUE(conflicts->isVisible());
  const std::string alert = conflicts->item(0)->text().toStdString();
  EXPECT_THAT(alert, HasSubstr("DLH1"));
  EXPECT_THAT(alert, HasSubstr("SWR2"));
  EXPECT_THAT(alert, HasSubstr("in 29 s")) << "4.09 nm closing at 500 kt";
  paint();
  EXPECT_TRUE(w.canvas()->drawn_in_conflict("3C0001"));
  EXPECT_FALSE(w.canvas()->drawn_in_conflict("3C0004")) << "aircraft on the ground take no part";
  EXPECT_TRUE(wait_state("Last update"));
  EXPECT_THAT(w.state_text(), HasSubstr("(4 aircraft, 1 station"));
  EXPECT_THAT(w.state_text(), HasSubstr("1 conflict"));
  std::filesystem::create_directories(std::filesystem::path(TARVIK_SCREENSHOT_DIR));
  window_->resize(1366, 768);
  QApplication::processEvents();
  EXPECT_TRUE(window_->grab().save(QString::fromLatin1(TARVIK_SCREENSHOT_DIR) + "/quillon_scope_conflict.png"));

  // The altitude band and the ground traffic, with the status line's count of what is left.
  auto* from = find<QSpinBox>("altitude_from_spin");
  auto* to = find<QSpinBox>("altitude_to_spin");
  auto* ground = find<QCheckBox>("hide_ground_checkbox");
  from->setValue(20000);
  EXPECT_THAT(w.state_text(), HasSubstr("(1 aircraft, 1 station, 3 hidden by the filter"));
  from->setValue(0);
  to->setValue(20000);
  EXPECT_THAT(w.state_text(), HasSubstr("(3 aircraft, 1 station, 1 hidden by the filter"));
  to->setValue(0);
  ground->setChecked(true);
  EXPECT_THAT(w.state_text(), HasSubstr("(3 aircraft, 1 station, 1 hidden by the filter"));
  paint();
  EXPECT_FALSE(w.canvas()->drawn_position("3C0004").has_value());
  EXPECT_TRUE(w.canvas()->drawn_position("3C0005").has_value()) << "the tower stays";

  // The ruler works on the window's map.
  QWidget* c = w.canvas();
  const QPoint a(200, 200), b(400, 200);
  QMouseEvent press(QEvent::MouseButtonPress, a, c->mapToGlobal(a), Qt::RightButton, Qt::RightButton, Qt::NoModifier);
  QApplication::sendEvent(c, &press);
  QMouseEvent move(QEvent::MouseMove, b, c->mapToGlobal(b), Qt::NoButton, Qt::RightButton, Qt::NoModifier);
  QApplication::sendEvent(c, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, b, c->mapToGlobal(b), Qt::RightButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(c, &release);
  ASSERT_TRUE(w.canvas()->ruler().has_value());
  EXPECT_GT(w.canvas()->ruler()->distance_nm, 1.0);
  EXPECT_TRUE(w.canvas()->centre().lat == 47.26) << "a ruler does not pan";
}

TEST_F(QuillonWindowTest, StoredConflictThresholdsReachTheDetectionAndABadOneGivesTheDefault) {
  const auto conflict_rows = [&] {
    auto* list = find<QListWidget>("conflict_list");
    return QTest::qWaitFor([&] { return list->count() == 1; }, 10000) ? list->item(0)->text().toStdString()
                                                                       : std::string("(no conflict listed)");
  };
  // Side by side 5 nm and 1,500 ft apart: no conflict by 3 nm and 1,000 ft, one by 6 nm and 2,000 ft.
  config_.write("tarvik.json", R"({"conflict_lateral_nm": 6, "conflict_vertical_ft": 2000})");
  server_.set_traffic(json::array({plane("3C0001", "DLH1", 47.0, 11.0, 10000),
                                   plane("3C0002", "SWR2", 47.0 + 5.0 / 60.0, 11.0, 11500)}));
  open();
  EXPECT_THAT(conflict_rows(), HasSubstr("DLH1 – SWR2: now"));
  EXPECT_FALSE(find<QLabel>("config_problems_label")->isVisible());
  window_.reset();

  // 0.1 nm would let a pair 2 nm apart pass; the default 3 nm in its place does not.
  config_.write("tarvik.json", R"({"conflict_lateral_nm": 0.1})");
  server_.set_traffic(json::array({plane("3C0001", "DLH1", 47.0, 11.0, 10000),
                                   plane("3C0002", "SWR2", 47.0 + 2.0 / 60.0, 11.0, 10000)}));
  open();
  EXPECT_THAT(conflict_rows(), HasSubstr("DLH1 – SWR2: now"));
  auto* problems = find<QLabel>("config_problems_label");
  EXPECT_TRUE(problems->isVisible());
  EXPECT_THAT(problems->text().toStdString(),
              HasSubstr("\"conflict_lateral_nm\" is not used: its \"conflict_lateral_nm\" value is below the smallest "
                        "that makes sense, 0.5 nautical miles"));
  EXPECT_THAT(problems->text().toStdString(), HasSubstr("Until then the maps use the default, 3 nm."));
  window_->resize(1366, 768);
  QApplication::processEvents();
  std::filesystem::create_directories(std::filesystem::path(TARVIK_SCREENSHOT_DIR));
  EXPECT_TRUE(window_->grab().save(QString::fromLatin1(TARVIK_SCREENSHOT_DIR) + "/quillon_bad_threshold.png"));
}

}  // namespace
}  // namespace tarvik::map
