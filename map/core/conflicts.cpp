#include "conflicts.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <numbers>
#include <tuple>

#include "projection.h"

namespace tarvik::map {

namespace {

constexpr double DEG = std::numbers::pi / 180.0;
// 1,200 kt in nm per second: faster than any airliner over the ground.
constexpr double SWEEP_MAX_SPEED_NM_S = 1200.0 / 3600.0;
// Closest approach is looked for no further ahead than this.
constexpr double CPA_HORIZON_S = 3600.0;

struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;
};
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(double k, Vec3 a) { return {k * a.x, k * a.y, k * a.z}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// East and north unit vectors at a point given by its latitude and longitude; well defined at
// the poles too (there the longitude picks the directions).
struct Frame {
  Vec3 up, east, north;
};
Frame frame_at(double lat_rad, double lon_rad) {
  const double sl = std::sin(lat_rad), cl = std::cos(lat_rad), so = std::sin(lon_rad), co = std::cos(lon_rad);
  return {{cl * co, cl * so, sl}, {-so, co, 0.0}, {-sl * co, -sl * so, cl}};
}

// One aircraft as the probe needs it: a position on the unit sphere and a velocity in the
// tangent plane there, in nm and nm/s.
struct Kinematics {
  Vec3 position;   // unit vector
  Vec3 velocity;   // nm per second
  double altitude_ft = 0.0;
  double climb_fps = 0.0;  // feet per second
};

bool finite(const AircraftMotion& m) {
  return std::isfinite(m.latitude_deg) && std::isfinite(m.longitude_deg) && std::isfinite(m.altitude_ft) &&
         std::isfinite(m.track_deg) && std::isfinite(m.ground_speed_kt) && std::isfinite(m.vertical_speed_fpm) &&
         std::abs(m.latitude_deg) <= 90.0;
}

Kinematics kinematics(const AircraftMotion& m) {
  const Frame f = frame_at(m.latitude_deg * DEG, m.longitude_deg * DEG);
  const double speed = m.ground_speed_kt / 3600.0;
  const double t = m.track_deg * DEG;
  return {f.up, speed * (std::sin(t) * f.east + std::cos(t) * f.north), m.altitude_ft, m.vertical_speed_fpm / 60.0};
}

// Open interval of t where a t^2 + b t + c < 0; empty when lo >= hi.
std::pair<double, double> below_zero(double a, double b, double c) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (a <= 1e-18) {
    // No relative motion: the distance is the same at every moment.
    return c < 0.0 ? std::pair{-inf, inf} : std::pair{0.0, 0.0};
  }
  const double disc = b * b - 4.0 * a * c;
  if (disc <= 0.0) return {0.0, 0.0};
  const double root = std::sqrt(disc);
  // The stable form of the two roots.
  const double q = -0.5 * (b + std::copysign(root, b));
  double t1 = q / a, t2 = q != 0.0 ? c / q : -t1;
  if (t1 > t2) std::swap(t1, t2);
  return {t1, t2};
}

PairPrediction predict(const Kinematics& a, const Kinematics& b, const ConflictThresholds& th) {
  PairPrediction p;
  // The tangent plane halfway between the two, so that neither's error dominates; at exactly
  // opposite points there is no such plane, and nothing to predict either.
  Vec3 mid = a.position + b.position;
  const double mid_len = std::sqrt(dot(mid, mid));
  if (mid_len < 1e-9) {
    p.lateral_nm_now = p.lateral_nm_at_cpa = std::numbers::pi * EARTH_RADIUS_NM;
    p.vertical_ft_now = p.vertical_ft_at_cpa = std::abs(b.altitude_ft - a.altitude_ft);
    return p;
  }
  mid = (1.0 / mid_len) * mid;
  const double mid_lat = std::asin(std::clamp(mid.z, -1.0, 1.0));
  const double mid_lon = (std::abs(mid.x) < 1e-15 && std::abs(mid.y) < 1e-15) ? 0.0 : std::atan2(mid.y, mid.x);
  const Frame f = frame_at(mid_lat, mid_lon);

  // Relative position: the great-circle distance along the chord's direction in the plane,
  // so that the present distance is exact.
  const Vec3 d = b.position - a.position;
  const double px0 = dot(d, f.east), py0 = dot(d, f.north);
  const double chord = std::sqrt(dot(d, d));
  const double plane = std::hypot(px0, py0);
  const double arc_nm = 2.0 * std::asin(std::min(1.0, chord / 2.0)) * EARTH_RADIUS_NM;
  const double scale = plane > 0.0 ? arc_nm / plane : 0.0;
  const double px = px0 * scale, py = py0 * scale;
  const Vec3 dv = b.velocity - a.velocity;
  const double vx = dot(dv, f.east), vy = dot(dv, f.north);
  const double pz = b.altitude_ft - a.altitude_ft, vz = b.climb_fps - a.climb_fps;

  const double L = th.lateral_nm, V = th.vertical_ft;
  p.lateral_nm_now = arc_nm;
  p.vertical_ft_now = std::abs(pz);

  // Closest approach in the ratio of the thresholds.
  if (L > 0.0 && V > 0.0) {
    const double sx = px / L, sy = py / L, sz = pz / V, wx = vx / L, wy = vy / L, wz = vz / V;
    const double w2 = wx * wx + wy * wy + wz * wz;
    p.time_to_cpa_s = w2 > 0.0 ? std::max(0.0, -(sx * wx + sy * wy + sz * wz) / w2) : 0.0;
  } else {
    const double w2 = vx * vx + vy * vy;
    p.time_to_cpa_s = w2 > 0.0 ? std::max(0.0, -(px * vx + py * vy) / w2) : 0.0;
  }
  // Within an hour: straight lines say nothing of later, and two aircraft flying side by side
  // at one speed would otherwise "meet" at a moment far beyond any flight.
  p.time_to_cpa_s = std::min(p.time_to_cpa_s, CPA_HORIZON_S);
  const double t = p.time_to_cpa_s;
  p.lateral_nm_at_cpa = std::hypot(px + vx * t, py + vy * t);
  p.vertical_ft_at_cpa = std::abs(pz + vz * t);

  // The moments when each separation is lost, and their overlap with [0, look-ahead].
  const auto [l0, l1] = below_zero(vx * vx + vy * vy, 2.0 * (px * vx + py * vy), px * px + py * py - L * L);
  double v0, v1;
  if (std::abs(vz) < 1e-12) {
    v0 = std::abs(pz) < V ? -std::numeric_limits<double>::infinity() : 0.0;
    v1 = std::abs(pz) < V ? std::numeric_limits<double>::infinity() : 0.0;
  } else {
    v0 = (-V - pz) / vz;
    v1 = (V - pz) / vz;
    if (v0 > v1) std::swap(v0, v1);
  }
  const double start = std::max({l0, v0, 0.0});
  const double end = std::min({l1, v1, std::max(0.0, th.lookahead_s)});
  p.inside_now = arc_nm < L && std::abs(pz) < V;
  if (p.inside_now) {
    p.violates = true;
    p.time_to_loss_s = 0.0;
  } else if (start < end) {
    p.violates = true;
    p.time_to_loss_s = start;
  }
  return p;
}

bool usable_thresholds(const ConflictThresholds& th) {
  return std::isfinite(th.lateral_nm) && std::isfinite(th.vertical_ft) && std::isfinite(th.lookahead_s) &&
         th.lateral_nm >= 0.0 && th.vertical_ft >= 0.0;
}

ConflictThresholds widened(const ConflictThresholds& th, double margin) {
  const double k = 1.0 + (std::isfinite(margin) ? std::max(0.0, margin) : 0.0);
  return {th.lateral_nm * k, th.vertical_ft * k, th.lookahead_s * k};
}

}  // namespace

