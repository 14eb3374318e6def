#include "projection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tarvik::map {

namespace {

constexpr double PI = std::numbers::pi;
constexpr double DEG = PI / 180.0;
// Web Mercator's sphere: its equator is the world's width.
constexpr double MERCATOR_RADIUS_M = 6378137.0;

// World coordinates: x from 0 (180° W) to 1 eastwards, y from 0 (north limit) to 1 (south limit).
double world_y(double lat_deg) noexcept {
  const double phi = clamp_latitude(lat_deg) * DEG;
  return 0.5 - std::log(std::tan(PI / 4.0 + phi / 2.0)) / (2.0 * PI);
}

double lat_from_world_y(double wy) noexcept {
  wy = std::clamp(wy, 0.0, 1.0);
  return clamp_latitude(std::atan(std::sinh(PI * (1.0 - 2.0 * wy))) / DEG);
}

// Signed longitude difference in (-180, 180].
double lon_delta(double from_deg, double to_deg) noexcept {
  return -wrap_longitude(from_deg - to_deg);
}

}  // namespace

double wrap_longitude(double lon_deg) noexcept {
  if (lon_deg >= -180.0 && lon_deg < 180.0) return lon_deg;
  if (!std::isfinite(lon_deg)) return 0.0;
  double wrapped = std::fmod(lon_deg + 180.0, 360.0);
  if (wrapped < 0.0) wrapped += 360.0;
  wrapped -= 180.0;
  // fmod of a value just below a multiple of 360 can round up to +180.
  return wrapped >= 180.0 ? -180.0 : wrapped;
}

double clamp_latitude(double lat_deg) noexcept {
  if (std::isnan(lat_deg)) return 0.0;
  return std::clamp(lat_deg, -MAX_MERCATOR_LAT, MAX_MERCATOR_LAT);
}

ScreenPoint MapView::to_screen(double lat_deg, double lon_deg) const noexcept {
  const double dlon = -wrap_longitude(centre.lon - lon_deg);  // nearest copy: (-180, 180]
  return {width_px / 2.0 + dlon / 360.0 * world_px,
          height_px / 2.0 + (world_y(lat_deg) - world_y(centre.lat)) * world_px};
}

GeoPoint MapView::to_geo(double x, double y) const noexcept {
  const double lon = wrap_longitude(centre.lon + (x - width_px / 2.0) / world_px * 360.0);
  const double lat = lat_from_world_y(world_y(centre.lat) + (y - height_px / 2.0) / world_px);
  return {lat, lon};
}

void MapView::zoom_about(ScreenPoint anchor, double factor) noexcept {
  if (!(factor > 0.0) || !std::isfinite(factor)) return;
  const double new_world_px = std::clamp(world_px * factor, MIN_WORLD_PX, MAX_WORLD_PX);
  // The anchor's world offset from the centre shrinks or grows with the zoom; moving the
  // centre by the difference keeps the anchor's world point under it.
  const double ax = anchor.x - width_px / 2.0;
  const double ay = anchor.y - height_px / 2.0;
  const double shift = 1.0 / world_px - 1.0 / new_world_px;
  const double cwx = centre.lon / 360.0 + ax * shift;
  const double cwy = world_y(centre.lat) + ay * shift;
  world_px = new_world_px;
  centre = {lat_from_world_y(cwy), wrap_longitude(cwx * 360.0)};
}

void MapView::pan_by(double dx, double dy) noexcept {
  const double cwy = world_y(centre.lat) - dy / world_px;
  centre = {lat_from_world_y(cwy), wrap_longitude(centre.lon - dx / world_px * 360.0)};
}

double MapView::metres_per_pixel_at(double lat_deg) const noexcept {
  return 2.0 * PI * MERCATOR_RADIUS_M * std::cos(clamp_latitude(lat_deg) * DEG) / world_px;
}

GeoBox MapView::visible_bounds() const noexcept {
  const double span = width_px / world_px * 360.0;
  GeoBox box;
  if (span >= 360.0) {
    box.min_lon = centre.lon - 180.0;
    box.max_lon = centre.lon + 180.0;
  } else {
    box.min_lon = centre.lon - span / 2.0;
    box.max_lon = centre.lon + span / 2.0;
  }
  box.max_lat = to_geo(0.0, 0.0).lat;
  box.min_lat = to_geo(0.0, height_px).lat;
  return box;
}

