#include "map_canvas.h"

#include <QFile>
#include <QFontMetricsF>
#include <QHash>
#include <QKeyEvent>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QWheelEvent>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <unordered_map>

#include "dpi_qt.h"

namespace tarvik::map {

std::shared_ptr<const WorldData> load_builtin_world() {
  QFile file(QStringLiteral(":/map/world.bin"));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("the built-in world data is missing");
  const QByteArray bytes = file.readAll();
  return std::make_shared<const WorldData>(
      parse_world_data(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
}

namespace {

const QColor SEA(18, 38, 58);
const QColor LAND(38, 54, 45);
const QColor COAST(118, 148, 128);
const QColor BORDER(92, 108, 118);
const QColor RING(78, 128, 168);
const QColor RING_TEXT(128, 172, 208);
const QColor SCALE(215, 220, 225);
const QColor TRAFFIC(255, 198, 58);
const QColor OWN(64, 228, 255);
const QColor LABEL_TEXT(228, 230, 232);

constexpr double TRAFFIC_HALF_PX = 7.0;  // half the side of a symbol's box
constexpr double OWN_HALF_PX = 9.5;
constexpr double PICK_RADIUS_PX = 10.0;
constexpr double DRAG_THRESHOLD_PX = 4.0;
constexpr int TRAIL_LEVELS = 8;
constexpr std::size_t MAX_SMOOTH_TRAIL_SEGMENTS = 4000;
constexpr double LABEL_PAD_PX = 2.0;
// Geometry is clipped this far outside the widget, so strokes leave its edges cleanly.
constexpr double CLIP_MARGIN_PX = 8.0;

bool same_view(const MapView& a, const MapView& b) {
  return a.centre == b.centre && a.world_px == b.world_px && a.width_px == b.width_px && a.height_px == b.height_px;
}

QPointF qpoint(ScreenPoint p) { return {p.x, p.y}; }

// Mercator y in world units (whole world = 1), through the projection itself.
double mercator_y(double lat_deg) {
  MapView unit;
  unit.centre = {0.0, 0.0};
  unit.world_px = 1.0;
  unit.width_px = 0.0;
  unit.height_px = 0.0;
  return unit.to_screen(lat_deg, 0.0).y;
}

// The plane shape pointing north, in units of the symbol's half size.
constexpr std::array<std::array<double, 2>, 13> PLANE_SHAPE{{
    {0.0, -1.0},
    {0.16, -0.45},
    {1.0, 0.05},
    {1.0, 0.24},
    {0.16, 0.12},
    {0.12, 0.62},
    {0.45, 0.92},
    {-0.45, 0.92},
    {-0.12, 0.62},
    {-0.16, 0.12},
    {-1.0, 0.24},
    {-1.0, 0.05},
    {-0.16, -0.45},
}};

// `track_deg` not finite: no direction known.
QPolygonF symbol_polygon(QPointF at, double track_deg, double half) {
  QPolygonF poly;
  if (!std::isfinite(track_deg)) {
    // No direction known: a diamond.
    const double r = half * 0.7;
    poly << QPointF(at.x(), at.y() - r) << QPointF(at.x() + r, at.y()) << QPointF(at.x(), at.y() + r)
         << QPointF(at.x() - r, at.y());
    return poly;
  }
  const double a = track_deg * std::numbers::pi / 180.0;
  const double c = std::cos(a);
  const double s = std::sin(a);
  poly.reserve(static_cast<qsizetype>(PLANE_SHAPE.size()));
  for (const auto& [x, y] : PLANE_SHAPE) {
    // Screen y grows downwards, so a clockwise track is a clockwise turn here too.
    poly << QPointF(at.x() + half * (x * c - y * s), at.y() + half * (x * s + y * c));
  }
  return poly;
}

// Sutherland–Hodgman against an axis-aligned rectangle: enough for filling rings.
void clip_polygon(std::vector<QPointF>& poly, const QRectF& r, std::vector<QPointF>& scratch) {
  const auto clip_edge = [&](auto inside, auto cross) {
    scratch.clear();
    const std::size_t n = poly.size();
    for (std::size_t i = 0; i < n; ++i) {
      const QPointF& cur = poly[i];
      const QPointF& prev = poly[(i + n - 1) % n];
      const bool in_cur = inside(cur);
      const bool in_prev = inside(prev);
      if (in_cur) {
        if (!in_prev) scratch.push_back(cross(prev, cur));
        scratch.push_back(cur);
      } else if (in_prev) {
        scratch.push_back(cross(prev, cur));
      }
    }
    poly.swap(scratch);
  };
  const auto at_x = [](double x) {
    return [x](const QPointF& a, const QPointF& b) {
      const double t = (x - a.x()) / (b.x() - a.x());
      return QPointF(x, a.y() + t * (b.y() - a.y()));
    };
  };
  const auto at_y = [](double y) {
    return [y](const QPointF& a, const QPointF& b) {
      const double t = (y - a.y()) / (b.y() - a.y());
      return QPointF(a.x() + t * (b.x() - a.x()), y);
    };
  };
  if (poly.size() < 3) return;
  clip_edge([&](const QPointF& p) { return p.x() >= r.left(); }, at_x(r.left()));
  if (poly.size() < 3) return;
  clip_edge([&](const QPointF& p) { return p.x() <= r.right(); }, at_x(r.right()));
  if (poly.size() < 3) return;
  clip_edge([&](const QPointF& p) { return p.y() >= r.top(); }, at_y(r.top()));
  if (poly.size() < 3) return;
  clip_edge([&](const QPointF& p) { return p.y() <= r.bottom(); }, at_y(r.bottom()));
}

int outcode(const QPointF& p, const QRectF& r) {
  return (p.x() < r.left() ? 1 : 0) | (p.x() > r.right() ? 2 : 0) | (p.y() < r.top() ? 4 : 0) |
         (p.y() > r.bottom() ? 8 : 0);
}

// Strokes only the stretches of a polyline that can reach the rectangle, so far-off points
// of a long coastline never reach the rasterizer.
void stroke_visible_runs(QPainter& painter, const std::vector<QPointF>& pts, const QRectF& r, std::vector<QPointF>& run) {
  run.clear();
  int prev_code = pts.empty() ? 0 : outcode(pts.front(), r);
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const int code = outcode(pts[i], r);
    if ((code & prev_code) == 0) {
      if (run.empty()) run.push_back(pts[i - 1]);
      run.push_back(pts[i]);
    } else if (!run.empty()) {
      painter.drawPolyline(run.data(), static_cast<int>(run.size()));
      run.clear();
    }
    prev_code = code;
  }
  if (run.size() >= 2) painter.drawPolyline(run.data(), static_cast<int>(run.size()));
}

QString nm_text(double nm) {
  char buf[32];
  if (nm < 1.0)
    std::snprintf(buf, sizeof buf, "%.1f nm", nm);
  else
    std::snprintf(buf, sizeof buf, "%.0f nm", nm);
  return QString::fromLatin1(buf);
}

// A polyline wider than half the world (Antarctica, the long coast of Eurasia) is also drawn
// one world to each side, since its projection runs on past the nearest copy.
std::size_t copies_of(const WorldPolyline& line) { return line.bounds.max_lon - line.bounds.min_lon > 180.0 ? 3 : 1; }
double copy_shift(std::size_t c, double world_px) { return c == 0 ? 0.0 : (c == 1 ? -world_px : world_px); }

}  // namespace

struct MapCanvas::State {
  struct Plane {
    std::string key;
    QString callsign_line;
    QString values_line;
    GeoPoint pos;
    std::optional<double> track_deg;
    bool own = false;
    double opacity = 1.0;
    std::vector<GeoPoint> trail;     // oldest first
    std::vector<double> trail_age_s;
    // Mercator y of the position and the trail (world units), so a new view costs no logarithms.
    double world_y = 0.0;
    std::vector<double> trail_world_y;
  };
  // Kept apart from `planes`, which new traffic replaces before the next paint.
  struct DrawnPlane {
    std::size_t plane = 0;  // into `planes`, while they are those of the layout
    std::string key;
    double opacity = 1.0;
    QPointF pos;
    QPolygonF symbol;
    bool label = false;
    QRectF label_rect;
  };

  MapView view;
  std::shared_ptr<const WorldData> world;
  std::optional<GeoPoint> ring_centre;
  std::vector<double> ring_radii{10.0, 25.0, 50.0};
  std::string selected;
  GeoPoint home_centre;
  double home_world_px = 65536.0;

  std::vector<Plane> planes;
  double trail_max_age_s = MAX_TRAIL_AGE_S;

  // The geography, rings and scale bar of one view, painted once.
  QPixmap background;
  std::vector<QRectF> overlay;  // ring labels, scale bar, north arrow
  MapView background_view;
  qreal background_dpr = 0.0;
  bool background_dirty = true;

  // Where the traffic goes in one view: symbols, trails, labels.
  bool layout_dirty = true;
  MapView layout_view;
  std::vector<DrawnPlane> drawn;
  std::unordered_map<std::string, std::size_t> drawn_index;
  std::array<std::vector<QLineF>, 2 * TRAIL_LEVELS> trail_lines;  // [own][level]
  // The plain traffic's symbol, pre-drawn for each 5° of track (and once without a track): a
  // blit costs far less than filling an antialiased polygon. The own and the selected aircraft
  // are drawn exactly, on top.
  std::unordered_map<int, QPixmap> sprites;
  qreal sprites_dpr = 0.0;
  const QPixmap& sprite(std::optional<double> track_deg, qreal dpr);
  double centre_world_y = 0.0;

  QPointF screen_of(double lon, double world_y) const {
    double dlon = lon - view.centre.lon;
    if (dlon > 180.0) dlon -= 360.0;
    else if (dlon <= -180.0) dlon += 360.0;
    return {view.width_px / 2.0 + dlon / 360.0 * view.world_px, view.height_px / 2.0 + (world_y - centre_world_y) * view.world_px};
  }

  QFont label_font = scaled_font(QStringLiteral("Arial"), 10);
  QFont map_font = scaled_font(QStringLiteral("Arial"), 10);
  QFontMetricsF label_metrics{label_font};
  QHash<QString, double> text_widths;

  std::vector<std::size_t> culled;
  std::vector<ScreenPoint> projected;
  std::vector<QPointF> points;
  std::vector<QPointF> fill_points;
  std::vector<QPointF> scratch;

  std::optional<QPointF> press_pos;
  QPointF last_drag_pos;
  bool dragging = false;

  double text_width(const QString& text) {
    auto it = text_widths.constFind(text);
    if (it != text_widths.constEnd()) return *it;
    if (text_widths.size() > 20000) text_widths.clear();
    const double w = label_metrics.horizontalAdvance(text);
    text_widths.insert(text, w);
    return w;
  }

  void paint_background(qreal dpr);
  struct LandRing {
    WorldPolyline line;
    int closure = 0;  // 0: closes on itself or along the seam; -1 / +1: around the south / north pole
    bool water = false;  // an inland sea: wound against the land
    double area = 0.0;   // in square degrees, for the painting order
  };
  std::vector<LandRing> land_rings;
  WorldLayer loose_coast;  // coast pieces that close no ring: stroked only

  GeoBox padded_bounds() const;
  bool below_a_pixel(const GeoBox& b) const;  // an island smaller than a pixel is left out
  void project(const WorldPolyline& line, double shift_px);
  void build_land_rings();
  void paint_land(QPainter& painter, const QRectF& clip);
  void stroke_layer(QPainter& painter, const WorldLayer& layer, const QRectF& clip);
  void layout_traffic();
};

bool MapCanvas::State::below_a_pixel(const GeoBox& b) const {
  const double px_per_deg = view.world_px / 360.0;
  const double stretch = 1.0 / std::max(0.05, std::cos((b.min_lat + b.max_lat) / 2.0 * std::numbers::pi / 180.0));
  return (b.max_lon - b.min_lon) * px_per_deg < 1.0 && (b.max_lat - b.min_lat) * px_per_deg * stretch < 1.0;
}

GeoBox MapCanvas::State::padded_bounds() const {
  GeoBox box = view.visible_bounds();
  // A little beyond the edges, so lines leaving the view are not cut short.
  const double pad = 2.0 * CLIP_MARGIN_PX / view.world_px * 360.0;
  box.min_lat = std::max(-90.0, box.min_lat - pad);
  box.max_lat = std::min(90.0, box.max_lat + pad);
  box.min_lon -= pad;
  box.max_lon += pad;
  return box;
}

void MapCanvas::State::project(const WorldPolyline& line, double shift_px) {
  projected.clear();
  project_polyline(view, line.points, projected);
  points.clear();
  points.reserve(projected.size() + 2);
  // Points within 0.8 px of the last kept one add nothing but work at low zoom.
  for (std::size_t i = 0; i < projected.size(); ++i) {
    const ScreenPoint& p = projected[i];
    if (!points.empty() && i + 1 < projected.size() && std::abs(p.x + shift_px - points.back().x()) < 0.8 &&
        std::abs(p.y - points.back().y()) < 0.8)
      continue;
    points.emplace_back(p.x + shift_px, p.y);
  }
}

void MapCanvas::State::paint_land(QPainter& painter, const QRectF& clip) {
  // Ring by ring, largest first, so an inland sea paints over its continent and an island over
  // its sea; one path of every ring would be simpler but rasterizes many times slower. Each
  // ring's outline is its coast, stroked from the same projection.
  const GeoBox box = padded_bounds();
  const QPen coast_pen(COAST, 1.0);
  std::vector<QPointF> run;
  for (const LandRing& ring : land_rings) {
    if (!boxes_meet(ring.line.bounds, box) || below_a_pixel(ring.line.bounds)) continue;
    for (std::size_t c = 0; c < copies_of(ring.line); ++c) {
      project(ring.line, copy_shift(c, view.world_px));
      fill_points.assign(points.begin(), points.end());
      if (ring.closure != 0 && fill_points.size() >= 2) {
        // Cut at both sides of the seam: the pole closes it (Antarctica).
        const double pole_y = view.to_screen(ring.closure < 0 ? -90.0 : 90.0, view.centre.lon).y +
                              (ring.closure < 0 ? CLIP_MARGIN_PX : -CLIP_MARGIN_PX);
        const double last_x = fill_points.back().x();
        const double first_x = fill_points.front().x();
        fill_points.emplace_back(last_x, pole_y);
        fill_points.emplace_back(first_x, pole_y);
      }
      clip_polygon(fill_points, clip, scratch);
      if (fill_points.size() >= 3) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ring.water ? SEA : LAND);
        painter.drawPolygon(fill_points.data(), static_cast<int>(fill_points.size()));
      }
      painter.setPen(coast_pen);
      painter.setBrush(Qt::NoBrush);
      stroke_visible_runs(painter, points, clip, run);
    }
  }
}

