#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "conflicts.h"
#include "projection.h"

namespace tarvik::map {
namespace {

// Degrees of a great circle per nautical mile.
constexpr double DEG_PER_NM = 180.0 / (std::numbers::pi * EARTH_RADIUS_NM);

AircraftMotion at(double lat, double lon, double alt, double track, double speed_kt, double vs_fpm = 0.0) {
  return {lat, lon, alt, track, speed_kt, vs_fpm, false};
}

TEST(Conflicts, PredictedPositionFollowsTheGreatCircle) {
  struct Case {
    const char* name;
    AircraftMotion start;
    double seconds;
    double lat, lon, alt, track;
  };
  const double one_hour_east = 480.0 * DEG_PER_NM;
  const std::vector<Case> cases{
      {"east along the equator", at(0, 10, 5000, 90, 480), 3600, 0, 10 + one_hour_east, 5000, 90},
      {"climbing north", at(10, 20, 5000, 0, 120, 1000), 60, 10 + 2 * DEG_PER_NM, 20, 6000, 0},
      {"across the seam", at(0, 179.9, 10000, 90, 360), 3600, 0, 179.9 + 360 * DEG_PER_NM - 360, 10000, 90},
      {"over the pole", at(89.9, 0, 30000, 0, 360), 0.2 * 10 / DEG_PER_NM, 89.9, 180 - 360, 30000, 180},
      {"standing still", at(45, 45, 0, 123, 0, -500), 120, 45, 45, -1000, 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AircraftMotion p = predict_position(c.start, c.seconds);
    EXPECT_NEAR(p.latitude_deg, c.lat, 1e-9);
    EXPECT_NEAR(wrap_longitude(p.longitude_deg - c.lon), 0.0, 1e-9);
    EXPECT_NEAR(p.altitude_ft, c.alt, 1e-9);
    EXPECT_NEAR(p.track_deg, c.track, 1e-6);
  }
  // North-east from 40° N: the course turns east along the way, as a great circle's does.
  const AircraftMotion far = predict_position(at(40, 0, 0, 45, 500), 3 * 3600);
  EXPECT_GT(far.track_deg, 50.0);
  EXPECT_NEAR(distance_nm({40, 0}, {far.latitude_deg, far.longitude_deg}), 1500.0, 1e-6);
}

TEST(Conflicts, PairPredictionTable) {
  const double nm = DEG_PER_NM;
  struct Case {
    const char* name;
    AircraftMotion a, b;
    bool violates, inside_now;
    double time_to_loss_s;  // when violating
    double time_to_cpa_s;
    double lateral_at_cpa_nm;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double seam_nm = 0.2 / nm;  // 0.2° of a great circle
  const std::vector<Case> cases{
      // 600 kt closing = 1/6 nm/s: 3 nm lost 17 nm later.
      {"head-on, 20 nm", at(0, 0, 10000, 90, 300), at(0, 20 * nm, 10000, 270, 300), true, false, 102, 120, 0},
      {"head-on, 40 nm: beyond the look-ahead", at(0, 0, 10000, 90, 300), at(0, 40 * nm, 10000, 270, 300), false,
       false, inf, 240, 0},
      {"head-on, 1000 ft apart: separated", at(0, 0, 10000, 90, 300), at(0, 20 * nm, 11000, 270, 300), false, false,
       inf, 120, 0},
      // Both reach the crossing in 100 s; 3 nm apart when each is 3/√2 nm from it.
      {"crossing at right angles", at(-10 * nm, 0, 20000, 0, 360), at(0, -10 * nm, 20000, 90, 360), true, false,
       100 - 30 / std::sqrt(2.0), 100, 0},
      {"crossing, 5 nm passing distance", at(-10 * nm, 0, 20000, 0, 360), at(5 * nm, -10 * nm, 20000, 90, 360), false,
       false, inf, 125, 5 / std::sqrt(2.0)},
      // 180 kt closing = 0.05 nm/s from 5 nm behind.
      {"overtaking", at(0, -5 * nm, 9000, 90, 480), at(0, 0, 9000, 90, 300), true, false, 40, 100, 0},
      {"diverging", at(0, 0, 9000, 270, 300), at(0, 4 * nm, 9000, 90, 300), false, false, inf, 0, 4},
      {"already inside", at(0, 0, 9000, 270, 300), at(0, 2 * nm, 9500, 90, 300), true, true, 0, 0, 2},
      // Same place and motion, 2,000 ft apart closing at 1,000 fpm: 1,000 ft left after 60 s.
      {"climbing toward a level aircraft", at(50, 8, 8000, 45, 250, 1000), at(50, 8, 10000, 45, 250), true, false, 60,
       120, 0},
      {"levelled off 1,000 ft below", at(50, 8, 9000, 45, 250), at(50, 8, 10000, 45, 250), false, false, inf, 0, 0},
      // Closing at 3,000 fpm = 50 ft/s from 3,000 ft.
      {"vertical only", at(30, 30, 12000, 0, 0, 1500), at(30, 30, 15000, 0, 0, -1500), true, false, 40, 60, 0},
      {"head-on across the antimeridian", at(0, 179.9, 30000, 90, 300), at(0, -179.9, 30000, 270, 300), true, false,
       (seam_nm - 3) * 6, seam_nm * 6, 0},
      {"head-on over the north pole", at(89.9, 0, 30000, 0, 300), at(89.9, 180, 30000, 0, 300), true, false,
       (seam_nm - 3) * 6, seam_nm * 6, 0},
      {"from the south pole itself", at(-90, 0, 30000, 0, 300), at(-89.8, 0, 30000, 180, 300), true, false,
       (seam_nm - 3) * 6, seam_nm * 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool swapped : {false, true}) {
      const PairPrediction p = swapped ? predict_pair(c.b, c.a) : predict_pair(c.a, c.b);
      EXPECT_EQ(p.violates, c.violates);
      EXPECT_EQ(p.inside_now, c.inside_now);
      if (c.violates) {
        ASSERT_TRUE(p.time_to_loss_s.has_value());
        EXPECT_NEAR(*p.time_to_loss_s, c.time_to_loss_s, 0.01);
      } else {
        EXPECT_FALSE(p.time_to_loss_s.has_value());
      }
      EXPECT_NEAR(p.time_to_cpa_s, c.time_to_cpa_s, 0.01);
      EXPECT_NEAR(p.lateral_nm_at_cpa, c.lateral_at_cpa_nm, 1e-3);
    }
  }
}

TEST(Conflicts, ThresholdsAndBrokenNumbers) {
  const double nm = DEG_PER_NM;
  const AircraftMotion a = at(0, 0, 10000, 90, 300), b = at(0, 20 * nm, 10000, 270, 300);
  // A wider lateral threshold loses separation sooner, a shorter look-ahead not at all.
  EXPECT_NEAR(*predict_pair(a, b, {5.0, 1000.0, 120.0}).time_to_loss_s, 90.0, 0.01);
  EXPECT_FALSE(predict_pair(a, b, {3.0, 1000.0, 100.0}).violates);
  EXPECT_TRUE(predict_pair(a, b, {3.0, 1000.0, 102.5}).violates);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (AircraftMotion broken : {at(nan, 0, 0, 0, 0), at(0, 0, nan, 0, 0), at(0, 0, 0, 0, std::numeric_limits<double>::infinity()),
                                at(91, 0, 0, 0, 0)}) {
    EXPECT_FALSE(predict_pair(broken, a).violates);
    EXPECT_FALSE(predict_pair(a, broken).violates);
  }
  EXPECT_FALSE(predict_pair(a, b, {nan, 1000.0, 120.0}).violates);
  // At exactly opposite points there is no conflict to find.
  EXPECT_FALSE(predict_pair(at(0, 0, 0, 0, 500), at(0, 180, 0, 0, 500)).violates);
}

ConflictTarget target(std::string id, AircraftMotion m) { return {std::move(id), m}; }

TEST(Conflicts, DetectorRaisesHoldsAndEndsAlerts) {
  const double nm = DEG_PER_NM;
  ConflictDetector detector;  // 3 nm, 1,000 ft, 120 s; 20 % wider to keep, 10 s to end
  // Two converging head-on, 20 nm apart: loss in 102 s, raised at once.
  std::vector<ConflictTarget> traffic{target("B", at(0, 20 * nm, 10000, 270, 300)),
                                      target("A", at(0, 0, 10000, 90, 300)),
                                      target("C", at(40, 40, 10000, 90, 300))};
  auto alerts = detector.update(traffic, 0.0);
  ASSERT_EQ(alerts.size(), 1U);
  EXPECT_EQ(alerts[0].first_id, "A");
  EXPECT_EQ(alerts[0].second_id, "B");
  EXPECT_TRUE(alerts[0].violating);
  EXPECT_NEAR(alerts[0].prediction.time_to_cpa_s, 120.0, 0.01);

  // B turns away to pass 3.3 nm abeam: clear of 3 nm but not of 3.6, so the alert stays (not violating).
  traffic[0].motion = at(3.3 * nm, 20 * nm, 10000, 270, 300);
  alerts = detector.update(traffic, 1.0);
  ASSERT_EQ(alerts.size(), 1U);
  EXPECT_FALSE(alerts[0].violating);
  EXPECT_EQ(alerts[0].raised_at_s, 0.0);

  // Clear by more than the margin: held for 10 s after the last time it was inside the wider one.
  traffic[0].motion = at(10 * nm, 20 * nm, 10000, 270, 300);
  EXPECT_EQ(detector.update(traffic, 5.0).size(), 1U);
  EXPECT_EQ(detector.update(traffic, 10.5).size(), 1U);
  EXPECT_TRUE(detector.update(traffic, 11.0).empty());

  // Raised again; one of them lands (or leaves the list): the alert ends at once.
  traffic[0].motion = at(0, 20 * nm, 10000, 270, 300);
  EXPECT_EQ(detector.update(traffic, 20.0).size(), 1U);
  traffic[0].motion.on_ground = true;
  EXPECT_TRUE(detector.update(traffic, 21.0).empty());
  traffic[0].motion.on_ground = false;
  EXPECT_EQ(detector.update(traffic, 22.0).size(), 1U);
  EXPECT_TRUE(detector.update(std::span(traffic).subspan(1), 23.0).empty());

  // A repeated id counts once: its first entry.
  std::vector<ConflictTarget> repeated{target("A", at(0, 0, 10000, 90, 300)), target("A", at(0, 0.01, 10000, 90, 300))};
  EXPECT_TRUE(detector.update(repeated, 30.0).empty());
}

TEST(Conflicts, DetectorFindsWhatEveryPairWouldAndOrdersTheAlerts) {
  // A crowded area and a few across the seam and near a pole: the pruning must lose nothing.
  std::mt19937 random(2027);
  std::uniform_real_distribution<double> lat(45.0, 47.0), lon(7.0, 10.0), track(0.0, 360.0), speed(0.0, 500.0),
      alt(0.0, 40000.0), vs(-3000.0, 3000.0);
  std::vector<ConflictTarget> traffic;
  for (int i = 0; i < 600; ++i)
    traffic.push_back(target("N" + std::to_string(i), at(lat(random), lon(random), alt(random), track(random),
                                                         speed(random), vs(random))));
  std::uniform_real_distribution<double> edge(0.0, 0.5);
  for (int i = 0; i < 60; ++i) {
    const double seam_lon = i % 2 == 0 ? 179.5 + edge(random) : -180.0 + edge(random);
    traffic.push_back(target("S" + std::to_string(i), at(lat(random) - 46.0, seam_lon, alt(random) / 10, track(random),
                                                         speed(random), vs(random))));
    traffic.push_back(target("P" + std::to_string(i), at(89.8 + edge(random) / 10, lon(random) * 36 - 180,
                                                         alt(random) / 10, track(random), speed(random), vs(random))));
  }
  // And a few faster than any airliner, one with a broken speed: paired with everyone, and
  // no reason to compare every pair of the others.
  for (int i = 0; i < 4; ++i)
    traffic.push_back(target("F" + std::to_string(i), at(lat(random), lon(random), alt(random), track(random),
                                                         i == 0 ? 1e7 : 1500.0 + 300.0 * i, vs(random))));
  ConflictDetector detector;
  const auto& alerts = detector.update(traffic, 0.0);
  std::set<std::pair<std::string, std::string>> expected, got;
  for (std::size_t i = 0; i < traffic.size(); ++i)
    for (std::size_t j = i + 1; j < traffic.size(); ++j)
      if (predict_pair(traffic[i].motion, traffic[j].motion).violates)
        expected.insert(std::minmax(traffic[i].id, traffic[j].id));
  for (const ConflictAlert& a : alerts) {
    EXPECT_LT(a.first_id, a.second_id);
    got.insert({a.first_id, a.second_id});
  }
  EXPECT_GT(expected.size(), 5U);
  EXPECT_EQ(got, expected);
  for (std::size_t k = 1; k < alerts.size(); ++k)
    EXPECT_LE(alerts[k - 1].prediction.time_to_cpa_s, alerts[k].prediction.time_to_cpa_s);
  // Most of the 220,116 pairs are ruled out by distance alone.
  EXPECT_LT(detector.pairs_examined(), 220116U / 2);
}

// Side by side at one speed the relative motion is all but nil: the closest approach stays
// within the hour, at about the distance they keep, not at a far-off moment where they "meet".
TEST(Conflicts, SideBySideAtOneSpeedKeepsItsDistance) {
  for (const double track : {0.0, 90.0}) {
    SCOPED_TRACE(track);
    const AircraftMotion a = at(47.0, 11.0, 30000, track, 450);
    const AircraftMotion b = track == 0.0 ? at(47.0, 11.0 + 2 * DEG_PER_NM / std::cos(47.0 * std::numbers::pi / 180), 30000, track, 450)
                                          : at(47.0 + 2 * DEG_PER_NM, 11.0, 30000, track, 450);
    const PairPrediction p = predict_pair(a, b);
    EXPECT_TRUE(p.inside_now);
    EXPECT_LE(p.time_to_cpa_s, 3600.0);
    EXPECT_NEAR(p.lateral_nm_at_cpa, 2.0, 0.5);
  }
}

// A crowd bunched together: every pair is in conflict, yet only the most urgent alerts are
// kept, the rest counted; and one aircraft against the others gives exactly its own pairs.
TEST(ConflictDetectorLimits, ACrowdKeepsTheMostUrgentAlertsAndOneAircraftSeesOnlyItsOwnPairs) {
  std::vector<ConflictTarget> crowd;
  for (int i = 0; i < 120; ++i) {
    const double lon = 11.0 + (i % 12) * 0.2 * DEG_PER_NM;
    const double lat = 48.0 + (i / 12) * 0.2 * DEG_PER_NM;
    crowd.push_back({"C" + std::to_string(1000 + i), at(lat, lon, 30000.0, 90.0, 450.0)});
  }
  // One pair still closing on the others from afar: not inside, so less urgent than the crowd.
  crowd.push_back({"Z1", at(48.0, 11.0 - 10.0 * DEG_PER_NM, 30000.0, 90.0, 450.0 + 300.0)});
  ConflictDetector::Options options;
  options.max_alerts = 50;
  ConflictDetector detector(options);
  const auto& alerts = detector.update(crowd, 0.0);
  ASSERT_EQ(alerts.size(), 50U);
  EXPECT_GE(detector.alerts_left_out(), 120U * 119U / 2 - 50U);
  for (const ConflictAlert& a : alerts) {
    EXPECT_TRUE(a.prediction.inside_now) << a.first_id << " " << a.second_id;
    EXPECT_NE(a.second_id, "Z1");
  }

  ConflictDetector one;
  const auto& mine = one.update_for("Z1", crowd, 0.0);
  std::set<std::string> others;
  for (const ConflictAlert& a : mine) {
    EXPECT_TRUE(a.first_id == "Z1" || a.second_id == "Z1") << a.first_id << " " << a.second_id;
    others.insert(a.first_id == "Z1" ? a.second_id : a.first_id);
  }
  std::set<std::string> expected;
  for (const ConflictTarget& t : crowd)
    if (t.id != "Z1" && predict_pair(crowd.back().motion, t.motion).violates) expected.insert(t.id);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(others, expected);
  EXPECT_EQ(ConflictDetector().update_for("nobody", crowd, 0.0).size(), 0U) << "an id not in the update has no pairs";
}

}  // namespace
}  // namespace tarvik::map
