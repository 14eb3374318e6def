#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "world_data.h"

namespace tarvik::map {
namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const WorldData& real_world() {
  static const WorldData data = parse_world_data(read_file(TARVIK_WORLD_DATA));
  return data;
}

bool any_point_in(const WorldLayer& layer, GeoBox box) {
  for (const WorldPolyline& line : layer.polylines) {
    for (const GeoPoint& p : line.points) {
      if (p.lat >= box.min_lat && p.lat <= box.max_lat && p.lon >= box.min_lon && p.lon <= box.max_lon) return true;
    }
  }
  return false;
}

TEST(WorldData, RealFileHasBothLayersWherePlacesAre) {
  const WorldData& world = real_world();
  const WorldLayer* coast = world.layer(WorldLayerKind::Coastline);
  const WorldLayer* borders = world.layer(WorldLayerKind::Border);
  ASSERT_NE(coast, nullptr);
  ASSERT_NE(borders, nullptr);
  EXPECT_GT(coast->polylines.size(), 1000U);
  EXPECT_GT(borders->polylines.size(), 200U);
  for (const WorldLayer* layer : {coast, borders}) {
    for (const WorldPolyline& line : layer->polylines) {
      ASSERT_GE(line.points.size(), 2U);
      EXPECT_GE(line.bounds.min_lat, -90.0);
      EXPECT_LE(line.bounds.max_lat, 90.0);
      EXPECT_GE(line.bounds.min_lon, -180.0);
      EXPECT_LE(line.bounds.max_lon, 180.0);
      // The seam and the pole closing line are cut out: no edge runs along them, and no
      // edge crosses the seam, so the boxes stay tight.
      for (std::size_t i = 1; i < line.points.size(); ++i) {
        const GeoPoint& a = line.points[i - 1];
        const GeoPoint& b = line.points[i];
        EXPECT_FALSE(std::abs(a.lon) >= 179.9999 && std::abs(b.lon) >= 179.9999);
        EXPECT_FALSE(a.lat <= -89.9 && b.lat <= -89.9);
        EXPECT_LE(std::abs(a.lon - b.lon), 180.0);
      }
    }
  }
  EXPECT_TRUE(any_point_in(*coast, {50.0, 59.0, -8.0, 2.0}));      // Great Britain
  EXPECT_TRUE(any_point_in(*coast, {-44.0, -10.0, 113.0, 154.0}));  // Australia
  EXPECT_TRUE(any_point_in(*borders, {42.3, 43.4, -1.8, 3.2}));     // the Pyrenees
  EXPECT_FALSE(any_point_in(*coast, {30.0, 40.0, -50.0, -40.0}));   // mid Atlantic
}

TEST(WorldData, CullKeepsOnlyPolylinesNearTheView) {
  const WorldLayer& coast = *real_world().layer(WorldLayerKind::Coastline);
  const MapView channel{{50.5, -1.0}, 1 << 14, 800.0, 600.0};
  std::vector<std::size_t> visible;
  cull_polylines(coast, channel.visible_bounds(), visible);
  EXPECT_FALSE(visible.empty());
  EXPECT_LT(visible.size(), coast.polylines.size() / 4);
  // Fiji straddles the seam; a view centred on it sees coast from both sides.
  const MapView fiji{{-17.0, 180.0 - 0.01}, 1 << 14, 800.0, 600.0};
  cull_polylines(coast, fiji.visible_bounds(), visible);
  bool east = false, west = false;
  for (const std::size_t i : visible) {
    east = east || coast.polylines[i].bounds.min_lon < -170.0;
    west = west || coast.polylines[i].bounds.max_lon > 170.0;
  }
  EXPECT_TRUE(east);
  EXPECT_TRUE(west);
}

TEST(WorldData, EncodeThenParseGivesThePointsBack) {
  WorldData data;
  data.units_per_degree = 10000;
  data.layers.push_back({WorldLayerKind::Border, {{{{10.0, 20.0}, {10.5, 20.25}, {-89.9999, 179.9999}}, {}}}});
  data.layers.push_back({WorldLayerKind::Coastline, {{{{0.0, -180.0}, {90.0, 180.0}}, {}}}});
  const WorldData back = parse_world_data(encode_world_data(data));
  ASSERT_EQ(back.layers.size(), 2U);
  const WorldLayer& border = *back.layer(WorldLayerKind::Border);
  ASSERT_EQ(border.polylines.size(), 1U);
  ASSERT_EQ(border.polylines[0].points.size(), 3U);
  EXPECT_NEAR(border.polylines[0].points[2].lat, -89.9999, 1e-9);
  EXPECT_NEAR(border.polylines[0].points[2].lon, 179.9999, 1e-9);
  EXPECT_DOUBLE_EQ(border.polylines[0].bounds.max_lat, 10.5);
  EXPECT_DOUBLE_EQ(back.layer(WorldLayerKind::Coastline)->polylines[0].bounds.min_lon, -180.0);
}

// A small file whose bytes the damage table below edits.
std::string sample() {
  WorldData data;
  data.units_per_degree = 1000;
  data.layers.push_back({WorldLayerKind::Coastline, {{{{1.0, 2.0}, {1.1, 2.2}, {1.3, 2.1}}, {}},
                                                     {{{-5.0, -5.0}, {-5.5, -4.0}}, {}}}});
  data.layers.push_back({WorldLayerKind::Border, {{{{40.0, 0.0}, {41.0, 1.0}}, {}}}});
  return encode_world_data(data);
}

TEST(WorldData, EveryTruncationIsRefused) {
  const std::string whole = sample();
  ASSERT_NO_THROW(parse_world_data(whole));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_THROW(parse_world_data(std::string_view(whole).substr(0, length)), WorldDataError);
  }
  // The real file cut at a spread of places.
  const std::string real = read_file(TARVIK_WORLD_DATA);
  for (std::size_t length = 0; length < real.size(); length += 7919) {
    EXPECT_THROW(parse_world_data(std::string_view(real).substr(0, length)), WorldDataError);
  }
}

