// Turns a world-atlas TopoJSON file (Natural Earth countries with a merged "land" object)
// into the map's world.bin: coastlines from the land rings, borders from the arcs that two
// different countries share.
//
//   tarvik_convert_topojson <countries-50m.json> <world.bin> [--units N] [--tolerance DEG]

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "world_data.h"

namespace {

using tarvik::map::GeoPoint;
using Line = std::vector<GeoPoint>;
using nlohmann::json;

struct Options {
  std::string input;  // as typed (argv's encoding), for messages and opening
  std::string output;
  std::uint32_t units = 10000;
  double tolerance_deg = 0.0;
};

// The arcs in degrees: quantized files store each arc as deltas from its previous point.
std::vector<Line> decode_arcs(const json& topology) {
  double sx = 1.0, sy = 1.0, tx = 0.0, ty = 0.0;
  const bool quantized = topology.contains("transform");
  if (quantized) {
    const json& t = topology.at("transform");
    sx = t.at("scale").at(0).get<double>();
    sy = t.at("scale").at(1).get<double>();
    tx = t.at("translate").at(0).get<double>();
    ty = t.at("translate").at(1).get<double>();
  }
  std::vector<Line> arcs;
  for (const json& arc : topology.at("arcs")) {
    Line line;
    double x = 0.0, y = 0.0;
    for (const json& pos : arc) {
      if (quantized) {
        x += pos.at(0).get<double>();
        y += pos.at(1).get<double>();
      } else {
        x = pos.at(0).get<double>();
        y = pos.at(1).get<double>();
      }
      line.push_back({std::clamp(y * sy + ty, -90.0, 90.0), std::clamp(x * sx + tx, -180.0, 180.0)});
    }
    arcs.push_back(std::move(line));
  }
  return arcs;
}

std::size_t arc_index(long long ref) { return static_cast<std::size_t>(ref >= 0 ? ref : ~ref); }

// A ring's arcs joined; a negative reference runs its arc backwards.
Line join_ring(const json& ring, const std::vector<Line>& arcs) {
  Line out;
  for (const json& r : ring) {
    const auto ref = r.get<long long>();
    Line arc = arcs.at(arc_index(ref));
    if (ref < 0) std::reverse(arc.begin(), arc.end());
    out.insert(out.end(), arc.begin() + (out.empty() ? 0 : 1), arc.end());
  }
  return out;
}

// Calls `ring` with every ring of a geometry, through collections.
template <class F>
void for_each_ring(const json& geometry, F&& ring) {
  const std::string type = geometry.value("type", "");
  if (type == "GeometryCollection") {
    for (const json& g : geometry.at("geometries")) for_each_ring(g, ring);
  } else if (type == "Polygon") {
    for (const json& r : geometry.at("arcs")) ring(r);
  } else if (type == "MultiPolygon") {
    for (const json& polygon : geometry.at("arcs")) {
      for (const json& r : polygon) ring(r);
    }
  } else if (type == "LineString") {
    ring(geometry.at("arcs"));
  } else if (type == "MultiLineString") {
    for (const json& l : geometry.at("arcs")) ring(l);
  }
}

// Polygons are cut along the antimeridian and closed along the south pole; those edges are
// no coast and would draw as lines across the map.
bool artificial_edge(const GeoPoint& a, const GeoPoint& b) {
  constexpr double EPS = 1e-6;
  const bool seam = std::abs(a.lon) >= 180.0 - EPS && std::abs(b.lon) >= 180.0 - EPS;
  const bool pole = a.lat <= -89.9 && b.lat <= -89.9;
  return seam || pole;
}

// Also cuts where a line crosses the seam, ending one piece on it and starting the next on
// its other side, so every polyline and its box stay within ±180°.
void split_artificial(const Line& line, std::vector<Line>& out) {
  Line piece;
  auto finish = [&] {
    if (piece.size() >= 2) out.push_back(std::move(piece));
    piece.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (i > 0) {
      const GeoPoint& a = line[i - 1];
      const GeoPoint& b = line[i];
      if (artificial_edge(a, b)) {
        finish();
      } else if (std::abs(b.lon - a.lon) > 180.0) {
        const double seam = a.lon > 0.0 ? 180.0 : -180.0;
        const double b_lon = b.lon + 2.0 * seam;  // b's copy on a's side
        const double t = (seam - a.lon) / (b_lon - a.lon);
        const double lat = a.lat + t * (b.lat - a.lat);
        piece.push_back({lat, seam});
        finish();
        piece.push_back({lat, -seam});
      }
    }
    piece.push_back(line[i]);
  }
  finish();
}

double segment_distance(const GeoPoint& p, const GeoPoint& a, const GeoPoint& b) {
  const double dx = b.lon - a.lon, dy = b.lat - a.lat;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0.0 ? ((p.lon - a.lon) * dx + (p.lat - a.lat) * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.lon + t * dx - p.lon, ey = a.lat + t * dy - p.lat;
  return std::sqrt(ex * ex + ey * ey);
}

// Douglas-Peucker in degrees, iterative so long coasts do not recurse deeply.
Line simplify(const Line& line, double tolerance) {
  if (tolerance <= 0.0 || line.size() < 3) return line;
  std::vector<bool> keep(line.size(), false);
  keep.front() = keep.back() = true;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, line.size() - 1}};
  while (!stack.empty()) {
    const auto [first, last] = stack.back();
    stack.pop_back();
    double worst = 0.0;
    std::size_t worst_at = first;
    for (std::size_t i = first + 1; i < last; ++i) {
      const double d = segment_distance(line[i], line[first], line[last]);
      if (d > worst) {
        worst = d;
        worst_at = i;
      }
    }
    if (worst > tolerance) {
      keep[worst_at] = true;
      stack.emplace_back(first, worst_at);
      stack.emplace_back(worst_at, last);
    }
  }
  Line out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (keep[i]) out.push_back(line[i]);
  }
  return out;
}

