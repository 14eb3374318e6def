// The map widget, offscreen at a fixed size: what it draws where, labels, and the mouse and keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "map_canvas_fixture.h"

namespace tarvik::map {
namespace {

using namespace fixture;
using MapCanvasTest = MapCanvasFixture;

TEST_F(MapCanvasTest, BuiltinWorldDrawsLandAndSea) {
  ASSERT_NE(world()->layer(WorldLayerKind::Coastline), nullptr);
  ASSERT_NE(world()->layer(WorldLayerKind::Border), nullptr);
  // Munich lies on land, the middle of the Tyrrhenian Sea not.
  const QImage alps = paint();
  const ScreenPoint munich = canvas.view().to_screen(48.14, 11.58);
  const QColor land = pixel(alps, munich.x, munich.y);
  canvas.set_centre({40.0, 12.0});
  const QImage sea = paint();
  const QColor water = pixel(sea, 400, 300);
  EXPECT_NE(land, water);
  EXPECT_GT(water.blue(), water.green()) << "sea is blue";
  EXPECT_GT(land.green(), land.blue()) << "land is green";
}

TEST_F(MapCanvasTest, AircraftAreDrawnWhereTheProjectionPutsThem) {
  struct Plane {
    const char* key;
    double lat;
    double lon;
  };
  const std::vector<Plane> planes{{"aaaaaa", 47.2, 11.3}, {"bbbbbb", 46.6, 10.4}, {"cccccc", 10.0, 60.0},
                                  {"dddddd", 0.1, -179.9}, {"eeeeee", -0.2, 179.7}};
  TrafficModel model;
  std::vector<TrafficReport> reports;
  for (const Plane& p : planes) reports.push_back(report(p.key, "", p.lat, p.lon));
  model.update(reports, 100.0);
  canvas.set_traffic(model, 100.0);
  struct Row {
    const char* name;
    GeoPoint centre;
    std::vector<std::string> seen;
  };
  const Row rows[] = {
      {"alps", ALPS, {"aaaaaa", "bbbbbb"}},
      {"alps, moved", {47.4, 11.6}, {"aaaaaa", "bbbbbb"}},
      {"across the seam", {0.0, 179.95}, {"dddddd", "eeeeee"}},
  };
  for (const Row& row : rows) {
    canvas.set_centre(row.centre);
    paint();
    for (const Plane& p : planes) {
      const bool expected_seen = std::find(row.seen.begin(), row.seen.end(), p.key) != row.seen.end();
      const auto drawn = canvas.drawn_position(p.key);
      ASSERT_EQ(drawn.has_value(), expected_seen) << row.name << " " << p.key;
      if (!drawn) continue;
      const ScreenPoint expected = canvas.view().to_screen(p.lat, p.lon);
      EXPECT_NEAR(drawn->x(), expected.x, 1.0) << row.name << " " << p.key;
      EXPECT_NEAR(drawn->y(), expected.y, 1.0) << row.name << " " << p.key;
    }
    EXPECT_EQ(canvas.drawn_keys().size(), row.seen.size()) << row.name;
  }
}

// Every shown label lies inside the widget and clear of other labels and of every symbol.
void expect_clean_labels(const MapCanvas& canvas, std::size_t* shown = nullptr, std::size_t* hidden = nullptr) {
  std::vector<QRectF> labels;
  std::size_t h = 0;
  const std::vector<std::string> keys = canvas.drawn_keys();
  for (const std::string& k : keys) {
    if (const auto r = canvas.drawn_label_rect(k)) {
      EXPECT_TRUE(canvas.label_shown(k));
      EXPECT_TRUE(QRectF(canvas.rect()).contains(*r)) << k;
      labels.push_back(*r);
    } else {
      EXPECT_FALSE(canvas.label_shown(k));
      ++h;
    }
  }
  for (std::size_t i = 0; i < labels.size(); ++i)
    for (std::size_t j = i + 1; j < labels.size(); ++j) EXPECT_FALSE(labels[i].intersects(labels[j])) << i << " " << j;
  for (const std::string& k : keys) {
    const QPointF p = *canvas.drawn_position(k);
    const QRectF box(p.x() - 6.5, p.y() - 6.5, 13.0, 13.0);  // a traffic symbol's box is 14 px
    for (const QRectF& l : labels) EXPECT_FALSE(l.intersects(box)) << k;
  }
  if (shown != nullptr) *shown = labels.size();
  if (hidden != nullptr) *hidden = h;
}

TEST_F(MapCanvasTest, CrowdedLabelsNeverOverlapLabelsOrSymbols) {
  TrafficModel model;
  std::vector<TrafficReport> reports;
  for (int i = 0; i < 300; ++i) {
    // A dense spiral around the centre, so most candidates collide.
    const double a = i * 0.7;
    const double r = 0.02 + 0.004 * i;
    reports.push_back(report("a" + std::to_string(100000 + i), "CS" + std::to_string(i), ALPS.lat + r * std::sin(a),
                             ALPS.lon + r * std::cos(a), 35000.0, 450.0, i * 17.0));
  }
  model.update(reports, 10.0);
  canvas.set_traffic(model, 10.0);
  paint();
  ASSERT_EQ(canvas.drawn_keys().size(), 300U);
  std::size_t shown = 0;
  std::size_t hidden = 0;
  expect_clean_labels(canvas, &shown, &hidden);
  EXPECT_GT(hidden, 0U) << "crowded enough that some labels have no place";
  EXPECT_GT(shown, 20U);
}

TEST_F(MapCanvasTest, OwnAndSelectedLabelsArePlacedFirst) {
  // A row 8 px apart: even with leader lines many labels find no place, in key order.
  const auto row = [&](std::optional<std::string> own) {
    TrafficModel model;
    model.set_own_icao(own);
    std::vector<TrafficReport> reports;
    for (int i = 0; i < 70; ++i) {
      const GeoPoint at = canvas.view().to_geo(110.0 + 8.0 * i, 300.0);
      reports.push_back(report("a" + std::to_string(100 + i), "TVK" + std::to_string(100 + i), at.lat, at.lon));
    }
    model.update(reports, 1.0);
    canvas.set_traffic(model, 1.0);
    paint();
  };
  row(std::nullopt);
  std::vector<std::string> hidden;
  for (const std::string& k : canvas.drawn_keys())
    if (!canvas.label_shown(k)) hidden.push_back(k);
  ASSERT_GE(hidden.size(), 4U);
  const std::string own = hidden[1];
  const std::string chosen = hidden[3];

  row(own);
  canvas.select(chosen);
  paint();
  EXPECT_TRUE(canvas.label_shown(own));
  EXPECT_TRUE(canvas.label_shown(chosen));
  expect_clean_labels(canvas);
}

TEST_F(MapCanvasTest, ClickSelectsTheAircraftUnderItAndEmptySeaClears) {
  TrafficModel model;
  model.update({report("aaaaaa", "DLH1", 47.2, 11.3), report("bbbbbb", "AUA2", 46.8, 10.7)}, 5.0);
  canvas.set_traffic(model, 5.0);
  paint();
  std::vector<std::string> picked;
  canvas.on_selected = [&](const std::string& key) { picked.push_back(key); };

  const QPointF at = *canvas.drawn_position("bbbbbb");
  QTest::mouseClick(&canvas, Qt::LeftButton, {}, (at + QPointF(3, -2)).toPoint());
  ASSERT_EQ(picked.size(), 1U);
  EXPECT_EQ(picked.back(), "bbbbbb");
  EXPECT_EQ(canvas.selected(), "bbbbbb");

  QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(60, 500));
  ASSERT_EQ(picked.size(), 2U);
  EXPECT_EQ(picked.back(), "");
  EXPECT_EQ(canvas.selected(), "");
}

TEST_F(MapCanvasTest, WheelZoomKeepsThePointUnderTheCursor) {
  int moved = 0;
  canvas.on_user_moved = [&] { ++moved; };
  const QPointF cursor(210, 140);
  const GeoPoint before = canvas.view().to_geo(cursor.x(), cursor.y());
  const double world_px = canvas.view().world_px;
  wheel(cursor, 120);
  EXPECT_NEAR(canvas.view().world_px, world_px * std::sqrt(2.0), 1e-6);
  wheel(cursor, -360);
  EXPECT_NEAR(canvas.view().world_px, world_px / 2.0, 1e-6);
  const GeoPoint after = canvas.view().to_geo(cursor.x(), cursor.y());
  EXPECT_NEAR(after.lat, before.lat, 1e-6);
  EXPECT_NEAR(after.lon, before.lon, 1e-6);
  EXPECT_EQ(moved, 2);
}

TEST_F(MapCanvasTest, DragPansAndReportsAUserMoveWhileSetCentreDoesNot) {
  int moved = 0;
  int selections = 0;
  std::vector<std::optional<GeoPoint>> cursor;
  canvas.on_user_moved = [&] { ++moved; };
  canvas.on_selected = [&](const std::string&) { ++selections; };
  canvas.on_cursor = [&](std::optional<GeoPoint> p) { cursor.push_back(p); };

  canvas.set_centre({48.0, 12.0});
  EXPECT_EQ(moved, 0);

  const GeoPoint grabbed = canvas.view().to_geo(400, 300);
  QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(400, 300));
  move(QPointF(420, 310), Qt::LeftButton);
  move(QPointF(450, 330), Qt::LeftButton);
  QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(450, 330));
  const ScreenPoint now = canvas.view().to_screen(grabbed);
  EXPECT_NEAR(now.x, 450.0, 1e-6);
  EXPECT_NEAR(now.y, 330.0, 1e-6);
  EXPECT_EQ(moved, 2);
  EXPECT_EQ(selections, 0) << "a drag is no click";
  ASSERT_FALSE(cursor.empty());
  ASSERT_TRUE(cursor.back());
  EXPECT_NEAR(cursor.back()->lat, grabbed.lat, 1e-6) << "the grabbed point stayed under the mouse";
  EXPECT_NEAR(cursor.back()->lon, grabbed.lon, 1e-6);

  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&canvas, &leave);
  EXPECT_FALSE(cursor.back());
}

