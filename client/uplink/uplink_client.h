// The uplink client: forwards the aircraft's position from the simulator feed to the
// multiplayer server about once a second, registers the flight plan, withdraws the aircraft
// when the feed goes stale, and drives the flight phase tracker and the flight log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gps_data.h"
#include "http_session.h"
#include "simulator_data_source.h"

namespace tarvik {

inline constexpr double UPDATE_INTERVAL = 1.0;
inline constexpr double HTTP_TIMEOUT = 5.0;
inline constexpr double STALE_GPS_TIMEOUT = 5.0;
inline constexpr std::string_view DEFAULT_SERVER_PATH = "/api/position";

// The base URL: a scheme when there is none (https with use_https, else http), no "/" at the end.
std::string normalize_server_url(std::string_view server_url, bool use_https);

// The flight plan body: only the members that have a value, in their fixed order.
struct FlightPlanFields {
  std::optional<std::string> departure_airport, arrival_airport, airplane_model, airplane_livery, callsign,
      flightplan_route;
  bool atc_mode_enabled = false;
};
nlohmann::ordered_json build_flight_plan(const FlightPlanFields& fields);
// A controller's airport code given as the model: 3 or 4 of A-Z and 0-9 once upper-cased.
bool is_atc_airport_code(std::string_view model);

// The position body of the server's position endpoint.
nlohmann::ordered_json build_position(const GPSData& fix, double timestamp, const std::string& squawk_code);

// How much of a refusing answer the client keeps for a display.
inline constexpr std::size_t MAX_KEPT_ANSWER_BYTES = 4096;

// What the send loop last did, for a display; one consistent snapshot.
struct SendStatus {
  std::optional<double> fix_altitude_ft;    // the newest fix the loop took (the fixed one in ATC mode)
  std::optional<double> fix_ground_speed_kt;
  double last_send_at = 0.0;    // end of the last position PUT, seconds since the epoch; 0: none yet
  bool last_send_ok = false;
  std::string last_send_error;  // short reason of a failed last send ("HTTP 503" or the transport's text)
  std::string last_send_body;   // the server's answer to a failed last send (its first MAX_KEPT_ANSWER_BYTES)
  double failing_since = 0.0;   // first failure since the last success; 0 while the last send succeeded
  long long messages_sent = 0;
  long long http_errors = 0;
};

// How the flight plan registration of `start` ended.
struct FlightPlanResult {
  enum class Outcome { pending, registered, not_needed, refused, no_answer };
  Outcome outcome = Outcome::pending;
  long status = 0;                    // the error status of a refusal
  std::optional<std::string> detail;  // the answer's "detail" when it is text
  std::string error;                  // what went wrong when there was no usable answer
  std::string body;                   // the refusal's answer (its first MAX_KEPT_ANSWER_BYTES), for a display
};

// Feed changes the send loop reports as they happen.
enum class FeedEvent {
  silent,  // the feed went stale and the aircraft was withdrawn (the DELETE went out)
  back,    // fresh fixes again: positions are sent again
};

class TarvikClient {
 public:
  using Console = std::function<void(const std::string& line)>;
  // A line on a debug channel; `always` marks a critical line.
  using DebugPrint = std::function<void(std::string_view channel, std::string_view msg, bool always)>;

  // The waits of the client; tests shorten them.
  struct Timing {
    double update_interval_s = UPDATE_INTERVAL;
    double stale_timeout_s = STALE_GPS_TIMEOUT;
    double http_timeout_s = HTTP_TIMEOUT;
    double pass_pause_s = 0.1;     // the least pause after a position PUT; how long a due one waits for a fresh fix
    double stale_pause_s = 0.5;    // unused: a stale feed is waited out until its next fix
    double error_pause_s = 1.0;
    double join_timeout_s = 2.0;
    // After a failed position PUT the next try waits the update interval, doubling while the
    // failures last, up to this.
    double max_retry_pause_s = 5.0;
  };

