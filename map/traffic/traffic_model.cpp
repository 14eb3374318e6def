#include "traffic_model.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <set>
#include <unordered_set>
#include <stdexcept>
#include <tuple>

#include "config_utils.h"
#include "text_utils.h"

namespace tarvik::map {

namespace {

constexpr double EARTH_RADIUS_NM = 6371008.8 / 1852.0;
constexpr double DEG = std::numbers::pi / 180.0;
// Beyond this, numbers are no altitude or speed of an aircraft; keeps the integer casts defined.
constexpr double LABEL_LIMIT = 1e12;

std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Ties to even, as the current rounding mode does.
long long rounded(double v) { return static_cast<long long>(std::nearbyint(std::clamp(v, -LABEL_LIMIT, LABEL_LIMIT))); }

// Great-circle distance and initial bearing, degrees in [0, 360).
double great_circle_nm(double lat1, double lon1, double lat2, double lon2) noexcept {
  const double p1 = lat1 * DEG, p2 = lat2 * DEG;
  const double dp = (lat2 - lat1) * DEG, dl = (lon2 - lon1) * DEG;
  const double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  return 2.0 * EARTH_RADIUS_NM * std::asin(std::min(1.0, std::sqrt(h)));
}

double bearing_between_deg(double lat1, double lon1, double lat2, double lon2) noexcept {
  const double p1 = lat1 * DEG, p2 = lat2 * DEG, dl = (lon2 - lon1) * DEG;
  const double y = std::sin(dl) * std::cos(p2);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  const double b = std::fmod(std::atan2(y, x) / DEG + 360.0, 360.0);
  return b >= 360.0 ? 0.0 : b;
}

}  // namespace

double TrafficAircraft::age(double t) const noexcept { return std::max(0.0, t - heard_t); }

double fade_opacity(double age_s, double fade_after_s, double gone_after_s) noexcept {
  if (!(age_s > fade_after_s)) return 1.0;
  if (age_s >= gone_after_s) return 0.0;
  return (gone_after_s - age_s) / (gone_after_s - fade_after_s);
}

namespace {

// Every model and every copy of one draws its own: no two ever share one.
std::uint64_t fresh_generation() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

TrafficModel::TrafficModel(Options options) : options_(options), generation_(fresh_generation()) {
  options_.max_trail_points = std::max<std::size_t>(options_.max_trail_points, 1);
  if (!(options_.gone_after_s > options_.fade_after_s)) options_.gone_after_s = options_.fade_after_s;
}

TrafficModel::TrafficModel(const TrafficModel& other)
    : options_(other.options_), own_icao_(other.own_icao_), aircraft_(other.aircraft_), generation_(fresh_generation()) {
  other.generation_ = fresh_generation();  // what both hold now is shared
}

TrafficModel& TrafficModel::operator=(const TrafficModel& other) {
  if (this == &other) return *this;
  options_ = other.options_;
  own_icao_ = other.own_icao_;
  aircraft_ = other.aircraft_;
  generation_ = fresh_generation();
  other.generation_ = fresh_generation();
  return *this;
}

TrafficModel::TrafficModel(TrafficModel&& other) noexcept
    : options_(other.options_), own_icao_(std::move(other.own_icao_)), aircraft_(std::move(other.aircraft_)),
      generation_(other.generation_) {
  other.aircraft_.clear();
  other.generation_ = fresh_generation();
}

TrafficModel& TrafficModel::operator=(TrafficModel&& other) noexcept {
  if (this == &other) return *this;
  options_ = other.options_;
  own_icao_ = std::move(other.own_icao_);
  aircraft_ = std::move(other.aircraft_);
  generation_ = other.generation_;
  other.aircraft_.clear();
  other.generation_ = fresh_generation();
  return *this;
}

TrafficAircraft& TrafficModel::writable(Entry& entry) {
  if (entry.generation != generation_) {
    // Room for the next trail point, so the append that usually follows does not grow it again.
    auto copy = std::make_shared<TrafficAircraft>();
    copy->trail.reserve(std::min(options_.max_trail_points, entry.aircraft->trail.size() + 1));
    *copy = *entry.aircraft;
    entry.aircraft = std::move(copy);
    entry.generation = generation_;
  }
  return *entry.aircraft;
}

TrafficModel::Entries::iterator TrafficModel::add(const std::string& key, TrafficAircraft aircraft) {
  return aircraft_.emplace(key, Entry{std::make_shared<TrafficAircraft>(std::move(aircraft)), generation_}).first;
}

std::string TrafficModel::own_key() const { return own_icao_ ? *own_icao_ : std::string(LOCAL_OWN_KEY); }

void TrafficModel::set_own_icao(std::optional<std::string> icao) {
  if (icao && icao->empty()) icao.reset();
  if (icao == own_icao_) return;
  const std::string old_key = own_key();
  own_icao_ = std::move(icao);
  const std::string new_key = own_key();
  // The simulator's own aircraft follows the address; a server entry under the old one is
  // just another aircraft now.
  const auto old = aircraft_.find(old_key);
  if (old != aircraft_.end() && old->second.aircraft->local_fix_t) {
    TrafficAircraft local = *old->second.aircraft;
    aircraft_.erase(old);
    local.key = new_key;
    local.icao_address = own_icao_.value_or("");
    const auto listed = aircraft_.find(new_key);
    if (listed == aircraft_.end()) {
      add(new_key, std::move(local));
    } else if (*local.local_fix_t >= listed->second.aircraft->heard_t) {
      TrafficAircraft& a = writable(listed->second);
      a.latitude = local.latitude;
      a.longitude = local.longitude;
      a.altitude_ft = local.altitude_ft;
      a.ground_speed_kt = local.ground_speed_kt;
      a.track_deg = local.track_deg;
      a.track_derived = false;
      a.trail = std::move(local.trail);
      a.local_fix_t = local.local_fix_t;
      a.heard_t = *local.local_fix_t;
      a.first_seen_t = std::min(a.first_seen_t, local.first_seen_t);
    }
  }
  for (auto& [key, entry] : aircraft_)
    if (entry.aircraft->own != (key == new_key)) writable(entry).own = key == new_key;
}

void TrafficModel::set_own_api_key(std::optional<std::string_view> api_key) {
  if (!api_key) {
    set_own_icao(std::nullopt);
    return;
  }
  set_own_icao(compute_own_icao(text::trim(*api_key)));
}

std::size_t TrafficModel::trail_points_to_drop(const TrafficAircraft& a, double t) const {
  std::size_t drop = a.trail.size() > options_.max_trail_points ? a.trail.size() - options_.max_trail_points : 0;
  // The current position always stays.
  while (a.trail.size() - drop > 1 && t - a.trail[drop].t > options_.max_trail_age_s) ++drop;
  return drop;
}

void TrafficModel::prune_trail(TrafficAircraft& a, double t) const {
  const std::size_t drop = trail_points_to_drop(a, t);
  a.trail.erase(a.trail.begin(), a.trail.begin() + static_cast<std::ptrdiff_t>(drop));
}

void TrafficModel::append_trail(TrafficAircraft& a, double t) const {
  const TrailPoint p{a.latitude, a.longitude, a.altitude_ft, t};
  if (!a.trail.empty() && a.trail.back().latitude == p.latitude && a.trail.back().longitude == p.longitude) {
    a.trail.back() = p;  // standing still: one point, kept fresh
  } else {
    // The oldest make room first, so a full trail never grows past its cap; and it grows to
    // the cap and no further: doubling past it would waste most of a full trail.
    const std::size_t cap = options_.max_trail_points;
    if (a.trail.size() >= cap) a.trail.erase(a.trail.begin(), a.trail.begin() + static_cast<std::ptrdiff_t>(a.trail.size() - cap + 1));
    if (a.trail.size() == a.trail.capacity() && a.trail.size() < cap)
      a.trail.reserve(std::min(cap, std::max<std::size_t>(2, 2 * a.trail.size())));
    a.trail.push_back(p);
  }
  prune_trail(a, t);
}

TrafficModel::UpdateSummary TrafficModel::update(const std::vector<TrafficReport>& reports, double t) {
  Batch batch = begin_update(t);
  for (const TrafficReport& r : reports) update_with(batch, r);
  return finish_update(batch);
}

TrafficModel::Batch TrafficModel::begin_update(double t) const {
  Batch batch;
  batch.t = t;
  batch.own_key = own_key();
  return batch;
}

TrafficModel::UpdateSummary TrafficModel::finish_update(Batch& batch) {
  batch.summary.removed = expire(batch.t);
  return batch.summary;
}

void TrafficModel::update_with(Batch& batch, const TrafficReport& r) {
  const double t = batch.t;
  const std::string& mine = batch.own_key;
  UpdateSummary& summary = batch.summary;
  {
    std::string key = r.key();
    if (key == std::string(CALLSIGN_KEY_PREFIX) || !batch.seen.insert(key).second) return;
    if (!std::isfinite(r.latitude) || !std::isfinite(r.longitude)) return;
    auto it = aircraft_.find(key);
    const bool is_new = it == aircraft_.end();
    if (is_new) {
      TrafficAircraft fresh;
      fresh.key = key;
      fresh.first_seen_t = t;
      fresh.heard_t = t;
      it = add(key, std::move(fresh));
    } else if (t < it->second.aircraft->heard_t) {
      return;  // heard later already
    }
    TrafficAircraft& a = writable(it->second);
    const bool nothing_new = !is_new && r.last_update && a.last_update && *r.last_update == *a.last_update;
    const bool local_fix_rules = a.local_fix_t && t - *a.local_fix_t < options_.own_fix_precedence_s;
    a.icao_address = r.icao_address;
    a.callsign = r.callsign;
    a.squawk_code = r.squawk_code;
    a.last_update = r.last_update;
    a.aircraft_model = r.aircraft_model;
    a.departure = r.departure;
    a.arrival = r.arrival;
    a.station = r.station;
    a.extra = r.extra;
    a.own = key == mine;
    if (!nothing_new && !local_fix_rules) {
      a.latitude = r.latitude;
      a.longitude = r.longitude;
      a.altitude_ft = r.altitude_ft;
      a.ground_speed_kt = r.ground_speed_kt;
      a.heading_deg = r.heading_deg;
      a.vertical_speed_fpm = r.vertical_speed_fpm;
      append_trail(a, t);
      if (r.track_deg || r.heading_deg) {
        a.track_deg = r.track_deg ? r.track_deg : r.heading_deg;
        a.track_derived = false;
      } else if (a.trail.size() >= 2) {
        const TrailPoint& from = a.trail[a.trail.size() - 2];
        a.track_deg = bearing_between_deg(from.latitude, from.longitude, a.latitude, a.longitude);
        a.track_derived = true;
      }
    }
    if (!nothing_new) a.heard_t = std::max(a.heard_t, t);
    ++(is_new ? summary.added : summary.updated);
  }
}

void TrafficModel::set_own_position(double latitude, double longitude, double altitude_ft, double ground_speed_kt,
                                    double track_deg, double t) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(t)) return;
  const std::string key = own_key();
  auto it = aircraft_.find(key);
  if (it == aircraft_.end()) {
    TrafficAircraft fresh;
    fresh.key = key;
    fresh.icao_address = own_icao_.value_or("");
    fresh.first_seen_t = t;
    fresh.heard_t = t;
    it = add(key, std::move(fresh));
  } else if (const TrafficAircraft& a = *it->second.aircraft; t < a.heard_t && a.local_fix_t && t < *a.local_fix_t) {
    return;
  }
  TrafficAircraft& a = writable(it->second);
  a.own = true;
  a.latitude = std::clamp(latitude, -90.0, 90.0);
  a.longitude = longitude;
  a.altitude_ft = finite(altitude_ft);
  a.ground_speed_kt = finite(ground_speed_kt);
  a.track_deg = finite(track_deg);
  a.track_derived = false;
  a.local_fix_t = t;
  a.heard_t = std::max(a.heard_t, t);
  append_trail(a, t);
}

