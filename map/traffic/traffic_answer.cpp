// Reading the server's traffic answer. The text is read as a stream of events, so that an
// answer of tens of thousands of aircraft never exists as a JSON tree besides its reports.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <unordered_set>

#include "text_utils.h"
#include "traffic_model.h"

namespace tarvik::map {

namespace {

// A text cut to `max_chars` characters, control characters left out (a label keeps one line).
std::string bounded_text(std::string_view s, std::size_t max_chars) {
  std::string out = text::first_chars(s, max_chars);
  std::erase_if(out, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return out;
}

// The members the map reads. A value of the wrong type counts as missing; the last of a
// repeated name counts, as a JSON object keeps it.
enum Member : std::size_t {
  M_ICAO, M_CALLSIGN, M_LATITUDE, M_LONGITUDE, M_ALTITUDE, M_GROUND_SPEED, M_TRACK, M_HEADING,
  M_VERTICAL_SPEED, M_SQUAWK, M_LAST_UPDATE, M_AIRPLANE_MODEL, M_AIRCRAFT_MODEL, M_AIRCRAFT_TYPE,
  M_DEPARTURE_AIRPORT, M_DEPARTURE, M_ARRIVAL_AIRPORT, M_ARRIVAL, MEMBER_COUNT
};

struct MemberSpec {
  std::string_view name;
  bool text;
  std::size_t max_chars;
};

constexpr std::array<MemberSpec, MEMBER_COUNT> MEMBERS = {{
    {"icao_address", true, MAX_ICAO_CHARS},
    {"callsign", true, MAX_CALLSIGN_CHARS},
    {"latitude", false, 0},
    {"longitude", false, 0},
    {"altitude", false, 0},
    {"ground_speed", false, 0},
    {"track", false, 0},
    {"heading", false, 0},
    {"vertical_speed", false, 0},
    {"squawk_code", true, MAX_SQUAWK_CHARS},
    {"last_update", false, 0},
    {"airplane_model", true, MAX_MODEL_CHARS},
    {"aircraft_model", true, MAX_MODEL_CHARS},
    {"aircraft_type", true, MAX_MODEL_CHARS},
    {"departure_airport", true, MAX_AIRPORT_CHARS},
    {"departure", true, MAX_AIRPORT_CHARS},
    {"arrival_airport", true, MAX_AIRPORT_CHARS},
    {"arrival", true, MAX_AIRPORT_CHARS},
}};

std::optional<std::size_t> member_of(std::string_view name) {
  for (std::size_t i = 0; i < MEMBERS.size(); ++i)
    if (MEMBERS[i].name == name) return i;
  return std::nullopt;
}

// One entry as it is read: the members the map reads, and the others within bounds.
struct Entry {
  std::array<std::optional<double>, MEMBER_COUNT> numbers;
  std::array<std::optional<std::string>, MEMBER_COUNT> texts;
  nlohmann::json extra;  // null until the first kept member

  void clear(std::size_t m) {
    numbers[m].reset();
    texts[m].reset();
  }
};

class TrafficSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TrafficSax(ParsedTraffic& out, const std::function<void(TrafficReport&&)>& each) : out_(out), each_(each) {}

  bool null() override { return scalar(nlohmann::json()); }
  bool boolean(bool v) override { return scalar(nlohmann::json(v)); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v), nlohmann::json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v), nlohmann::json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v, nlohmann::json(v)); }
  bool binary(binary_t&) override { return scalar(nlohmann::json()); }

  bool string(string_t& s) override {
    if (in_entry_member()) {
      const auto m = member_of(key_);
      if (m) {
        entry_.clear(*m);
        if (MEMBERS[*m].text) entry_.texts[*m] = bounded_text(s, MEMBERS[*m].max_chars);
      } else {
        keep_extra(nlohmann::json(bounded_text(s, MAX_EXTRA_TEXT_CHARS)));
      }
      return true;
    }
    return scalar(nlohmann::json());
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_is_object_ = true;
    } else if (in_list_element()) {
      in_entry_ = true;
      entry_ = Entry{};
    } else {
      structured_value();
    }
    ++depth_;
    return true;
  }

  bool end_object() override {
    --depth_;
    if (in_entry_ && depth_ == LIST_DEPTH) {
      in_entry_ = false;
      finish_entry();
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_is_traffic_) {
      in_list_ = true;
    } else {
      structured_value();
    }
    ++depth_;
    return true;
  }

  bool end_array() override {
    --depth_;
    if (in_list_ && depth_ == 1) in_list_ = false;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_is_traffic_ = k == "traffic";
      // Its entries are handed on as they are read: a second list cannot take them back.
      if (key_is_traffic_ && seen_traffic_) traffic_twice_ = true;
      if (key_is_traffic_) seen_traffic_ = true;
    } else if (in_entry_ && depth_ == ENTRY_DEPTH) {
      key_ = std::move(k);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) override {
    failed_at_ = position;
    return false;
  }

  std::optional<std::size_t> failed_at_;  // the parser's count of characters read, the failing one included
  bool top_is_object_ = false;
  bool traffic_not_list_ = false;
  bool traffic_twice_ = false;

 private:
  static constexpr int LIST_DEPTH = 2;   // the list's elements sit here
  static constexpr int ENTRY_DEPTH = 3;  // an entry's members sit here

  bool in_list_element() const { return in_list_ && depth_ == LIST_DEPTH; }
  bool in_entry_member() const { return in_entry_ && depth_ == ENTRY_DEPTH; }

  // A list or an object where a value is read: a member of the wrong type, or an element that
  // is no entry. What is inside it is passed over by depth.
  void structured_value() {
    if (depth_ == 1 && key_is_traffic_) traffic_not_list_ = true;
    if (in_list_element()) ++out_.skipped;
    if (in_entry_member()) {
      if (const auto m = member_of(key_)) entry_.clear(*m); else drop_extra();
    }
  }

  bool scalar(nlohmann::json value) {
    if (depth_ == 1 && key_is_traffic_) traffic_not_list_ = true;
    if (in_list_element()) ++out_.skipped;
    if (in_entry_member()) {
      if (const auto m = member_of(key_)) {
        entry_.clear(*m);
      } else if (value.is_null()) {
        drop_extra();
      } else {
        keep_extra(std::move(value));
      }
    }
    return true;
  }

  bool number(double v, nlohmann::json value) {
    if (!in_entry_member()) return scalar(nlohmann::json());
    if (const auto m = member_of(key_)) {
      entry_.clear(*m);
      if (!MEMBERS[*m].text && std::isfinite(v)) entry_.numbers[*m] = v;
      return true;
    }
    if (std::isfinite(v)) keep_extra(std::move(value)); else drop_extra();
    return true;
  }

  void keep_extra(nlohmann::json value) {
    std::string name = bounded_text(key_, MAX_EXTRA_NAME_CHARS);
    nlohmann::json& extra = entry_.extra;
    if (extra.is_object() && extra.contains(name)) {
      extra[name] = std::move(value);
    } else if (extra.size() < MAX_EXTRA_MEMBERS) {
      extra[std::move(name)] = std::move(value);
    }
  }

  void drop_extra() {
    if (entry_.extra.is_object()) entry_.extra.erase(bounded_text(key_, MAX_EXTRA_NAME_CHARS));
    if (entry_.extra.is_object() && entry_.extra.empty()) entry_.extra = nullptr;
  }

  // The first of the names that gives a text that is not blank.
  std::optional<std::string> first_text(std::initializer_list<Member> names) const {
    for (const Member m : names) {
      if (!entry_.texts[m]) continue;
      const std::string_view t = text::trim(*entry_.texts[m]);
      if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
  }

  void finish_entry() {
    TrafficReport r;
    r.icao_address = entry_.texts[M_ICAO].value_or(std::string());
    r.callsign = entry_.texts[M_CALLSIGN].value_or(std::string());
    const auto& lat = entry_.numbers[M_LATITUDE];
    const auto& lon = entry_.numbers[M_LONGITUDE];
    if ((r.icao_address.empty() && r.callsign.empty()) || !lat || !lon || std::abs(*lat) > 90.0 ||
        std::abs(*lon) > 180.0 || !keys_.insert(r.key()).second) {
      ++out_.skipped;
      return;
    }
    r.latitude = *lat;
    r.longitude = *lon;
    r.altitude_ft = entry_.numbers[M_ALTITUDE];
    r.ground_speed_kt = entry_.numbers[M_GROUND_SPEED];
    r.track_deg = entry_.numbers[M_TRACK];
    r.heading_deg = entry_.numbers[M_HEADING];
    r.vertical_speed_fpm = entry_.numbers[M_VERTICAL_SPEED];
    r.last_update = entry_.numbers[M_LAST_UPDATE];
    r.squawk_code = std::move(entry_.texts[M_SQUAWK]);
    r.aircraft_model = first_text({M_AIRPLANE_MODEL, M_AIRCRAFT_MODEL, M_AIRCRAFT_TYPE});
    r.departure = first_text({M_DEPARTURE_AIRPORT, M_DEPARTURE});
    r.arrival = first_text({M_ARRIVAL_AIRPORT, M_ARRIVAL});
    r.station = is_station_callsign(r.callsign);
    r.extra = std::move(entry_.extra);
    ++out_.listed;
    if (each_) {
      each_(std::move(r));
    } else {
      out_.aircraft.push_back(std::move(r));
    }
  }

  ParsedTraffic& out_;
  const std::function<void(TrafficReport&&)>& each_;
  bool seen_traffic_ = false;
  int depth_ = 0;
  bool key_is_traffic_ = false;
  bool in_list_ = false;
  bool in_entry_ = false;
  std::string key_;  // the entry's member being read
  Entry entry_;
  std::unordered_set<std::string> keys_;
};

}  // namespace

