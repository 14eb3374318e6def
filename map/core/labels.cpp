#include "labels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace tarvik::map {

namespace {

// A uniform grid of buckets over the area the boxes can reach. Each box is listed in every
// cell it touches, so a query only looks at boxes near it.
class BoxGrid {
 public:
  BoxGrid(const ScreenRect& area, double cell_px, std::size_t expected_boxes) : area_(area) {
    // Enough cells to keep buckets short, never so many that a sparse spread wastes memory.
    const double max_cells = std::max(1024.0, static_cast<double>(expected_boxes) * 16.0);
    cell_ = std::max(cell_px, 1.0);
    while ((area.width / cell_ + 1.0) * (area.height / cell_ + 1.0) > max_cells) cell_ *= 2.0;
    cols_ = static_cast<std::size_t>(area.width / cell_) + 1;
    rows_ = static_cast<std::size_t>(area.height / cell_) + 1;
    cells_.resize(cols_ * rows_);
    boxes_.reserve(expected_boxes);
    seen_.reserve(expected_boxes);
  }

  void insert(const ScreenRect& box) {
    const auto id = static_cast<std::uint32_t>(boxes_.size());
    boxes_.push_back(box);
    seen_.push_back(0);
    for_cells(box, [&](std::vector<std::uint32_t>& cell) {
      cell.push_back(id);
      return true;
    });
  }

  bool overlaps_any(const ScreenRect& box) {
    ++stamp_;
    bool hit = false;
    for_cells(box, [&](std::vector<std::uint32_t>& cell) {
      for (const std::uint32_t id : cell) {
        if (seen_[id] == stamp_) continue;
        seen_[id] = stamp_;
        if (boxes_[id].overlaps(box)) {
          hit = true;
          return false;
        }
      }
      return true;
    });
    return hit;
  }

 private:
  std::size_t clamp_index(double offset, std::size_t count) const noexcept {
    const double index = std::min(std::floor(offset / cell_), static_cast<double>(count - 1));
    return index > 0.0 ? static_cast<std::size_t>(index) : 0;
  }

  // Visits every cell the box touches until `visit` returns false.
  template <class F>
  void for_cells(const ScreenRect& box, F&& visit) {
    const std::size_t c0 = clamp_index(box.x - area_.x, cols_);
    const std::size_t c1 = clamp_index(box.right() - area_.x, cols_);
    const std::size_t r0 = clamp_index(box.y - area_.y, rows_);
    const std::size_t r1 = clamp_index(box.bottom() - area_.y, rows_);
    for (std::size_t r = r0; r <= r1; ++r) {
      for (std::size_t c = c0; c <= c1; ++c) {
        if (!visit(cells_[r * cols_ + c])) return;
      }
    }
  }

  ScreenRect area_;
  double cell_ = 64.0;
  std::size_t cols_ = 1;
  std::size_t rows_ = 1;
  std::vector<std::vector<std::uint32_t>> cells_;
  std::vector<ScreenRect> boxes_;
  std::vector<std::uint32_t> seen_;  // last query that looked at each box
  std::uint32_t stamp_ = 0;
};

// Far off-screen or broken numbers get no label; this also keeps the grid's area finite.
constexpr double MAX_COORD_PX = 1e9;

bool within(double v, double low) noexcept { return v >= low && v <= MAX_COORD_PX; }

bool usable(const LabelRequest& r) noexcept {
  return within(r.anchor.x, -MAX_COORD_PX) && within(r.anchor.y, -MAX_COORD_PX) && within(r.width, 0.0) &&
         within(r.height, 0.0) && within(r.symbol_half, 0.0);
}

}  // namespace

ScreenRect symbol_box(const LabelRequest& r) noexcept {
  return {r.anchor.x - r.symbol_half, r.anchor.y - r.symbol_half, 2.0 * r.symbol_half, 2.0 * r.symbol_half};
}

ScreenRect label_rect(const LabelRequest& r, LabelSlot slot, double gap_px) noexcept {
  const double reach = r.symbol_half + gap_px;
  const double east = r.anchor.x + reach;
  const double west = r.anchor.x - reach - r.width;
  const double centre_x = r.anchor.x - r.width / 2.0;
  const double north = r.anchor.y - reach - r.height;
  const double south = r.anchor.y + reach;
  const double middle_y = r.anchor.y - r.height / 2.0;
  switch (slot) {
    case LabelSlot::NorthEast: return {east, north, r.width, r.height};
    case LabelSlot::East: return {east, middle_y, r.width, r.height};
    case LabelSlot::SouthEast: return {east, south, r.width, r.height};
    case LabelSlot::NorthWest: return {west, north, r.width, r.height};
    case LabelSlot::West: return {west, middle_y, r.width, r.height};
    case LabelSlot::SouthWest: return {west, south, r.width, r.height};
    case LabelSlot::North: return {centre_x, north, r.width, r.height};
    case LabelSlot::South: return {centre_x, south, r.width, r.height};
  }
  return {east, north, r.width, r.height};
}