void MapCanvas::State::stroke_layer(QPainter& painter, const WorldLayer& layer, const QRectF& clip) {
  cull_polylines(layer, padded_bounds(), culled);
  painter.setBrush(Qt::NoBrush);
  std::vector<QPointF> run;
  for (const std::size_t index : culled) {
    const WorldPolyline& line = layer.polylines[index];
    if (below_a_pixel(line.bounds)) continue;
    for (std::size_t c = 0; c < copies_of(line); ++c) {
      project(line, copy_shift(c, view.world_px));
      stroke_visible_runs(painter, points, clip, run);
    }
  }
}

void MapCanvas::State::build_land_rings() {
  land_rings.clear();
  loose_coast.polylines.clear();
  const WorldLayer* coast = world ? world->layer(WorldLayerKind::Coastline) : nullptr;
  if (coast == nullptr) return;
  // Closed rings fill as they are; open pieces are joined where one ends and the next starts,
  // and a chain whose ends lie on the seam is closed along it (or around the pole).
  std::vector<const WorldPolyline*> open;
  for (const WorldPolyline& line : coast->polylines) {
    if (line.points.front() == line.points.back()) {
      land_rings.push_back({line, 0});
    } else {
      open.push_back(&line);
    }
  }
  std::vector<bool> used(open.size(), false);
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (used[i]) continue;
    used[i] = true;
    std::vector<GeoPoint> chain = open[i]->points;
    for (bool grown = true; grown && !(chain.front() == chain.back());) {
      grown = false;
      for (std::size_t j = 0; j < open.size(); ++j) {
        if (used[j]) continue;
        const auto& pts = open[j]->points;
        if (pts.front() == chain.back()) {
          chain.insert(chain.end(), pts.begin() + 1, pts.end());
        } else if (pts.back() == chain.front()) {
          chain.insert(chain.begin(), pts.begin(), pts.end() - 1);
        } else {
          continue;
        }
        used[j] = true;
        grown = true;
      }
    }
    const GeoPoint& first = chain.front();
    const GeoPoint& last = chain.back();
    int closure = 0;
    if (!(first == last)) {
      if (std::abs(first.lon) < 179.999 || std::abs(last.lon) < 179.999) {
        loose_coast.polylines.push_back({chain, bounds_of(chain)});
        continue;
      }
      if ((first.lon > 0.0) != (last.lon > 0.0)) closure = first.lat < 0.0 ? -1 : 1;
    }
    WorldPolyline ring;
    ring.bounds = bounds_of(chain);
    ring.points = std::move(chain);
    land_rings.push_back({std::move(ring), closure});
  }
  // Signed areas: the largest ring is land, and a ring wound the other way is water.
  for (LandRing& ring : land_rings) {
    std::vector<GeoPoint> pts = ring.line.points;
    if (ring.closure != 0) {
      const double pole = ring.closure < 0 ? -90.0 : 90.0;
      pts.push_back({pole, pts.back().lon});
      pts.push_back({pole, pts.front().lon});
    }
    double twice = 0.0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const GeoPoint& a = pts[i];
      const GeoPoint& b = pts[(i + 1) % pts.size()];
      twice += a.lon * b.lat - b.lon * a.lat;
    }
    ring.area = twice / 2.0;
  }
  std::stable_sort(land_rings.begin(), land_rings.end(),
                   [](const LandRing& a, const LandRing& b) { return std::abs(a.area) > std::abs(b.area); });
  if (!land_rings.empty()) {
    const bool land_positive = land_rings.front().area > 0.0;
    for (LandRing& ring : land_rings) ring.water = (ring.area > 0.0) != land_positive;
  }
}

