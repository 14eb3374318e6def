#include "ruler_layer.h"

#include <QFontMetricsF>
#include <QPolygonF>

#include <cmath>
#include <string>

#include "dpi_qt.h"
#include "text_utils.h"

namespace tarvik::map {

RulerReading measure(GeoPoint from, GeoPoint to) {
  RulerReading r{from, to, distance_nm(from, to), 0.0};
  r.bearing_deg = r.distance_nm > 0.0 ? initial_bearing_deg(from, to) : 0.0;
  return r;
}

QString ruler_text(const RulerReading& r) {
  int deg = static_cast<int>(std::lround(r.bearing_deg)) % 360;
  if (deg < 0) deg += 360;
  std::string b = std::to_string(deg);
  b.insert(0, 3 - std::min<std::size_t>(3, b.size()), '0');
  const int decimals = r.distance_nm < 100.0 ? 1 : 0;
  return QString::fromStdString(text::format_fixed(r.distance_nm, decimals) + " nm  " + b + "°T");
}

void RulerLayer::paint(QPainter& p, const PaintContext& ctx) const {
  if (!reading_) return;
  const RulerReading& r = *reading_;
  // Along the great circle, each point the copy nearest the one before.
  constexpr int SEGMENTS = 48;
  QPolygonF line;
  const double step = r.distance_nm / SEGMENTS;
  QPointF prev = ctx.to_screen(r.from);
  line << prev;
  for (int i = 1; i <= SEGMENTS; ++i) {
    const GeoPoint g = i == SEGMENTS ? r.to : destination_point(r.from, r.bearing_deg, step * i);
    QPointF s = ctx.to_screen(g);
    const double W = ctx.view.world_px;
    while (s.x() - prev.x() > W / 2.0) s.rx() -= W;
    while (prev.x() - s.x() > W / 2.0) s.rx() += W;
    line << s;
    prev = s;
  }
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(QPen(QColor(0, 0, 0, 160), 4.0));
  p.drawPolyline(line);
  p.setPen(QPen(QColor(255, 236, 120), 2.0));
  p.drawPolyline(line);
  p.setBrush(QColor(255, 236, 120));
  p.drawEllipse(line.front(), 3.0, 3.0);
  p.drawEllipse(line.back(), 3.0, 3.0);

  const QFont font = scaled_font(QStringLiteral("Arial"), 10, true);
  p.setFont(font);
  const QFontMetricsF fm(font);
  const QString text = ruler_text(r);
  const QRectF box(line.back() + QPointF(10.0, -fm.height() - 8.0), QSizeF(fm.horizontalAdvance(text) + 10.0, fm.height() + 4.0));
  QRectF placed = box;
  // Kept inside the view.
  if (placed.right() > ctx.view.width_px) placed.moveRight(line.back().x() - 10.0);
  if (placed.top() < 0.0) placed.moveTop(line.back().y() + 10.0);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(20, 20, 20, 210));
  p.drawRoundedRect(placed, 3.0, 3.0);
  p.setPen(QColor(255, 236, 120));
  p.drawText(placed, Qt::AlignCenter, text);
  p.restore();
}

}  // namespace tarvik::map