TEST_F(MapCanvasTest, KeysZoomPanAndHomeReturnsThenShowsTheWorld) {
  int moved = 0;
  int home = 0;
  canvas.on_user_moved = [&] { ++moved; };
  canvas.on_home = [&] { ++home; };
  const MapView start = canvas.view();
  QTest::keyClick(&canvas, Qt::Key_Plus);
  EXPECT_DOUBLE_EQ(canvas.view().world_px, start.world_px * 2.0);
  QTest::keyClick(&canvas, Qt::Key_Left);
  EXPECT_LT(canvas.centre().lon, start.centre.lon) << "the view goes west";
  EXPECT_EQ(moved, 2);

  QTest::keyClick(&canvas, Qt::Key_Home);
  EXPECT_EQ(canvas.centre(), start.centre);
  EXPECT_EQ(canvas.view().world_px, start.world_px);
  EXPECT_EQ(home, 1);
  EXPECT_EQ(moved, 2);
  QTest::keyClick(&canvas, Qt::Key_Home);
  EXPECT_LE(canvas.view().world_px, 600.0) << "the whole world";
  EXPECT_EQ(moved, 3);
}

TEST_F(MapCanvasTest, FadingAircraftAreDrawnFainterAndGoneOnesNotAtAll) {
  TrafficModel model;
  model.update({report("aaaaaa", "OLD1", 47.1, 11.1), report("bbbbbb", "NEW1", 46.9, 10.9)}, 0.0);
  model.update({report("bbbbbb", "NEW1", 46.9, 10.95)}, 45.0);
  canvas.set_traffic(model, 45.0);
  const QImage image = paint();
  ASSERT_TRUE(canvas.drawn_opacity("aaaaaa"));
  EXPECT_NEAR(*canvas.drawn_opacity("aaaaaa"), 0.5, 1e-9);
  EXPECT_EQ(canvas.drawn_opacity("bbbbbb"), 1.0);
  // The symbol's middle, amber over dark land: half as strong when half faded.
  const auto red_at = [&](const char* key) {
    const QPointF p = *canvas.drawn_position(key);
    return pixel(image, p.x(), p.y()).red();
  };
  EXPECT_GT(red_at("bbbbbb"), 230);
  EXPECT_LT(red_at("aaaaaa"), 170);

  canvas.set_traffic(model, 61.0);  // past gone, though the model has not expired it yet
  paint();
  EXPECT_FALSE(canvas.drawn_position("aaaaaa"));
  EXPECT_TRUE(canvas.drawn_position("bbbbbb"));
}