void MapCanvas::State::paint_background(qreal dpr) {
  const int w = static_cast<int>(view.width_px);
  const int h = static_cast<int>(view.height_px);
  if (background.isNull() || background.width() != qRound(w * dpr) || background.height() != qRound(h * dpr) ||
      background_dpr != dpr) {
    background = QPixmap(qRound(w * dpr), qRound(h * dpr));
    background.setDevicePixelRatio(dpr);
  }
  background.fill(SEA);
  QPainter p(&background);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF clip(-CLIP_MARGIN_PX, -CLIP_MARGIN_PX, w + 2 * CLIP_MARGIN_PX, h + 2 * CLIP_MARGIN_PX);

  if (world) {
    paint_land(p, clip);
    p.setPen(QPen(COAST, 1.0));
    stroke_layer(p, loose_coast, clip);
    if (const WorldLayer* borders = world->layer(WorldLayerKind::Border)) {
      p.setPen(QPen(BORDER, 0.8));
      stroke_layer(p, *borders, clip);
    }
  }

  // Range rings, labelled at their north point. What is drawn over the map here is kept clear
  // of aircraft labels.
  overlay.clear();
  p.setFont(map_font);
  const QFontMetricsF fm(map_font);
  const GeoPoint rc = ring_centre.value_or(view.centre);
  for (const double radius : ring_radii) {
    if (!(radius > 0.0) || !std::isfinite(radius)) continue;
    const std::vector<ScreenPoint> ring = range_ring(view, rc, radius, 96);
    // Rings smaller than a few pixels or far larger than the view only add noise.
    const double span = std::abs(ring[ring.size() / 2].y - ring[0].y);
    if (span < 12.0 || span > 40.0 * std::max(view.width_px, view.height_px)) continue;
    std::vector<QPointF> pts;
    pts.reserve(ring.size());
    for (const ScreenPoint& s : ring) pts.push_back(qpoint(s));
    p.setPen(QPen(RING, 1.0, Qt::DashLine));
    std::vector<QPointF> run;
    stroke_visible_runs(p, pts, clip, run);
    p.setPen(RING_TEXT);
    const QString text = nm_text(radius);
    const QPointF at = pts.front() + QPointF(3.0, -3.0);
    p.drawText(at, text);
    overlay.emplace_back(at.x(), at.y() - fm.ascent(), fm.horizontalAdvance(text), fm.height());
  }

  // Scale bar, bottom left.
  if (const auto bar = choose_scale_bar(view, std::min(160.0, view.width_px * 0.3))) {
    const double x0 = 12.0;
    const double y0 = view.height_px - 12.0;
    p.setPen(QPen(SCALE, 1.5));
    p.drawLine(QPointF(x0, y0), QPointF(x0 + bar->width_px, y0));
    p.drawLine(QPointF(x0, y0 - 4.0), QPointF(x0, y0 + 1.0));
    p.drawLine(QPointF(x0 + bar->width_px, y0 - 4.0), QPointF(x0 + bar->width_px, y0 + 1.0));
    const QString text = nm_text(bar->length_nm);
    p.drawText(QPointF(x0 + 2.0, y0 - 5.0), text);
    const double top = y0 - 5.0 - fm.ascent();
    overlay.emplace_back(x0 - 2.0, top, std::max(bar->width_px, fm.horizontalAdvance(text)) + 4.0, y0 + 3.0 - top);
  }

  // North arrow, top right: the map is always north up.
  const QPointF tip(view.width_px - 18.0, 10.0);
  QPolygonF arrow;
  arrow << tip << tip + QPointF(5.0, 12.0) << tip + QPointF(0.0, 9.0) << tip + QPointF(-5.0, 12.0);
  p.setPen(Qt::NoPen);
  p.setBrush(SCALE);
  p.drawPolygon(arrow);
  p.setPen(SCALE);
  const QString north = QStringLiteral("N");
  p.drawText(QPointF(tip.x() - fm.horizontalAdvance(north) / 2.0, tip.y() + 14.0 + fm.ascent()), north);
  overlay.emplace_back(tip.x() - 8.0, tip.y() - 2.0, 16.0, 16.0 + fm.height());

  background_view = view;
  background_dpr = dpr;
  background_dirty = false;
  layout_dirty = true;  // the overlay may have moved
}

