#include "route_layer.h"

#include <QFontMetricsF>
#include <QPolygonF>

#include <cmath>
#include <numbers>

#include "dpi_qt.h"
#include "text_utils.h"

namespace tarvik::map {

namespace {

constexpr double DEG = std::numbers::pi / 180.0;
const QColor ROUTE(255, 120, 220);

struct Vec3 {
  double x, y, z;
};
Vec3 to_vec(GeoPoint p) {
  return {std::cos(p.lat * DEG) * std::cos(p.lon * DEG), std::cos(p.lat * DEG) * std::sin(p.lon * DEG), std::sin(p.lat * DEG)};
}

}  // namespace

std::vector<GeoPoint> great_circle_points(GeoPoint a, GeoPoint b, int segments) {
  std::vector<GeoPoint> out;
  const Vec3 va = to_vec(a);
  const Vec3 vb = to_vec(b);
  const double dot = std::clamp(va.x * vb.x + va.y * vb.y + va.z * vb.z, -1.0, 1.0);
  const double omega = std::acos(dot);
  out.reserve(static_cast<std::size_t>(segments) + 1);
  out.push_back(a);
  for (int i = 1; i < segments; ++i) {
    const double f = static_cast<double>(i) / segments;
    if (omega < 1e-12) {
      out.push_back(a);
      continue;
    }
    // Spherical interpolation: the same speed along the circle all the way.
    const double ka = std::sin((1.0 - f) * omega) / std::sin(omega);
    const double kb = std::sin(f * omega) / std::sin(omega);
    const Vec3 v{ka * va.x + kb * vb.x, ka * va.y + kb * vb.y, ka * va.z + kb * vb.z};
    out.push_back({std::atan2(v.z, std::hypot(v.x, v.y)) / DEG, std::atan2(v.y, v.x) / DEG});
  }
  out.push_back(b);
  return out;
}

QString route_distance_text(const FlightRoute& route, std::optional<GeoPoint> own) {
  const auto nm = [](double d) { return text::format_fixed(d, d < 100.0 ? 1 : 0) + " nm"; };
  if (own) return QString::fromStdString(route.arrival_code + " " + nm(distance_nm(*own, route.arrival)) + " to go");
  return QString::fromStdString(route.departure_code + " → " + route.arrival_code + " " +
                                nm(distance_nm(route.departure, route.arrival)));
}

void RouteLayer::set(std::optional<FlightRoute> route) {
  route_ = std::move(route);
  line_.clear();
  if (!route_) return;
  const double d = distance_nm(route_->departure, route_->arrival);
  const int segments = std::clamp(static_cast<int>(d / 20.0), 8, 256);
  for (const GeoPoint& g : great_circle_points(route_->departure, route_->arrival, segments)) line_.push_back(unit_of(g));
}

void RouteLayer::paint(QPainter& p, const PaintContext& ctx, std::optional<GeoPoint> own) const {
  if (!route_) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  // Each point the copy nearest the one before, so a route across the antimeridian stays whole.
  QPolygonF line;
  const double W = ctx.view.world_px;
  for (const UnitPoint& u : line_) {
    QPointF s = ctx.to_screen(u);
    if (!line.isEmpty()) {
      while (s.x() - line.back().x() > W / 2.0) s.rx() -= W;
      while (line.back().x() - s.x() > W / 2.0) s.rx() += W;
    }
    line << s;
  }
  p.setPen(QPen(ROUTE, 2.0));
  p.drawPolyline(line);
  const QFont font = scaled_font(QStringLiteral("Arial"), 9, true);
  p.setFont(font);
  const QFontMetricsF fm(font);
  const auto mark = [&](QPointF at, const QString& text) {
    p.setPen(QPen(ROUTE, 2.0));
    p.setBrush(QColor(40, 0, 30));
    p.drawRect(QRectF(at.x() - 5.0, at.y() - 5.0, 10.0, 10.0));
    const QRectF box(at.x() + 9.0, at.y() - fm.height() - 4.0, fm.horizontalAdvance(text) + 8.0, fm.height() + 2.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(20, 0, 16, 200));
    p.drawRoundedRect(box, 2.0, 2.0);
    p.setPen(ROUTE);
    p.drawText(box, Qt::AlignCenter, text);
  };
  mark(line.front(), QString::fromStdString(route_->departure_code));
  mark(line.back(), route_distance_text(*route_, own));
  p.restore();
}

}  // namespace tarvik::map
