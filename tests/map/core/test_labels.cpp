#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "labels.h"

namespace tarvik::map {
namespace {

LabelRequest at(double x, double y, int priority = 0) { return {{x, y}, 60.0, 24.0, priority, 6.0}; }

// The distances from the symbol's box at which a label may sit: beside it, then the leader steps.
std::vector<double> distances(const LabelOptions& options) {
  std::vector<double> out;
  for (int ring = 0; ring <= options.leader_steps; ++ring) out.push_back(options.gap_px + options.leader_step_px * ring);
  return out;
}

// Brute force on purpose: the placement must not rely on its own grid to be right. Placed
// labels overlap no label and no symbol (unless forced), sit in one of the allowed places and
// have a leader line exactly when away from the symbol; a hidden label had no free place
// (greedy placement only adds obstacles, so its places are still blocked at the end). A symbol
// without a label's size is an obstacle only and never placed.
void expect_valid(const std::vector<LabelRequest>& requests, const std::vector<LabelPlacement>& placed,
                  const LabelOptions& options = {}) {
  ASSERT_EQ(placed.size(), requests.size());
  auto blocked = [&](const ScreenRect& rect, std::size_t self) {
    if (options.viewport && !options.viewport->contains(rect)) return true;
    for (std::size_t j = 0; j < requests.size(); ++j) {
      if (rect.overlaps(symbol_box(requests[j]))) return true;
      if (j != self && placed[j].placed && rect.overlaps(placed[j].rect)) return true;
    }
    return false;
  };
  const std::vector<double> rings = distances(options);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const LabelPlacement& p = placed[i];
    if (requests[i].width <= 0.0 || requests[i].height <= 0.0) {
      EXPECT_FALSE(p.placed) << "symbol " << i << " without a label got a place";
      continue;
    }
    if (p.placed && p.forced) {
      EXPECT_TRUE(requests[i].always) << "label " << i << " forced without being an always-label";
      continue;
    }
    if (p.placed) {
      std::optional<std::size_t> ring;
      for (std::size_t k = 0; k < rings.size() && !ring; ++k)
        if (p.rect == label_rect(requests[i], p.slot, rings[k])) ring = k;
      ASSERT_TRUE(ring) << "label " << i << " is not in one of its places";
      EXPECT_EQ(p.leader, *ring > 0) << "label " << i;
      EXPECT_FALSE(blocked(p.rect, i)) << "label " << i << " overlaps something";
    } else {
      for (const double d : rings)
        for (int s = 0; s < LABEL_SLOT_COUNT; ++s)
          EXPECT_TRUE(blocked(label_rect(requests[i], static_cast<LabelSlot>(s), d), i))
              << "label " << i << " hidden although slot " << s << " at " << d << " px is free";
    }
  }
}

LabelOptions with_leaders() {
  LabelOptions o;
  o.leader_steps = 4;
  return o;
}

std::size_t count_placed(const std::vector<LabelPlacement>& placed) {
  std::size_t n = 0;
  for (const auto& p : placed) n += p.placed ? 1 : 0;
  return n;
}

TEST(Labels, CrowdedCasesNeverOverlap) {
  struct Case {
    std::string name;
    std::vector<LabelRequest> requests;
    std::size_t min_placed;
  };
  std::vector<Case> cases;
  cases.push_back({"two anchors at the same point", {at(100, 100), at(100, 100)}, 2});
  // The side slots overlap the corner ones, so four labels fit around one spot.
  cases.push_back({"ten at the same point take the four corners", std::vector<LabelRequest>(10, at(300, 300)), 4});
  {
    std::vector<LabelRequest> row;
    for (int i = 0; i < 50; ++i) row.push_back(at(100.0 + 20.0 * i, 200.0));
    cases.push_back({"a row of 50, 20 px apart", row, 10});
  }
  {
    // Spaced so that each label touches the symbols beside and above it edge to edge, which
    // does not count as overlapping: every label fits.
    std::vector<LabelRequest> lattice;
    for (int i = 0; i < 10; ++i)
      for (int j = 0; j < 10; ++j) lattice.push_back(at(100.0 + 74.0 * i, 400.0 - 38.0 * j));
    cases.push_back({"a lattice where labels touch symbols", lattice, 100});
  }
  {
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> x(0.0, 1920.0), y(0.0, 1080.0), w(40.0, 90.0);
    std::vector<LabelRequest> many;
    for (int i = 0; i < 1000; ++i) many.push_back({{x(random), y(random)}, w(random), 26.0, i % 97 == 0 ? 1 : 0, 5.0});
    cases.push_back({"1000 random on a full-HD screen", many, 100});
  }
  {
    // As the map offers labels in a crowd: one symbol in ten, the rest obstacles only.
    std::mt19937 random(777);
    std::uniform_real_distribution<double> x(0.0, 1366.0), y(0.0, 768.0);
    std::vector<LabelRequest> crowd;
    for (int i = 0; i < 3000; ++i) {
      crowd.push_back(at(x(random), y(random)));
      if (i % 10 != 0) crowd.back().width = crowd.back().height = 0.0;
    }
    cases.push_back({"3000 symbols, one in ten offering a label", crowd, 1});
  }
  {
    std::vector<LabelRequest> sparse{at(0, 0), at(1e6, 1e6), at(-5e5, 3e5)};
    cases.push_back({"far apart, a sparse grid", sparse, 3});
  }
  for (const LabelOptions& options : {LabelOptions{}, with_leaders()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (options.leader_steps ? " (leader lines)" : ""));
      const std::vector<LabelPlacement> placed = place_labels(c.requests, options);
      expect_valid(c.requests, placed, options);
      EXPECT_GE(count_placed(placed), c.min_placed);
      // Deterministic: the same input gives the same answer.
      const std::vector<LabelPlacement> again = place_labels(c.requests, options);
      for (std::size_t i = 0; i < placed.size(); ++i) {
        EXPECT_EQ(placed[i].placed, again[i].placed);
        EXPECT_EQ(placed[i].slot, again[i].slot);
        EXPECT_EQ(placed[i].rect, again[i].rect);
      }
    }
  }
}

