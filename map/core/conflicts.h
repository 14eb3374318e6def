// Conflict probe: pairs of aircraft that, flown on in straight lines at their present track,
// ground speed and vertical speed, come within a lateral and a vertical separation inside a
// look-ahead time. Plain functions over one pair, and a detector over many aircraft that
// keeps an alert up until the pair is clear by a margin for a while, so it does not flicker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvik::map {

struct AircraftMotion {
  double latitude_deg = 0.0;
  double longitude_deg = 0.0;
  double altitude_ft = 0.0;
  double track_deg = 0.0;          // true
  double ground_speed_kt = 0.0;
  double vertical_speed_fpm = 0.0;
  bool on_ground = false;          // aircraft on the ground take no part
};

// Where an aircraft will be after `seconds`, flying on along the great circle of its present
// track at constant ground speed and vertical speed. The track given back is the one it then
// flies (a great circle's course changes along it). Non-finite input comes back unchanged.
AircraftMotion predict_position(const AircraftMotion& motion, double seconds) noexcept;

struct ConflictThresholds {
  double lateral_nm = 3.0;
  double vertical_ft = 1000.0;
  double lookahead_s = 120.0;
};

struct PairPrediction {
  // Closest approach, measuring lateral distance in units of `lateral_nm` and vertical in
  // units of `vertical_ft`, so that a pair that only climbs or descends toward the other has
  // one too. Never before now: a pair that is moving apart has it at 0; and never later than
  // an hour from now.
  double time_to_cpa_s = 0.0;
  double lateral_nm_at_cpa = 0.0;
  double vertical_ft_at_cpa = 0.0;  // absolute
  double lateral_nm_now = 0.0;
  double vertical_ft_now = 0.0;     // absolute
  // Both separations are below the thresholds at some moment in [0, lookahead]: from
  // `time_to_loss_s` on (0 when the pair is inside now).
  bool violates = false;
  bool inside_now = false;
  std::optional<double> time_to_loss_s;
};

// Straight-line prediction on a plane tangent to the Earth between the two aircraft: good to
// a few parts in a million at the ranges that matter, across the antimeridian and at the
// poles alike. Non-finite input gives a pair that does not violate.
PairPrediction predict_pair(const AircraftMotion& a, const AircraftMotion& b,
                            const ConflictThresholds& thresholds = {}) noexcept;

struct ConflictTarget {
  std::string id;  // unique within one update, for example the ICAO address
  AircraftMotion motion;
};

struct ConflictAlert {
  std::string first_id;   // the two ids in ascending order
  std::string second_id;
  PairPrediction prediction;  // from the latest update
  double raised_at_s = 0.0;   // the update that raised it
  // False while the alert is held up by the hysteresis after the pair stopped violating.
  bool violating = true;
};

class ConflictDetector {
 public:
  struct Options {
    ConflictThresholds thresholds;
    // A raised alert stays while the pair violates thresholds this much larger (0.2: 20 %
    // more lateral and vertical distance, 20 % more look-ahead) ...
    double clear_margin = 0.2;
    // ... and ends only once it has not done so for this long.
    double clear_hold_s = 10.0;
    // At most this many alerts are kept, the most urgent ones (violating first, then the
    // soonest closest approach), so that a crowd bunched together cannot take all memory.
    std::size_t max_alerts = 1000;
  };

  ConflictDetector();
  explicit ConflictDetector(Options options);

  // One update over all aircraft at time `now_s` (seconds, any monotonic origin). Aircraft
  // missing from this update, or now on the ground, end their alerts at once; an id repeated
  // within one update counts with its first entry only. Returns the alerts: violating ones
  // first, each group soonest closest approach first, then by ids.
  const std::vector<ConflictAlert>& update(std::span<const ConflictTarget> aircraft, double now_s);
  // The same, but only the pairs that `focus_id` is part of: one aircraft against the others.
  const std::vector<ConflictAlert>& update_for(const std::string& focus_id, std::span<const ConflictTarget> aircraft,
                                               double now_s);
  const std::vector<ConflictAlert>& alerts() const noexcept { return alerts_; }

  const Options& options() const noexcept { return options_; }
  // Takes effect at the next update; alerts stay until then.
  void set_options(const Options& options);
  void clear();

  // Pairs fully predicted in the latest update (the rest were ruled out by distance alone).
  std::size_t pairs_examined() const noexcept { return pairs_examined_; }
  // Alerts the latest update found beyond `max_alerts` and left out (a pair held up by the
  // hysteresis may be counted twice).
  std::size_t alerts_left_out() const noexcept { return alerts_left_out_; }

 private:
  struct Held {
    ConflictAlert alert;
    double last_violation_s = 0.0;
  };
  Options options_;
  std::vector<Held> held_;  // sorted by (first_id, second_id)
  std::vector<ConflictAlert> alerts_;
  std::size_t pairs_examined_ = 0;
  std::size_t alerts_left_out_ = 0;

  const std::vector<ConflictAlert>& run(std::span<const ConflictTarget> aircraft, double now_s, const std::string* focus);
};

}  // namespace tarvik::map
