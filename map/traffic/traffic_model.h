// The traffic the map shows: every aircraft the server's traffic list named, keyed by its
// ICAO address, with a short trail, its age and a fade, and the own aircraft marked. A value:
// the poller's answers go in on whichever thread owns the model, and a copy can be handed to a
// window as a snapshot. A copy shares its aircraft with the original until either side changes
// one, so a copy of ten thousand aircraft costs their index, not a second set of them. Times
// are wall-clock seconds since the Unix epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_limits.h"

namespace tarvik::map {

// A poll every ~5 s: six missed answers before an aircraft starts to fade, twelve before it goes.
inline constexpr double FADE_AFTER_S = 30.0;
inline constexpr double GONE_AFTER_S = 60.0;
inline constexpr std::size_t MAX_TRAIL_POINTS = 20;
inline constexpr double MAX_TRAIL_AGE_S = 120.0;
// While the simulator's own fix is this fresh, the server's (older) report of the own aircraft
// does not move it; its callsign and other members are still taken.
inline constexpr double OWN_FIX_PRECEDENCE_S = 10.0;
// Altitudes at or above it are shown as flight levels.
inline constexpr double TRANSITION_ALTITUDE_FT = 18000.0;
// The key of the own aircraft fed from the simulator while its ICAO address is not known.
inline constexpr std::string_view LOCAL_OWN_KEY = "OWN";
// Key prefix of an aircraft listed without an ICAO address, by its callsign.
inline constexpr std::string_view CALLSIGN_KEY_PREFIX = "CS:";
// Texts of an answer are cut to these many characters: a label or a row has room for no more,
// and an answer cannot make the map hold or lay out huge texts.
inline constexpr std::size_t MAX_ICAO_CHARS = 16;
inline constexpr std::size_t MAX_CALLSIGN_CHARS = 24;
inline constexpr std::size_t MAX_MODEL_CHARS = 32;
inline constexpr std::size_t MAX_AIRPORT_CHARS = 8;
inline constexpr std::size_t MAX_SQUAWK_CHARS = 8;
// Other members of an entry, kept for the details: at most this many, texts cut, lists and
// objects left out.
inline constexpr std::size_t MAX_EXTRA_MEMBERS = 8;
inline constexpr std::size_t MAX_EXTRA_NAME_CHARS = 32;
inline constexpr std::size_t MAX_EXTRA_TEXT_CHARS = 64;

// A controller's station rather than an aircraft: ATC_<airport>_<function> ("ATC_EDDF_GROUND"),
// or an airport or sector with a controller's suffix ("EDDF_TWR", "EDDF_N_APP", "EDGG_CTR").
// Case does not matter.
bool is_station_callsign(std::string_view callsign);

// One aircraft as one traffic answer lists it.
struct TrafficReport {
  std::string icao_address;  // may be empty when a callsign is given
  std::string callsign;      // may be empty
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<double> altitude_ft;
  std::optional<double> ground_speed_kt;
  std::optional<double> track_deg;    // "track"
  std::optional<double> heading_deg;  // "heading"
  std::optional<double> vertical_speed_fpm;
  std::optional<std::string> squawk_code;
  std::optional<double> last_update;  // the server's time of the aircraft's last report
  // From the flight plan: "airplane_model" (or "aircraft_model", "aircraft_type"),
  // "departure_airport" (or "departure"), "arrival_airport" (or "arrival"); absent when not given or empty.
  std::optional<std::string> aircraft_model;
  std::optional<std::string> departure;
  std::optional<std::string> arrival;
  bool station = false;  // is_station_callsign(callsign)
  // Other members, bounded (MAX_EXTRA_*): an object, or null (no allocation) when there are none.
  nlohmann::json extra;

