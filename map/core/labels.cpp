#include "labels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

namespace tarvik::map {

namespace {

// A uniform grid of buckets over the area the boxes can reach. Each box is listed in every
// cell it touches, so a query only looks at boxes near it. The lists are chained through one
// array, so neither a cell nor an insert allocates on its own.
class BoxGrid {
 public:
  BoxGrid(const ScreenRect& area, double cell_px, std::size_t expected_boxes) : area_(area) {
    // Enough cells to keep buckets short, never so many that a sparse spread wastes memory.
    const double max_cells = std::max(1024.0, static_cast<double>(expected_boxes) * 16.0);
    cell_ = std::max(cell_px, 1.0);
    while ((area.width / cell_ + 1.0) * (area.height / cell_ + 1.0) > max_cells) cell_ *= 2.0;
    cols_ = static_cast<std::size_t>(area.width / cell_) + 1;
    rows_ = static_cast<std::size_t>(area.height / cell_) + 1;
    heads_.assign(cols_ * rows_, NONE);
    boxes_.reserve(expected_boxes);
    seen_.reserve(expected_boxes);
    links_.reserve(expected_boxes * 2);
  }

  void insert(const ScreenRect& box) {
    const auto id = static_cast<std::uint32_t>(boxes_.size());
    boxes_.push_back(box);
    seen_.push_back(0);
    const Span c = span(box);
    for (std::size_t r = c.r0; r <= c.r1; ++r) {
      for (std::size_t k = c.c0; k <= c.c1; ++k) {
        std::uint32_t& head = heads_[r * cols_ + k];
        links_.push_back({id, head});
        head = static_cast<std::uint32_t>(links_.size() - 1);
      }
    }
  }

  bool overlaps_any(const ScreenRect& box) {
    if (boxes_.empty()) return false;
    ++stamp_;
    const Span c = span(box);
    for (std::size_t r = c.r0; r <= c.r1; ++r) {
      for (std::size_t k = c.c0; k <= c.c1; ++k) {
        for (std::uint32_t at = heads_[r * cols_ + k]; at != NONE; at = links_[at].next) {
          const std::uint32_t id = links_[at].box;
          if (seen_[id] == stamp_) continue;
          seen_[id] = stamp_;
          if (boxes_[id].overlaps(box)) return true;
        }
      }
    }
    return false;
  }

 private:
  static constexpr std::uint32_t NONE = 0xffffffffU;
  struct Link {
    std::uint32_t box;
    std::uint32_t next;
  };
  struct Span {
    std::size_t c0, c1, r0, r1;
  };

  std::size_t clamp_index(double offset, std::size_t count) const noexcept {
    const double index = std::min(std::floor(offset / cell_), static_cast<double>(count - 1));
    return index > 0.0 ? static_cast<std::size_t>(index) : 0;
  }
  Span span(const ScreenRect& box) const noexcept {
    return {clamp_index(box.x - area_.x, cols_), clamp_index(box.right() - area_.x, cols_),
            clamp_index(box.y - area_.y, rows_), clamp_index(box.bottom() - area_.y, rows_)};
  }

  ScreenRect area_;
  double cell_ = 64.0;
  std::size_t cols_ = 1;
  std::size_t rows_ = 1;
  std::vector<std::uint32_t> heads_;  // per cell: the newest link, NONE when empty
  std::vector<Link> links_;
  std::vector<ScreenRect> boxes_;
  std::vector<std::uint32_t> seen_;  // last query that looked at each box
  std::uint32_t stamp_ = 0;
};

// Where symbols crowd, most candidates touch one. A fine bitmap of the cells that some symbol
// overlaps, summed over areas, refuses such a candidate at once when a marked cell lies wholly
// inside it (then that symbol overlaps the candidate too); otherwise the grids decide. It only
// ever refuses what the grids would, so the result does not depend on it.
class SymbolCoverage {
 public:
  SymbolCoverage(const ScreenRect& area, double min_cell_px, std::size_t max_cells) : area_(area) {
    cell_ = std::max({min_cell_px, 1.0, std::sqrt(area.width * area.height / static_cast<double>(max_cells))});
    while ((area.width / cell_ + 1.0) * (area.height / cell_ + 1.0) > 2.0 * static_cast<double>(max_cells)) cell_ *= 2.0;
    cols_ = static_cast<std::size_t>(area.width / cell_) + 1;
    rows_ = static_cast<std::size_t>(area.height / cell_) + 1;
    marks_.assign(cols_ * rows_, 0);
  }

  void mark(const ScreenRect& box) {
    const auto [c0, c1] = span(box.x - area_.x, box.right() - area_.x, cols_);
    const auto [r0, r1] = span(box.y - area_.y, box.bottom() - area_.y, rows_);
    for (std::size_t r = r0; r <= r1 && r < rows_; ++r)
      for (std::size_t c = c0; c <= c1 && c < cols_; ++c)
        if (box.overlaps(cell_rect(c, r))) marks_[r * cols_ + c] = 1;
  }

  // After the last mark: the sums over every top-left area.
  void finish() {
    sums_.assign((cols_ + 1) * (rows_ + 1), 0);
    for (std::size_t r = 0; r < rows_; ++r) {
      std::uint32_t row = 0;
      for (std::size_t c = 0; c < cols_; ++c) {
        row += marks_[r * cols_ + c];
        sums_[(r + 1) * (cols_ + 1) + c + 1] = sums_[r * (cols_ + 1) + c + 1] + row;
      }
    }
  }

