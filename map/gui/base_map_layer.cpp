#include "base_map_layer.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

#include "dpi_qt.h"

namespace tarvik::map {

namespace {

// Geometry is clipped this far outside the widget, so strokes leave its edges cleanly.
constexpr double CLIP_MARGIN_PX = 8.0;
// Points within this distance of the last kept one add nothing but work.
constexpr double THIN_PX = 0.8;

struct Palette {
  QColor sea, land, coast, border, ring, ring_text, scale;
  bool fill_land;
};

const Palette MAP_PALETTE{QColor(18, 38, 58),    QColor(38, 54, 45),    QColor(118, 148, 128), QColor(92, 108, 118),
                          QColor(78, 128, 168),  QColor(128, 172, 208), QColor(215, 220, 225), true};
// The scope: black glass, the coast a dim outline, rings in radar green.
const Palette SCOPE_PALETTE{QColor(6, 10, 8),     QColor(14, 22, 16),   QColor(52, 84, 62),    QColor(40, 58, 46),
                            QColor(46, 140, 70),  QColor(90, 200, 120), QColor(140, 210, 160), true};

const Palette& palette_of(const PaintContext& ctx) { return ctx.scope() ? SCOPE_PALETTE : MAP_PALETTE; }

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

double ring_area(const std::vector<GeoPoint>& ring_points, int closure) {
  std::vector<GeoPoint> pts = ring_points;
  if (closure != 0) {
    const double pole = closure < 0 ? -90.0 : 90.0;
    pts.push_back({pole, pts.back().lon});
    pts.push_back({pole, pts.front().lon});
  }
  double twice = 0.0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const GeoPoint& a = pts[i];
    const GeoPoint& b = pts[(i + 1) % pts.size()];
    twice += a.lon * b.lat - b.lon * a.lat;
  }
  return twice / 2.0;
}

}  // namespace

BaseMapLayer::BaseMapLayer() : font_(scaled_font(QStringLiteral("Arial"), 10)) {}

void BaseMapLayer::add_shape(const std::vector<GeoPoint>& points, int closure, bool fill, bool border) {
  if (points.size() < 2) return;
  Shape s;
  s.closure = closure;
  s.fill = fill;
  s.border = border;
  s.points.reserve(points.size());
  // Unwrapped: each point goes to the copy nearest the one before, so a shape across the seam
  // stays in one piece (its u may run past ±0.5).
  for (const GeoPoint& g : points) {
    UnitPoint p = unit_of(g);
    if (!s.points.empty()) {
      const double du = p.u - s.points.back().u;
      p.u -= std::round(du);
    }
    s.points.push_back(p);
  }
  s.min_u = s.max_u = s.points.front().u;
  s.min_v = s.max_v = s.points.front().v;
  for (const UnitPoint& p : s.points) {
    s.min_u = std::min(s.min_u, p.u);
    s.max_u = std::max(s.max_u, p.u);
    s.min_v = std::min(s.min_v, p.v);
    s.max_v = std::max(s.max_v, p.v);
  }
  shapes_.push_back(std::move(s));
}

void BaseMapLayer::set_world(std::shared_ptr<const WorldData> world) {
  world_ = std::move(world);
  shapes_.clear();
  zoom_ = {};
  const WorldLayer* coast = world_ ? world_->layer(WorldLayerKind::Coastline) : nullptr;
  if (coast != nullptr) {
    // Closed rings fill as they are; open pieces are joined where one ends and the next
    // starts, and a chain whose ends lie on the seam is closed along it (or around the pole).
    struct Ring {
      std::vector<GeoPoint> points;
      int closure = 0;
      double area = 0.0;
    };
    std::vector<Ring> rings;
    std::vector<std::vector<GeoPoint>> loose;
    std::vector<const WorldPolyline*> open;
    for (const WorldPolyline& line : coast->polylines) {
      if (line.points.empty()) continue;
      if (line.points.front() == line.points.back()) {
        rings.push_back({line.points, 0});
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
          loose.push_back(std::move(chain));
          continue;
        }
        if ((first.lon > 0.0) != (last.lon > 0.0)) closure = first.lat < 0.0 ? -1 : 1;
      }
      rings.push_back({std::move(chain), closure});
    }
    // Signed areas: the largest ring is land, and a ring wound the other way is water. Largest
    // first, so an inland sea paints over its continent and an island over its sea.
    for (Ring& r : rings) r.area = ring_area(r.points, r.closure);
    std::stable_sort(rings.begin(), rings.end(), [](const Ring& a, const Ring& b) { return std::abs(a.area) > std::abs(b.area); });
    const bool land_positive = !rings.empty() && rings.front().area > 0.0;
    for (const Ring& r : rings) {
      add_shape(r.points, r.closure, true, false);
      shapes_.back().water = (r.area > 0.0) != land_positive;
    }
    for (const auto& l : loose) add_shape(l, 0, false, false);
  }
  if (const WorldLayer* borders = world_ ? world_->layer(WorldLayerKind::Border) : nullptr) {
    for (const WorldPolyline& line : borders->polylines) add_shape(line.points, 0, false, true);
  }
}

