// What every layer of the map is handed for one layout or paint: the view, and the cheap way
// from points projected once (unit Mercator) to the screen. Made afresh for each view.
#pragma once

#include <QColor>
#include <QPointF>
#include <QString>

#include <cmath>
#include <optional>
#include <string>

#include "projection.h"

namespace tarvik::map {

// Web Mercator with the whole world one unit wide: u = lon / 360 in [-0.5, 0.5), v grows to the
// south, 0 at the equator. Projected once per point; a view only scales and shifts it.
struct UnitPoint {
  double u = 0.0;
  double v = 0.0;
};
UnitPoint unit_of(double lat_deg, double lon_deg) noexcept;
inline UnitPoint unit_of(GeoPoint p) noexcept { return unit_of(p.lat, p.lon); }

// The two styles of the map: the moving map, and the controller's dark radar scope.
enum class MapStyle { map, scope };

struct PaintContext {
  MapView view;
  UnitPoint centre;
  MapStyle style = MapStyle::map;

  explicit PaintContext(const MapView& v, MapStyle s = MapStyle::map) : view(v), centre(unit_of(v.centre)), style(s) {}

  // The copy of the point nearest the centre.
  QPointF to_screen(UnitPoint p) const noexcept {
    double du = p.u - centre.u;
    if (du > 0.5) du -= 1.0;
    else if (du <= -0.5) du += 1.0;
    return {view.width_px / 2.0 + du * view.world_px, view.height_px / 2.0 + (p.v - centre.v) * view.world_px};
  }
  QPointF to_screen(GeoPoint p) const noexcept { return to_screen(unit_of(p)); }
  bool scope() const noexcept { return style == MapStyle::scope; }
};

// Numbers on the map always carry a decimal point, whatever the locale: "0.5 nm", "12.5 nm", "12 nm".
QString nm_text(double nm);

}  // namespace tarvik::map