TEST(WorldData, DamagedFilesAreRefusedWithTheReason) {
  // Offsets in the sample: header 0..11, coastline kind 12, polyline count 13, first point
  // count 14, first latitude 15..16, border kind 36.
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  const std::string good = sample();
  ASSERT_EQ(good.size(), 47U);
  auto edit = [&](std::size_t at, std::string with, std::size_t replace = 1) {
    std::string b = good;
    b.replace(at, replace, with);
    return b;
  };
  const std::vector<Case> cases{
      {"empty", "", "ends inside the header"},
      {"bad magic", edit(0, "X"), "not a world data file"},
      {"newer version", edit(4, "\x02"), "version 2 is not supported"},
      {"three layers", edit(6, "\x03"), "3 layers"},
      {"zero units", edit(8, std::string(4, '\0'), 4), "units per degree 0"},
      {"unknown layer kind", edit(12, "\x07"), "unknown kind 7"},
      {"repeated layer kind", edit(36, "\x01"), "repeats kind 1"},  // the border layer's kind
      {"huge polyline count", edit(13, "\xff\xff\xff\xff\x0f"), "claims 4294967295 polylines"},
      {"varint past 32 bits", edit(13, "\xff\xff\xff\xff\x7f"), "does not fit 32 bits"},
      {"one-point polyline", edit(14, "\x01"), "fewer than 2"},
      {"huge point count", edit(14, "\xff\xff\x03"), "claims 65535 points"},
      {"latitude off the globe", edit(15, "\xff\xff\x7f", 2), "leaves the globe"},
      {"trailing bytes", good + std::string(1, '\0'), "1 bytes after the last layer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_world_data(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const WorldDataError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_LE(e.offset, c.bytes.size());
    }
  }
}

TEST(WorldData, EncoderRefusesWhatTheReaderWould) {
  WorldData data;
  data.units_per_degree = 1000;
  data.layers.push_back({WorldLayerKind::Coastline, {{{{1.0, 2.0}}, {}}}});
  EXPECT_THROW(encode_world_data(data), std::invalid_argument);
  data.layers[0].polylines[0].points.push_back({91.0, 0.0});
  EXPECT_THROW(encode_world_data(data), std::invalid_argument);
  data.layers[0].polylines[0].points.back() = {0.0, 0.0};
  data.layers.push_back(data.layers[0]);
  EXPECT_THROW(encode_world_data(data), std::invalid_argument);
}

}  // namespace
}  // namespace tarvik::map