const QPixmap& MapCanvas::State::sprite(std::optional<double> track_deg, qreal dpr) {
  if (sprites_dpr != dpr) {
    sprites.clear();
    sprites_dpr = dpr;
  }
  const bool directed = track_deg && std::isfinite(*track_deg);
  const int key = directed ? static_cast<int>(std::lround(wrap_longitude(*track_deg) / 5.0 + 72.0)) % 72 : -1;
  auto it = sprites.find(key);
  if (it != sprites.end()) return it->second;
  // Odd side, so the symbol's centre falls on a pixel's centre.
  const int side = 2 * static_cast<int>(std::ceil(TRAFFIC_HALF_PX)) + 3;
  QPixmap pix(static_cast<int>(std::ceil(side * dpr)), static_cast<int>(std::ceil(side * dpr)));
  pix.setDevicePixelRatio(dpr);
  pix.fill(Qt::transparent);
  QPainter sp(&pix);
  sp.setRenderHint(QPainter::Antialiasing, true);
  sp.setPen(Qt::NoPen);
  sp.setBrush(TRAFFIC);
  const double track = directed ? key * 5.0 : std::numeric_limits<double>::quiet_NaN();
  sp.drawPolygon(symbol_polygon(QPointF(side / 2.0, side / 2.0), track, TRAFFIC_HALF_PX));
  sp.end();
  return sprites.emplace(key, std::move(pix)).first->second;
}