namespace {

// The point of `rect` nearest to `p`.
ScreenPoint nearest_on(const ScreenRect& rect, ScreenPoint p) noexcept {
  return {std::clamp(p.x, rect.x, rect.right()), std::clamp(p.y, rect.y, rect.bottom())};
}

}  // namespace

LabelLayout layout_labels(std::span<const LabelRequest> requests, const LabelOptions& options) {
  LabelLayout layout;
  std::vector<LabelPlacement>& result = layout.placements;
  result.resize(requests.size());
  const double gap = within(options.gap_px, 0.0) ? options.gap_px : 0.0;
  const double step = within(options.leader_step_px, 0.0) ? options.leader_step_px : 0.0;
  const int steps = step > 0.0 ? std::clamp(options.leader_steps, 0, 64) : 0;
  const double farthest = gap + step * steps;

  // The area every symbol and candidate can reach, and a cell about the size of a label.
  bool any = false;
  double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0, size_sum = 0.0;
  std::size_t count = 0;
  for (const LabelRequest& r : requests) {
    if (!usable(r)) continue;
    const double reach_x = r.symbol_half + farthest + r.width;
    const double reach_y = r.symbol_half + farthest + r.height;
    if (!any) {
      min_x = r.anchor.x - reach_x;
      max_x = r.anchor.x + reach_x;
      min_y = r.anchor.y - reach_y;
      max_y = r.anchor.y + reach_y;
      any = true;
    }
    min_x = std::min(min_x, r.anchor.x - reach_x);
    max_x = std::max(max_x, r.anchor.x + reach_x);
    min_y = std::min(min_y, r.anchor.y - reach_y);
    max_y = std::max(max_y, r.anchor.y + reach_y);
    size_sum += std::max(r.width, r.height);
    ++count;
  }
  if (!any) {
    for (const LabelRequest& r : requests) layout.unlabelled += r.counted ? 1 : 0;
    return layout;
  }
  const ScreenRect area{min_x, min_y, max_x - min_x, max_y - min_y};
  const double cell = std::max(16.0, size_sum / static_cast<double>(count));

  // Every symbol is drawn, hidden label or not, so all are obstacles.
  BoxGrid symbols(area, cell, count);
  for (const LabelRequest& r : requests) {
    if (usable(r)) symbols.insert(symbol_box(r));
  }
  BoxGrid labels(area, cell, count);

  std::vector<std::size_t> order(requests.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (requests[a].always != requests[b].always) return requests[a].always;
    return requests[a].priority > requests[b].priority;
  });

  const auto fits = [&](const ScreenRect& rect) {
    if (options.viewport && !options.viewport->contains(rect)) return false;
    // Labels first: where aircraft crowd, the few placed labels refuse most candidates
    // before the many symbols there need looking at. A label further out also keeps clear
    // of its own symbol, which the grid lists like any other.
    return !labels.overlaps_any(rect) && !symbols.overlaps_any(rect);
  };

  for (const std::size_t index : order) {
    const LabelRequest& r = requests[index];
    LabelPlacement& out = result[index];
    if (!usable(r)) {
      layout.unlabelled += r.counted ? 1 : 0;
      continue;
    }
    const ScreenRect own = symbol_box(r);
    // The preferred slot first, then the others in their order.
    int slots[LABEL_SLOT_COUNT + 1];
    int n = 0;
    if (r.preferred_slot) slots[n++] = static_cast<int>(*r.preferred_slot);
    for (int s = 0; s < LABEL_SLOT_COUNT; ++s)
      if (!r.preferred_slot || s != static_cast<int>(*r.preferred_slot)) slots[n++] = s;

    for (int ring = 0; ring <= steps && !out.placed; ++ring) {
      const double distance = gap + step * ring;
      for (int k = 0; k < n; ++k) {
        const auto slot = static_cast<LabelSlot>(slots[k]);
        const ScreenRect rect = label_rect(r, slot, distance);
        if (!fits(rect)) continue;
        out.placed = true;
        out.slot = slot;
        out.rect = rect;
        if (ring > 0) {
          out.leader = true;
          out.leader_to = nearest_on(rect, r.anchor);
          out.leader_from = nearest_on(own, out.leader_to);
        }
        break;
      }
    }
    if (!out.placed && r.always) {
      // Nothing free: the label shows anyway where it would have gone first, inside the view
      // when there is one.
      const auto slot = static_cast<LabelSlot>(slots[0]);
      ScreenRect rect = label_rect(r, slot, gap);
      if (options.viewport) {
        const ScreenRect& v = *options.viewport;
        rect.x = std::clamp(rect.x, v.x, std::max(v.x, v.right() - rect.width));
        rect.y = std::clamp(rect.y, v.y, std::max(v.y, v.bottom() - rect.height));
      }
      out = {true, slot, rect};
      out.forced = true;
    }
    if (!out.placed) {
      layout.unlabelled += r.counted ? 1 : 0;
      continue;
    }
    if (out.leader) ++layout.with_leader;
    labels.insert(out.rect);
  }
  return layout;
}

std::vector<LabelPlacement> place_labels(std::span<const LabelRequest> requests, const LabelOptions& options) {
  return layout_labels(requests, options).placements;
}

}  // namespace tarvik::map