  // icao_address, or CALLSIGN_KEY_PREFIX + callsign when it has none.
  std::string key() const;
};

struct ParsedTraffic {
  std::vector<TrafficReport> aircraft;  // in the answer's order, the first of a key only
  std::size_t listed = 0;   // entries read as aircraft, also those handed to `each`
  std::size_t skipped = 0;  // entries without a key or a usable position, and repeats
  std::size_t numbers_out_of_range = 0;  // numbers past a double's range, read as missing
};

// Reads a traffic answer's text: an object whose "traffic" is a list (missing: empty). An
// entry counts when it has a text "icao_address" or "callsign" that is not empty and numbers
// "latitude" (-90..90) and "longitude" (-180..180); numbers must be finite, other members of
// the wrong type count as missing. Texts are cut (MAX_*_CHARS); of the other members the first
// MAX_EXTRA_MEMBERS in the entry's order are kept. Numbers past a double's range are blanked
// in `text` first (blank_numbers_out_of_range). Gives where a text that is not JSON fails;
// throws std::runtime_error for a body that is no object, a "traffic" that is no list or one
// given twice. No JSON tree is built: the answer's entries become reports as they are read,
// and with `each` they go there one by one instead of into `aircraft` (what it was handed
// stands even when the text then fails).
std::variant<ParsedTraffic, JsonParseFailure> parse_traffic_text(std::string& text,
                                                                const std::function<void(TrafficReport&&)>& each = {});

// Overwrites every number of a JSON text whose value lies past a double's range ("1e999",
// "-4e400", a 400-digit integer) with `null` and blanks, strings left alone, so that one such
// number costs its member rather than the whole text. Returns how many were overwritten.
std::size_t blank_numbers_out_of_range(std::string& text);

struct TrailPoint {
  double latitude = 0.0;
  double longitude = 0.0;
  // Feet to a few hundredths; a float keeps a point at 32 bytes, which with ten thousand
  // aircraft of twenty points each is megabytes.
  std::optional<float> altitude_ft;
  double t = 0.0;
  bool operator==(const TrailPoint&) const = default;
};

struct TrafficAircraft {
  std::string key;
  std::string icao_address;
  std::string callsign;
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<double> altitude_ft;
  std::optional<double> ground_speed_kt;
  // Track as the answer gives it, else its heading, else the bearing between the last two
  // different positions (track_derived); absent until one of them is known.
  std::optional<double> track_deg;
  bool track_derived = false;
  std::optional<double> heading_deg;
  std::optional<double> vertical_speed_fpm;
  std::optional<std::string> squawk_code;
  std::optional<double> last_update;
  std::optional<std::string> aircraft_model;
  std::optional<std::string> departure;
  std::optional<std::string> arrival;
  bool station = false;  // a controller's position, drawn as a station, not an aircraft
  nlohmann::json extra;  // as TrafficReport::extra

  double first_seen_t = 0.0;
  double heard_t = 0.0;  // when an answer or the local fix last reported it anew
  // Oldest first; the last is the current position. A vector: a few dozen points cost less
  // memory than a deque's blocks, which matters with ten thousand aircraft.
  std::vector<TrailPoint> trail;
  bool own = false;
  std::optional<double> local_fix_t;  // when the simulator last gave the own position

  // Seconds since it was last heard, never negative.
  double age(double t) const noexcept;
};

// 1 while heard within fade_after_s, falling linearly to 0 at gone_after_s.
double fade_opacity(double age_s, double fade_after_s = FADE_AFTER_S, double gone_after_s = GONE_AFTER_S) noexcept;

enum class TrafficSortKey { callsign, altitude, distance, ground_speed };

struct TrafficSort {
  TrafficSortKey key = TrafficSortKey::callsign;
  bool descending = false;
};

struct GeoCentre {
  double latitude = 0.0;
  double longitude = 0.0;
};

// One fix of the own aircraft from a simulator feed (or a client on the same computer).
struct OwnFix {
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude_ft = 0.0;
  double ground_speed_kt = 0.0;
  double track_deg = 0.0;
  double t = 0.0;  // when it was taken, wall clock
  bool fixed_position = false;  // a controller's fixed ATC position, not a simulator's
  bool operator==(const OwnFix&) const = default;
};

class TrafficModel {
  // An aircraft as this model holds it: shared with copies of the model until one of them
  // changes it. Only the model whose generation it carries may change it in place; every copy
  // gives both sides new generations, so each changes a copy of its own.
  struct Entry {
    std::shared_ptr<TrafficAircraft> aircraft;
    std::uint64_t generation = 0;
  };
  using Entries = std::map<std::string, Entry>;

 public:
  // What all() gives: (key, aircraft) pairs in the order of their keys.
  class View {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = std::pair<const std::string&, const TrafficAircraft&>;
      using reference = value_type;
      using pointer = void;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      explicit iterator(Entries::const_iterator it) : it_(it) {}
      reference operator*() const { return {it_->first, *it_->second.aircraft}; }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        ++it_;
        return before;
      }
      bool operator==(const iterator&) const = default;

     private:
      Entries::const_iterator it_;
    };
    explicit View(const Entries& entries) : entries_(&entries) {}
    iterator begin() const { return iterator(entries_->begin()); }
    iterator end() const { return iterator(entries_->end()); }
    std::size_t size() const noexcept { return entries_->size(); }
    bool empty() const noexcept { return entries_->empty(); }