void MapCanvas::State::layout_traffic() {
  drawn.clear();
  drawn_index.clear();
  for (auto& lines : trail_lines) lines.clear();
  centre_world_y = mercator_y(view.centre.lat);
  const QRectF area(-2.0 * OWN_HALF_PX, -2.0 * OWN_HALF_PX, view.width_px + 4.0 * OWN_HALF_PX,
                    view.height_px + 4.0 * OWN_HALF_PX);

  // Others first, then the own aircraft, then the selected one: the last drawn is on top.
  std::vector<std::size_t> order;
  order.reserve(planes.size());
  const auto rank = [&](const Plane& pl) { return pl.key == selected ? 2 : (pl.own ? 1 : 0); };
  for (int r = 0; r <= 2; ++r)
    for (std::size_t i = 0; i < planes.size(); ++i)
      if (rank(planes[i]) == r) order.push_back(i);

  std::vector<LabelRequest> requests;
  requests.reserve(planes.size());
  const double line_h = label_metrics.height();
  for (const std::size_t i : order) {
    const Plane& pl = planes[i];
    const QPointF at = screen_of(pl.pos.lon, pl.world_y);
    if (!area.contains(at)) continue;
    const double half = pl.own ? OWN_HALF_PX : TRAFFIC_HALF_PX;
    DrawnPlane d;
    d.plane = i;
    d.key = pl.key;
    d.opacity = pl.opacity;
    d.pos = at;
    d.symbol = symbol_polygon(at, pl.track_deg.value_or(std::numeric_limits<double>::quiet_NaN()), half);
    drawn_index[pl.key] = drawn.size();
    drawn.push_back(std::move(d));

    LabelRequest req;
    req.anchor = {at.x(), at.y()};
    req.width = std::max(text_width(pl.callsign_line), text_width(pl.values_line)) + 2.0 * LABEL_PAD_PX;
    req.height = 2.0 * line_h + LABEL_PAD_PX;
    req.priority = rank(pl);
    req.symbol_half = half;
    requests.push_back(req);

    // Trail segments, fainter with age, gathered by level so each level is one draw call. A fix
    // within 6 px of the last one kept is skipped: a third of the lines at a usual zoom.
    QPointF prev;
    double prev_age = 0.0;
    for (std::size_t t = 0; t < pl.trail.size(); ++t) {
      const bool last = t + 1 == pl.trail.size();
      const QPointF cur = last ? at : screen_of(pl.trail[t].lon, pl.trail_world_y[t]);
      if (t > 0 && !last && std::abs(cur.x() - prev.x()) + std::abs(cur.y() - prev.y()) < 6.0) continue;
      if (t > 0) {
        const double age = 0.5 * (prev_age + pl.trail_age_s[t]);
        const double fresh = std::clamp(1.0 - age / trail_max_age_s, 0.0, 1.0);
        const double alpha = pl.opacity * (0.15 + 0.6 * fresh);
        const int level = std::clamp(static_cast<int>(alpha * TRAIL_LEVELS), 0, TRAIL_LEVELS - 1);
        trail_lines[static_cast<std::size_t>((pl.own ? TRAIL_LEVELS : 0) + level)].emplace_back(prev, cur);
      }
      prev = cur;
      prev_age = pl.trail_age_s[t];
    }
  }

  // The overlay as rows of square obstacles without labels of their own (placed last, they
  // can take no place from an aircraft).
  for (const QRectF& r : overlay) {
    const double side = std::max(1.0, r.height());
    for (double x = r.left(); x < r.right(); x += side) {
      LabelRequest obstacle;
      obstacle.anchor = {x + side / 2.0, r.center().y()};
      obstacle.priority = -1;
      obstacle.symbol_half = side / 2.0;
      requests.push_back(obstacle);
    }
  }
  LabelOptions options;
  options.viewport = ScreenRect{0.0, 0.0, view.width_px, view.height_px};
  const std::vector<LabelPlacement> placed = place_labels(requests, options);
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    if (!placed[i].placed) continue;
    drawn[i].label = true;
    const ScreenRect& r = placed[i].rect;
    drawn[i].label_rect = QRectF(r.x, r.y, r.width, r.height);
  }
  layout_view = view;
  layout_dirty = false;
}

