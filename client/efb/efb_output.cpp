#include "efb_output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "config_utils.h"
#include "net.h"
#include "projection.h"
#include "xtraffic.h"

namespace tarvik::efb {

namespace {

std::optional<std::uint32_t> ipv4_of(std::string_view dotted) {
  std::uint32_t value = 0;
  const char* p = dotted.data();
  const char* end = dotted.data() + dotted.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    unsigned octet = 0;
    const auto r = std::from_chars(p, end, octet);
    if (r.ec != std::errc{} || r.ptr == p || r.ptr - p > 3 || octet > 255) return std::nullopt;
    if (r.ptr - p > 1 && *p == '0') return std::nullopt;  // "010" is octal to some readers
    value = (value << 8) | octet;
    p = r.ptr;
  }
  if (p != end) return std::nullopt;
  return value;
}

bool in(std::uint32_t a, std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

std::uint32_t utc_seconds_of_day(double now) {
  const auto t = static_cast<long long>(std::floor(now));
  return static_cast<std::uint32_t>(((t % 86400) + 86400) % 86400);
}

}  // namespace

bool is_local_network_address(std::string_view dotted) {
  const auto a = ipv4_of(dotted);
  if (!a) return false;
  return *a == 0xFFFFFFFFu || in(*a, 0x0A000000, 8) || in(*a, 0xAC100000, 12) || in(*a, 0xC0A80000, 16) ||
         in(*a, 0xA9FE0000, 16) || in(*a, 0x7F000000, 8);
}

TargetList parse_targets(std::string_view text) {
  TargetList out;
  std::string word;
  auto take = [&] {
    if (word.empty()) return;
    if (word == "broadcast") {
      out.addresses.emplace_back(BROADCAST_TARGET);
    } else if (is_local_network_address(word)) {
      out.addresses.push_back(word);
    } else if (out.problem.empty()) {
      out.problem = "\"" + word + "\" is not an address on the local network (for example 192.168.1.20)";
    }
    word.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      take();
    } else {
      word.push_back(c);
    }
  }
  take();
  return out;
}

EfbSettings efb_settings_from_json(const nlohmann::json& value, std::string* problem) {
  EfbSettings s;
  auto say = [&](std::string text) {
    if (problem && problem->empty()) *problem = std::move(text);
  };
  if (value.is_boolean()) {
    s.enabled = value.get<bool>();
    return s;
  }
  if (!value.is_object()) {
    say("efb_output must be true, false or an object");
    return s;
  }
  if (auto it = value.find("enabled"); it != value.end()) {
    if (it->is_boolean()) s.enabled = it->get<bool>();
    else say("efb_output.enabled must be true or false");
  }
  if (auto it = value.find("formats"); it != value.end()) {
    bool gdl90 = false, xtraffic = false, ok = it->is_array();
    if (ok) {
      for (const auto& f : *it) {
        if (f == "gdl90") gdl90 = true;
        else if (f == "xtraffic") xtraffic = true;
        else ok = false;
      }
    }
    if (ok && (gdl90 || xtraffic)) {
      s.gdl90 = gdl90;
      s.xtraffic = xtraffic;
    } else {
      say("efb_output.formats must list \"gdl90\", \"xtraffic\" or both");
    }
  }
  if (auto it = value.find("radius_nm"); it != value.end()) {
    if (it->is_number() && std::isfinite(it->get<double>()) && it->get<double>() >= MIN_RADIUS_NM &&
        it->get<double>() <= MAX_RADIUS_NM) {
      s.radius_nm = it->get<double>();
    } else {
      say("efb_output.radius_nm must be a number from 5 to 100");
    }
  }
  if (auto it = value.find("targets"); it != value.end()) {
    std::string joined;
    bool ok = it->is_array();
    if (ok) {
      for (const auto& t : *it) {
        if (!t.is_string()) ok = false;
        else joined += t.get<std::string>() + ",";
      }
    }
    TargetList list = parse_targets(joined);
    if (!ok) say("efb_output.targets must be a list of addresses");
    else if (!list.problem.empty()) say("efb_output.targets: " + list.problem);
    else s.targets = std::move(list.addresses);
  }
  return s;
}

EfbSettings efb_settings_from_config(std::string* problem) {
  const auto config = _load_config_file("tarvik.json");
  if (!config) return {};
  const auto it = config->find("efb_output");
  if (it == config->end()) return {};
  return efb_settings_from_json(*it, problem);
}

std::uint32_t own_address_for_key(std::string_view api_key) {
  const auto icao = compute_own_icao(api_key);
  if (!icao) return 0;
  return icao_address_from_hex(*icao).value_or(0);
}

