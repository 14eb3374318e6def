// Polls the server's traffic list for a centre and radius on a worker thread and hands each
// outcome to a callback on that thread. Nothing here waits on the network on the caller's
// thread: setters only store and wake, stop() wakes the pause and joins with a bound.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_session.h"
#include "traffic_model.h"

namespace tarvik::map {

inline constexpr double TRAFFIC_POLL_INTERVAL_S = 5.0;
inline constexpr double TRAFFIC_RADIUS_MILES = 50.0;
inline constexpr double TRAFFIC_JOIN_TIMEOUT_S = 2.0;
// The traffic answer's cap: 20,000 entries with every member the map reads, and room for a
// few more members each (about 420 bytes an entry).
inline constexpr std::size_t TRAFFIC_MAX_ANSWER_BYTES = std::size_t{8} << 20;
// Own fixes kept for the next prepared model; a feed of 10 a second between two answers fits.
inline constexpr std::size_t MAX_PENDING_OWN_FIXES = 128;

enum class TrafficPollState {
  ok,
  not_configured,  // no API key: nothing is sent
  unreachable,     // no answer: the channel's failure text
  key_refused,     // 401 or 403: the server's "detail" when it gives one
  bad_answer,      // another error status, a body that is not JSON or not a traffic list
};

struct TrafficPollResult {
  TrafficPollState state = TrafficPollState::ok;
  std::vector<TrafficReport> aircraft;  // ok only
  std::size_t listed = 0;               // usable entries of an ok answer (also when `aircraft` is left empty)
  std::size_t skipped = 0;              // unusable entries of an ok answer
  std::size_t numbers_out_of_range = 0; // of an ok answer: numbers past a double's range, read as missing
  // With Options::prepare_model, for an ok answer: the poller's model with this answer (and
  // the own fixes handed to it) applied, ready to be swapped in whole; `aircraft` is then
  // left empty (`listed` counts them). Hand the model it replaces to retire() so it is freed
  // off the caller's thread.
  std::shared_ptr<TrafficModel> model;
  double time = 0.0;                    // wall clock when the answer arrived (or the poll ended)
  std::string reason;                   // empty for ok
  std::optional<long> status;           // the HTTP status, when there was an answer
  // What it answers.
  double latitude = 0.0;
  double longitude = 0.0;
  double radius_miles = TRAFFIC_RADIUS_MILES;
  std::string server_url;  // the base URL, without "/api/traffic"
};

// "http://" in front of a URL without "http://" or "https://", every trailing "/" removed.
std::string traffic_base_url(std::string_view server_url);
// lat, lon, radius_miles, in the shortest form that reads back ("50.0").
HttpQuery traffic_poll_query(double latitude, double longitude, double radius_miles);
// What a GET /api/traffic gave. `url` names the request in texts of error statuses.
TrafficPollResult interpret_traffic_result(const HttpResult& result, const std::string& url);
TrafficPollResult interpret_traffic_result(HttpResult&& result, const std::string& url);
// The same, reading the entries of an ok answer straight into `into` (an update at t) rather
// than into `aircraft`; `into` holds part of a bad answer's entries after it.
TrafficPollResult interpret_traffic_result(HttpResult&& result, const std::string& url, TrafficModel* into, double t);

class TrafficPoller {
 public:
  using Callback = std::function<void(const TrafficPollResult&)>;

  struct Options {
    double interval_s = TRAFFIC_POLL_INTERVAL_S;
    double request_timeout_s = HttpSession::DEFAULT_TIMEOUT_S;
    double join_timeout_s = TRAFFIC_JOIN_TIMEOUT_S;
    // Absent: read from the configuration files (get_server_url, get_grisom_api_key) on the
    // worker thread when it starts. An API key that is empty or blank means none.
    std::optional<std::string> server_url;
    std::optional<std::string> api_key;
    double latitude = 0.0;
    double longitude = 0.0;
    double radius_miles = TRAFFIC_RADIUS_MILES;
    std::string ca_file;            // trusted certificates for tests; empty: the system's store
    std::function<double()> clock;  // wall clock in seconds; empty: the system clock
    // Apply each answer to a model of the poller's own, on its thread, and hand over a copy
    // (TrafficPollResult::model), so the receiver's thread only swaps it in.
    bool prepare_model = false;
    TrafficModel::Options model_options{};
    std::size_t max_answer_bytes = TRAFFIC_MAX_ANSWER_BYTES;
  };

  // The callback runs on the worker thread, never after stop() has returned (unless stop()
  // was called from the callback itself). It may call the setters and stop().
  explicit TrafficPoller(Callback callback) : TrafficPoller(std::move(callback), Options{}) {}
  TrafficPoller(Callback callback, Options options);
  ~TrafficPoller();
  TrafficPoller(const TrafficPoller&) = delete;
  TrafficPoller& operator=(const TrafficPoller&) = delete;

  // Starts the worker, which polls at once and then again interval_s after each answer. Does
  // nothing while running.
  void start();
  // Wakes the worker and waits at most join_timeout_s for it: true when it ended in time, false
  // when it was let go (it ends once its request does, and stays silent).
  bool stop();
  bool running() const;
  // True when no worker of this poller is left, a let-go one included.
  bool worker_finished() const;

  // Any thread, any time; each change makes the next poll go out at once. A latitude is
  // clamped to ±90, a longitude wrapped into [-180, 180); values that are not finite, and a
  // radius that is not positive, are ignored. An answer that arrives for an earlier server or
  // key is dropped; one for an earlier centre is handed on (it says which centre it answers).
  void set_centre(double latitude, double longitude);
  void set_radius(double radius_miles);
  void set_server_url(std::string server_url);
  void set_api_key(std::optional<std::string> api_key);
  void poll_now();

  // With prepare_model: a fix of the own aircraft that the receiver applied to its model; the
  // next prepared model has it too (in order, before the answer). Any thread.
  void add_own_fix(const OwnFix& fix);
  // Frees a model the receiver no longer needs on the worker's thread (at once when none runs).
  void retire(std::shared_ptr<TrafficModel> model);

  struct Shared;
  struct Run;

 private:
  void wake();

  std::shared_ptr<Shared> shared_;
  mutable std::mutex run_mutex_;
  std::shared_ptr<Run> run_;  // guarded by run_mutex_
  std::vector<std::shared_ptr<Run>> let_go_;  // guarded by run_mutex_
};

}  // namespace tarvik::map