const std::vector<QPointF>& BaseMapLayer::thinned(std::size_t shape, double world_px) {
  if (zoom_.world_px != world_px || zoom_.points.size() != shapes_.size()) {
    zoom_.world_px = world_px;
    zoom_.points.assign(shapes_.size(), {});
    zoom_.built.assign(shapes_.size(), false);
  }
  std::vector<QPointF>& out = zoom_.points[shape];
  if (!zoom_.built[shape]) {
    zoom_.built[shape] = true;
    const auto& pts = shapes_[shape].points;
    out.reserve(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const QPointF p(pts[i].u * world_px, pts[i].v * world_px);
      if (!out.empty() && i + 1 < pts.size() && std::abs(p.x() - out.back().x()) < THIN_PX &&
          std::abs(p.y() - out.back().y()) < THIN_PX)
        continue;
      out.push_back(p);
    }
  }
  return out;
}

void BaseMapLayer::paint_geography(QPainter& p, const PaintContext& ctx) {
  const Palette& pal = palette_of(ctx);
  const MapView& v = ctx.view;
  const double W = v.world_px;
  const QRectF clip(-CLIP_MARGIN_PX, -CLIP_MARGIN_PX, v.width_px + 2 * CLIP_MARGIN_PX, v.height_px + 2 * CLIP_MARGIN_PX);
  // Screen = world pixels + origin; the copies of the world lie one W apart.
  const double ox = v.width_px / 2.0 - ctx.centre.u * W;
  const double oy = v.height_px / 2.0 - ctx.centre.v * W;
  const QPen coast_pen(pal.coast, 1.0);
  const QPen border_pen(pal.border, 0.8);
  for (std::size_t i = 0; i < shapes_.size(); ++i) {
    const Shape& s = shapes_[i];
    const double top = s.min_v * W + oy;
    const double bottom = s.max_v * W + oy;
    if (s.closure == 0 && (bottom < clip.top() || top > clip.bottom())) continue;
    if (s.closure < 0 && top > clip.bottom()) continue;
    if (s.closure > 0 && bottom < clip.top()) continue;
    // An island smaller than a pixel is left out.
    if ((s.max_u - s.min_u) * W < 1.0 && (s.max_v - s.min_v) * W < 1.0) continue;
    const double left0 = s.min_u * W + ox;
    const double right0 = s.max_u * W + ox;
    // Every copy whose box meets the view: one usually, several when zoomed far out.
    const int k_min = static_cast<int>(std::ceil((clip.left() - right0) / W));
    const int k_max = static_cast<int>(std::floor((clip.right() - left0) / W));
    if (k_min > k_max) continue;
    const std::vector<QPointF>& pts = thinned(i, W);
    for (int k = k_min; k <= k_max; ++k) {
      const QPointF shift(ox + k * W, oy);
      shifted_.resize(pts.size());
      for (std::size_t j = 0; j < pts.size(); ++j) shifted_[j] = pts[j] + shift;
      if (s.fill && pal.fill_land) {
        fill_.assign(shifted_.begin(), shifted_.end());
        if (s.closure != 0 && fill_.size() >= 2) {
          // Cut at both sides of the seam: the pole closes it (Antarctica).
          const double pole_y = (s.closure < 0 ? 0.5 : -0.5) * W + oy + (s.closure < 0 ? CLIP_MARGIN_PX : -CLIP_MARGIN_PX);
          const double last_x = fill_.back().x();
          const double first_x = fill_.front().x();
          fill_.emplace_back(last_x, pole_y);
          fill_.emplace_back(first_x, pole_y);
        }
        clip_polygon(fill_, clip, scratch_);
        if (fill_.size() >= 3) {
          p.setPen(Qt::NoPen);
          p.setBrush(s.water ? pal.sea : pal.land);
          p.drawPolygon(fill_.data(), static_cast<int>(fill_.size()));
        }
      }
      p.setPen(s.border ? border_pen : coast_pen);
      p.setBrush(Qt::NoBrush);
      stroke_visible_runs(p, shifted_, clip, run_);
    }
  }
}

