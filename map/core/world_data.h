// The coastline and border resource: a compact binary file of polylines, its reader and
// writer, and the cheap cull of polylines against a view.
//
// File layout, little-endian:
//   "TVWD"                  magic
//   u16 version             1
//   u16 layer count         at most one layer of each kind
//   u32 units per degree    coordinates are integers in these units, 1 .. 1,000,000
//   per layer:  u8 kind (1 coastline, 2 country border), varint polyline count
//   per polyline: varint point count (at least 2), then the first point as zigzag varints
//                 (lat, lon) and each further point as zigzag varint deltas from the one before
// Varints are LEB128 (7 bits a byte, low first, at most 5 bytes); nothing may follow the last layer.
// The shipped file's polylines never cross the ±180° seam (the converter cuts them there), but
// the reader does not rely on it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "projection.h"

namespace tarvik::map {

enum class WorldLayerKind : std::uint8_t {
  Coastline = 1,
  Border = 2,
};

struct WorldPolyline {
  std::vector<GeoPoint> points;
  GeoBox bounds;  // within [-90, 90] x [-180, 180]
};

struct WorldLayer {
  WorldLayerKind kind = WorldLayerKind::Coastline;
  std::vector<WorldPolyline> polylines;
};

struct WorldData {
  std::uint32_t units_per_degree = 0;
  std::vector<WorldLayer> layers;

  // Absent layer: nullptr.
  const WorldLayer* layer(WorldLayerKind kind) const noexcept;
};

// A file that cannot be read; the text says what is wrong and at which byte.
class WorldDataError : public std::runtime_error {
 public:
  WorldDataError(const std::string& what, std::size_t offset);
  std::size_t offset;
};

inline constexpr std::uint16_t WORLD_DATA_VERSION = 1;
inline constexpr std::uint32_t MAX_UNITS_PER_DEGREE = 1000000;

// Reads a whole file; throws WorldDataError and never reads outside `bytes`.
WorldData parse_world_data(std::string_view bytes);

// Writes the file; points are rounded to whole units. Throws std::invalid_argument for a
// polyline of fewer than 2 points, a point outside ±90/±180, a repeated layer kind or
// units outside 1 .. MAX_UNITS_PER_DEGREE.
std::string encode_world_data(const WorldData& data);

// The box of a set of points (all zero for none).
GeoBox bounds_of(const std::vector<GeoPoint>& points) noexcept;

// Whether a polyline's box meets a view's box, whose longitudes may reach past ±180.
bool boxes_meet(const GeoBox& polyline, const GeoBox& view) noexcept;

// Indices of the layer's polylines whose boxes meet `view`, in order; replaces `out`'s contents.
void cull_polylines(const WorldLayer& layer, const GeoBox& view, std::vector<std::size_t>& out);

}  // namespace tarvik::map