bool is_station_callsign(std::string_view callsign) {
  const std::string cs = text::to_upper_ascii(text::trim(callsign));
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = cs.find('_', start);
    parts.emplace_back(std::string_view(cs).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const auto alnum = [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  if (parts.size() < 2 || !std::all_of(parts.begin(), parts.end(), alnum)) return false;
  if (parts.front() == "ATC") return parts.size() >= 3 && parts[1].size() >= 3 && parts[1].size() <= 4;
  static constexpr std::string_view SUFFIXES[] = {"DEL", "GND", "TWR", "APP", "DEP", "CTR", "FSS", "RMP", "ATIS"};
  return parts.front().size() >= 3 && parts.front().size() <= 4 &&
         std::find(std::begin(SUFFIXES), std::end(SUFFIXES), parts.back()) != std::end(SUFFIXES);
}

std::size_t blank_numbers_out_of_range(std::string& text) {
  std::size_t blanked = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && !(c >= '0' && c <= '9')) {
      ++i;
      continue;
    }
    // One number token as JSON writes it; what a parser would refuse is left for the parser.
    const std::size_t start = i;
    if (text[i] == '-') ++i;
    std::size_t int_digits = 0, frac_zeros = 0;
    bool nonzero = false;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (text[i] != '0') nonzero = true;
      if (nonzero) ++int_digits;
    }
    if (i < n && text[i] == '.') {
      for (++i; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (nonzero) continue;
        if (text[i] == '0') ++frac_zeros; else nonzero = true;
      }
    }
    long long exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool negative = false;
      if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
      for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      if (negative) exponent = -exponent;
    }
    if (!nonzero) continue;
    // The decimal exponent of the leading digit; past 308 the value may be past the range.
    const long long magnitude = (int_digits > 0 ? static_cast<long long>(int_digits) - 1 : -static_cast<long long>(frac_zeros) - 1) + exponent;
    if (magnitude < 308) continue;
    if (magnitude == 308) {
      double v = 0.0;
      const auto r = std::from_chars(text.data() + start, text.data() + i, v);
      if (r.ec != std::errc::result_out_of_range && std::isfinite(v)) continue;
    }
    text.replace(start, i - start, std::string(i - start, ' '));
    text.replace(start, 4, "null");
    ++blanked;
  }
  return blanked;
}