// Trails keep the projection of fixes seen before: whatever came earlier, the map draws what
// one shown only the newest traffic draws.
TEST_F(MapCanvasTest, TrafficSetAnewDrawsAsOnAFreshMap) {
  TrafficModel::Options options;
  options.max_trail_points = 3;  // the trail drops its oldest fix with every answer
  TrafficModel moving(options);
  double t = 0.0;
  for (int k = 0; k < 6; ++k, t += 6.0) {
    moving.update({report("aaaaaa", "ONE", 47.0, 10.6 + 0.1 * k), report("bbbbbb", "TWO", 46.6 + 0.08 * k, 11.2, 35000.0, 450.0, 0.0),
                   report("cccccc", "THREE", 47.3, 11.0)},  // standing still
                  t);
    canvas.set_traffic(moving, t);
    (void)paint();
  }
  const double last = t - 6.0;
  EXPECT_EQ(paint(), fresh_image(moving, last));

  // The same keys elsewhere, as another server lists them, and one gone and back.
  TrafficModel elsewhere(options);
  for (int k = 0; k < 3; ++k)
    elsewhere.update({report("aaaaaa", "ONE", 46.8 - 0.05 * k, 11.4), report("cccccc", "THREE", 47.3 + 0.05 * k, 10.7)},
                     last + 6.0 * k);
  canvas.set_traffic(elsewhere, last + 12.0);
  EXPECT_EQ(paint(), fresh_image(elsewhere, last + 12.0));
  canvas.set_traffic(moving, last);
  EXPECT_EQ(paint(), fresh_image(moving, last));

  // A trail that starts at the same fix and then parts from the last one.
  TrafficModel east, south_east;
  for (int k = 0; k < 3; ++k) {
    east.update({report("dddddd", "FOUR", 47.0, 10.6 + 0.1 * k)}, 6.0 * k);
    south_east.update({report("dddddd", "FOUR", 47.0 - 0.1 * k, 10.6 + 0.1 * k)}, 6.0 * k);
  }
  canvas.set_traffic(east, 12.0);
  (void)paint();
  canvas.set_traffic(south_east, 12.0);
  EXPECT_EQ(paint(), fresh_image(south_east, 12.0));

  // More aircraft than the map ever held, on both sides of one it keeps with its trail.
  TrafficModel crowd(options);
  for (int k = 0; k < 3; ++k) {
    std::vector<TrafficReport> reports{report("dddddd", "FOUR", 47.0 - 0.1 * k, 10.6 + 0.1 * k)};
    if (k == 2)
      for (const char* key : {"000001", "000002", "eeeeee", "ffffff", "ffffff1"})
        reports.push_back(report(key, key, 46.5 + 0.1 * reports.size(), 11.5));
    crowd.update(reports, 6.0 * k);
  }
  canvas.set_traffic(crowd, 12.0);
  EXPECT_EQ(paint(), fresh_image(crowd, 12.0));
  EXPECT_EQ(canvas.drawn_keys().size(), 6u);
}

