// The map's layers offscreen: the ruler, the scope with its filter, data blocks that are
// dragged to another side, conflict marks, controllers' stations, and numbers in a German locale.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLocale>
#include <QMouseEvent>
#include <QTest>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "builtin_airports.h"
#include "map_canvas_fixture.h"
#include "temp_dir.h"

namespace tarvik::map {
namespace {

using namespace fixture;

class MapLayersTest : public MapCanvasFixture {
 protected:
  void show(const std::vector<TrafficReport>& reports) {
    model.update(reports, 100.0);
    canvas.set_traffic(model, 100.0);
  }

  TrafficModel model;
};

TEST_F(MapLayersTest, RightDragAndShiftDragMeasureDistanceAndTrueBearingAndAClickClears) {
  struct Case {
    const char* name;
    Qt::MouseButton button;
    Qt::KeyboardModifiers mods;
    QPointF from, to;
    double bearing;
  };
  const Case cases[] = {
      {"right-drag east", Qt::RightButton, Qt::NoModifier, {200, 300}, {600, 300}, 90.0},
      {"shift-drag south", Qt::LeftButton, Qt::ShiftModifier, {400, 100}, {400, 500}, 180.0},
      {"right-drag north-west", Qt::RightButton, Qt::NoModifier, {500, 400}, {300, 200}, 315.0},
  };
  int reports = 0;
  canvas.on_ruler = [&](const std::optional<RulerReading>&) { ++reports; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GeoPoint centre_before = canvas.centre();
    drag(c.from, c.to, c.button, c.mods);
    ASSERT_TRUE(canvas.ruler().has_value());
    const GeoPoint a = canvas.view().to_geo(c.from.x(), c.from.y());
    const GeoPoint b = canvas.view().to_geo(c.to.x(), c.to.y());
    EXPECT_NEAR(canvas.ruler()->distance_nm, distance_nm(a, b), 1e-9);
    EXPECT_NEAR(canvas.ruler()->bearing_deg, c.bearing, 2.0) << "true bearing, a Mercator map keeps angles";
    EXPECT_TRUE(canvas.centre() == centre_before) << "measuring does not pan";
    paint();
  }
  EXPECT_GE(reports, 3);
  // About 200 nm across 800 px: the eastward 400 px are about 100 nm.
  drag({200, 300}, {600, 300}, Qt::RightButton);
  EXPECT_NEAR(canvas.ruler()->distance_nm, 100.0, 2.0);
  const QString text = ruler_text(*canvas.ruler());
  EXPECT_TRUE(text.startsWith(QString::number(canvas.ruler()->distance_nm, 'f', 1))) << text.toStdString();
  EXPECT_TRUE(text.endsWith(QStringLiteral(" nm  089°T"))) << "a great circle east leaves north of east: " << text.toStdString();
  drag({400, 100}, {400, 500}, Qt::RightButton);
  EXPECT_TRUE(ruler_text(*canvas.ruler()).endsWith(QStringLiteral(" nm  180°T")));

  std::string selected = "none";
  canvas.on_selected = [&](const std::string& k) { selected = k; };
  QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(100, 100));
  EXPECT_FALSE(canvas.ruler().has_value());
  EXPECT_EQ(selected, "");

