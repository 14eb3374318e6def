#include "flight_emulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_session.h"
#include "net.h"
#include "text_utils.h"

namespace tarvik::tools {

namespace {
constexpr double TAXI_S = 60, TAXI_KT = 15, ROTATE_KT = 150, CLIMB_KT = 250, CLIMB_FPM = 1800;
constexpr double CRUISE_KT = 300, DESCENT_KT = 250, DESCENT_FPM = 1200, APPROACH_KT = 140, FINAL_NM = 8;
constexpr double ACCEL_KT_S = 4, ROLLOUT_DECEL_KT_S = 3;
}  // namespace

FlightModel::FlightModel(Airport from, Airport to, double cruise_ft)
    : from_(std::move(from)), to_(std::move(to)), cruise_ft_(cruise_ft) {
  state_.latitude = from_.latitude;
  state_.longitude = from_.longitude;
  state_.altitude_ft = from_.elevation_ft;
  state_.track = initial_course_deg(from_.latitude, from_.longitude, to_.latitude, to_.longitude);
}

double FlightModel::remaining_nm() const { return distance_nm(state_.latitude, state_.longitude, to_.latitude, to_.longitude); }

void FlightModel::move(double dt_s) {
  state_.track = initial_course_deg(state_.latitude, state_.longitude, to_.latitude, to_.longitude);
  const double nm = std::min(state_.ground_speed_kt * dt_s / 3600.0, remaining_nm());
  move_along(state_.latitude, state_.longitude, state_.track, nm);
  state_.altitude_ft += state_.vertical_speed_fpm * dt_s / 60.0;
}

void FlightModel::step(double dt_s) {
  auto& s = state_;
  phase_time_s_ += dt_s;
  const auto enter = [&](const char* phase) {
    s.phase = phase;
    phase_time_s_ = 0;
  };
  // Distance the descent from here needs, with a straight final.
  const double descent_nm = std::max(0.0, s.altitude_ft - to_.elevation_ft - 1500) / DESCENT_FPM * DESCENT_KT / 60.0 + FINAL_NM;
  if (s.phase == "taxi") {
    s.ground_speed_kt = phase_time_s_ < 5 ? 0 : TAXI_KT;  // stand still for a moment first
    if (phase_time_s_ >= TAXI_S) enter("takeoff");
  } else if (s.phase == "takeoff") {
    s.ground_speed_kt = std::min(ROTATE_KT, s.ground_speed_kt + ACCEL_KT_S * dt_s);
    if (s.ground_speed_kt >= ROTATE_KT) enter("climb");
  } else if (s.phase == "climb") {
    s.ground_speed_kt = std::min(CLIMB_KT, s.ground_speed_kt + ACCEL_KT_S * dt_s);
    s.vertical_speed_fpm = CLIMB_FPM;
    if (s.altitude_ft >= cruise_ft_) {
      s.altitude_ft = cruise_ft_;
      enter("cruise");
    } else if (remaining_nm() <= descent_nm) {
      enter("descent");
    }
  } else if (s.phase == "cruise") {
    s.ground_speed_kt = CRUISE_KT;
    s.vertical_speed_fpm = 0;
    if (remaining_nm() <= descent_nm) enter("descent");
  } else if (s.phase == "descent") {
    s.ground_speed_kt = DESCENT_KT;
    s.vertical_speed_fpm = -DESCENT_FPM;
    if (s.altitude_ft <= to_.elevation_ft + 1500 || remaining_nm() <= FINAL_NM) enter("approach");
  } else if (s.phase == "approach") {
    s.ground_speed_kt = APPROACH_KT;
    const double minutes_left = std::max(remaining_nm(), 0.05) / APPROACH_KT * 60.0;
    s.vertical_speed_fpm = -std::max(0.0, s.altitude_ft - to_.elevation_ft) / minutes_left;
    if (remaining_nm() < 0.3 || s.altitude_ft <= to_.elevation_ft) {
      s.altitude_ft = to_.elevation_ft;
      s.vertical_speed_fpm = 0;
      enter("rollout");
    }
  } else if (s.phase == "rollout") {
    s.vertical_speed_fpm = 0;
    s.altitude_ft = to_.elevation_ft;
    s.ground_speed_kt = std::max(0.0, s.ground_speed_kt - ROLLOUT_DECEL_KT_S * dt_s);
    if (s.ground_speed_kt <= 0) enter("stopped");
  } else {
    s.ground_speed_kt = 0;
    s.vertical_speed_fpm = 0;
  }
  move(dt_s);
}

// ---------------------------------------------------------------------------------------------

bool is_loopback_http_url(const std::string& url) {
  if (!url.starts_with("http://")) return false;
  const auto end = url.find_first_of("/?#", 7);
  const std::string authority = url.substr(7, end == std::string::npos ? std::string::npos : end - 7);
  std::string host = authority, port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty() && (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
                        !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return false;
  host = text::to_upper_ascii(host);
  if (host == "LOCALHOST" || host == "[::1]") return true;
  // A dotted quad 127.a.b.c.
  int parts = 0;
  for (std::size_t at = 0; at <= host.size(); ++parts) {
    const auto dot = std::min(host.find('.', at), host.size());
    const std::string part = host.substr(at, dot - at);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(part) > 255 || (parts == 0 && part != "127"))
      return false;
    at = dot + 1;
  }
  return parts == 4;
}

std::vector<std::pair<Airport, Airport>> nearby_routes(const Airport& from, const Airport& to, int count) {
  constexpr std::size_t CANDIDATES = 12;
  constexpr double MIN_NM = 40, MAX_NM = 400, AROUND_NM = 250;
  double mid_lat = from.latitude, mid_lon = from.longitude;
  move_along(mid_lat, mid_lon, initial_course_deg(from.latitude, from.longitude, to.latitude, to.longitude),
             distance_nm(from.latitude, from.longitude, to.latitude, to.longitude) / 2);
  const auto off = [&](const Airport& a) { return distance_nm(mid_lat, mid_lon, a.latitude, a.longitude); };
  const double reach = distance_nm(from.latitude, from.longitude, to.latitude, to.longitude) / 2 + AROUND_NM;
  std::vector<Airport> near = airports();
  std::erase_if(near, [&](const Airport& a) { return off(a) > reach; });
  std::sort(near.begin(), near.end(), [&](const Airport& a, const Airport& b) { return off(a) < off(b); });
  near.resize(std::min(near.size(), CANDIDATES));
  // Each pair of airports once, the nearest first and every other one flown the other way;
  // then the same pairs reversed.
  std::vector<std::pair<Airport, Airport>> pairs;
  for (std::size_t i = 0; i < near.size(); ++i)
    for (std::size_t j = i + 1; j < near.size(); ++j) {
      const double nm = distance_nm(near[i].latitude, near[i].longitude, near[j].latitude, near[j].longitude);
      if (nm >= MIN_NM && nm <= MAX_NM) pairs.emplace_back(near[i], near[j]);
    }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const auto& x, const auto& y) { return off(x.first) + off(x.second) < off(y.first) + off(y.second); });
  for (std::size_t i = 1; i < pairs.size(); i += 2) std::swap(pairs[i].first, pairs[i].second);
  for (std::size_t i = 0, n = pairs.size(); i < n; ++i) pairs.emplace_back(pairs[i].second, pairs[i].first);
  std::erase_if(pairs, [&](const auto& p) { return p.first.icao == from.icao && p.second.icao == to.icao; });
  if (pairs.empty()) pairs.emplace_back(from, to);  // an island: the same route at other times
  std::vector<std::pair<Airport, Airport>> routes;
  for (int i = 0; i < count; ++i) routes.push_back(pairs[static_cast<std::size_t>(i) % pairs.size()]);
  return routes;
}