// Past a few thousand trail segments the trails are drawn once per layout into an image of
// their own: a pan or new traffic must never show the old ones.
TEST_F(MapCanvasTest, ACrowdsTrailsFollowAPanAndNewTraffic) {
  const auto crowd = [](double shift_deg) {
    TrafficModel model;
    for (int k = 0; k < 6; ++k) {
      std::vector<TrafficReport> reports;
      for (int i = 0; i < 1200; ++i) {
        const double lat = ALPS.lat - 0.8 + 0.05 * (i / 40) + 0.02 * k;
        const double lon = ALPS.lon - 1.6 + 0.08 * (i % 40) + 0.04 * k + shift_deg;
        reports.push_back(report("c" + std::to_string(10000 + i), "", lat, lon, 35000.0, 450.0, 60.0));
      }
      model.update(reports, 6.0 * k);
    }
    return model;
  };
  const TrafficModel first = crowd(0.0);
  canvas.set_traffic(first, 30.0);
  const QImage before = paint();
  EXPECT_EQ(before, fresh_image(first, 30.0));

  const GeoPoint east{ALPS.lat, ALPS.lon + 0.3};
  canvas.set_centre(east);
  const QImage panned = paint();
  EXPECT_NE(panned, before);
  EXPECT_EQ(panned, fresh_image(first, 30.0, east));

  const TrafficModel second = crowd(0.04);
  canvas.set_traffic(second, 30.0);
  EXPECT_EQ(paint(), fresh_image(second, 30.0, east));
}