namespace {

// Both the traffic list's entries and the model's aircraft carry these members.
template <typename Entry>
std::optional<Target> target_from(const Entry& report) {
  if (report.station) return std::nullopt;  // a controller's position is no traffic
  const auto address = icao_address_from_hex(report.icao_address);
  if (!address) return std::nullopt;
  Target t;
  t.address = *address;
  t.latitude = report.latitude;
  t.longitude = report.longitude;
  t.altitude_ft = report.altitude_ft;
  t.ground_speed_kt = report.ground_speed_kt;
  t.vertical_speed_fpm = report.vertical_speed_fpm;
  t.track_deg = report.track_deg ? report.track_deg : report.heading_deg;
  t.callsign = report.callsign;
  if (report.aircraft_model) t.emitter = emitter_for_model(*report.aircraft_model);
  const auto g = report.extra.is_object() ? report.extra.find("on_ground") : report.extra.end();
  if (report.extra.is_object() && g != report.extra.end() && g->is_boolean()) {
    t.airborne = !g->template get<bool>();
  } else if (t.ground_speed_kt && *t.ground_speed_kt < 40.0 && t.altitude_ft && *t.altitude_ft < 15000.0) {
    // Slower than any aeroplane flies: taxiing or parked.
    t.airborne = false;
  }
  return t;
}

}  // namespace

std::optional<Target> target_from_report(const map::TrafficReport& report) { return target_from(report); }

std::optional<Target> target_from_aircraft(const map::TrafficAircraft& aircraft) {
  if (aircraft.own) return std::nullopt;
  return target_from(aircraft);
}

Target extrapolated(const TrafficItem& item, double now) {
  Target t = item.target;
  const double dt = std::clamp(now - item.heard_t, 0.0, TRAFFIC_TIMEOUT_S);
  if (dt > 0.0 && t.airborne && t.ground_speed_kt && t.track_deg && std::isfinite(*t.ground_speed_kt) &&
      std::isfinite(*t.track_deg) && *t.ground_speed_kt > 0.0) {
    const double nm = *t.ground_speed_kt * dt / 3600.0;
    const map::GeoPoint p = map::destination_point({t.latitude, t.longitude}, *t.track_deg, nm);
    t.latitude = p.lat;
    t.longitude = p.lon;
    if (t.altitude_ft && t.vertical_speed_fpm && std::isfinite(*t.vertical_speed_fpm))
      *t.altitude_ft += *t.vertical_speed_fpm * dt / 60.0;
  }
  return t;
}

std::vector<Target> traffic_to_send(const std::optional<OwnFix>& own, const std::vector<TrafficItem>& traffic,
                                    double radius_nm, double now) {
  std::vector<Target> out;
  if (!own) return out;
  const map::GeoPoint centre{own->latitude, own->longitude};
  for (const TrafficItem& item : traffic) {
    const Target& t = item.target;
    if (now - item.heard_t > TRAFFIC_TIMEOUT_S) continue;
    if (own->address != 0 && t.address == own->address) continue;
    if (!std::isfinite(t.latitude) || !std::isfinite(t.longitude)) continue;
    const Target moved = extrapolated(item, now);
    if (map::distance_nm(centre, {moved.latitude, moved.longitude}) > radius_nm) continue;
    out.push_back(moved);
  }
  return out;
}

std::vector<Datagram> datagrams_for_second(const EfbSettings& settings, const std::optional<OwnFix>& own,
                                           const std::vector<Target>& traffic, std::uint32_t seconds_of_day) {
  std::vector<Datagram> out;
  if (settings.gdl90) {
    auto add = [&](const Bytes& message) { out.push_back({settings.gdl90_port, gdl90_frame(message)}); };
    add(gdl90_heartbeat(seconds_of_day, own.has_value()));
    add(gdl90_foreflight_id(DEVICE_NAME, "Tarvik network"));
    if (own) {
      Target ownship;
      ownship.address = own->address;
      ownship.latitude = own->latitude;
      ownship.longitude = own->longitude;
      ownship.altitude_ft = own->altitude_ft;
      ownship.ground_speed_kt = own->ground_speed_kt;
      ownship.track_deg = own->track_deg;
      ownship.vertical_speed_fpm = own->vertical_speed_fpm;
      ownship.airborne = own->airborne;
      ownship.callsign = own->callsign;
      add(gdl90_report(GDL90_OWNSHIP_REPORT, ownship));
      add(gdl90_ownship_geometric_altitude(own->altitude_ft));
    }
    for (const Target& t : traffic) add(gdl90_report(GDL90_TRAFFIC_REPORT, t));
  }
  if (settings.xtraffic) {
    for (const Target& t : traffic) {
      const std::string text = xtraffic_text(t);
      out.push_back({settings.xtraffic_port, std::vector<std::uint8_t>(text.begin(), text.end())});
    }
  }
  return out;
}

