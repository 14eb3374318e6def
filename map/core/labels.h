// Placing aircraft labels beside their symbols so that none overlaps another label or
// covers another aircraft's symbol; a label with no free place is hidden.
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

struct LabelRequest {
  ScreenPoint anchor;          // the aircraft's screen position
  double width = 0.0;          // label size in pixels
  double height = 0.0;
  int priority = 0;            // higher first: the own aircraft, the selected one
  double symbol_half = 6.0;    // half side of the aircraft symbol's box around the anchor
};

struct LabelOptions {
  double gap_px = 2.0;                 // between a symbol's box and its label
  std::optional<ScreenRect> viewport;  // when set, labels must lie inside it
};

struct LabelPlacement {
  bool placed = false;
  LabelSlot slot = LabelSlot::NorthEast;  // meaningful when placed
  ScreenRect rect;                        // meaningful when placed
};

ScreenRect symbol_box(const LabelRequest& request) noexcept;
ScreenRect label_rect(const LabelRequest& request, LabelSlot slot, double gap_px) noexcept;

// One result per request, in the requests' order. Labels are placed by priority, then by
// their order in `requests`, each in the first free slot; the result depends only on the input.
std::vector<LabelPlacement> place_labels(std::span<const LabelRequest> requests, const LabelOptions& options = {});

}  // namespace tarvik::map