TEST(Labels, PriorityLabelsAreServedFirst) {
  // Nine aircraft on one spot and room for four labels: the own aircraft, listed last, still
  // gets the first slot, the selected one the next, and equal priorities go in list order.
  std::vector<LabelRequest> requests(9, at(200, 200));
  requests.back().priority = 2;
  requests[4].priority = 1;
  const std::vector<LabelPlacement> placed = place_labels(requests);
  ASSERT_TRUE(placed[8].placed);
  EXPECT_EQ(placed[8].slot, LabelSlot::NorthEast);
  ASSERT_TRUE(placed[4].placed);
  EXPECT_EQ(placed[4].slot, LabelSlot::SouthEast);
  ASSERT_TRUE(placed[0].placed);
  EXPECT_EQ(placed[0].slot, LabelSlot::NorthWest);
  ASSERT_TRUE(placed[1].placed);
  EXPECT_EQ(placed[1].slot, LabelSlot::SouthWest);
  EXPECT_EQ(count_placed(placed), 4U);
}

TEST(Labels, LabelAvoidsANeighbourSymbolAndTheViewportEdge) {
  struct Case {
    std::string name;
    std::vector<LabelRequest> requests;
    LabelOptions options;
    std::vector<LabelSlot> slots;  // of request 0
    bool placed;
  };
  LabelOptions inside;
  inside.viewport = ScreenRect{0.0, 0.0, 400.0, 300.0};
  // A symbol whose lower edge is exactly the label's upper edge does not block it, also among
  // enough aircraft for the placer's coarse tests to come into play (and on their cell edges).
  std::vector<LabelRequest> touching{at(200, 200), at(238, 162), at(600, 160)};
  for (int i = 0; i < 70; ++i) touching.push_back(at(100.0 + 100.0 * (i % 14), 1000.0 + 100.0 * (i / 14)));
  const std::vector<Case> cases{
      {"free: first choice", {at(100, 100)}, {}, {LabelSlot::NorthEast}, true},
      {"a symbol touching the label's top edge", touching, {}, {LabelSlot::NorthEast}, true},
      {"neighbour's symbol north-east and east", {at(100, 100), at(140, 95)}, {}, {LabelSlot::SouthEast}, true},
      {"top right corner of the viewport", {at(390, 10)}, inside, {LabelSlot::SouthWest}, true},
      {"label larger than the viewport", {{{200, 150}, 500.0, 20.0, 0, 6.0}}, inside, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LabelPlacement> placed = place_labels(c.requests, c.options);
    ASSERT_EQ(placed[0].placed, c.placed);
    if (c.placed) {
      EXPECT_EQ(placed[0].slot, c.slots.front());
    }
    expect_valid(c.requests, placed, c.options);
  }
}

TEST(Labels, CrowdedLabelsMoveOutWithLeaderLines) {
  // Nine on one spot: four fit beside the symbol, the rest further out on leader lines.
  const std::vector<LabelRequest> requests(9, at(300, 300));
  const LabelLayout layout = layout_labels(requests, with_leaders());
  expect_valid(requests, layout.placements, with_leaders());
  std::size_t beside = 0;
  for (const LabelPlacement& p : layout.placements) {
    ASSERT_TRUE(p.placed);
    if (!p.leader) {
      ++beside;
      continue;
    }
    // The line runs from the symbol's edge to the label's nearest point.
    EXPECT_TRUE(symbol_box(requests[0]).contains({p.leader_from.x, p.leader_from.y, 0, 0}));
    EXPECT_TRUE(p.rect.contains({p.leader_to.x, p.leader_to.y, 0, 0}));
    EXPECT_GT(std::hypot(p.leader_to.x - p.leader_from.x, p.leader_to.y - p.leader_from.y), 10.0);
  }
  EXPECT_EQ(beside, 4U);
  EXPECT_EQ(layout.with_leader, 5U);
  EXPECT_EQ(layout.unlabelled, 0U);

  // Without leader lines (the default): the count of what is left without a label.
  const LabelLayout tight = layout_labels(requests);
  expect_valid(requests, tight.placements);
  EXPECT_EQ(tight.unlabelled, 5U);
  EXPECT_EQ(tight.with_leader, 0U);
}

TEST(Labels, OwnAndSelectedAreAlwaysLabelled) {
  // A crowd of 200 with higher-priority labels all over, and the own and selected aircraft in
  // the middle of it, listed last and with the lowest priority number: both still labelled.
  std::vector<LabelRequest> requests;
  for (int i = 0; i < 200; ++i) requests.push_back(at(200.0 + (i % 20) * 8.0, 200.0 + (i / 20) * 8.0, 50));
  LabelRequest own = at(276, 236, label_priority::OWN);
  own.always = true;
  LabelRequest selected = at(284, 236, label_priority::SELECTED);
  selected.always = true;
  requests.push_back(own);
  requests.push_back(selected);
  // Airport codes do not count as unlabelled aircraft.
  LabelRequest airport = at(280, 240, label_priority::AIRPORT);
  airport.counted = false;
  requests.push_back(airport);
  const LabelLayout layout = layout_labels(requests, with_leaders());
  expect_valid(requests, layout.placements, with_leaders());
  const LabelPlacement& own_label = layout.placements[200];
  const LabelPlacement& selected_label = layout.placements[201];
  ASSERT_TRUE(own_label.placed);
  ASSERT_TRUE(selected_label.placed);
  // Neither overlaps the other.
  EXPECT_FALSE(own_label.rect.overlaps(selected_label.rect));
  std::size_t hidden = 0;
  for (std::size_t i = 0; i < 200; ++i) hidden += layout.placements[i].placed ? 0 : 1;
  EXPECT_GT(hidden, 0U);
  EXPECT_EQ(layout.unlabelled, hidden);

  // With no room at all (a viewport the size of the label), the own label is shown anyway,
  // inside the viewport, marked as forced; the others are not.
  LabelOptions tiny;
  tiny.viewport = ScreenRect{0.0, 0.0, 50.0, 20.0};
  std::vector<LabelRequest> two{at(25, 10), at(25, 10)};
  two[1].always = true;
  const LabelLayout squeezed = layout_labels(two, tiny);
  EXPECT_FALSE(squeezed.placements[0].placed);
  ASSERT_TRUE(squeezed.placements[1].placed);
  EXPECT_TRUE(squeezed.placements[1].forced);
  // Larger than the viewport: pinned to its top left corner.
  EXPECT_EQ(squeezed.placements[1].rect, (ScreenRect{0.0, 0.0, 60.0, 24.0}));
  EXPECT_EQ(squeezed.unlabelled, 1U);
}

TEST(Labels, PreferredSlotIsTriedFirst) {
  struct Case {
    const char* name;
    std::vector<LabelRequest> requests;
    LabelSlot expected;
  };
  LabelRequest west = at(100, 100);
  west.preferred_slot = LabelSlot::SouthWest;
  LabelRequest blocked_west = west;
  std::vector<Case> cases{
      {"free: taken", {west}, LabelSlot::SouthWest},
      // A neighbour's symbol on the south-west side: the usual order again.
      {"blocked: the usual first slot", {blocked_west, at(80, 115)}, LabelSlot::NorthEast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LabelLayout layout = layout_labels(c.requests);
    expect_valid(c.requests, layout.placements);
    ASSERT_TRUE(layout.placements[0].placed);
    EXPECT_EQ(layout.placements[0].slot, c.expected);
    EXPECT_FALSE(layout.placements[0].leader);
  }
}

TEST(Labels, BrokenNumbersAreHiddenNotPlaced) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<LabelRequest> requests{at(nan, 10), {{10, 10}, -5.0, 10.0, 0, 6.0}, at(1e300, 0), at(50, 50)};
  const std::vector<LabelPlacement> placed = place_labels(requests);
  EXPECT_FALSE(placed[0].placed);
  EXPECT_FALSE(placed[1].placed);
  EXPECT_FALSE(placed[2].placed);
  EXPECT_TRUE(placed[3].placed);
  EXPECT_TRUE(place_labels({}).empty());
}

}  // namespace
}  // namespace tarvik::map