std::string sending_text(const EfbSettings& settings, std::size_t aircraft) {
  std::string to;
  if (settings.targets.empty()) {
    to = "broadcast";
  } else {
    for (const std::string& t : settings.targets) to += (to.empty() ? "" : ", ") + (t == BROADCAST_TARGET ? "broadcast" : t);
  }
  std::string formats;
  if (settings.xtraffic) formats = "XTRAFFIC";
  if (settings.gdl90) formats += formats.empty() ? "GDL90" : ", GDL90";
  return "Tablet: " + std::to_string(aircraft) + (aircraft == 1 ? " aircraft" : " aircraft") + " to " + to + " (" +
         formats + ")";
}

struct EfbSender::Impl {
  net::Socket socket;
  map::ConflictDetector detector;
};

namespace {

map::AircraftMotion motion_of(double lat, double lon, std::optional<double> alt, std::optional<double> track,
                              std::optional<double> speed, std::optional<double> vs, bool airborne) {
  map::AircraftMotion m;
  m.latitude_deg = lat;
  m.longitude_deg = lon;
  m.altitude_ft = alt.value_or(0.0);
  m.track_deg = track.value_or(0.0);
  m.ground_speed_kt = speed.value_or(0.0);
  m.vertical_speed_fpm = vs.value_or(0.0);
  m.on_ground = !airborne || !alt;
  return m;
}

}  // namespace

void mark_conflicts_with_own(const std::optional<OwnFix>& own, std::vector<Target>& traffic,
                             map::ConflictDetector& detector, double now) {
  for (Target& t : traffic) t.alert = false;
  if (!own) {
    detector.clear();
    return;
  }
  const std::string own_id = "own";
  std::vector<map::ConflictTarget> all;
  all.reserve(traffic.size() + 1);
  all.push_back({own_id, motion_of(own->latitude, own->longitude, own->altitude_ft, own->track_deg,
                                   own->ground_speed_kt, own->vertical_speed_fpm, own->airborne)});
  for (const Target& t : traffic) {
    all.push_back({std::to_string(t.address), motion_of(t.latitude, t.longitude, t.altitude_ft, t.track_deg,
                                                        t.ground_speed_kt, t.vertical_speed_fpm, t.airborne)});
  }
  // Only the pairs with the own aircraft matter here: one pass over the traffic, not every pair.
  std::unordered_map<std::string, std::size_t> index_of;
  index_of.reserve(traffic.size());
  for (std::size_t k = 0; k < traffic.size(); ++k) index_of.emplace(all[k + 1].id, k);
  for (const map::ConflictAlert& a : detector.update_for(own_id, all, now)) {
    const std::string& other = a.first_id == own_id ? a.second_id : a.first_id;
    if (const auto it = index_of.find(other); it != index_of.end()) traffic[it->second].alert = true;
  }
}

EfbSender::EfbSender() : impl_(std::make_unique<Impl>()) {}
EfbSender::~EfbSender() = default;

EfbSender::Result EfbSender::send_second(const EfbSettings& settings, const std::optional<OwnFix>& own,
                                         const std::vector<TrafficItem>& traffic, double now) {
  Result result;
  std::vector<Target> targets = traffic_to_send(own, traffic, settings.radius_nm, now);
  mark_conflicts_with_own(own, targets, impl_->detector, now);
  result.aircraft = targets.size();
  result.alerts = static_cast<std::size_t>(std::count_if(targets.begin(), targets.end(), [](const Target& t) { return t.alert; }));
  const std::vector<Datagram> datagrams = datagrams_for_second(settings, own, targets, utc_seconds_of_day(now));
  std::vector<std::string> to = settings.targets;
  if (to.empty()) to.emplace_back(BROADCAST_TARGET);
  try {
    if (!impl_->socket.valid()) impl_->socket = net::open_udp_sender(true);
  } catch (const std::exception& e) {
    result.failure = e.what();
    return result;
  }
  for (const std::string& address : to) {
    for (const Datagram& d : datagrams) {
      try {
        net::send_datagram(impl_->socket, address, d.port,
                           std::string_view(reinterpret_cast<const char*>(d.payload.data()), d.payload.size()));
      } catch (const std::exception& e) {
        if (result.failure.empty()) result.failure = e.what();
      }
    }
  }
  return result;
}

}  // namespace tarvik::efb
