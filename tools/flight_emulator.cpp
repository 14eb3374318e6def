#include "flight_emulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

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

FlightEmulator::FlightEmulator(Options options) : options_(std::move(options)) {}
FlightEmulator::~FlightEmulator() { stop(); }

void FlightEmulator::start() {
  const auto from = find_airport(options_.from), to = find_airport(options_.to);
  if (!from || !to) throw std::runtime_error("unknown airport: " + (from ? options_.to : options_.from));
  model_ = std::make_unique<FlightModel>(*from, *to, options_.cruise_ft);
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
}

void FlightEmulator::stop() {
  stopping_ = true;
  if (flight_thread_.joinable()) flight_thread_.join();
  if (server_thread_.joinable()) server_thread_.join();
  listener_.close();
}

FlightState FlightEmulator::state() const {
  const std::lock_guard lock(mutex_);
  return model_ ? model_->state() : FlightState{};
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