  bool surely_overlapped(const ScreenRect& rect) const {
    // The cells wholly inside, trimmed where rounding put one astride an edge.
    auto [c0, c1] = inner(rect.x - area_.x, rect.right() - area_.x, cols_);
    auto [r0, r1] = inner(rect.y - area_.y, rect.bottom() - area_.y, rows_);
    if (c0 > c1 || r0 > r1) return false;
    while (c0 <= c1 && !rect.contains(cell_rect(c0, r0))) ++c0;
    while (r0 <= r1 && c0 <= c1 && !rect.contains(cell_rect(c0, r0))) ++r0;
    while (c1 >= c0 && c1 > 0 && r0 <= r1 && !rect.contains(cell_rect(c1, r1))) --c1;
    while (r1 >= r0 && r1 > 0 && c0 <= c1 && !rect.contains(cell_rect(c1, r1))) --r1;
    if (c0 > c1 || r0 > r1 || !rect.contains(cell_rect(c0, r0)) || !rect.contains(cell_rect(c1, r1))) return false;
    const std::size_t w = cols_ + 1;
    const std::uint32_t n = sums_[(r1 + 1) * w + c1 + 1] - sums_[r0 * w + c1 + 1] - sums_[(r1 + 1) * w + c0] + sums_[r0 * w + c0];
    return n > 0;
  }

 private:
  ScreenRect cell_rect(std::size_t c, std::size_t r) const noexcept {
    return {area_.x + static_cast<double>(c) * cell_, area_.y + static_cast<double>(r) * cell_, cell_, cell_};
  }
  // Cells a box from `lo` to `hi` may overlap (checked one by one when marking).
  std::pair<std::size_t, std::size_t> span(double lo, double hi, std::size_t count) const noexcept {
    const double a = std::clamp(std::floor(lo / cell_), 0.0, static_cast<double>(count - 1));
    const double b = std::clamp(std::floor(hi / cell_), 0.0, static_cast<double>(count - 1));
    return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
  }
  // Cells that lie wholly between `lo` and `hi`; empty as first > second.
  std::pair<std::size_t, std::size_t> inner(double lo, double hi, std::size_t count) const noexcept {
    const double a = std::max(0.0, std::ceil(lo / cell_));
    const double b = std::min(static_cast<double>(count) - 1.0, std::floor(hi / cell_) - 1.0);
    if (!(a <= b)) return {1, 0};
    return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
  }

  ScreenRect area_;
  double cell_ = 4.0;
  std::size_t cols_ = 1;
  std::size_t rows_ = 1;
  std::vector<std::uint8_t> marks_;
  std::vector<std::uint32_t> sums_;
};

// Far off-screen or broken numbers get no label; this also keeps the grid's area finite.
constexpr double MAX_COORD_PX = 1e9;

bool within(double v, double low) noexcept { return v >= low && v <= MAX_COORD_PX; }

bool usable(const LabelRequest& r) noexcept {
  return within(r.anchor.x, -MAX_COORD_PX) && within(r.anchor.y, -MAX_COORD_PX) && within(r.width, 0.0) &&
         within(r.height, 0.0) && within(r.symbol_half, 0.0);
}

// A request without a label's size stands for its symbol only: nothing to place.
bool has_label(const LabelRequest& r) noexcept { return r.width > 0.0 && r.height > 0.0; }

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
  double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0, size_sum = 0.0, symbol_sum = 0.0;
  std::size_t count = 0, labelled = 0;
  for (const LabelRequest& r : requests) {
    if (!usable(r)) continue;
    const bool label = has_label(r);
    const double reach_x = r.symbol_half + (label ? farthest + r.width : 0.0);
    const double reach_y = r.symbol_half + (label ? farthest + r.height : 0.0);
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
    if (label) {
      size_sum += std::max(r.width, r.height);
      ++labelled;
    }
    symbol_sum += 2.0 * r.symbol_half;
    ++count;
  }
  if (!any) {
    for (const LabelRequest& r : requests) layout.unlabelled += r.counted ? 1 : 0;
    return layout;
  }
  const ScreenRect area{min_x, min_y, max_x - min_x, max_y - min_y};
  const double cell = std::max(16.0, labelled > 0 ? size_sum / static_cast<double>(labelled) : 0.0);

  // Every symbol is drawn, hidden label or not, so all are obstacles.
  BoxGrid symbols(area, cell, count);
  for (const LabelRequest& r : requests) {
    if (usable(r)) symbols.insert(symbol_box(r));
  }
  BoxGrid labels(area, cell, labelled);
  // Worth building only where there are enough symbols to crowd.
  std::optional<SymbolCoverage> coverage;
  if (count >= 64) {
    coverage.emplace(area, std::max(2.0, symbol_sum / static_cast<double>(count) / 3.0), std::size_t{1} << 18);
    for (const LabelRequest& r : requests)
      if (usable(r)) coverage->mark(symbol_box(r));
    coverage->finish();
  }

  // Only the labels are placed; the others are counted at once.
  std::vector<std::size_t> order;
  order.reserve(labelled);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (usable(requests[i]) && has_label(requests[i])) order.push_back(i);
    else layout.unlabelled += requests[i].counted ? 1U : 0U;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (requests[a].always != requests[b].always) return requests[a].always;
    return requests[a].priority > requests[b].priority;
  });

  const auto fits = [&](const ScreenRect& rect) {
    if (options.viewport && !options.viewport->contains(rect)) return false;
    if (coverage && coverage->surely_overlapped(rect)) return false;
    // Labels first: where aircraft crowd, the few placed labels refuse most candidates
    // before the many symbols there need looking at. A label further out also keeps clear
    // of its own symbol, which the grid lists like any other.
    return !labels.overlaps_any(rect) && !symbols.overlaps_any(rect);
  };

  for (const std::size_t index : order) {
    const LabelRequest& r = requests[index];
    LabelPlacement& out = result[index];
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
