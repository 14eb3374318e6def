// The own flight's route: its departure and arrival airports marked and joined by the great
// circle between them, with the distance still to go from the own aircraft.
#pragma once

#include <QPainter>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "paint_context.h"

namespace tarvik::map {

struct FlightRoute {
  std::string departure_code;
  GeoPoint departure;
  std::string arrival_code;
  GeoPoint arrival;
};

// Points along the great circle from `a` to `b`, both ends included (`segments` + 1 points).
std::vector<GeoPoint> great_circle_points(GeoPoint a, GeoPoint b, int segments);

// "LOWW 215 nm to go" from the own aircraft, else the route's whole length: "EDDM → LOWW 215 nm".
QString route_distance_text(const FlightRoute& route, std::optional<GeoPoint> own);

class RouteLayer {
 public:
  void set(std::optional<FlightRoute> route);
  const std::optional<FlightRoute>& route() const { return route_; }
  void paint(QPainter& p, const PaintContext& ctx, std::optional<GeoPoint> own) const;

 private:
  std::optional<FlightRoute> route_;
  std::vector<UnitPoint> line_;  // projected once per route
};

}  // namespace tarvik::map
