// Web Mercator view of the world and the great-circle helpers the map draws with.
// Screen coordinates are logical pixels (what a Qt painter uses), origin top left, y down.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace tarvik::map {

// The latitude at which the Mercator world becomes square; beyond it nothing is drawn.
inline constexpr double MAX_MERCATOR_LAT = 85.05112878;
inline constexpr double METRES_PER_NM = 1852.0;
// Mean Earth radius, for distances and bearings.
inline constexpr double EARTH_RADIUS_NM = 6371008.8 / METRES_PER_NM;
// Width of the whole world at the smallest and largest zoom.
inline constexpr double MIN_WORLD_PX = 256.0;
inline constexpr double MAX_WORLD_PX = 256.0 * 1048576.0;

struct GeoPoint {
  double lat = 0.0;
  double lon = 0.0;
  bool operator==(const GeoPoint&) const = default;
};

struct ScreenPoint {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const ScreenPoint&) const = default;
};

// A latitude/longitude box. A view's box may reach past ±180 in longitude (it is unwrapped
// around the view's centre); a polyline's box always lies within [-180, 180].
struct GeoBox {
  double min_lat = 0.0;
  double max_lat = 0.0;
  double min_lon = 0.0;
  double max_lon = 0.0;
};

// Longitude into [-180, 180).
double wrap_longitude(double lon_deg) noexcept;
double clamp_latitude(double lat_deg) noexcept;

struct MapView {
  GeoPoint centre;
  double world_px = 1024.0;  // width of the whole world (360°) at the current zoom
  double width_px = 800.0;
  double height_px = 600.0;

  // The copy of the point nearest the centre, so the ±180° seam is invisible.
  ScreenPoint to_screen(double lat_deg, double lon_deg) const noexcept;
  ScreenPoint to_screen(GeoPoint p) const noexcept { return to_screen(p.lat, p.lon); }
  // Longitude wrapped into [-180, 180), latitude clamped to the Mercator limit.
  GeoPoint to_geo(double x, double y) const noexcept;
  GeoPoint to_geo(ScreenPoint p) const noexcept { return to_geo(p.x, p.y); }

  // Scales by `factor` (the zoom stays within MIN_WORLD_PX..MAX_WORLD_PX), keeping the
  // geo point under `anchor` where it is.
  void zoom_about(ScreenPoint anchor, double factor) noexcept;
  // Moves the map content by (dx, dy) pixels, as dragging it does.
  void pan_by(double dx, double dy) noexcept;

  // Ground metres per logical pixel at a latitude (Mercator stretches with 1/cos(lat)).
  double metres_per_pixel_at(double lat_deg) const noexcept;
  // The geo box the viewport shows, longitudes unwrapped around the centre; the whole
  // longitude range when the world is narrower than the viewport.
  GeoBox visible_bounds() const noexcept;
};

struct ScaleBar {
  double length_nm = 0.0;
  double width_px = 0.0;
};

// The longest round length (0.1, 0.2, 0.5, 1, 2, 5, 10 … nm) whose bar fits `max_width_px`
// at the given scale; absent when not even the shortest fits.
std::optional<ScaleBar> choose_scale_bar(double metres_per_pixel, double max_width_px) noexcept;
// The same for a view, measured at its centre latitude.
std::optional<ScaleBar> choose_scale_bar(const MapView& view, double max_width_px) noexcept;

// Great-circle distance in nautical miles and initial bearing in degrees [0, 360).
double distance_nm(GeoPoint a, GeoPoint b) noexcept;
double initial_bearing_deg(GeoPoint from, GeoPoint to) noexcept;
// The point reached from `start` along the great circle of `bearing_deg` after `distance`.
GeoPoint destination_point(GeoPoint start, double bearing_deg, double distance) noexcept;

// A circle of `radius_nm` on the ground around `centre` as a closed screen polyline
// (`segments` + 1 points, the last equal to the first). It stays in one piece across the seam.
std::vector<ScreenPoint> range_ring(const MapView& view, GeoPoint centre, double radius_nm, int segments = 72);

// Projects a geo polyline so it stays continuous: the first point goes to its copy nearest
// the centre, each next one to the copy nearest the point before it. Appends to `out`.
void project_polyline(const MapView& view, std::span<const GeoPoint> points, std::vector<ScreenPoint>& out);

}  // namespace tarvik::map
