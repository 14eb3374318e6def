// The geography under everything: sea, land, coastlines and borders, range rings, the scale
// bar and the north arrow, painted into one picture per view. Every point is projected once
// when the world is set; a zoom level thins them once; a pan only shifts them.
#pragma once

#include <QFont>
#include <QPixmap>
#include <QRectF>

#include <memory>
#include <optional>
#include <vector>

#include "paint_context.h"
#include "world_data.h"

namespace tarvik::map {

class BaseMapLayer {
 public:
  BaseMapLayer();
  void set_world(std::shared_ptr<const WorldData> world);
  void set_ring_centre(std::optional<GeoPoint> centre) { ring_centre_ = centre; }
  const std::optional<GeoPoint>& ring_centre() const { return ring_centre_; }
  void set_ring_radii_nm(std::vector<double> radii) { ring_radii_ = std::move(radii); }
  const std::vector<double>& ring_radii_nm() const { return ring_radii_; }
  GeoPoint ring_centre_or(GeoPoint fallback) const { return ring_centre_.value_or(fallback); }

  // Paints the whole layer for `ctx` into `target` (sized to the view at `dpr`).
  void paint(QPixmap& target, const PaintContext& ctx, qreal dpr);
  // What was drawn over the map (ring labels, scale bar, north arrow): labels keep clear of it.
  const std::vector<QRectF>& overlay() const { return overlay_; }
  // The texts of the last paint (ring labels, the scale bar), for tests of their form.
  const std::vector<QString>& texts() const { return texts_; }

 private:
  struct Shape {
    std::vector<UnitPoint> points;  // continuous: no jump of half the world between neighbours
    double min_u = 0.0, max_u = 0.0, min_v = 0.0, max_v = 0.0;
    int closure = 0;     // land around a pole: -1 south, +1 north
    bool fill = false;   // a closed ring of land or water
    bool water = false;  // an inland sea
    bool border = false;
  };
  // Each shape thinned for one zoom, in world pixels (unit points times the world's width).
  struct ZoomCache {
    double world_px = 0.0;
    std::vector<std::vector<QPointF>> points;
    std::vector<bool> built;
  };

  void add_shape(const std::vector<GeoPoint>& points, int closure, bool fill, bool border);
  const std::vector<QPointF>& thinned(std::size_t shape, double world_px);
  void paint_geography(QPainter& p, const PaintContext& ctx);

  std::shared_ptr<const WorldData> world_;
  std::vector<Shape> shapes_;
  ZoomCache zoom_;
  std::optional<GeoPoint> ring_centre_;
  std::vector<double> ring_radii_{10.0, 25.0, 50.0};
  std::vector<QRectF> overlay_;
  std::vector<QString> texts_;
  QFont font_;
  std::vector<QPointF> shifted_, fill_, scratch_, run_;
};

}  // namespace tarvik::map