MapCanvas::MapCanvas(QWidget* parent) : QWidget(parent), s_(std::make_unique<State>()) {
  s_->view.world_px = s_->home_world_px;
  s_->view.width_px = std::max(1, width());
  s_->view.height_px = std::max(1, height());
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(160, 120);
}

MapCanvas::~MapCanvas() = default;

void MapCanvas::set_world(std::shared_ptr<const WorldData> world) {
  s_->world = std::move(world);
  s_->build_land_rings();
  s_->background_dirty = true;
  update();
}

void MapCanvas::set_traffic(const TrafficModel& model, double now_s) {
  auto& planes = s_->planes;
  planes.clear();
  planes.reserve(model.size());
  s_->trail_max_age_s = std::max(1.0, model.options().max_trail_age_s);
  for (const auto& [key, a] : model.all()) {
    const double opacity = model.opacity(a, now_s);
    if (!(opacity > 0.0)) continue;  // gone, though not yet expired
    State::Plane pl;
    pl.key = key;
    const std::string& name = !a.callsign.empty() ? a.callsign : (!a.icao_address.empty() ? a.icao_address : key);
    pl.callsign_line = QString::fromStdString(name);
    pl.values_line = QString::fromStdString(altitude_label(a.altitude_ft) + "  " + ground_speed_label(a.ground_speed_kt));
    pl.pos = {a.latitude, a.longitude};
    pl.track_deg = a.track_deg;
    pl.own = a.own;
    pl.opacity = opacity;
    pl.trail.reserve(a.trail.size());
    pl.trail_age_s.reserve(a.trail.size());
    pl.world_y = mercator_y(a.latitude);
    pl.trail_world_y.reserve(a.trail.size());
    for (const TrailPoint& t : a.trail) {
      pl.trail.push_back({t.latitude, t.longitude});
      pl.trail_age_s.push_back(std::max(0.0, now_s - t.t));
      pl.trail_world_y.push_back(mercator_y(t.latitude));
    }
    planes.push_back(std::move(pl));
  }
  s_->layout_dirty = true;
  update();
}

void MapCanvas::set_centre(GeoPoint centre) {
  s_->view.centre = {clamp_latitude(centre.lat), wrap_longitude(centre.lon)};
  s_->home_centre = s_->view.centre;
  view_changed(false);
}

GeoPoint MapCanvas::centre() const { return s_->view.centre; }

void MapCanvas::set_zoom_world_px(double world_px) {
  if (!std::isfinite(world_px)) return;
  s_->view.world_px = std::clamp(world_px, MIN_WORLD_PX, MAX_WORLD_PX);
  s_->home_world_px = s_->view.world_px;
  view_changed(false);
}