AircraftMotion predict_position(const AircraftMotion& motion, double seconds) noexcept {
  if (!finite(motion) || !std::isfinite(seconds)) return motion;
  AircraftMotion out = motion;
  const double distance = motion.ground_speed_kt * seconds / 3600.0;
  const GeoPoint start{motion.latitude_deg, motion.longitude_deg};
  const GeoPoint end = destination_point(start, motion.track_deg, distance);
  out.latitude_deg = end.lat;
  out.longitude_deg = end.lon;
  out.altitude_ft = motion.altitude_ft + motion.vertical_speed_fpm * seconds / 60.0;
  if (distance != 0.0) {
    // The course on arrival: the reverse of the bearing back to the start.
    out.track_deg = std::fmod(initial_bearing_deg(end, start) + 180.0, 360.0);
  }
  return out;
}

PairPrediction predict_pair(const AircraftMotion& a, const AircraftMotion& b, const ConflictThresholds& thresholds) noexcept {
  if (!finite(a) || !finite(b) || !usable_thresholds(thresholds)) return {};
  return predict(kinematics(a), kinematics(b), thresholds);
}

ConflictDetector::ConflictDetector() : ConflictDetector(Options{}) {}
ConflictDetector::ConflictDetector(Options options) : options_(options) {}

void ConflictDetector::set_options(const Options& options) { options_ = options; }