  drag({200, 300}, {600, 300}, Qt::RightButton);
  QTest::keyClick(&canvas, Qt::Key_Escape);
  EXPECT_FALSE(canvas.ruler().has_value());
}

TEST(NmText, WholeNumbersWithoutAndOthersWithATenth) {
  const std::pair<double, const char*> cases[] = {{0.2, "0.2 nm"}, {0.5, "0.5 nm"}, {1.0, "1 nm"},   {12.5, "12.5 nm"},
                                                  {20.0, "20 nm"}, {99.5, "99.5 nm"}, {250.0, "250 nm"}, {2000.0, "2000 nm"}};
  for (const auto& [nm, text] : cases) EXPECT_EQ(nm_text(nm).toStdString(), text) << nm;
}

TEST_F(MapLayersTest, RulerTextsTable) {
  struct Case {
    double nm, bearing;
    const char* text;
  };
  const Case cases[] = {
      {0.0, 0.0, "0.0 nm  000°T"},   {12.34, 7.4, "12.3 nm  007°T"}, {99.96, 359.6, "100.0 nm  000°T"},
      {250.4, 271.5, "250 nm  272°T"}, {3.05, 180.0, "3.0 nm  180°T"},
  };
  for (const Case& c : cases) {
    RulerReading r;
    r.distance_nm = c.nm;
    r.bearing_deg = c.bearing;
    EXPECT_EQ(ruler_text(r).toStdString(), c.text);
  }
}

TEST_F(MapLayersTest, FilterLeavesOutAltitudesAndGroundTrafficButNeverStationsOrTheOwnAircraft) {
  model.set_own_icao("3c0000");
  show({
      report("3c0000", "OWN1", 47.0, 11.0, 500.0, 10.0),          // own, on the ground
      report("3c0001", "LOW1", 47.1, 11.2, 4000.0),
      report("3c0002", "MID1", 47.2, 10.8, 15000.0),
      report("3c0003", "HIGH1", 46.9, 11.3, 37000.0),
      report("3c0004", "TAXI1", 47.05, 10.9, 1500.0, 12.0),       // on the ground
      report("3c0005", "NOALT", 46.8, 10.7, std::nullopt),
      report("3c0006", "ATC_EDDM_TWR", 47.3, 11.4, 1500.0, 0.0),  // a station
  });
  const auto keys = [&] {
    paint();
    auto k = canvas.drawn_keys();
    std::sort(k.begin(), k.end());
    return k;
  };
  struct Case {
    const char* name;
    TrafficFilter filter;
    std::vector<std::string> drawn;
    std::size_t filtered;
  };
  const std::vector<Case> cases = {
      {"none", {}, {"3c0000", "3c0001", "3c0002", "3c0003", "3c0004", "3c0005", "3c0006"}, 0},
      {"from 10000 ft", {10000.0, std::nullopt, false}, {"3c0000", "3c0002", "3c0003", "3c0006"}, 3},
      {"up to 20000 ft", {std::nullopt, 20000.0, false}, {"3c0000", "3c0001", "3c0002", "3c0004", "3c0006"}, 2},
      {"10000 to 20000 ft", {10000.0, 20000.0, false}, {"3c0000", "3c0002", "3c0006"}, 4},
      {"hide ground", {std::nullopt, std::nullopt, true}, {"3c0000", "3c0001", "3c0002", "3c0003", "3c0005", "3c0006"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    canvas.set_filter(c.filter);
    EXPECT_EQ(keys(), c.drawn);
    const DrawnCounts counts = canvas.drawn_counts();
    EXPECT_EQ(counts.filtered, c.filtered);
    EXPECT_EQ(counts.stations, 1U);
    EXPECT_EQ(counts.aircraft, c.drawn.size() - 1);
  }
  // The station: its callsign alone, no "1500 ft 0 kt".
  EXPECT_EQ(canvas.drawn_label_lines("3c0006"), QStringList{"ATC_EDDM_TWR"});
  EXPECT_EQ(canvas.drawn_label_lines("3c0002").size(), 2);
}

TEST_F(MapLayersTest, ScopeIsDarkAndItsDataBlocksCanBeDraggedToAnotherSide) {
  show({report("3c0001", "DLH12", 47.0, 11.0, 35000.0, 452.0)});
  const QImage map_image = paint();
  canvas.set_style(MapStyle::scope);
  const QImage scope_image = paint();
  // The open sea south of the Alps (the Adriatic is off screen): compare a corner's brightness.
  EXPECT_LT(pixel(scope_image, {5, 5}).lightness(), pixel(map_image, {5, 5}).lightness());
  EXPECT_LT(pixel(scope_image, {5, 5}).lightness(), 30);
  EXPECT_EQ(canvas.drawn_label_lines("3c0001"), (QStringList{"DLH12", "FL350  452"}));

  const QRectF before = *canvas.drawn_label_rect("3c0001");
  const QPointF at = *canvas.drawn_position("3c0001");
  EXPECT_GT(before.center().x(), at.x()) << "first to the east";
  // Dragged to the south-west of the target.
  drag(before.center(), at + QPointF(-before.width() / 2.0 - 12.0, before.height() / 2.0 + 12.0), Qt::LeftButton);
  ASSERT_TRUE(canvas.label_side("3c0001").has_value());
  EXPECT_EQ(*canvas.label_side("3c0001"), LabelSlot::SouthWest);
  paint();
  const QRectF after = *canvas.drawn_label_rect("3c0001");
  EXPECT_LT(after.right(), at.x());
  EXPECT_GT(after.top(), at.y() - 1.0);
  EXPECT_TRUE(canvas.centre() == ALPS) << "dragging a data block does not pan";
  EXPECT_EQ(canvas.selected(), "") << "nor selects";
}

TEST_F(MapLayersTest, ConflictPairsAreDrawnInRedAndCounted) {
  show({report("3c0001", "AAA1", 47.0, 10.6), report("3c0002", "BBB2", 47.0, 11.4), report("3c0003", "CCC3", 46.6, 11.0)});
  canvas.set_conflicts({{"3c0001", "3c0002", 45.0, false}, {"3c0001", "gone", 10.0, false}});
  const QImage image = paint();
  EXPECT_EQ(canvas.drawn_counts().conflicts, 1U) << "a pair is drawn only when both are";
  EXPECT_TRUE(canvas.drawn_in_conflict("3c0001"));
  EXPECT_TRUE(canvas.drawn_in_conflict("3c0002"));
  EXPECT_FALSE(canvas.drawn_in_conflict("3c0003"));
  const QColor c = pixel(image, *canvas.drawn_position("3c0001"));
  EXPECT_GT(c.red(), 200);
  EXPECT_LT(c.green(), 100);
  canvas.set_conflicts({});
  paint();
  EXPECT_FALSE(canvas.drawn_in_conflict("3c0001"));
}

// In a crowd only an evenly thinned share of the aircraft is offered a data block; the two of
// a conflict are offered one anyway, before the others, from the next layout on.
TEST_F(MapLayersTest, AConflictsPairIsLabelledInACrowdThinnedOfLabels) {
  std::vector<TrafficReport> reports;
  for (int i = 0; i < 2098; ++i)
    reports.push_back(report("a" + std::to_string(10000 + i), "", 46.1 + 0.04 * (i % 46), 8.7 + 0.04 * (i / 46)));
  reports.push_back(report("z00001", "PAIR1", 47.0, 12.0));
  reports.push_back(report("z00002", "PAIR2", 46.6, 12.4));
  show(reports);
  paint();
  ASSERT_EQ(canvas.drawn_keys().size(), reports.size());
  EXPECT_FALSE(canvas.label_shown("z00001")) << "not in the thinned share";
  EXPECT_FALSE(canvas.label_shown("z00002"));

  canvas.set_conflicts({{"z00001", "z00002", 60.0, false}});
  show(reports);
  paint();
  EXPECT_TRUE(canvas.label_shown("z00001"));
  EXPECT_TRUE(canvas.label_shown("z00002"));
  EXPECT_EQ(canvas.drawn_label_lines("z00001").front(), "PAIR1");
}

TEST_F(MapLayersTest, AirportsShowByZoomWithTheirCodesBelowTheAircraftAndTheMarkedOneAlways) {
  const AirportTable& table = builtin_airports();
  ASSERT_FALSE(table.empty());
  canvas.set_airports(&table);
  const Airport* munich = table.find("EDDM");
  const Airport* innsbruck = table.find("LOWI");
  ASSERT_NE(munich, nullptr);
  ASSERT_NE(innsbruck, nullptr);
  ASSERT_EQ(munich->size, AirportSize::Large);
  ASSERT_EQ(innsbruck->size, AirportSize::Medium);
  const auto has = [](const std::vector<std::string>& v, const std::string& code) {
    return std::find(v.begin(), v.end(), code) != v.end();
  };
  struct Case {
    const char* name;
    double across_nm;
    bool large, medium;
  };
  const Case cases[] = {
      {"200 nm: large and medium", 200.0, true, true},
      {"2000 nm: large only", 2000.0, true, false},
      {"the whole world: none", 30000.0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    canvas.set_centre({47.5, 11.5});
    canvas.set_zoom_span_nm(c.across_nm);
    paint();
    const auto codes = canvas.drawn_airport_codes();
    EXPECT_EQ(has(codes, "EDDM"), c.large);
    EXPECT_EQ(has(codes, "LOWI"), c.medium);
  }
  canvas.set_centre({47.5, 11.5});
  canvas.set_zoom_span_nm(200.0);
  paint();
  EXPECT_TRUE(has(canvas.drawn_airport_codes(true), "EDDM")) << "a lone large airport has room for its code";

  // A click on an airport marks it.
  std::optional<std::size_t> clicked;
  canvas.on_airport_selected = [&](std::size_t i) { clicked = i; };
  const ScreenPoint lowi = canvas.view().to_screen(innsbruck->position());
  QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(static_cast<int>(lowi.x + 0.5), static_cast<int>(lowi.y + 0.5)));
  ASSERT_TRUE(clicked.has_value());
  EXPECT_EQ(table.all()[*clicked].ident, innsbruck->ident);

  // An aircraft right on the airport takes the place its code would have had first.
  show({report("3c0001", "DLH1", munich->latitude, munich->longitude)});
  paint();
  EXPECT_TRUE(canvas.label_shown("3c0001"));
  EXPECT_EQ(canvas.drawn_counts().unlabelled, 0U) << "airport codes are not counted";

  // The marked airport is drawn and labelled even where the zoom shows none.
  canvas.set_zoom_span_nm(30000.0);
  canvas.set_marked_airport(static_cast<std::size_t>(munich - table.all().data()));
  paint();
  EXPECT_EQ(canvas.drawn_airport_codes(), std::vector<std::string>{"EDDM"});
  EXPECT_EQ(canvas.drawn_airport_codes(true), std::vector<std::string>{"EDDM"});
}

TEST_F(MapLayersTest, CrowdedDataBlocksMoveOutWithLeaderLinesAndTheRestAreCounted) {
  // A tight block 18 px apart: next to its symbol no data block has room, further out some do.
  std::vector<TrafficReport> reports;
  for (int i = 0; i < 49; ++i) {
    const GeoPoint at = canvas.view().to_geo(400.0 + 18.0 * (i % 7 - 3), 300.0 + 18.0 * (i / 7 - 3));
    reports.push_back(report("b" + std::to_string(1000 + i), "TVK" + std::to_string(i), at.lat, at.lon));
  }
  show(reports);
  paint();
  std::size_t leaders = 0;
  std::size_t unlabelled = 0;
  for (const std::string& k : canvas.drawn_keys()) {
    if (canvas.drawn_leader(k)) ++leaders;
    if (!canvas.label_shown(k)) ++unlabelled;
  }
  EXPECT_GT(leaders, 0U);
  EXPECT_GT(unlabelled, 0U);
  EXPECT_EQ(canvas.drawn_counts().unlabelled, unlabelled);
}

// Sets the C library's numbers to German for the test, building the locale in a temporary
// folder when the system has not got it.
class GermanNumbers {
 public:
  GermanNumbers() {
    saved_ = std::setlocale(LC_ALL, nullptr);
#ifdef _WIN32
    for (const char* name : {"de-DE", "German_Germany.1252", "German_Germany", "German", "deu"}) {
      ok_ = std::setlocale(LC_ALL, name) != nullptr;
      if (ok_) break;
    }
#else
    ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (!ok_) {
      const std::string out = (dir_.path() / "de_DE.UTF-8").string();
      const std::string cmd = "localedef -i de_DE -f UTF-8 '" + out + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0 || std::filesystem::exists(out)) {
        setenv("LOCPATH", dir_.path().string().c_str(), 1);
        ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
      }
    }
#endif
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  }
  ~GermanNumbers() {
    std::setlocale(LC_ALL, saved_.c_str());
    QLocale::setDefault(QLocale::c());
  }
  bool ok() const { return ok_; }

 private:
  tarvik::testing::TempDir dir_;
  std::string saved_;
  bool ok_ = false;
};

TEST_F(MapLayersTest, NumbersCarryADecimalPointInAGermanLocale) {
  GermanNumbers german;
  ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 could not be set";
  ASSERT_EQ(*std::localeconv()->decimal_point, ',') << "the C library writes German numbers now";

  canvas.set_zoom_span_nm(3.0);
  canvas.set_ring_radii_nm({0.5, 1.5});
  paint();
  const std::vector<QString> texts = canvas.overlay_texts();
  ASSERT_GE(texts.size(), 3U);
  EXPECT_EQ(texts[0].toStdString(), "0.5 nm");
  EXPECT_EQ(texts[1].toStdString(), "1.5 nm");
  for (const QString& t : texts) EXPECT_FALSE(t.contains(QLatin1Char(','))) << t.toStdString();

  drag({200, 300}, {260, 300}, Qt::RightButton);
  ASSERT_TRUE(canvas.ruler().has_value());
  EXPECT_FALSE(ruler_text(*canvas.ruler()).contains(QLatin1Char(',')));
  EXPECT_TRUE(ruler_text(*canvas.ruler()).contains(QLatin1Char('.')));
}

}  // namespace
}  // namespace tarvik::map