std::optional<ScaleBar> choose_scale_bar(double metres_per_pixel, double max_width_px) noexcept {
  if (!(metres_per_pixel > 0.0) || !std::isfinite(metres_per_pixel) || !(max_width_px > 0.0)) return std::nullopt;
  static constexpr std::array<double, 3> STEPS{1.0, 2.0, 5.0};
  std::optional<ScaleBar> best;
  double decade = 0.1;
  // Half the Earth's circumference is about 10,800 nm: nothing longer is useful.
  for (int i = 0; i < 7; ++i, decade *= 10.0) {
    for (const double step : STEPS) {
      // Rounded, so 0.1 * 10 * 10 reads as exactly 10.
      const double length = std::round(step * decade * 10.0) / 10.0;
      const double width = length * METRES_PER_NM / metres_per_pixel;
      if (width > max_width_px) return best;
      best = ScaleBar{length, width};
    }
  }
  return best;
}

std::optional<ScaleBar> choose_scale_bar(const MapView& view, double max_width_px) noexcept {
  return choose_scale_bar(view.metres_per_pixel_at(view.centre.lat), max_width_px);
}

double distance_nm(GeoPoint a, GeoPoint b) noexcept {
  const double phi1 = a.lat * DEG;
  const double phi2 = b.lat * DEG;
  const double dphi = phi2 - phi1;
  const double dlambda = lon_delta(a.lon, b.lon) * DEG;
  const double h = std::sin(dphi / 2.0) * std::sin(dphi / 2.0) +
                   std::cos(phi1) * std::cos(phi2) * std::sin(dlambda / 2.0) * std::sin(dlambda / 2.0);
  return 2.0 * EARTH_RADIUS_NM * std::asin(std::sqrt(std::clamp(h, 0.0, 1.0)));
}

double initial_bearing_deg(GeoPoint from, GeoPoint to) noexcept {
  const double phi1 = from.lat * DEG;
  const double phi2 = to.lat * DEG;
  const double dlambda = lon_delta(from.lon, to.lon) * DEG;
  const double y = std::sin(dlambda) * std::cos(phi2);
  const double x = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
  double bearing = std::atan2(y, x) / DEG;
  if (bearing < 0.0) bearing += 360.0;
  return bearing >= 360.0 ? 0.0 : bearing;
}

GeoPoint destination_point(GeoPoint start, double bearing_deg, double distance) noexcept {
  const double delta = distance / EARTH_RADIUS_NM;
  const double theta = bearing_deg * DEG;
  const double phi1 = start.lat * DEG;
  const double sin_phi2 = std::sin(phi1) * std::cos(delta) + std::cos(phi1) * std::sin(delta) * std::cos(theta);
  const double phi2 = std::asin(std::clamp(sin_phi2, -1.0, 1.0));
  const double dlambda = std::atan2(std::sin(theta) * std::sin(delta) * std::cos(phi1),
                                    std::cos(delta) - std::sin(phi1) * sin_phi2);
  return {phi2 / DEG, wrap_longitude(start.lon + dlambda / DEG)};
}

std::vector<ScreenPoint> range_ring(const MapView& view, GeoPoint centre, double radius_nm, int segments) {
  segments = std::max(segments, 3);
  std::vector<GeoPoint> ring;
  ring.reserve(static_cast<std::size_t>(segments) + 1);
  for (int i = 0; i < segments; ++i) {
    ring.push_back(destination_point(centre, 360.0 * i / segments, radius_nm));
  }
  // Projected around the ring's own centre, so a ring across the seam stays whole.
  std::vector<ScreenPoint> out;
  out.reserve(ring.size() + 1);
  const ScreenPoint c = view.to_screen(centre);
  const double cy = world_y(centre.lat);
  for (const GeoPoint& p : ring) {
    out.push_back({c.x + lon_delta(centre.lon, p.lon) / 360.0 * view.world_px,
                   c.y + (world_y(p.lat) - cy) * view.world_px});
  }
  out.push_back(out.front());
  return out;
}

void project_polyline(const MapView& view, std::span<const GeoPoint> points, std::vector<ScreenPoint>& out) {
  if (points.empty()) return;
  out.reserve(out.size() + points.size());
  const double cy = world_y(view.centre.lat);
  // Longitude relative to the centre, carried on without wrapping from point to point.
  double rel_lon = lon_delta(view.centre.lon, points.front().lon);
  double prev_lon = points.front().lon;
  for (const GeoPoint& p : points) {
    rel_lon += lon_delta(prev_lon, p.lon);
    prev_lon = p.lon;
    out.push_back({view.width_px / 2.0 + rel_lon / 360.0 * view.world_px,
                   view.height_px / 2.0 + (world_y(p.lat) - cy) * view.world_px});
  }
}

}  // namespace tarvik::map