void MapCanvas::set_zoom_span_nm(double across_nm) {
  if (!(across_nm > 0.0) || !std::isfinite(across_nm)) return;
  sync_size();
  // metres_per_pixel scales with 1/world_px: solve for the width spanning `across_nm`.
  const double metres_per_px_now = s_->view.metres_per_pixel_at(s_->view.centre.lat);
  const double wanted = across_nm * METRES_PER_NM / s_->view.width_px;
  set_zoom_world_px(s_->view.world_px * metres_per_px_now / wanted);
}

const MapView& MapCanvas::view() const {
  sync_size();
  return s_->view;
}

void MapCanvas::sync_size() const {
  // A widget not yet shown gets its resize event late; its size is known at once.
  s_->view.width_px = std::max(1, width());
  s_->view.height_px = std::max(1, height());
}

void MapCanvas::set_ring_centre(std::optional<GeoPoint> centre) {
  s_->ring_centre = centre;
  s_->background_dirty = true;
  update();
}

void MapCanvas::set_ring_radii_nm(std::vector<double> radii) {
  s_->ring_radii = std::move(radii);
  s_->background_dirty = true;
  update();
}

void MapCanvas::select(const std::string& key) {
  if (s_->selected == key) return;
  s_->selected = key;
  s_->layout_dirty = true;  // the selected one's label goes first
  update();
}

const std::string& MapCanvas::selected() const { return s_->selected; }

std::optional<QPointF> MapCanvas::drawn_position(const std::string& key) const {
  const auto it = s_->drawn_index.find(key);
  if (it == s_->drawn_index.end()) return std::nullopt;
  return s_->drawn[it->second].pos;
}

bool MapCanvas::label_shown(const std::string& key) const {
  const auto it = s_->drawn_index.find(key);
  return it != s_->drawn_index.end() && s_->drawn[it->second].label;
}

std::optional<double> MapCanvas::drawn_opacity(const std::string& key) const {
  const auto it = s_->drawn_index.find(key);
  if (it == s_->drawn_index.end()) return std::nullopt;
  return s_->drawn[it->second].opacity;
}

std::optional<QRectF> MapCanvas::drawn_label_rect(const std::string& key) const {
  const auto it = s_->drawn_index.find(key);
  if (it == s_->drawn_index.end() || !s_->drawn[it->second].label) return std::nullopt;
  return s_->drawn[it->second].label_rect;
}

std::vector<std::string> MapCanvas::drawn_keys() const {
  std::vector<std::string> keys;
  keys.reserve(s_->drawn.size());
  for (const auto& d : s_->drawn) keys.push_back(d.key);
  return keys;
}

void MapCanvas::paintEvent(QPaintEvent*) {
  sync_size();
  State& s = *s_;
  QPainter p(this);
  const qreal dpr = p.device()->devicePixelRatioF();
  if (s.background_dirty || s.background_dpr != dpr || !same_view(s.background_view, s.view)) s.paint_background(dpr);
  p.drawPixmap(0, 0, s.background);
  if (s.layout_dirty || !same_view(s.layout_view, s.view)) s.layout_traffic();

  // Smooth trails cost three times as much as plain ones; past a few thousand segments (dense
  // traffic, where single trails can hardly be told apart) they are drawn plain.
  std::size_t segments = 0;
  for (const auto& lines : s.trail_lines) segments += lines.size();
  p.setRenderHint(QPainter::Antialiasing, segments <= MAX_SMOOTH_TRAIL_SEGMENTS);
  for (int own = 0; own < 2; ++own) {
    const QColor base = own ? OWN : TRAFFIC;
    for (int level = 0; level < TRAIL_LEVELS; ++level) {
      const auto& lines = s.trail_lines[static_cast<std::size_t>(own * TRAIL_LEVELS + level)];
      if (lines.empty()) continue;
      QColor c = base;
      c.setAlphaF(static_cast<float>((level + 0.5) / TRAIL_LEVELS));
      p.setPen(QPen(c, 1.0));  // up to 1 px the rasterizer takes its fast path
      p.drawLines(lines.data(), static_cast<int>(lines.size()));
    }
  }
  p.setRenderHint(QPainter::Antialiasing, true);

  for (const auto& d : s.drawn) {
    const State::Plane& pl = s.planes[d.plane];
    if (pl.own || (pl.key == s.selected && !pl.key.empty())) continue;
    const QPixmap& sprite = s.sprite(pl.track_deg, dpr);
    const double side = sprite.width() / dpr;
    p.setOpacity(pl.opacity);
    p.drawPixmap(QPointF(std::round(d.pos.x() - side / 2.0), std::round(d.pos.y() - side / 2.0)), sprite);
  }
  p.setOpacity(1.0);
  for (const auto& d : s.drawn) {
    const State::Plane& pl = s.planes[d.plane];
    const bool chosen = pl.key == s.selected && !pl.key.empty();
    if (!pl.own && !chosen) continue;  // drawn as a sprite above
    QColor fill = pl.own ? OWN : TRAFFIC;
    fill.setAlphaF(static_cast<float>(pl.opacity));
    if (pl.own) {
      QColor edge(255, 255, 255);
      edge.setAlphaF(static_cast<float>(pl.opacity));
      p.setPen(QPen(edge, 1.0));
    } else {
      p.setPen(Qt::NoPen);
    }
    p.setBrush(fill);
    p.drawPolygon(d.symbol);
    if (chosen) {
      p.setPen(QPen(QColor(255, 255, 255), 1.5));
      p.setBrush(Qt::NoBrush);
      const double r = (pl.own ? OWN_HALF_PX : TRAFFIC_HALF_PX) + 4.0;
      p.drawEllipse(d.pos, r, r);
    }
  }

  p.setFont(s.label_font);
  const double ascent = s.label_metrics.ascent();
  const double line_h = s.label_metrics.height();
  for (const auto& d : s.drawn) {
    if (!d.label) continue;
    const State::Plane& pl = s.planes[d.plane];
    QColor c = pl.own ? OWN : (pl.key == s.selected ? QColor(255, 255, 255) : LABEL_TEXT);
    c.setAlphaF(static_cast<float>(pl.opacity));
    p.setPen(c);
    const QPointF origin(d.label_rect.left() + LABEL_PAD_PX, d.label_rect.top() + LABEL_PAD_PX / 2.0 + ascent);
    p.drawText(origin, pl.callsign_line);
    p.drawText(origin + QPointF(0.0, line_h), pl.values_line);
  }
}

