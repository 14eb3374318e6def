// Traffic to a tablet: which aircraft go out, to whom, in which formats, and the sender that
// puts one second's datagrams on the wire. No Qt: the windows drive it once a second.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "conflicts.h"
#include "gdl90.h"
#include "traffic_model.h"

namespace tarvik::efb {

inline constexpr double DEFAULT_RADIUS_NM = 30.0;
inline constexpr double MIN_RADIUS_NM = 5.0;
inline constexpr double MAX_RADIUS_NM = 100.0;
// An aircraft the server has not reported anew for this long is not sent.
inline constexpr double TRAFFIC_TIMEOUT_S = 10.0;
inline constexpr std::string_view BROADCAST_TARGET = "255.255.255.255";

struct EfbSettings {
  bool enabled = false;
  bool gdl90 = true;  // the default: it kept working when an app update broke the text format
  bool xtraffic = false;
  double radius_nm = DEFAULT_RADIUS_NM;
  // Dotted IPv4 addresses on the local network; empty means the local network's broadcast.
  std::vector<std::string> targets;
  // Fixed by the formats; tests point them elsewhere.
  std::uint16_t gdl90_port = GDL90_PORT;
  std::uint16_t xtraffic_port = 49002;
};

// Reads `efb_output` of a configuration file: true/false, or an object with "enabled",
// "formats" (["gdl90", "xtraffic"]), "radius_nm" and "targets" (a list of addresses). A value
// that cannot be used leaves the default and says why in `problem`.
EfbSettings efb_settings_from_json(const nlohmann::json& value, std::string* problem = nullptr);

struct TargetList {
  std::vector<std::string> addresses;
  std::string problem;  // empty when every address can be used
};
// The addresses a user typed, separated by commas, semicolons or spaces. Only IPv4 literals of
// the local network are taken (private, link-local, loopback, broadcast): a name could resolve
// anywhere, and traffic must never leave for the internet.
TargetList parse_targets(std::string_view text);
bool is_local_network_address(std::string_view dotted);

struct OwnFix {
  std::uint32_t address = 0;
  std::string callsign;
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude_ft = 0.0;
  std::optional<double> ground_speed_kt;
  std::optional<double> track_deg;
  std::optional<double> vertical_speed_fpm;
  bool airborne = true;
};

struct TrafficItem {
  Target target;
  double heard_t = 0.0;  // when the server last reported it anew
};

struct Datagram {
  std::uint16_t port = 0;
  std::vector<std::uint8_t> payload;
};

// `efb_output` of tarvik.json; the defaults when the file gives none.
EfbSettings efb_settings_from_config(std::string* problem = nullptr);

// The 24-bit address of an API key's own aircraft (as the map computes it), 0 when none.
std::uint32_t own_address_for_key(std::string_view api_key);

// A traffic list's entry as the formats carry it. Absent without a usable ICAO address: the
// formats key every target by one.
std::optional<Target> target_from_report(const map::TrafficReport& report);
// The same for an aircraft of a traffic model (the map's); never the own one.
std::optional<Target> target_from_aircraft(const map::TrafficAircraft& aircraft);

// Where the aircraft is now, moved along its track at its ground speed since it was heard (at
// most TRAFFIC_TIMEOUT_S): the server lists it every few seconds, the tablet draws every second.
Target extrapolated(const TrafficItem& item, double now);

// The traffic that goes out: heard within TRAFFIC_TIMEOUT_S of `now`, within `radius_nm` of the
// own fix, never the own aircraft. Nothing without an own fix.
std::vector<Target> traffic_to_send(const std::optional<OwnFix>& own, const std::vector<TrafficItem>& traffic,
                                    double radius_nm, double now);

// Sets the alert of each target that our conflict probe finds in conflict with the own aircraft,
// and clears every other: a tablet draws an alerted target as a threat, so nothing else may be.
void mark_conflicts_with_own(const std::optional<OwnFix>& own, std::vector<Target>& traffic,
                             map::ConflictDetector& detector, double now);

// One second's datagrams for one target address: GDL90 heartbeat, ID, ownship and traffic; or
// an XTRAFFIC text per aircraft; or both.
std::vector<Datagram> datagrams_for_second(const EfbSettings& settings, const std::optional<OwnFix>& own,
                                           const std::vector<Target>& traffic, std::uint32_t utc_seconds_of_day);

// "Tablet: 3 aircraft to broadcast (XTRAFFIC, GDL90)".
std::string sending_text(const EfbSettings& settings, std::size_t aircraft);

// Sends on a UDP socket of its own. Not thread-safe: one thread drives it.
class EfbSender {
 public:
  EfbSender();
  ~EfbSender();
  EfbSender(const EfbSender&) = delete;
  EfbSender& operator=(const EfbSender&) = delete;

  struct Result {
    std::size_t aircraft = 0;
    std::size_t alerts = 0;  // of them, in conflict with the own aircraft
    std::string failure;  // the first send's failure of this second, empty when all went out
  };
  // Sends one second's worth to every target of `settings`.
  Result send_second(const EfbSettings& settings, const std::optional<OwnFix>& own,
                     const std::vector<TrafficItem>& traffic, double now);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::efb