void BaseMapLayer::paint(QPixmap& target, const PaintContext& ctx, qreal dpr) {
  const Palette& pal = palette_of(ctx);
  const MapView& v = ctx.view;
  const int w = static_cast<int>(v.width_px);
  const int h = static_cast<int>(v.height_px);
  if (target.isNull() || target.width() != qRound(w * dpr) || target.height() != qRound(h * dpr) ||
      target.devicePixelRatio() != dpr) {
    target = QPixmap(qRound(w * dpr), qRound(h * dpr));
    target.setDevicePixelRatio(dpr);
  }
  target.fill(pal.sea);
  QPainter p(&target);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF clip(-CLIP_MARGIN_PX, -CLIP_MARGIN_PX, w + 2 * CLIP_MARGIN_PX, h + 2 * CLIP_MARGIN_PX);
  paint_geography(p, ctx);

  // Range rings, labelled at their north point. What is drawn over the map here is kept clear
  // of aircraft labels.
  overlay_.clear();
  texts_.clear();
  p.setFont(font_);
  const QFontMetricsF fm(font_);
  const GeoPoint rc = ring_centre_.value_or(v.centre);
  for (const double radius : ring_radii_) {
    if (!(radius > 0.0) || !std::isfinite(radius)) continue;
    const std::vector<ScreenPoint> ring = range_ring(v, rc, radius, 96);
    // Rings smaller than a few pixels or far larger than the view only add noise.
    const double span = std::abs(ring[ring.size() / 2].y - ring[0].y);
    if (span < 12.0 || span > 40.0 * std::max(v.width_px, v.height_px)) continue;
    std::vector<QPointF> pts;
    pts.reserve(ring.size());
    for (const ScreenPoint& s : ring) pts.emplace_back(s.x, s.y);
    p.setPen(QPen(pal.ring, ctx.scope() ? 1.2 : 1.0, ctx.scope() ? Qt::SolidLine : Qt::DashLine));
    stroke_visible_runs(p, pts, clip, run_);
    p.setPen(pal.ring_text);
    const QString text = nm_text(radius);
    texts_.push_back(text);
    const QPointF at = pts.front() + QPointF(3.0, -3.0);
    p.drawText(at, text);
    overlay_.emplace_back(at.x(), at.y() - fm.ascent(), fm.horizontalAdvance(text), fm.height());
  }

  // Scale bar, bottom left.
  if (const auto bar = choose_scale_bar(v, std::min(160.0, v.width_px * 0.3))) {
    const double x0 = 12.0;
    const double y0 = v.height_px - 12.0;
    p.setPen(QPen(pal.scale, 1.5));
    p.drawLine(QPointF(x0, y0), QPointF(x0 + bar->width_px, y0));
    p.drawLine(QPointF(x0, y0 - 4.0), QPointF(x0, y0 + 1.0));
    p.drawLine(QPointF(x0 + bar->width_px, y0 - 4.0), QPointF(x0 + bar->width_px, y0 + 1.0));
    const QString text = nm_text(bar->length_nm);
    texts_.push_back(text);
    p.drawText(QPointF(x0 + 2.0, y0 - 5.0), text);
    const double top = y0 - 5.0 - fm.ascent();
    overlay_.emplace_back(x0 - 2.0, top, std::max(bar->width_px, fm.horizontalAdvance(text)) + 4.0, y0 + 3.0 - top);
  }

  // North arrow, top right: the map is always north up.
  const QPointF tip(v.width_px - 18.0, 10.0);
  QPolygonF arrow;
  arrow << tip << tip + QPointF(5.0, 12.0) << tip + QPointF(0.0, 9.0) << tip + QPointF(-5.0, 12.0);
  p.setPen(Qt::NoPen);
  p.setBrush(pal.scale);
  p.drawPolygon(arrow);
  p.setPen(pal.scale);
  const QString north = QStringLiteral("N");
  p.drawText(QPointF(tip.x() - fm.horizontalAdvance(north) / 2.0, tip.y() + 14.0 + fm.ascent()), north);
  overlay_.emplace_back(tip.x() - 8.0, tip.y() - 2.0, 16.0, 16.0 + fm.height());
}

}  // namespace tarvik::map
