// A simulated flight between two airports, offered as the simulators offer it: XGPS datagrams
// once a second and an FSWidget server that answers with the eight fields. Other aircraft
// nearby can report straight to a local reference server as pilots of their own. Loopback only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// http://HOST[:PORT][/...] with HOST 127.x.x.x, localhost or [::1].
bool is_loopback_http_url(const std::string& url);

// `count` routes between airports of the table near the route `from`-`to` (not that route
// itself); when the table has too few, routes repeat.
std::vector<std::pair<Airport, Airport>> nearby_routes(const Airport& from, const Airport& to, int count);

// Two aircraft that cross at right angles near the route `from`-`to` (15 nm along it), 400 ft
// apart, both reaching the crossing 120 s after each start of their 240 s cycle; `t_s` is the
// time in that cycle. For showing conflict alerts: they are in conflict from the start.
std::pair<FlightState, FlightState> conflict_pair_at(const Airport& from, const Airport& to, double cruise_ft, double t_s);
inline constexpr double CONFLICT_CYCLE_S = 240;

inline constexpr int MAX_AIRCRAFT = 50;

// Aircraft `number` (2 and up) of the emulator: its API key and callsign.
std::string other_aircraft_key(int number);
std::string other_aircraft_callsign(int number);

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
    // Aircraft 2..aircraft fly nearby routes and report to server_url (a loopback reference
    // server) with keys and callsigns of their own; the feed reports aircraft 1 only.
    int aircraft = 1;
    std::string server_url;
    // Aircraft 2 and 3 (so aircraft >= 3) fly conflict_pair_at instead of routes, in real
    // time whatever the speed factor, so that a map's predicted times hold.
    bool conflict = false;
    std::function<void(const std::string&)> log{};
  };

  explicit FlightEmulator(Options options);
  ~FlightEmulator();
  FlightEmulator(const FlightEmulator&) = delete;
  FlightEmulator& operator=(const FlightEmulator&) = delete;

  // Throws when an airport is unknown, a port cannot be bound, or other aircraft lack a
  // loopback server.
  void start();
  void stop();
  bool finished() const { return finished_; }
  std::uint16_t fswidget_port() const { return fswidget_port_; }
  FlightState state() const;
  // The other aircraft's states, aircraft 2 first.
  std::vector<FlightState> other_states() const;
  // A line for each: number, callsign, key, route and server.
  std::vector<std::string> others_described() const;

 private:
  struct Other;
  void fly();
  void fly_others();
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
  std::vector<std::unique_ptr<Other>> others_;  // guarded by mutex_
  std::thread flight_thread_, server_thread_, others_thread_;
};

}  // namespace tarvik::tools