std::pair<FlightState, FlightState> conflict_pair_at(const Airport& from, const Airport& to, double cruise_ft, double t_s) {
  constexpr double ALONG_NM = 15, LEG_NM = 12, SPEED_KT = 360;
  const double course = initial_course_deg(from.latitude, from.longitude, to.latitude, to.longitude);
  double cross_lat = from.latitude, cross_lon = from.longitude;
  move_along(cross_lat, cross_lon, course, ALONG_NM);
  const double t = std::fmod(std::fmod(t_s, CONFLICT_CYCLE_S) + CONFLICT_CYCLE_S, CONFLICT_CYCLE_S);
  const double flown = SPEED_KT * t / 3600.0;
  // Each starts LEG_NM before the crossing on its own track and flies on LEG_NM past it.
  const auto leg = [&](double track, double altitude) {
    FlightState s;
    s.latitude = cross_lat;
    s.longitude = cross_lon;
    move_along(s.latitude, s.longitude, std::fmod(track + 180.0, 360.0), LEG_NM);
    const double start_lat = s.latitude, start_lon = s.longitude;
    // On the great circle through the crossing, so that both pass exactly over it.
    move_along(s.latitude, s.longitude, initial_course_deg(start_lat, start_lon, cross_lat, cross_lon), flown);
    // The course of the great circle where it is now.
    s.track = flown > 0 ? std::fmod(initial_course_deg(s.latitude, s.longitude, start_lat, start_lon) + 180.0, 360.0) : track;
    s.altitude_ft = altitude;
    s.ground_speed_kt = SPEED_KT;
    s.phase = "cruise";
    return s;
  };
  return {leg(std::fmod(course + 90.0, 360.0), cruise_ft + 1000), leg(std::fmod(course + 180.0, 360.0), cruise_ft + 1400)};
}

