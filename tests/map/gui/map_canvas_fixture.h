// The map widget's test fixture: a real canvas offscreen at 800 x 600 over the Alps, 200 nm
// across, with the built-in world, and the reports, pixels and mouse events the tests use.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QMouseEvent>
#include <QPointF>
#include <QTest>
#include <QWheelEvent>
#include <memory>
#include <optional>
#include <string>

#include "map_canvas.h"

namespace tarvik::map::fixture {

inline constexpr GeoPoint ALPS{47.0, 11.0};

inline const std::shared_ptr<const WorldData>& world() {
  static const std::shared_ptr<const WorldData> data = load_builtin_world();
  return data;
}

// A controller's callsign makes a station, as the traffic answer's reader does.
inline TrafficReport report(const std::string& icao, const std::string& callsign, double lat, double lon,
                            std::optional<double> alt_ft = 35000.0, double gs_kt = 450.0, double track = 90.0) {
  TrafficReport r;
  r.icao_address = icao;
  r.callsign = callsign;
  r.latitude = lat;
  r.longitude = lon;
  r.altitude_ft = alt_ft;
  r.ground_speed_kt = gs_kt;
  r.track_deg = track;
  r.station = is_station_callsign(callsign);
  return r;
}

// The colour at a logical position, whatever the screen's pixel ratio.
inline QColor pixel(const QImage& image, double x, double y) {
  const double r = image.devicePixelRatio();
  return image.pixelColor(static_cast<int>(x * r), static_cast<int>(y * r));
}
inline QColor pixel(const QImage& image, QPointF at) { return pixel(image, at.x(), at.y()); }

// What a canvas that never showed anything else draws: the fixture's view moved to `centre`,
// with the traffic of `model` at `t`.
inline QImage fresh_image(const TrafficModel& model, double t, GeoPoint centre = ALPS) {
  MapCanvas fresh;
  fresh.resize(800, 600);
  fresh.set_world(world());
  fresh.set_centre(ALPS);
  fresh.set_zoom_span_nm(200.0);
  fresh.set_centre(centre);
  fresh.set_traffic(model, t);
  return fresh.grab().toImage();
}

class MapCanvasFixture : public ::testing::Test {
 protected:
  MapCanvasFixture() {
    canvas.resize(800, 600);
    canvas.set_world(world());
    canvas.set_centre(ALPS);
    canvas.set_zoom_span_nm(200.0);
    canvas.show();
    (void)QTest::qWaitForWindowExposed(&canvas);
  }

  QImage paint() { return canvas.grab().toImage(); }

  void wheel(QPointF at, int delta) {
    QWheelEvent e(at, canvas.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(&canvas, &e);
  }
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons,
             Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent e(type, at, canvas.mapToGlobal(at), button, buttons, mods);
    QApplication::sendEvent(&canvas, &e);
  }
  void move(QPointF at, Qt::MouseButtons buttons) { mouse(QEvent::MouseMove, at, Qt::NoButton, buttons); }
  void drag(QPointF from, QPointF to, Qt::MouseButton button, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    mouse(QEvent::MouseButtonPress, from, button, button, mods);
    mouse(QEvent::MouseMove, (from + to) / 2.0, Qt::NoButton, button, mods);
    mouse(QEvent::MouseMove, to, Qt::NoButton, button, mods);
    mouse(QEvent::MouseButtonRelease, to, button, Qt::NoButton, mods);
  }

  MapCanvas canvas;
};

}  // namespace tarvik::map::fixture