TEST_F(MapCanvasTest, ScreenshotOfTheAlps) {
  TrafficModel model;
  model.set_own_icao("3c0001");
  std::vector<TrafficReport> reports;
  for (int i = 0; i < 40; ++i) {
    const double a = i * 2.4;
    const double r = 0.2 + 0.035 * i;
    reports.push_back(report(i == 0 ? "3c0001" : "4b" + std::to_string(1000 + i), "TVK" + std::to_string(100 + i),
                             ALPS.lat + 0.6 * r * std::sin(a), ALPS.lon + r * std::cos(a), 3000.0 + 900.0 * i,
                             140.0 + 9.0 * i, std::fmod(i * 37.0, 360.0)));
  }
  // Trails: three earlier fixes a minute apart.
  for (int step = 3; step >= 0; --step) {
    std::vector<TrafficReport> moved = reports;
    for (std::size_t i = 0; i < moved.size(); ++i) {
      const double back = step * 0.03;
      const double track = *moved[i].track_deg * 3.14159265 / 180.0;
      moved[i].latitude -= back * std::cos(track);
      moved[i].longitude -= back * std::sin(track) / 0.68;
    }
    model.update(moved, 100.0 - step * 20.0);
  }
  model.update({reports.begin(), reports.begin() + 36}, 135.0);  // the last four fade
  canvas.set_ring_centre(GeoPoint{ALPS.lat + 0.6 * 0.15 * std::sin(0.0), ALPS.lon + 0.15});
  canvas.set_traffic(model, 135.0);
  canvas.select("4b1005");
  const QImage shot = paint();
  std::filesystem::create_directories(std::filesystem::path(TARVIK_SCREENSHOT_DIR));
  EXPECT_TRUE(shot.save(QString::fromLatin1(TARVIK_SCREENSHOT_DIR) + "/map_canvas_alps.png"));
  canvas.set_centre({20.0, 11.0});
  canvas.set_zoom_world_px(800.0);
  EXPECT_TRUE(paint().save(QString::fromLatin1(TARVIK_SCREENSHOT_DIR) + "/map_canvas_world.png"));
}

}  // namespace
}  // namespace tarvik::map
