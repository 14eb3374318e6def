#include "world_data.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarvik::map {

namespace {

constexpr std::array<char, 4> MAGIC{'T', 'V', 'W', 'D'};
constexpr std::size_t HEADER_BYTES = 12;
constexpr std::size_t MAX_LAYERS = 2;
// A polyline takes at least a count byte and two points of two bytes each.
constexpr std::size_t MIN_POLYLINE_BYTES = 5;
constexpr std::size_t MIN_POINT_BYTES = 2;

bool known_kind(std::uint8_t kind) noexcept {
  return kind == static_cast<std::uint8_t>(WorldLayerKind::Coastline) ||
         kind == static_cast<std::uint8_t>(WorldLayerKind::Border);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t offset() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  [[noreturn]] void fail(const std::string& what) const { throw WorldDataError(what, pos_); }

  std::uint8_t u8(const char* what) {
    if (remaining() < 1) fail(std::string("file ends inside ") + what);
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }

  std::uint32_t little_endian(std::size_t size, const char* what) {
    if (remaining() < size) fail(std::string("file ends inside ") + what);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    }
    pos_ += size;
    return value;
  }

  std::uint32_t varint(const char* what) {
    const std::size_t start = pos_;
    std::uint32_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      const std::uint8_t byte = u8(what);
      if (shift == 28 && (byte & 0xF0U) != 0) {
        pos_ = start;
        fail(std::string(what) + " does not fit 32 bits");
      }
      value |= static_cast<std::uint32_t>(byte & 0x7FU) << shift;
      if ((byte & 0x80U) == 0) return value;
    }
    pos_ = start;
    fail(std::string(what) + " does not fit 32 bits");
  }

  std::int64_t zigzag(const char* what) {
    const std::uint32_t z = varint(what);
    const auto magnitude = static_cast<std::int64_t>(z >> 1);
    return (z & 1U) != 0 ? -magnitude - 1 : magnitude;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

void put_varint(std::string& out, std::uint32_t value) {
  while (value >= 0x80U) {
    out.push_back(static_cast<char>((value & 0x7FU) | 0x80U));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_zigzag(std::string& out, std::int64_t value) {
  const auto z = (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
  put_varint(out, static_cast<std::uint32_t>(z));
}

void put_little_endian(std::string& out, std::uint32_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
}

std::string layer_name(std::size_t index) { return "layer " + std::to_string(index + 1); }

}  // namespace

WorldDataError::WorldDataError(const std::string& what, std::size_t at)
    : std::runtime_error("world data: " + what + " (byte " + std::to_string(at) + ")"), offset(at) {}

const WorldLayer* WorldData::layer(WorldLayerKind kind) const noexcept {
  for (const WorldLayer& l : layers) {
    if (l.kind == kind) return &l;
  }
  return nullptr;
}

WorldData parse_world_data(std::string_view bytes) {
  Reader in(bytes);
  if (bytes.size() < HEADER_BYTES) in.fail("file ends inside the header");
  if (std::memcmp(bytes.data(), MAGIC.data(), MAGIC.size()) != 0) in.fail("not a world data file");
  in.little_endian(4, "the header");
  const std::uint32_t version = in.little_endian(2, "the header");
  if (version != WORLD_DATA_VERSION) in.fail("version " + std::to_string(version) + " is not supported");
  const std::uint32_t layer_count = in.little_endian(2, "the header");
  if (layer_count > MAX_LAYERS) in.fail(std::to_string(layer_count) + " layers, at most 2 are known");
  WorldData data;
  data.units_per_degree = in.little_endian(4, "the header");
  if (data.units_per_degree == 0 || data.units_per_degree > MAX_UNITS_PER_DEGREE) {
    in.fail("units per degree " + std::to_string(data.units_per_degree) + " out of range");
  }
  const auto units = static_cast<std::int64_t>(data.units_per_degree);
  const std::int64_t max_lat = 90 * units;
  const std::int64_t max_lon = 180 * units;
  const double degrees_per_unit = 1.0 / static_cast<double>(units);

  data.layers.reserve(layer_count);
  for (std::size_t l = 0; l < layer_count; ++l) {
    const std::string name = layer_name(l);
    const std::uint8_t kind = in.u8("a layer's kind");
    if (!known_kind(kind)) in.fail(name + " has unknown kind " + std::to_string(kind));
    if (data.layer(static_cast<WorldLayerKind>(kind)) != nullptr) in.fail(name + " repeats kind " + std::to_string(kind));
    const std::uint32_t polyline_count = in.varint("a polyline count");
    if (polyline_count > in.remaining() / MIN_POLYLINE_BYTES) {
      in.fail(name + " claims " + std::to_string(polyline_count) + " polylines, more than the remaining " +
              std::to_string(in.remaining()) + " bytes hold");
    }
    WorldLayer layer;
    layer.kind = static_cast<WorldLayerKind>(kind);
    layer.polylines.resize(polyline_count);
    for (std::size_t p = 0; p < polyline_count; ++p) {
      const std::string where = name + ", polyline " + std::to_string(p + 1);
      const std::uint32_t point_count = in.varint("a point count");
      if (point_count < 2) in.fail(where + " has " + std::to_string(point_count) + " points, fewer than 2");
      if (point_count > in.remaining() / MIN_POINT_BYTES) {
        in.fail(where + " claims " + std::to_string(point_count) + " points, more than the remaining " +
                std::to_string(in.remaining()) + " bytes hold");
      }
      WorldPolyline& line = layer.polylines[p];
      line.points.reserve(point_count);
      std::int64_t lat = 0;
      std::int64_t lon = 0;
      for (std::size_t i = 0; i < point_count; ++i) {
        const std::size_t at = in.offset();
        lat += in.zigzag("a latitude");
        lon += in.zigzag("a longitude");
        if (lat < -max_lat || lat > max_lat || lon < -max_lon || lon > max_lon) {
          throw WorldDataError(where + " leaves the globe at point " + std::to_string(i + 1), at);
        }
        line.points.push_back({static_cast<double>(lat) * degrees_per_unit, static_cast<double>(lon) * degrees_per_unit});
      }
      line.bounds = bounds_of(line.points);
    }
    data.layers.push_back(std::move(layer));
  }
  if (in.remaining() != 0) in.fail(std::to_string(in.remaining()) + " bytes after the last layer");
  return data;
}

std::string encode_world_data(const WorldData& data) {
  if (data.units_per_degree == 0 || data.units_per_degree > MAX_UNITS_PER_DEGREE) {
    throw std::invalid_argument("world data: units per degree out of range");
  }
  if (data.layers.size() > MAX_LAYERS) throw std::invalid_argument("world data: too many layers");
  const auto units = static_cast<double>(data.units_per_degree);
  std::string out;
  out.append(MAGIC.data(), MAGIC.size());
  put_little_endian(out, WORLD_DATA_VERSION, 2);
  put_little_endian(out, static_cast<std::uint32_t>(data.layers.size()), 2);
  put_little_endian(out, data.units_per_degree, 4);
  for (std::size_t l = 0; l < data.layers.size(); ++l) {
    const WorldLayer& layer = data.layers[l];
    for (std::size_t k = 0; k < l; ++k) {
      if (data.layers[k].kind == layer.kind) throw std::invalid_argument("world data: repeated layer kind");
    }
    if (!known_kind(static_cast<std::uint8_t>(layer.kind))) throw std::invalid_argument("world data: unknown layer kind");
    if (layer.polylines.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("world data: too many polylines");
    }
    out.push_back(static_cast<char>(layer.kind));
    put_varint(out, static_cast<std::uint32_t>(layer.polylines.size()));
    for (const WorldPolyline& line : layer.polylines) {
      if (line.points.size() < 2 || line.points.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("world data: a polyline needs at least 2 points");
      }
      put_varint(out, static_cast<std::uint32_t>(line.points.size()));
      std::int64_t prev_lat = 0;
      std::int64_t prev_lon = 0;
      for (const GeoPoint& p : line.points) {
        if (!(std::abs(p.lat) <= 90.0) || !(std::abs(p.lon) <= 180.0)) {
          throw std::invalid_argument("world data: a point lies outside the globe");
        }
        const auto lat = static_cast<std::int64_t>(std::llround(p.lat * units));
        const auto lon = static_cast<std::int64_t>(std::llround(p.lon * units));
        put_zigzag(out, lat - prev_lat);
        put_zigzag(out, lon - prev_lon);
        prev_lat = lat;
        prev_lon = lon;
      }
    }
  }
  return out;
}

GeoBox bounds_of(const std::vector<GeoPoint>& points) noexcept {
  if (points.empty()) return {};
  GeoBox box{points.front().lat, points.front().lat, points.front().lon, points.front().lon};
  for (const GeoPoint& p : points) {
    box.min_lat = std::min(box.min_lat, p.lat);
    box.max_lat = std::max(box.max_lat, p.lat);
    box.min_lon = std::min(box.min_lon, p.lon);
    box.max_lon = std::max(box.max_lon, p.lon);
  }
  return box;
}

bool boxes_meet(const GeoBox& polyline, const GeoBox& view) noexcept {
  if (polyline.min_lat > view.max_lat || polyline.max_lat < view.min_lat) return false;
  if (view.max_lon - view.min_lon >= 360.0) return true;
  for (const double shift : {-360.0, 0.0, 360.0}) {
    if (polyline.min_lon + shift <= view.max_lon && polyline.max_lon + shift >= view.min_lon) return true;
  }
  return false;
}

void cull_polylines(const WorldLayer& layer, const GeoBox& view, std::vector<std::size_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < layer.polylines.size(); ++i) {
    if (boxes_meet(layer.polylines[i].bounds, view)) out.push_back(i);
  }
}

}  // namespace tarvik::map