std::string TrafficReport::key() const {
  if (!icao_address.empty()) return icao_address;
  return std::string(CALLSIGN_KEY_PREFIX) + callsign;
}

std::variant<ParsedTraffic, JsonParseFailure> parse_traffic_text(std::string& text,
                                                                const std::function<void(TrafficReport&&)>& each) {
  ParsedTraffic out;
  // One number past a double's range costs its member, not the whole answer.
  out.numbers_out_of_range = blank_numbers_out_of_range(text);
  if (const auto at = json_too_deep_at(text)) return JsonParseFailure{JsonParseFailure::Kind::too_deep, *at, text_position(text, *at)};
  TrafficSax sax(out, each);
  static_cast<void>(nlohmann::json::sax_parse(std::string_view(text), &sax));
  if (sax.failed_at_) {
    const std::size_t byte = *sax.failed_at_ > 0 ? *sax.failed_at_ - 1 : 0;
    return JsonParseFailure{JsonParseFailure::Kind::syntax, byte, text_position(text, byte)};
  }
  if (!sax.top_is_object_) throw std::runtime_error("traffic answer is not a JSON object");
  if (sax.traffic_not_list_) throw std::runtime_error("traffic answer: \"traffic\" is not a list");
  if (sax.traffic_twice_) throw std::runtime_error("traffic answer: \"traffic\" is given twice");
  return out;
}

}  // namespace tarvik::map