void MapCanvas::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  sync_size();
  update();
}

void MapCanvas::view_changed(bool by_user) {
  update();
  if (by_user && on_user_moved) on_user_moved();
}

void MapCanvas::zoom_by(QPointF anchor, double factor) {
  sync_size();
  const double before = s_->view.world_px;
  s_->view.zoom_about({anchor.x(), anchor.y()}, factor);
  if (s_->view.world_px != before) view_changed(true);
}

void MapCanvas::click_at(QPointF pos) {
  std::string hit;
  double best = PICK_RADIUS_PX * PICK_RADIUS_PX;
  for (const auto& d : s_->drawn) {
    const QPointF delta = d.pos - pos;
    const double dist2 = QPointF::dotProduct(delta, delta);
    if (dist2 <= best) {
      best = dist2;
      hit = d.key;
    }
  }
  if (hit.empty()) {
    // A label stands for its aircraft too; the top-most (drawn last) wins.
    for (auto it = s_->drawn.rbegin(); it != s_->drawn.rend(); ++it) {
      if (it->label && it->label_rect.contains(pos)) {
        hit = it->key;
        break;
      }
    }
  }
  select(hit);
  if (on_selected) on_selected(hit);
}

void MapCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  s_->press_pos = event->position();
  s_->last_drag_pos = event->position();
  s_->dragging = false;
}

void MapCanvas::mouseMoveEvent(QMouseEvent* event) {
  sync_size();
  const QPointF pos = event->position();
  if (s_->press_pos && (event->buttons() & Qt::LeftButton)) {
    if (!s_->dragging && QLineF(*s_->press_pos, pos).length() >= DRAG_THRESHOLD_PX) s_->dragging = true;
    if (s_->dragging) {
      const QPointF d = pos - s_->last_drag_pos;
      s_->last_drag_pos = pos;
      s_->view.pan_by(d.x(), d.y());
      view_changed(true);
    }
  }
  if (on_cursor) on_cursor(s_->view.to_geo(pos.x(), pos.y()));
}

void MapCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !s_->press_pos) return QWidget::mouseReleaseEvent(event);
  const bool was_drag = s_->dragging;
  s_->press_pos.reset();
  s_->dragging = false;
  if (!was_drag) click_at(event->position());
}

void MapCanvas::wheelEvent(QWheelEvent* event) {
  const int dy = event->angleDelta().y();
  if (dy == 0) return QWidget::wheelEvent(event);
  // One notch (120) zooms by √2.
  zoom_by(event->position(), std::pow(2.0, dy / 240.0));
  event->accept();
}

void MapCanvas::keyPressEvent(QKeyEvent* event) {
  sync_size();
  const QPointF middle(s_->view.width_px / 2.0, s_->view.height_px / 2.0);
  const double step_x = s_->view.width_px / 5.0;
  const double step_y = s_->view.height_px / 5.0;
  switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
      zoom_by(middle, 2.0);
      break;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
      zoom_by(middle, 0.5);
      break;
    case Qt::Key_Left:
      s_->view.pan_by(step_x, 0.0);
      view_changed(true);
      break;
    case Qt::Key_Right:
      s_->view.pan_by(-step_x, 0.0);
      view_changed(true);
      break;
    case Qt::Key_Up:
      s_->view.pan_by(0.0, step_y);
      view_changed(true);
      break;
    case Qt::Key_Down:
      s_->view.pan_by(0.0, -step_y);
      view_changed(true);
      break;
    case Qt::Key_Home: {
      MapView& v = s_->view;
      if (v.centre == s_->home_centre && v.world_px == s_->home_world_px) {
        // Already home: show the whole world.
        v.centre = {0.0, s_->home_centre.lon};
        v.world_px = std::max(MIN_WORLD_PX, std::min(v.width_px, v.height_px));
        view_changed(true);
      } else {
        v.centre = s_->home_centre;
        v.world_px = s_->home_world_px;
        update();
        if (on_home) on_home();
      }
      break;
    }
    default:
      QWidget::keyPressEvent(event);
  }
}

void MapCanvas::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (on_cursor) on_cursor(std::nullopt);
}

}  // namespace tarvik::map