// Rounds to the file's units and drops points that then repeat.
Line round_to_units(const Line& line, double units) {
  Line out;
  for (const GeoPoint& p : line) {
    const GeoPoint r{std::round(p.lat * units) / units, std::round(p.lon * units) / units};
    if (out.empty() || !(out.back() == r)) out.push_back(r);
  }
  return out;
}

tarvik::map::WorldLayer make_layer(tarvik::map::WorldLayerKind kind, const std::vector<Line>& lines,
                                   const Options& options) {
  tarvik::map::WorldLayer layer;
  layer.kind = kind;
  std::vector<Line> pieces;
  for (const Line& line : lines) split_artificial(line, pieces);
  for (const Line& piece : pieces) {
    Line done = round_to_units(simplify(piece, options.tolerance_deg), options.units);
    if (done.size() < 2) continue;
    layer.polylines.push_back({done, tarvik::map::bounds_of(done)});
  }
  return layer;
}

bool parse_args(int argc, char** argv, Options& options) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--units" || arg == "--tolerance") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--units") {
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.units);
        if (ec != std::errc() || end != value.data() + value.size()) return false;
      } else {
        std::istringstream in(value);
        if (!(in >> options.tolerance_deg) || options.tolerance_deg < 0.0) return false;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return false;
  options.input = positional[0];
  options.output = positional[1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_args(argc, argv, options)) {
    std::cerr << "usage: tarvik_convert_topojson <countries-50m.json> <world.bin> [--units N] [--tolerance DEG]\n";
    return 2;
  }
  try {
    std::ifstream in(std::filesystem::path(options.input), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + options.input);
    const json topology = json::parse(in);
    const std::vector<Line> arcs = decode_arcs(topology);
    const json& objects = topology.at("objects");

    std::vector<Line> coast;
    for_each_ring(objects.at("land"), [&](const json& ring) { coast.push_back(join_ring(ring, arcs)); });

    // An arc that two different countries use is the border between them.
    std::map<std::size_t, std::set<std::size_t>> users;
    const json& countries = objects.at("countries").at("geometries");
    for (std::size_t c = 0; c < countries.size(); ++c) {
      for_each_ring(countries[c], [&](const json& ring) {
        for (const json& r : ring) users[arc_index(r.get<long long>())].insert(c);
      });
    }
    std::vector<Line> borders;
    for (const auto& [arc, by] : users) {
      if (by.size() >= 2) borders.push_back(arcs.at(arc));
    }

    tarvik::map::WorldData data;
    data.units_per_degree = options.units;
    data.layers.push_back(make_layer(tarvik::map::WorldLayerKind::Coastline, coast, options));
    data.layers.push_back(make_layer(tarvik::map::WorldLayerKind::Border, borders, options));
    const std::string bytes = tarvik::map::encode_world_data(data);
    // Read back, so a file we write is one the map reads.
    const tarvik::map::WorldData check = tarvik::map::parse_world_data(bytes);

    std::ofstream out(std::filesystem::path(options.output), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + options.output);
    for (const auto& layer : check.layers) {
      std::size_t points = 0;
      for (const auto& line : layer.polylines) points += line.points.size();
      std::cout << (layer.kind == tarvik::map::WorldLayerKind::Coastline ? "coastline" : "border") << ": "
                << layer.polylines.size() << " polylines, " << points << " points\n";
    }
    std::cout << "wrote " << bytes.size() << " bytes\n";
  } catch (const std::exception& e) {
    std::cerr << "tarvik_convert_topojson: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
