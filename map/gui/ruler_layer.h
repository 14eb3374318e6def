// The ruler: a line between two points with its great-circle distance in nautical miles and
// its initial true bearing, drawn over everything else.
#pragma once

#include <QPainter>
#include <QString>

#include <optional>

#include "paint_context.h"

namespace tarvik::map {

struct RulerReading {
  GeoPoint from;
  GeoPoint to;
  double distance_nm = 0.0;
  double bearing_deg = 0.0;  // true, [0, 360)
};

RulerReading measure(GeoPoint from, GeoPoint to);
// "12.3 nm  087°T": a decimal point whatever the locale, the bearing in whole degrees.
QString ruler_text(const RulerReading& r);

class RulerLayer {
 public:
  void set(std::optional<RulerReading> reading) { reading_ = reading; }
  const std::optional<RulerReading>& reading() const { return reading_; }
  void paint(QPainter& p, const PaintContext& ctx) const;

 private:
  std::optional<RulerReading> reading_;
};

}  // namespace tarvik::map
