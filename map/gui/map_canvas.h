// The map: Web Mercator geography (sea, land, coastlines, borders), range rings, a scale bar
// and the traffic with trails and labels; drag pans, the wheel zooms about the cursor, a click
// selects an aircraft. Everything is painted in logical pixels, north up.
#pragma once

#include <QLineF>
#include <QPointF>
#include <QStringList>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "airports.h"
#include "labels.h"
#include "paint_context.h"
#include "route_layer.h"
#include "ruler_layer.h"
#include "projection.h"
#include "traffic_model.h"
#include "world_data.h"

namespace tarvik::map {

// The world built into the program (":/map/world.bin"); throws on a damaged resource.
std::shared_ptr<const WorldData> load_builtin_world();

// What the traffic layer leaves out: aircraft outside an altitude band, and those on the ground.
// Stations (controllers) are always shown.
struct TrafficFilter {
  std::optional<double> min_altitude_ft;
  std::optional<double> max_altitude_ft;
  bool hide_ground = false;
  bool operator==(const TrafficFilter&) const = default;
};

// A pair of aircraft predicted to lose separation, drawn in red with the time to closest approach.
struct ConflictMark {
  std::string first_key;
  std::string second_key;
  double time_to_cpa_s = 0.0;
  bool inside_now = false;
  bool operator==(const ConflictMark&) const = default;
};

// What the last layout drew, for the status line.
struct DrawnCounts {
  std::size_t aircraft = 0;    // aircraft symbols in view (stations not counted)
  std::size_t stations = 0;
  std::size_t filtered = 0;    // in view but left out by the filter
  std::size_t unlabelled = 0;  // aircraft in view whose data block found no room
  std::size_t conflicts = 0;   // pairs drawn in red
};

class MapCanvas : public QWidget {
 public:
  explicit MapCanvas(QWidget* parent = nullptr);
  ~MapCanvas() override;

  void set_world(std::shared_ptr<const WorldData> world);
  void set_traffic(const TrafficModel& model, double now_s);  // copies what it draws
  void set_centre(GeoPoint centre);  // moves the view (following); does not call on_user_moved
  GeoPoint centre() const;
  void set_zoom_world_px(double world_px);
  const MapView& view() const;
  void set_ring_centre(std::optional<GeoPoint> centre);  // range rings drawn around it (default: the view centre)
  void set_ring_radii_nm(std::vector<double> radii);     // default {10, 25, 50}
  void select(const std::string& key);                   // "" clears
  const std::string& selected() const;

  std::function<void(const std::string& key)> on_selected;  // a click on an aircraft ("" on empty map)
  std::function<void()> on_user_moved;                      // the user panned or zoomed
  std::function<void(std::optional<GeoPoint>)> on_cursor;   // geo point under the mouse, nullopt when it leaves

  // What was drawn last paint, for tests and the window: screen position of each aircraft, and whether its label was shown.
  std::optional<QPointF> drawn_position(const std::string& key) const;
  bool label_shown(const std::string& key) const;

  // The zoom at which the widget's width spans `across_nm` at the centre's latitude.
  void set_zoom_span_nm(double across_nm);
  // Home pressed away from the home view (the last set_centre and zoom set): the view went
  // back there. The window may resume following; on_user_moved is not called for it.
  std::function<void()> on_home;
  // Last paint: the opacity an aircraft was drawn with, and its label's rectangle when shown.
  std::optional<double> drawn_opacity(const std::string& key) const;
  std::optional<QRectF> drawn_label_rect(const std::string& key) const;
  // Keys of the aircraft drawn last paint, in drawing order.
  std::vector<std::string> drawn_keys() const;

  // Airports drawn by zoom; the table must outlive the canvas (the built-in one does).
  void set_airports(const AirportTable* table);
  void set_marked_airport(std::optional<std::size_t> index);  // into the table's all()
  // A click on an airport (and on no aircraft) marks it and reports its index.
  std::function<void(std::size_t index)> on_airport_selected;
  // Codes of the airports the last layout drew (those with a code label only, when asked).
  std::vector<std::string> drawn_airport_codes(bool labelled_only = false) const;

  // The own flight's departure and arrival, joined by a great circle; nullopt: none.
  void set_route(std::optional<FlightRoute> route);
  const std::optional<FlightRoute>& route() const;
  // The route's distance text as drawn ("LOWW 215 nm to go"); empty without a route.
  QString route_text() const;

  void set_style(MapStyle style);
  MapStyle style() const;
  void set_filter(const TrafficFilter& filter);
  const TrafficFilter& filter() const;
  void set_conflicts(std::vector<ConflictMark> conflicts);
  DrawnCounts drawn_counts() const;  // lays out first when the view or traffic changed
  // The data block's lines of a drawn aircraft (empty when not drawn).
  QStringList drawn_label_lines(const std::string& key) const;
  // A drawn label's leader line, from the symbol to the label, when it has one.
  std::optional<QLineF> drawn_leader(const std::string& key) const;
  // The side a data block was dragged to, kept for that aircraft.
  std::optional<LabelSlot> label_side(const std::string& key) const;
  // Whether the last paint drew this aircraft as part of a conflict.
  bool drawn_in_conflict(const std::string& key) const;

  // The ruler: shown until a click or Escape; on_ruler reports each change (nullopt: gone).
  const std::optional<RulerReading>& ruler() const;
  void clear_ruler();
  std::function<void(const std::optional<RulerReading>&)> on_ruler;
  // The texts the last paint wrote over the map (range rings, scale bar), for tests of their form.
  std::vector<QString> overlay_texts() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  struct State;
  void sync_size() const;
  void view_changed(bool by_user);
  void zoom_by(QPointF anchor, double factor);
  void click_at(QPointF pos);
  void layout_if_needed() const;
  std::unique_ptr<State> s_;
};

}  // namespace tarvik::map
