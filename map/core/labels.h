// Placing labels (aircraft data blocks, airport codes) beside their symbols so that none
// overlaps another label or covers another symbol. A label with no free place next to its
// symbol moves further out with a leader line; one with no place at all is hidden, except
// the ones that must always show (the own and the selected aircraft).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "projection.h"

namespace tarvik::map {

struct ScreenRect {
  double x = 0.0;  // left
  double y = 0.0;  // top
  double width = 0.0;
  double height = 0.0;

  double right() const noexcept { return x + width; }
  double bottom() const noexcept { return y + height; }
  // Rectangles that only touch along an edge do not overlap.
  bool overlaps(const ScreenRect& other) const noexcept {
    return x < other.right() && other.x < right() && y < other.bottom() && other.y < bottom();
  }
  bool contains(const ScreenRect& other) const noexcept {
    return other.x >= x && other.y >= y && other.right() <= right() && other.bottom() <= bottom();
  }
  bool operator==(const ScreenRect&) const = default;
};

// Where a label sits around its symbol, in the order they are tried.
enum class LabelSlot : std::uint8_t {
  NorthEast,
  East,
  SouthEast,
  NorthWest,
  West,
  SouthWest,
  North,
  South,
};
inline constexpr int LABEL_SLOT_COUNT = 8;

// The usual priorities: the own aircraft above the selected one, aircraft in a conflict above
// the other aircraft, and every aircraft above the airports (large ones first).
namespace label_priority {
inline constexpr int OWN = 500;
inline constexpr int SELECTED = 400;
inline constexpr int ALERT = 300;
inline constexpr int AIRCRAFT = 200;
inline constexpr int LARGE_AIRPORT = 110;
inline constexpr int AIRPORT = 100;
}  // namespace label_priority

struct LabelRequest {
  ScreenPoint anchor;          // the symbol's screen position
  double width = 0.0;          // label size in pixels; none (0): the symbol is only an obstacle
  double height = 0.0;
  int priority = 0;            // higher first: aircraft above airports
  double symbol_half = 6.0;    // half side of the symbol's box around the anchor
  // Always labelled (the own and the selected aircraft): placed before every other label,
  // and where no place is free, at the best place anyway, overlapping.
  bool always = false;
  // Tried before the others (a data block the user dragged to another side).
  std::optional<LabelSlot> preferred_slot;
  // Counted in LabelLayout::unlabelled when it gets no place (airport codes are not).
  bool counted = true;
};

struct LabelOptions {
  double gap_px = 2.0;                 // between a symbol's box and its label
  std::optional<ScreenRect> viewport;  // when set, labels must lie inside it
  // Leader lines: a label with no free slot next to its symbol is tried at these steps
  // further out (added to the gap), in every slot's direction. Off (0 steps) unless asked
  // for, as only a caller that draws the lines can use them; 4 steps of 14 px suit a map.
  double leader_step_px = 14.0;
  int leader_steps = 0;
};

struct LabelPlacement {
  bool placed = false;
  LabelSlot slot = LabelSlot::NorthEast;  // meaningful when placed
  ScreenRect rect;                        // meaningful when placed
  // Placed away from its symbol: draw a line from the symbol's box edge to the label.
  bool leader = false;
  ScreenPoint leader_from;  // on the symbol's box
  ScreenPoint leader_to;    // on the label's rectangle
  // An `always` label that overlaps others because nothing was free.
  bool forced = false;
};

struct LabelLayout {
  std::vector<LabelPlacement> placements;  // one per request, in the requests' order
  std::size_t unlabelled = 0;              // counted requests that got no place
  std::size_t with_leader = 0;
};

ScreenRect symbol_box(const LabelRequest& request) noexcept;
ScreenRect label_rect(const LabelRequest& request, LabelSlot slot, double gap_px) noexcept;

// Labels are placed `always` ones first, then by priority, then by their order in `requests`,
// each in its preferred slot, else the first free slot, else (with leader_steps) the first free
// slot further out, with a leader line; the result depends only on the input.
LabelLayout layout_labels(std::span<const LabelRequest> requests, const LabelOptions& options = {});
// The placements of layout_labels.
std::vector<LabelPlacement> place_labels(std::span<const LabelRequest> requests, const LabelOptions& options = {});

}  // namespace tarvik::map