TrafficModel::Expired TrafficModel::expire_counting(double t) {
  Expired out;
  for (auto it = aircraft_.begin(); it != aircraft_.end();) {
    const TrafficAircraft& a = *it->second.aircraft;
    if (a.age(t) >= options_.gone_after_s) {
      it = aircraft_.erase(it);
      ++out.aircraft;
      continue;
    }
    if (opacity(a, t) < 1.0) out.fading = true;
    // An aircraft shared with a copy is copied only when it loses a point.
    if (const std::size_t drop = trail_points_to_drop(a, t); drop > 0) {
      TrafficAircraft& w = writable(it->second);
      w.trail.erase(w.trail.begin(), w.trail.begin() + static_cast<std::ptrdiff_t>(drop));
      out.trail_points += drop;
    }
    ++it;
  }
  return out;
}

void TrafficModel::clear() { aircraft_.clear(); }

const TrafficAircraft* TrafficModel::find(const std::string& key) const {
  const auto it = aircraft_.find(key);
  return it == aircraft_.end() ? nullptr : it->second.aircraft.get();
}

const TrafficAircraft* TrafficModel::own_aircraft() const { return find(own_key()); }

double TrafficModel::opacity(const TrafficAircraft& a, double t) const noexcept {
  return fade_opacity(a.age(t), options_.fade_after_s, options_.gone_after_s);
}

