// A simulated flight between two airports, offered as the simulators offer it: XGPS datagrams
// once a second and an FSWidget server that answers with the eight fields. Loopback only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "airports.h"
#include "net.h"

namespace tarvik::tools {

struct FlightState {
  double latitude = 0, longitude = 0, altitude_ft = 0, track = 0, ground_speed_kt = 0, vertical_speed_fpm = 0;
  std::string phase = "taxi";  // taxi, takeoff, climb, cruise, descent, approach, rollout, stopped
};

// Taxi, take-off roll, climb, cruise, descent, approach, landing roll-out and stop.
class FlightModel {
 public:
  FlightModel(Airport from, Airport to, double cruise_ft);
  // Advances by `dt_s` simulated seconds.
  void step(double dt_s);
  const FlightState& state() const { return state_; }
  bool stopped() const { return state_.phase == "stopped"; }
  const Airport& destination() const { return to_; }

 private:
  double remaining_nm() const;
  void move(double dt_s);

  Airport from_, to_;
  double cruise_ft_;
  double phase_time_s_ = 0;
  FlightState state_;
};

class FlightEmulator {
 public:
  struct Options {
    std::string from = "LOWI";
    std::string to = "EDDM";
    double cruise_ft = 9000;
    double speed_factor = 10;  // simulated seconds per real second
    bool xgps = true;
    std::string xgps_host = "127.255.255.255";  // loopback broadcast: every listener on the port hears it
    std::uint16_t xgps_port = 49002;
    bool fswidget = true;
    std::uint16_t fswidget_port = 58585;  // 0: any free port
    double pause_at_s = -1;  // simulated time at which the feed pauses; negative: never
    double pause_for_s = 0;  // real seconds of silence
    double stopped_tail_s = 60;  // simulated seconds to go on sending after the stop
    std::function<void(const std::string&)> log{};
  };

  explicit FlightEmulator(Options options);
  ~FlightEmulator();
  FlightEmulator(const FlightEmulator&) = delete;
  FlightEmulator& operator=(const FlightEmulator&) = delete;

  void start();  // throws when an airport is unknown or a port cannot be bound
  void stop();
  bool finished() const { return finished_; }
  std::uint16_t fswidget_port() const { return fswidget_port_; }
  FlightState state() const;

 private:
  void fly();
  void serve_fswidget();
  void answer(const net::Socket& client);
  std::string fswidget_reply() const;

  Options options_;
  std::unique_ptr<FlightModel> model_;
  mutable std::mutex mutex_;  // guards model_ and paused_
  bool paused_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  net::Socket listener_;
  std::uint16_t fswidget_port_ = 0;
  std::thread flight_thread_, server_thread_;
};

}  // namespace tarvik::tools