void ConflictDetector::clear() {
  held_.clear();
  alerts_.clear();
}

const std::vector<ConflictAlert>& ConflictDetector::update(std::span<const ConflictTarget> aircraft, double now_s) {
  return run(aircraft, now_s, nullptr);
}

const std::vector<ConflictAlert>& ConflictDetector::update_for(const std::string& focus_id,
                                                               std::span<const ConflictTarget> aircraft, double now_s) {
  return run(aircraft, now_s, &focus_id);
}

const std::vector<ConflictAlert>& ConflictDetector::run(std::span<const ConflictTarget> aircraft, double now_s,
                                                        const std::string* focus) {
  pairs_examined_ = 0;
  alerts_left_out_ = 0;
  const std::size_t limit = std::max<std::size_t>(1, options_.max_alerts);
  // Most urgent first: violating, then the soonest closest approach.
  const auto more_urgent = [](bool violating_p, const PairPrediction& p, bool violating_q, const PairPrediction& q) {
    if (violating_p != violating_q) return violating_p;
    return p.time_to_cpa_s < q.time_to_cpa_s;
  };
  const ConflictThresholds raise = options_.thresholds;
  const ConflictThresholds keep = widened(raise, options_.clear_margin);

  // The airborne aircraft with usable numbers, each id once.
  struct Entry {
    const ConflictTarget* target;
    Kinematics k;
    double lat;
    double speed_nm_s;
  };
  std::vector<const ConflictTarget*> unique;
  unique.reserve(aircraft.size());
  for (const ConflictTarget& t : aircraft)
    if (!t.motion.on_ground && finite(t.motion)) unique.push_back(&t);
  std::stable_sort(unique.begin(), unique.end(), [](const auto* x, const auto* y) { return x->id < y->id; });
  unique.erase(std::unique(unique.begin(), unique.end(), [](const auto* x, const auto* y) { return x->id == y->id; }),
               unique.end());

  std::vector<Entry> entries;
  entries.reserve(unique.size());
  for (const ConflictTarget* t : unique)
    entries.push_back({t, kinematics(t->motion), t->motion.latitude_deg, std::abs(t->motion.ground_speed_kt) / 3600.0});
  // The sweep's band grows with the fastest aircraft in it, so the few faster than any
  // airliner (or with a broken speed) are paired with every other one on their own instead.
  std::vector<const Entry*> sweep, fast;
  sweep.reserve(entries.size());
  double max_speed = 0.0;
  for (const Entry& e : entries) {
    if (e.speed_nm_s > SWEEP_MAX_SPEED_NM_S) {
      fast.push_back(&e);
    } else {
      sweep.push_back(&e);
      max_speed = std::max(max_speed, e.speed_nm_s);
    }
  }
  std::sort(sweep.begin(), sweep.end(), [](const Entry* x, const Entry* y) { return x->lat < y->lat; });

  // What this update finds violating the wider thresholds, by id pair.
  struct Found {
    const std::string* first;
    const std::string* second;
    PairPrediction keep_prediction;
    bool violates_raise;
    PairPrediction raise_prediction;
    bool held;  // an alert of the last update
  };
  // Held alerts by their ids, for a look-up by a pair of id pointers.
  struct HeldLess {
    bool operator()(const Held& h, const std::pair<const std::string*, const std::string*>& k) const {
      return std::tie(h.alert.first_id, h.alert.second_id) < std::tie(*k.first, *k.second);
    }
    bool operator()(const std::pair<const std::string*, const std::string*>& k, const Held& h) const {
      return std::tie(*k.first, *k.second) < std::tie(h.alert.first_id, h.alert.second_id);
    }
  } held_less;
  std::vector<Found> found;
  const bool usable = usable_thresholds(keep);
  const double horizon = std::max(0.0, keep.lookahead_s);
  const auto examine = [&](const Entry& a, const Entry& b) {
    // Cheap tests first: the chord is never longer than the arc, and altitude changes at
    // most by both climb rates.
    const double reach = keep.lateral_nm + (a.speed_nm_s + b.speed_nm_s) * horizon;
    const Vec3 d = b.k.position - a.k.position;
    const double chord_nm = std::sqrt(dot(d, d)) * EARTH_RADIUS_NM;
    if (chord_nm > reach) return;
    const double dz = std::abs(b.k.altitude_ft - a.k.altitude_ft);
    if (dz - (std::abs(a.k.climb_fps) + std::abs(b.k.climb_fps)) * horizon >= keep.vertical_ft) return;
    ++pairs_examined_;
    const PairPrediction wide = predict(a.k, b.k, keep);
    if (!wide.violates) return;
    const PairPrediction narrow = predict(a.k, b.k, raise);
    const std::string* x = &a.target->id;
    const std::string* y = &b.target->id;
    if (*y < *x) std::swap(x, y);
    // Within the wider thresholds only, a pair matters only when it is held up already.
    const bool held = std::binary_search(held_.begin(), held_.end(), std::pair{x, y}, held_less);
    if (!held && !narrow.violates) return;
    found.push_back({x, y, wide, narrow.violates, narrow, held});
    // Bounded while sweeping: a crowd bunched together would otherwise give every pair. Held
    // pairs go first (there are at most `limit` of them), so the hysteresis keeps its pairs.
    if (found.size() >= 2 * limit + 64) {
      const auto by_urgency = [&](const Found& p, const Found& q) {
        if (p.held != q.held) return p.held;
        return more_urgent(p.violates_raise, p.raise_prediction, q.violates_raise, q.raise_prediction);
      };
      std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(limit), found.end(), by_urgency);
      alerts_left_out_ += found.size() - limit;
      found.resize(limit);
    }
  };
  // The great-circle distance between two points is never less than their difference of
  // latitude, so each sweep can stop at the first aircraft too far north.
  const Entry* focused = nullptr;
  if (focus) {
    for (const Entry& e : entries)
      if (e.target->id == *focus) focused = &e;
  }
  if (focus && usable && focused) {
    for (const Entry& e : entries)
      if (&e != focused) examine(*focused, e);
  }
  for (std::size_t i = 0; !focus && usable && i < sweep.size(); ++i) {
    const Entry& a = *sweep[i];
    const double reach_lat_deg = (keep.lateral_nm + (a.speed_nm_s + max_speed) * horizon) / (EARTH_RADIUS_NM * DEG);
    for (std::size_t j = i + 1; j < sweep.size() && sweep[j]->lat - a.lat <= reach_lat_deg; ++j) examine(a, *sweep[j]);
  }
  for (std::size_t i = 0; !focus && usable && i < fast.size(); ++i) {
    for (const Entry* b : sweep) examine(*fast[i], *b);
    for (std::size_t j = i + 1; j < fast.size(); ++j) examine(*fast[i], *fast[j]);
  }
  std::sort(found.begin(), found.end(), [](const Found& p, const Found& q) {
    return std::tie(*p.first, *p.second) < std::tie(*q.first, *q.second);
  });

  // Merge with the held alerts: both lists are sorted by ids.
  std::vector<Held> next;
  next.reserve(found.size() + held_.size());
  std::size_t h = 0;
  for (const Found& f : found) {
    // Held pairs passed over here are clear of the wider thresholds; they are handled below.
    while (h < held_.size() && std::tie(held_[h].alert.first_id, held_[h].alert.second_id) < std::tie(*f.first, *f.second))
      ++h;
    const bool was_held = h < held_.size() && held_[h].alert.first_id == *f.first && held_[h].alert.second_id == *f.second;
    if (!was_held && !f.violates_raise) continue;
    Held item;
    if (was_held) item = held_[h];
    item.alert.first_id = *f.first;
    item.alert.second_id = *f.second;
    item.alert.prediction = f.violates_raise ? f.raise_prediction : f.keep_prediction;
    item.alert.violating = f.violates_raise;
    if (!was_held) item.alert.raised_at_s = now_s;
    item.last_violation_s = now_s;
    next.push_back(std::move(item));
  }
  // Held pairs that this update found clear even of the wider thresholds: kept for the hold
  // time while both aircraft are still airborne.
  std::vector<std::uint32_t> by_id(entries.size());
  for (std::uint32_t k = 0; k < by_id.size(); ++k) by_id[k] = k;
  std::sort(by_id.begin(), by_id.end(), [&](std::uint32_t x, std::uint32_t y) { return entries[x].target->id < entries[y].target->id; });
  const auto entry_of = [&](const std::string& id) -> const Entry* {
    const auto it = std::lower_bound(by_id.begin(), by_id.end(), id,
                                     [&](std::uint32_t k, const std::string& v) { return entries[k].target->id < v; });
    return it != by_id.end() && entries[*it].target->id == id ? &entries[*it] : nullptr;
  };
  const auto key_less = [](const Held& p, const Held& q) {
    return std::tie(p.alert.first_id, p.alert.second_id) < std::tie(q.alert.first_id, q.alert.second_id);
  };
  const std::size_t merged = next.size();
  for (Held& old : held_) {
    if (std::binary_search(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(merged), old, key_less)) continue;
    if (now_s - old.last_violation_s >= options_.clear_hold_s) continue;
    const Entry* a = entry_of(old.alert.first_id);
    const Entry* b = entry_of(old.alert.second_id);
    if (!a || !b) continue;
    old.alert.prediction = predict(a->k, b->k, raise);
    old.alert.violating = false;
    next.push_back(std::move(old));
  }
  if (next.size() > limit) {
    std::nth_element(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(limit), next.end(),
                     [&](const Held& p, const Held& q) {
                       return more_urgent(p.alert.violating, p.alert.prediction, q.alert.violating, q.alert.prediction);
                     });
    alerts_left_out_ += next.size() - limit;
    next.resize(limit);
  }
  std::sort(next.begin(), next.end(), key_less);
  held_ = std::move(next);

  alerts_.clear();
  alerts_.reserve(held_.size());
  for (const Held& item : held_) alerts_.push_back(item.alert);
  std::stable_sort(alerts_.begin(), alerts_.end(), [](const ConflictAlert& p, const ConflictAlert& q) {
    if (p.violating != q.violating) return p.violating;
    return p.prediction.time_to_cpa_s < q.prediction.time_to_cpa_s;
  });
  return alerts_;
}

}  // namespace tarvik::map