std::vector<const TrafficAircraft*> TrafficModel::sorted_refs(TrafficSort sort, std::optional<GeoCentre> centre) const {
  struct Row {
    const TrafficAircraft* a;
    std::optional<double> number;
    std::string text;
  };
  std::vector<Row> rows;
  rows.reserve(aircraft_.size());
  for (const auto& [key, entry] : aircraft_) {
    const TrafficAircraft& a = *entry.aircraft;
    Row row{&a, std::nullopt, {}};
    switch (sort.key) {
      case TrafficSortKey::callsign:
        row.text = text::to_lower_ascii(a.callsign);
        break;
      case TrafficSortKey::altitude:
        row.number = a.altitude_ft;
        break;
      case TrafficSortKey::distance:
        if (centre) row.number = great_circle_nm(centre->latitude, centre->longitude, a.latitude, a.longitude);
        break;
      case TrafficSortKey::ground_speed:
        row.number = a.ground_speed_kt;
        break;
    }
    rows.push_back(std::move(row));
  }
  const bool by_text = sort.key == TrafficSortKey::callsign;
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
    const bool x_missing = by_text ? x.text.empty() : !x.number;
    const bool y_missing = by_text ? y.text.empty() : !y.number;
    if (x_missing != y_missing) return y_missing;
    if (!x_missing) {
      if (by_text ? x.text != y.text : *x.number != *y.number) {
        const bool less = by_text ? x.text < y.text : *x.number < *y.number;
        return sort.descending ? !less : less;
      }
    }
    return x.a->key < y.a->key;
  });
  std::vector<const TrafficAircraft*> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(row.a);
  return out;
}

std::vector<TrafficAircraft> TrafficModel::sorted(TrafficSort sort, std::optional<GeoCentre> centre) const {
  std::vector<TrafficAircraft> out;
  const auto refs = sorted_refs(sort, centre);
  out.reserve(refs.size());
  for (const TrafficAircraft* a : refs) out.push_back(*a);
  return out;
}

std::string altitude_label(std::optional<double> altitude_ft, double transition_ft) {
  if (!altitude_ft || !std::isfinite(*altitude_ft)) return "---";
  if (*altitude_ft >= transition_ft) {
    const long long level = rounded(*altitude_ft / 100.0);
    std::string digits = std::to_string(level < 0 ? -level : level);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return (level < 0 ? "FL-" : "FL") + digits;
  }
  return std::to_string(rounded(*altitude_ft / 100.0) * 100) + " ft";
}

std::string ground_speed_label(std::optional<double> ground_speed_kt) {
  if (!ground_speed_kt || !std::isfinite(*ground_speed_kt)) return "---";
  return std::to_string(rounded(*ground_speed_kt)) + " kt";
}

}  // namespace tarvik::map
