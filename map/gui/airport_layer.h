// Airports by zoom: large ones from far out, medium ones closer, with their codes placed by
// the aircraft's label placer at a lower priority; the selected or centred airport marked.
#pragma once

#include <QFont>
#include <QPainter>
#include <QRectF>
#include <QString>

#include <optional>
#include <span>
#include <vector>

#include "airports.h"
#include "labels.h"
#include "paint_context.h"

namespace tarvik::map {

// Which airports a view shows, by its width in nautical miles: none, large, or large and medium.
std::optional<AirportSize> airport_size_shown(double across_nm) noexcept;
inline constexpr double LARGE_AIRPORTS_UP_TO_NM = 8000.0;
inline constexpr double MEDIUM_AIRPORTS_UP_TO_NM = 600.0;

class AirportLayer {
 public:
  AirportLayer();
  // The table must outlive the layer (the built-in one lives as long as the program).
  void set_airports(const AirportTable* table);
  const AirportTable* airports() const { return table_; }
  void set_marked(std::optional<std::size_t> index);  // into airports()->all()
  const std::optional<std::size_t>& marked() const { return marked_; }

  // The airports of a view and their code labels' requests, appended to `requests`.
  void layout(const PaintContext& ctx, std::vector<LabelRequest>& requests);
  std::size_t requested() const { return drawn_.size(); }
  // The placer's answers for the requests layout() added, in their order.
  void placed(std::span<const LabelPlacement> placements);
  void paint(QPainter& p, const PaintContext& ctx) const;

  struct Drawn {
    std::size_t index = 0;
    QPointF pos;
    bool label = false;
    QRectF label_rect;
  };
  const std::vector<Drawn>& drawn() const { return drawn_; }

 private:
  const AirportTable* table_ = nullptr;
  std::vector<UnitPoint> units_;  // every airport projected once
  std::vector<double> code_widths_;  // measured once each, 0: not yet
  std::optional<std::size_t> marked_;
  std::vector<std::size_t> in_box_;
  std::vector<Drawn> drawn_;
  QFont font_;
  double line_h_ = 0.0;
  double ascent_ = 0.0;
};

}  // namespace tarvik::map