   private:
    const Entries* entries_;
  };

  struct Options {
    double fade_after_s = FADE_AFTER_S;
    double gone_after_s = GONE_AFTER_S;
    std::size_t max_trail_points = MAX_TRAIL_POINTS;
    double max_trail_age_s = MAX_TRAIL_AGE_S;
    double own_fix_precedence_s = OWN_FIX_PRECEDENCE_S;
  };

  TrafficModel() : TrafficModel(Options{}) {}
  explicit TrafficModel(Options options);
  // A copy shares the aircraft; copying touches the original's generation too, so, like any
  // read of a model, it happens on the thread that owns the original.
  TrafficModel(const TrafficModel& other);
  TrafficModel& operator=(const TrafficModel& other);
  TrafficModel(TrafficModel&& other) noexcept;
  TrafficModel& operator=(TrafficModel&& other) noexcept;

  // The own aircraft's address (compute_own_icao of the API key); absent: none known.
  void set_own_icao(std::optional<std::string> icao);
  // compute_own_icao of the trimmed key.
  void set_own_api_key(std::optional<std::string_view> api_key);
  const std::optional<std::string>& own_icao() const noexcept { return own_icao_; }

  struct UpdateSummary {
    std::size_t added = 0;
    std::size_t updated = 0;
    std::size_t removed = 0;  // gone at t
  };
  // One answer received at t. Aircraft it lists are heard at t, unless the answer repeats the
  // aircraft's last_update (the server has heard nothing new) or the model already heard it
  // later than t; the others age. Removes what is gone at t.
  UpdateSummary update(const std::vector<TrafficReport>& reports, double t);
  // The same, one report at a time as an answer is read: begin_update, update_with for each
  // report in the answer's order, then finish_update.
  struct Batch {
    double t = 0.0;
    std::string own_key;
    std::unordered_set<std::string> seen;
    UpdateSummary summary;
  };
  Batch begin_update(double t) const;
  void update_with(Batch& batch, const TrafficReport& report);
  UpdateSummary finish_update(Batch& batch);

  // The own aircraft from the simulator, before or besides the server's listing.
  void set_own_position(const OwnFix& fix) {
    set_own_position(fix.latitude, fix.longitude, fix.altitude_ft, fix.ground_speed_kt, fix.track_deg, fix.t);
  }
  void set_own_position(double latitude, double longitude, double altitude_ft, double ground_speed_kt,
                        double track_deg, double t);

  // Removes aircraft not heard for gone_after_s and trail points older than max_trail_age_s;
  // returns how many aircraft went.
  std::size_t expire(double t) { return expire_counting(t).aircraft; }
  struct Expired {
    std::size_t aircraft = 0;
    std::size_t trail_points = 0;
    bool fading = false;  // an aircraft that stays is fading at t
  };
  // The same, saying also what else changed at t: a window redraws only when something did.
  Expired expire_counting(double t);
  void clear();

  std::size_t size() const noexcept { return aircraft_.size(); }
  bool empty() const noexcept { return aircraft_.empty(); }
  const TrafficAircraft* find(const std::string& key) const;
  const TrafficAircraft* own_aircraft() const;
  View all() const noexcept { return View(aircraft_); }

  double opacity(const TrafficAircraft& a, double t) const noexcept;

  // The list beside the map. Aircraft without the sorted value (no altitude, no ground speed,
  // an empty callsign, no centre for distance) come last in either order; ties go by key.
  std::vector<TrafficAircraft> sorted(TrafficSort sort, std::optional<GeoCentre> centre = std::nullopt) const;
  // The same order without copies: a list of thousands of rows is filled from these.
  std::vector<const TrafficAircraft*> sorted_refs(TrafficSort sort, std::optional<GeoCentre> centre = std::nullopt) const;

  const Options& options() const noexcept { return options_; }

 private:
  std::string own_key() const;
  void append_trail(TrafficAircraft& a, double t) const;
  std::size_t trail_points_to_drop(const TrafficAircraft& a, double t) const;
  void prune_trail(TrafficAircraft& a, double t) const;
  // The entry's aircraft, copied first unless it is this model's own.
  TrafficAircraft& writable(Entry& entry);
  Entries::iterator add(const std::string& key, TrafficAircraft aircraft);

  Options options_;
  std::optional<std::string> own_icao_;
  Entries aircraft_;
  mutable std::uint64_t generation_;
};

// Below the transition altitude, feet rounded to the nearest hundred: "4500 ft", "0 ft",
// "-200 ft"; at or above it, the flight level in three digits or more: "FL350", "FL180".
// Absent or not finite: "---".
std::string altitude_label(std::optional<double> altitude_ft, double transition_ft = TRANSITION_ALTITUDE_FT);
// Whole knots: "250 kt"; absent or not finite: "---".
std::string ground_speed_label(std::optional<double> ground_speed_kt);

}  // namespace tarvik::map
