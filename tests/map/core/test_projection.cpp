#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "projection.h"

namespace tarvik::map {
namespace {

struct RoundTrip {
  std::string name;
  MapView view;
  GeoPoint point;
  GeoPoint expected;  // what comes back: clamped latitude, wrapped longitude
};

TEST(Projection, ScreenAndGeoAreInverses) {
  const MapView equator{{0.0, 0.0}, 4096.0, 800.0, 600.0};
  const MapView north{{70.0, 25.0}, 65536.0, 1024.0, 768.0};
  const MapView seam{{10.0, 179.5}, 65536.0, 800.0, 600.0};
  const MapView seam_west{{-15.0, -179.8}, 262144.0, 800.0, 600.0};
  const MapView world{{0.0, 0.0}, 256.0, 800.0, 600.0};
  const std::vector<RoundTrip> cases{
      {"centre", equator, {0.0, 0.0}, {0.0, 0.0}},
      {"near equator", equator, {1.25, -3.5}, {1.25, -3.5}},
      {"high latitude", north, {71.5, 27.25}, {71.5, 27.25}},
      {"across the seam east of the centre", seam, {10.2, -179.7}, {10.2, -179.7}},
      {"across the seam west of the centre", seam_west, {-15.1, 179.9}, {-15.1, 179.9}},
      {"longitude past 180 comes back wrapped", seam, {10.0, 180.4}, {10.0, -179.6}},
      {"north of the Mercator limit is clamped", world, {89.0, 10.0}, {MAX_MERCATOR_LAT, 10.0}},
      {"south of the Mercator limit is clamped", world, {-90.0, -10.0}, {-MAX_MERCATOR_LAT, -10.0}},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    const ScreenPoint s = c.view.to_screen(c.point);
    const GeoPoint back = c.view.to_geo(s);
    EXPECT_NEAR(back.lat, c.expected.lat, 1e-9);
    EXPECT_NEAR(back.lon, c.expected.lon, 1e-9);
    // And from the screen side: the pixel comes back to itself.
    const ScreenPoint again = c.view.to_screen(back);
    EXPECT_NEAR(again.x, s.x, 1e-6);
    EXPECT_NEAR(again.y, s.y, 1e-6);
  }
}

TEST(Projection, NearestCopyAcrossTheSeamAndNorthIsUp) {
  const MapView view{{0.0, 179.0}, 36000.0, 800.0, 600.0};  // 100 px per degree at the equator
  const ScreenPoint east = view.to_screen(0.0, -179.0);     // 2° east of the centre, across the seam
  const ScreenPoint west = view.to_screen(0.0, 178.0);
  EXPECT_NEAR(east.x, 400.0 + 200.0, 1e-6);
  EXPECT_NEAR(west.x, 400.0 - 100.0, 1e-6);
  EXPECT_LT(view.to_screen(1.0, 179.0).y, 300.0);
  const GeoPoint edge = view.to_geo(800.0, 300.0);
  EXPECT_NEAR(edge.lon, -177.0, 1e-9);
}

TEST(Projection, ZoomAboutKeepsThePointUnderTheCursor) {
  struct Zoom {
    std::string name;
    MapView view;
    ScreenPoint cursor;
    double factor;
  };
  const std::vector<Zoom> cases{
      {"zoom in off centre", {{51.5, -0.1}, 8192.0, 800.0, 600.0}, {620.0, 140.0}, 2.0},
      {"zoom out", {{51.5, -0.1}, 8192.0, 800.0, 600.0}, {100.0, 550.0}, 0.5},
      {"at the seam", {{-17.0, 179.9}, 65536.0, 800.0, 600.0}, {790.0, 20.0}, 1.6},
      {"clamped at the smallest zoom", {{20.0, 10.0}, 300.0, 800.0, 600.0}, {450.0, 320.0}, 0.1},
  };
  for (const Zoom& c : cases) {
    SCOPED_TRACE(c.name);
    MapView view = c.view;
    const GeoPoint before = view.to_geo(c.cursor);
    view.zoom_about(c.cursor, c.factor);
    const ScreenPoint after = view.to_screen(before);
    EXPECT_NEAR(after.x, c.cursor.x, 1e-6);
    EXPECT_NEAR(after.y, c.cursor.y, 1e-6);
    EXPECT_GE(view.world_px, MIN_WORLD_PX);
  }
}

TEST(Projection, PanMovesContentWithTheDrag) {
  MapView view{{40.0, 179.9}, 65536.0, 800.0, 600.0};
  const GeoPoint under = view.to_geo(400.0, 300.0);
  view.pan_by(-150.0, 80.0);
  const ScreenPoint moved = view.to_screen(under);
  EXPECT_NEAR(moved.x, 250.0, 1e-6);
  EXPECT_NEAR(moved.y, 380.0, 1e-6);
  EXPECT_GE(view.centre.lon, -180.0);
  EXPECT_LT(view.centre.lon, 180.0);
}

TEST(Projection, MetresPerPixelShrinksWithLatitude) {
  const MapView view{{0.0, 0.0}, 40075016.686, 800.0, 600.0};  // 1 m per pixel at the equator
  EXPECT_NEAR(view.metres_per_pixel_at(0.0), 1.0, 1e-6);
  EXPECT_NEAR(view.metres_per_pixel_at(60.0), 0.5, 1e-6);
}

TEST(Projection, ScaleBarPicksTheLongestRoundLengthThatFits) {
  struct Case {
    std::string name;
    double metres_per_pixel;
    double max_px;
    std::optional<double> length_nm;
  };
  const std::vector<Case> cases{
      {"exactly one nm fits", 18.52, 100.0, 1.0},
      {"just short of two", 18.52, 199.0, 1.0},
      {"two fits", 18.52, 200.0, 2.0},
      {"five", 18.52, 499.0, 2.0},
      {"wide zoom", 1852.0, 150.0, 100.0},
      {"continent", 18520.0, 120.0, 1000.0},
      {"tenths when close in", 1.852, 150.0, 0.1},
      {"nothing fits", 18520.0, 0.001, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bar = choose_scale_bar(c.metres_per_pixel, c.max_px);
    ASSERT_EQ(bar.has_value(), c.length_nm.has_value());
    if (!bar) continue;
    EXPECT_DOUBLE_EQ(bar->length_nm, *c.length_nm);
    EXPECT_LE(bar->width_px, c.max_px);
    EXPECT_NEAR(bar->width_px, bar->length_nm * METRES_PER_NM / c.metres_per_pixel, 1e-9);
  }
}

TEST(Projection, DistanceAndBearing) {
  struct Case {
    std::string name;
    GeoPoint a, b;
    double nm, bearing;
  };
  const std::vector<Case> cases{
      {"one degree of latitude is 60 nm", {0.0, 0.0}, {1.0, 0.0}, 60.04, 0.0},
      {"due east on the equator", {0.0, 10.0}, {0.0, 11.0}, 60.04, 90.0},
      {"across the seam westward", {0.0, -179.5}, {0.0, 179.5}, 60.04, 270.0},
      {"Heathrow to JFK", {51.4700, -0.4543}, {40.6413, -73.7781}, 2991.4, 287.94},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(distance_nm(c.a, c.b), c.nm, 1.0);
    EXPECT_NEAR(initial_bearing_deg(c.a, c.b), c.bearing, 0.1);
  }
}

TEST(Projection, RangeRingPointsLieAtTheRadius) {
  struct Case {
    std::string name;
    MapView view;
    GeoPoint centre;
    double radius_nm;
  };
  const std::vector<Case> cases{
      {"London 10 nm", {{51.5, -0.1}, 1 << 20, 800.0, 600.0}, {51.47, -0.45}, 10.0},
      {"high north 50 nm", {{69.0, 18.0}, 1 << 17, 800.0, 600.0}, {69.68, 18.92}, 50.0},
      {"across the seam 100 nm", {{-17.0, 179.0}, 1 << 15, 800.0, 600.0}, {-17.75, 179.9}, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ScreenPoint> ring = range_ring(c.view, c.centre, c.radius_nm, 36);
    ASSERT_EQ(ring.size(), 37U);
    EXPECT_EQ(ring.front(), ring.back());
    const ScreenPoint centre = c.view.to_screen(c.centre);
    double max_step = 0.0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
      EXPECT_NEAR(distance_nm(c.centre, c.view.to_geo(ring[i])), c.radius_nm, c.radius_nm * 1e-6);
      max_step = std::max(max_step, std::hypot(ring[i + 1].x - ring[i].x, ring[i + 1].y - ring[i].y));
    }
    // In one piece around its centre: no segment jumps across the world.
    const double spread = std::hypot(ring[0].x - centre.x, ring[0].y - centre.y);
    EXPECT_LT(max_step, spread);
  }
}

TEST(Projection, ProjectedPolylineStaysContinuousOverTheSeam) {
  const MapView view{{0.0, 0.0}, 3600.0, 800.0, 600.0};  // 10 px per degree; the seam is at ±1800 px
  const std::vector<GeoPoint> line{{0.0, 178.0}, {0.0, 179.9}, {0.0, -179.9}, {0.0, -178.0}};
  std::vector<ScreenPoint> out;
  project_polyline(view, line, out);
  ASSERT_EQ(out.size(), 4U);
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_GT(out[i].x, out[i - 1].x);
    EXPECT_LT(out[i].x - out[i - 1].x, 20.0 + 1e-9);
  }
}

TEST(Projection, VisibleBoundsAreUnwrappedAroundTheCentre) {
  const MapView view{{0.0, 179.0}, 36000.0, 800.0, 600.0};
  const GeoBox box = view.visible_bounds();
  EXPECT_NEAR(box.min_lon, 175.0, 1e-9);
  EXPECT_NEAR(box.max_lon, 183.0, 1e-9);
  EXPECT_NEAR(box.max_lat, view.to_geo(0.0, 0.0).lat, 1e-12);
  EXPECT_LT(box.min_lat, 0.0);
  const MapView whole{{0.0, 0.0}, 256.0, 800.0, 600.0};
  EXPECT_DOUBLE_EQ(whole.visible_bounds().max_lon - whole.visible_bounds().min_lon, 360.0);
}

}  // namespace
}  // namespace tarvik::map