  // The constructor's arguments, in their order, with their defaults.
  struct Options {
    std::string api_key;
    std::string server_url;
    int aerofly_port = DEFAULT_AEROFLY_PORT;
    bool use_https = false;
    std::optional<std::string> callsign;
    bool use_fswidget = false;
    std::string fswidget_ip = "localhost";
    bool ferrolog_export = false;
    std::optional<std::string> departure_airport;
    std::optional<std::string> arrival_airport;
    std::optional<std::string> airplane_model;
    std::optional<std::string> airplane_livery;
    std::optional<int> cruise_altitude;
    bool auto_detect = false;
    std::optional<std::string> flightplan_route;
    std::optional<std::string> squawk_code;
    bool atc_mode_enabled = false;
    std::optional<double> atc_latitude;
    std::optional<double> atc_longitude;
    std::optional<double> atc_altitude;
    std::optional<double> atc_heading;
    std::optional<double> atc_ground_speed;
    std::optional<double> atc_vertical_speed;
    std::shared_ptr<SimulatorDataSource> data_source;  // lent by the caller, who runs it

    // Not arguments of the program: what tests and tools point elsewhere.
    Timing timing{};
    SimulatorDataSource::Options source_template{};  // console, timing, discovery of a source the client makes
    Console console{};                               // plain lines; standard output by default
    DebugPrint debug{};                              // channel lines; the console channels by default
    std::optional<std::filesystem::path> ledger_dir{};  // flight-log folder; the executable's by default
    // A finished flight log is on disk (its path); called on the send thread.
    std::function<void(const std::filesystem::path&)> ledger_saved{};
    // The feed went silent or came back; called on the send thread, once per change.
    std::function<void(FeedEvent)> feed_changed{};
    std::string ca_file{};                           // extra trusted certificate for the channel
    std::function<double()> clock{};                 // seconds since the epoch; the wall clock by default
  };

  explicit TarvikClient(Options options);
  ~TarvikClient();
  TarvikClient(const TarvikClient&) = delete;
  TarvikClient& operator=(const TarvikClient&) = delete;

  static std::string sanitize_flightplan_route(std::optional<std::string_view> route);
  static std::string validate_and_pad_squawk_code(std::optional<std::string_view> squawk);

  // GET /api/airport: the server's object, or absent (after a console line) when there is none.
  std::optional<nlohmann::json> get_airport_info(const std::string& icao_code);
  bool register_flight_plan();
  // Starts the feed (when the client made it), checks the server, registers the flight plan,
  // sends the zero position and starts the send thread. Throws when the feed cannot start.
  void start();
  // Withdraws the aircraft and ends everything the client started. A stop during start wins:
  // the request under way (health check, flight plan, position) is cancelled at once, and
  // nothing but the withdrawal DELETE goes out after the stop has begun. Returns within about
  // CANCEL_CHECK_MS plus the DELETE, whose time-out is the client's HTTP time-out.
  void stop();
  // The same with the DELETE's time-out at most `withdrawal_timeout_s` (closing the program;
  // like every request, its whole length stays within twice that). A stop already under way
  // on another thread is waited for that long, and then its DELETE is given up.
  void stop(double withdrawal_timeout_s);
  void update_squawk_code(std::optional<std::string_view> squawk);

  // What the window reads; any thread.
  const std::string& server_url() const;
  const std::string& api_url() const;
  HttpSession& http_session();
  std::shared_ptr<SimulatorDataSource> data_source() const;
  bool running() const;
  bool atc_mode_enabled() const;
  std::string squawk_code() const;
  std::string current_aircraft_status() const;
  long long messages_sent() const;
  long long http_errors() const;
  bool stale_disconnect_sent() const;
  SendStatus send_status() const;
  FlightPlanResult flight_plan_result() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The HTTP channel's options of a client made with these options: its API key and content
// type on every request, its trusted certificates.
HttpSession::Options uplink_channel_options(const TarvikClient::Options& options);

}  // namespace tarvik