std::string other_aircraft_key(int number) { return "tarvik-demo-key-" + std::to_string(number); }

std::string other_aircraft_callsign(int number) {
  char text[16];
  std::snprintf(text, sizeof text, "TVK%02d", number);
  return text;
}

namespace {
constexpr double TURNAROUND_S = 120;  // simulated seconds on the ground before flying back
constexpr double OTHER_HTTP_TIMEOUT_S = 2.0;
const char* const OTHER_MODELS[] = {"A320", "B738", "DH8D", "E190", "A21N", "C172"};
}  // namespace

struct FlightEmulator::Other {
  int number = 0;
  std::string key, callsign, model_name;
  Airport from, to;
  double cruise_ft = 0;
  int conflict_side = -1;  // 0 or 1: one of the conflict pair, flown by conflict_pair_at
  Airport conflict_from, conflict_to;  // the route the pair crosses (the feed's)
  double conflict_t_s = 0;
  FlightState conflict_state;
  std::unique_ptr<FlightModel> model;
  std::unique_ptr<HttpSession> http;
  double stopped_s = 0;
  bool plan_registered = false;
  std::string problem;  // the last failure, so that each is logged once
};

FlightEmulator::FlightEmulator(Options options) : options_(std::move(options)) {}
FlightEmulator::~FlightEmulator() { stop(); }

void FlightEmulator::start() {
  const auto from = find_airport(options_.from), to = find_airport(options_.to);
  if (!from || !to) throw std::runtime_error("unknown airport: " + (from ? options_.to : options_.from));
  model_ = std::make_unique<FlightModel>(*from, *to, options_.cruise_ft);
  if (options_.aircraft < 1 || options_.aircraft > MAX_AIRCRAFT)
    throw std::runtime_error("the number of aircraft is 1 to " + std::to_string(MAX_AIRCRAFT));
  if (options_.aircraft > 1 && options_.server_url.empty())
    throw std::runtime_error("aircraft 2 and up report to a reference server: --server http://127.0.0.1:PORT");
  if (options_.conflict && options_.aircraft < 3)
    throw std::runtime_error("the conflict pair is aircraft 2 and 3: --aircraft 3 or more");
  if (!options_.server_url.empty() && !is_loopback_http_url(options_.server_url))
    throw std::runtime_error("the server must be on loopback: http://127.x.x.x:PORT, http://localhost:PORT or http://[::1]:PORT");
  while (options_.server_url.ends_with("/")) options_.server_url.pop_back();
  const auto routes = nearby_routes(*from, *to, options_.aircraft - 1);
  for (int number = 2; number <= options_.aircraft; ++number) {
    auto o = std::make_unique<Other>();
    o->number = number;
    o->key = other_aircraft_key(number);
    o->callsign = other_aircraft_callsign(number);
    o->model_name = OTHER_MODELS[static_cast<std::size_t>(number - 2) % std::size(OTHER_MODELS)];
    std::tie(o->from, o->to) = routes[static_cast<std::size_t>(number - 2)];
    o->cruise_ft = options_.cruise_ft + 2000.0 * ((number - 2) % 4);  // not all at one level
    o->model = std::make_unique<FlightModel>(o->from, o->to, o->cruise_ft);
    // A head start, so that the map shows them in the air at once and spread along their routes.
    for (int t = 0; t < 4 * 3600 && (o->model->state().phase == "taxi" || o->model->state().phase == "takeoff"); ++t) o->model->step(1.0);
    for (int t = 0; t < 180 * (number - 2) && o->model->state().phase != "descent"; ++t) o->model->step(1.0);
    if (options_.conflict && number <= 3) {
      o->conflict_side = number - 2;
      o->conflict_from = *from;
      o->conflict_to = *to;
      o->conflict_state = number == 2 ? conflict_pair_at(*from, *to, options_.cruise_ft, 0).first
                                      : conflict_pair_at(*from, *to, options_.cruise_ft, 0).second;
    }
    o->http = std::make_unique<HttpSession>(
        HttpSession::Options{.default_headers = {{"X-API-Key", o->key}, {"Content-Type", "application/json"}}});
    others_.push_back(std::move(o));
  }
  if (options_.fswidget) {
    try {
      listener_ = net::open_tcp_listener("127.0.0.1", options_.fswidget_port, 8);
    } catch (const net::SocketError& e) {
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.fswidget_port) + ": " + e.what());
    }
    fswidget_port_ = net::local_port_of(listener_);
    server_thread_ = std::thread([this] { serve_fswidget(); });
  }
  flight_thread_ = std::thread([this] { fly(); });
  if (!others_.empty()) others_thread_ = std::thread([this] { fly_others(); });
}

void FlightEmulator::stop() {
  stopping_ = true;
  if (flight_thread_.joinable()) flight_thread_.join();
  if (others_thread_.joinable()) others_thread_.join();
  if (server_thread_.joinable()) server_thread_.join();
  listener_.close();
}

FlightState FlightEmulator::state() const {
  const std::lock_guard lock(mutex_);
  return model_ ? model_->state() : FlightState{};
}

std::vector<std::string> FlightEmulator::others_described() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& o : others_)
    lines.push_back("aircraft " + std::to_string(o->number) + " " + o->callsign + " (key " + o->key + "): " + o->from.icao + " to " +
                    o->to.icao + ", reporting to " + options_.server_url +
                    (o->conflict_side >= 0 ? " (flying into a conflict with " + other_aircraft_callsign(5 - o->number) + ")" : ""));
  return lines;
}

std::vector<FlightState> FlightEmulator::other_states() const {
  const std::lock_guard lock(mutex_);
  std::vector<FlightState> states;
  for (const auto& o : others_) states.push_back(o->conflict_side >= 0 ? o->conflict_state : o->model->state());
  return states;
}

// Each other aircraft is a pilot of its own: its plan once, then its position every second,
// over the suite's HTTP channel with its own key.
void FlightEmulator::fly_others() {
  const auto report = [this](Other& o, const std::string& what, const HttpResult& r) {
    std::string problem;
    if (!r.response) {
      problem = r.error;
    } else if (!r.ok()) {
      problem = "HTTP " + std::to_string(r.response->status);
      const auto body = nlohmann::json::parse(r.response->body, nullptr, false);
      if (body.is_object() && body.contains("detail") && body["detail"].is_string()) problem += " " + body["detail"].get<std::string>();
      if (r.response->status == 401) problem += " (give the reference server the key: --key " + o.key + ")";
    }
    if (problem != o.problem && options_.log)
      options_.log("aircraft " + std::to_string(o.number) + " " + o.callsign + ": " +
                   (problem.empty() ? "reporting" : what + " failed: " + problem));
    o.problem = problem;
    return problem.empty();
  };
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    for (auto& o : others_) {
      FlightState s;
      {
        const std::lock_guard lock(mutex_);
        if (o->conflict_side >= 0) {
          o->conflict_t_s += 1.0;  // real time: this loop runs once a second
          const auto pair = conflict_pair_at(o->conflict_from, o->conflict_to, options_.cruise_ft, o->conflict_t_s);
          o->conflict_state = o->conflict_side == 0 ? pair.first : pair.second;
        }
        for (double done = 0; done < options_.speed_factor; done += 1.0) o->model->step(std::min(1.0, options_.speed_factor - done));
        if (o->conflict_side < 0 && o->model->stopped() && (o->stopped_s += options_.speed_factor) >= TURNAROUND_S) {
          std::swap(o->from, o->to);
          o->model = std::make_unique<FlightModel>(o->from, o->to, o->cruise_ft);
          o->stopped_s = 0;
          o->plan_registered = false;
        }
        s = o->conflict_side >= 0 ? o->conflict_state : o->model->state();
      }
      if (!o->plan_registered)
        o->plan_registered = report(*o, "flight plan", o->http->put_json(options_.server_url + "/api/flightplan",
                                                                         {{"departure_airport", o->from.icao},
                                                                          {"arrival_airport", o->to.icao},
                                                                          {"airplane_model", o->model_name},
                                                                          {"callsign", o->callsign}},
                                                                         OTHER_HTTP_TIMEOUT_S));
      if (!o->plan_registered) continue;
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      report(*o, "position",
             o->http->put_json(options_.server_url + "/api/position",
                               {{"latitude", s.latitude}, {"longitude", s.longitude}, {"altitude", s.altitude_ft},
                                {"track", s.track}, {"ground_speed", s.ground_speed_kt}, {"vertical_speed", s.vertical_speed_fpm},
                                {"timestamp", now}, {"squawk_code", "1200"}},
                               OTHER_HTTP_TIMEOUT_S));
    }
    next += std::chrono::seconds(1);
    while (!stopping_ && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Gone from the server at once, as a client withdraws its aircraft.
  for (auto& o : others_)
    if (o->plan_registered) o->http->del(options_.server_url + "/api/position", OTHER_HTTP_TIMEOUT_S);
}

void FlightEmulator::fly() {
  std::optional<net::Socket> sender;
  if (options_.xgps) sender = net::open_udp_sender(true);
  const auto say = [&](const std::string& line) {
    if (options_.log) options_.log(line);
  };
  double sim_time = 0, tail = 0;
  bool paused_once = false;
  std::string last_phase;
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    FlightState s;
    {
      const std::lock_guard lock(mutex_);
      for (double done = 0; done < options_.speed_factor; done += 1.0) model_->step(std::min(1.0, options_.speed_factor - done));
      s = model_->state();
      sim_time += options_.speed_factor;
    }
    if (s.phase != last_phase) {
      say("phase " + s.phase + " at " + text::format_fixed(sim_time, 0) + " s simulated, " +
          text::format_fixed(s.altitude_ft, 0) + " ft");
      last_phase = s.phase;
    }
    if (!paused_once && options_.pause_at_s >= 0 && sim_time >= options_.pause_at_s) {
      paused_once = true;
      say("feed paused for " + text::format_fixed(options_.pause_for_s, 1) + " s");
      {
        const std::lock_guard lock(mutex_);
        paused_ = true;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.pause_for_s);
      while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      {
        const std::lock_guard lock(mutex_);
        paused_ = false;
      }
      say("feed resumed");
      next = std::chrono::steady_clock::now();
    }
    if (sender) {
      using text::format_shortest;
      try {
        net::send_datagram(*sender, options_.xgps_host, options_.xgps_port,
                           "XGPSTarvik Emulator," + format_shortest(s.longitude) + "," + format_shortest(s.latitude) + "," +
                               format_shortest(s.altitude_ft / 3.28084) + "," + format_shortest(s.track) + "," +
                               format_shortest(s.ground_speed_kt / 1.944));
      } catch (const std::exception& e) {
        say(std::string("XGPS send failed: ") + e.what());
      }
    }
    if (s.phase == "stopped") {
      tail += options_.speed_factor;
      if (tail >= options_.stopped_tail_s && !finished_) {
        finished_ = true;
        say("flight finished");
      }
    }
    next += std::chrono::seconds(1);
    while (!stopping_ && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string FlightEmulator::fswidget_reply() const {
  const std::lock_guard lock(mutex_);
  if (paused_) return {};
  const auto& s = model_->state();
  using text::format_fixed;
  const double magnetic = std::fmod(s.track - 3.0 + 360.0, 360.0);
  return format_fixed(s.latitude, 6) + "|" + format_fixed(s.longitude, 6) + "|" + format_fixed(s.altitude_ft, 1) + "|" +
         format_fixed(s.track, 1) + "|" + format_fixed(magnetic, 1) + "|" + format_fixed(s.ground_speed_kt, 1) + "|" +
         format_fixed(s.ground_speed_kt, 1) + "|" + format_fixed(s.vertical_speed_fpm, 0) + "\n";
}

void FlightEmulator::serve_fswidget() {
  std::vector<std::thread> clients;
  while (!stopping_) {
    if (net::wait_readable(listener_, 0.05, nullptr) != net::Wait::ready) continue;
    try {
      auto client = std::make_shared<net::Socket>(net::accept_connection(listener_));
      clients.emplace_back([this, client] { answer(*client); });
    } catch (const net::SocketError&) {
    }
  }
  for (auto& t : clients) t.join();
}

void FlightEmulator::answer(const net::Socket& client) {
  std::string pending;
  char buf[256];
  while (!stopping_) try {
    if (net::wait_readable(client, 0.05, nullptr) != net::Wait::ready) continue;
    const auto n = net::receive_some(client, buf, sizeof buf);
    if (n == 0) break;
    pending.append(buf, n);
    std::size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      const std::string request = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (text::trim(request) != "req_gmap_dat") continue;
      const std::string reply = fswidget_reply();  // nothing while the feed is paused
      if (!reply.empty() && net::send_all(client, reply, 5.0, nullptr) != net::Wait::ready) return;
    }
  } catch (const net::SocketError&) {
    return;
  }
}

}  // namespace tarvik::tools
