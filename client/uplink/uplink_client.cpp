#include "uplink_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "bounded_join.h"
#include "config_utils.h"
#include "flight_log.h"
#include "json_limits.h"
#include "phase_tracker.h"
#include "terminal_debug.h"
#include "text_utils.h"
#include "unicode_text.h"

namespace tarvik {

namespace {

std::string or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }
const char* py_bool(bool b) { return b ? "True" : "False"; }
bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// A JSON body as it came, for the debug lines; a body that is no JSON (or nests too deeply to
// write back out) is absent.
std::optional<nlohmann::json> parse_json(const std::string& body) {
  auto value = parse_json_bounded_or_discarded(body);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The failure text of an answer with an error status.
std::string status_error(const char* method, const std::string& url, long status) {
  return "HTTP " + std::to_string(status) + " for " + method + " " + url;
}

double wall_clock_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The send loop's sleep: a stop ends it, and so does a new fix when the loop waits for one.
// The feed calls fix_arrived() with every fix; it wakes the loop only while it waits for one,
// and, when the loop waits for a fix no earlier than some time, only from that time on.
class StopSignal {
 public:
  explicit StopSignal(std::function<double()> clock) : clock_(clock ? std::move(clock) : wall_clock_s) {}
  void request() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool requested() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Sleeps up to `seconds`; true when the stop came.
  bool wait(double seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [&] { return stopped_; });
  }
  // Sleeps up to `seconds` or until a fix comes that `fixes_seen` did not count, at or after
  // `not_before` (the clock's seconds; 0: any). The feed's count is read under the wait's lock,
  // so a fix between the caller's look and this wait still ends it. True when the stop came.
  bool wait_for_fix(double seconds, long long fixes_seen, const std::function<long long()>& fixes_now,
                    double not_before = 0.0) {
    std::unique_lock lock(mutex_);
    fix_came_ = false;
    waiting_for_fix_ = true;
    not_before_ = not_before;
    const bool came = fixes_now() != fixes_seen && (not_before <= 0.0 || clock_() >= not_before);
    if (!stopped_ && !came) {
      cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [&] { return stopped_ || fix_came_; });
    }
    waiting_for_fix_ = false;
    return stopped_;
  }
  void fix_arrived() {
    {
      const std::lock_guard lock(mutex_);
      if (!waiting_for_fix_) return;  // not awaited: no wake-up
      if (not_before_ > 0.0 && clock_() < not_before_) return;  // too early to be of use
      fix_came_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::function<double()> clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;           // guarded by mutex_
  bool waiting_for_fix_ = false;   // guarded by mutex_
  bool fix_came_ = false;          // guarded by mutex_
  double not_before_ = 0.0;        // guarded by mutex_
};

// The longest single sleep of the send loop: even a wait for work looks again this often.
constexpr double LONGEST_SLEEP_S = 5.0;

}  // namespace

std::string normalize_server_url(std::string_view server_url, bool use_https) {
  std::string url(server_url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = (use_https ? "https://" : "http://") + url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool is_atc_airport_code(std::string_view model) {
  const std::string upper = text::to_upper_ascii(model);
  if (upper.size() < 3 || upper.size() > 4) return false;
  for (char c : upper)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

nlohmann::ordered_json build_flight_plan(const FlightPlanFields& f) {
  nlohmann::ordered_json plan = nlohmann::ordered_json::object();
  std::optional<std::string> departure = f.departure_airport ? std::optional(text::to_upper_ascii(*f.departure_airport)) : std::nullopt;
  std::optional<std::string> arrival = f.arrival_airport ? std::optional(text::to_upper_ascii(*f.arrival_airport)) : std::nullopt;
  if (f.atc_mode_enabled && has_text(f.airplane_model)) {
    // A tower controller enters the airport's code as the model.
    if (is_atc_airport_code(*f.airplane_model)) {
      departure = arrival = text::to_upper_ascii(*f.airplane_model);
    } else {
      departure = arrival = std::nullopt;
    }
  }
  const auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (has_text(value)) plan[key] = *value;
  };
  put("departure_airport", departure);
  put("arrival_airport", arrival);
  put("airplane_model", f.airplane_model);
  put("airplane_livery", f.airplane_livery);
  put("callsign", f.callsign);
  if (f.flightplan_route) plan["flightplan_route"] = *f.flightplan_route;
  return plan;
}

nlohmann::ordered_json build_position(const GPSData& fix, double timestamp, const std::string& squawk_code) {
  nlohmann::ordered_json body;
  body["latitude"] = fix.latitude();
  body["longitude"] = fix.longitude();
  body["altitude"] = fix.altitude();
  body["track"] = fix.track();
  body["ground_speed"] = fix.ground_speed();
  body["vertical_speed"] = fix.vertical_speed();
  body["timestamp"] = timestamp;
  body["squawk_code"] = squawk_code;
  return body;
}

std::string TarvikClient::sanitize_flightplan_route(std::optional<std::string_view> route) {
  if (!route || route->empty()) return "NO DATA";
  // Characters are code points: the route loses its tail before the filter.
  const std::string kept = text::keep_letters_numbers_space(*route, 500, "./");
  const std::string_view trimmed = text::trim(kept);
  return trimmed.empty() ? "NO DATA" : std::string(trimmed);
}

std::string TarvikClient::validate_and_pad_squawk_code(std::optional<std::string_view> squawk) {
  if (!squawk || squawk->empty()) return "0000";
  const auto number = text::parse_integer(text::trim(*squawk));
  if (!number || *number < 0 || *number > 9999) return "0000";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(*number));
  return buf;
}

// ---------------------------------------------------------------------------------------------

struct TarvikClient::Impl {
  explicit Impl(Options o);

  Options options;
  Timing timing;
  std::string server_url;
  std::string api_url;
  std::shared_ptr<SimulatorDataSource> data_source;
  bool owns_data_source = false;
  int cruise_altitude = 30000;
  HttpSession http;
  // Set when the owner has let a late send thread go: its lines and hooks go nowhere. Shared
  // with the flight log's hooks.
  const std::shared_ptr<std::atomic<bool>> owner_gone = std::make_shared<std::atomic<bool>>(false);
  FerrologExport ferrolog;

  mutable std::mutex squawk_mutex;  // guards squawk_code: written by the window, read by the send thread
  std::string squawk_code;

  std::atomic<bool> running{false};
  std::atomic<bool> stale_disconnect_sent{false};
  std::atomic<long long> messages_sent{0};
  std::atomic<long long> http_errors{0};
  mutable std::mutex status_mutex;  // guards current_aircraft_status: written by the send thread
  std::string current_aircraft_status = "unknown";
  double last_send_time = 0.0;            // send thread only, after start
  std::optional<aircraft> aircraft_status_obj;  // send thread only
  bool ferrolog_missing_airports_warned = false;

  mutable std::mutex report_mutex;  // guards report and plan_result: written by the send thread and start
  SendStatus report;                // its two counters are the atomics above
  FlightPlanResult plan_result;

  std::mutex lifecycle_mutex;  // orders start against stop
  std::condition_variable lifecycle_cv;  // start has left, a stop has finished
  bool stop_begun = false;     // guarded by lifecycle_mutex
  bool start_active = false;   // guarded by lifecycle_mutex
  bool stop_done = false;      // guarded by lifecycle_mutex
  // Set when the stop begins: every request of the client but the withdrawal ends at once.
  std::atomic<bool> cancel_requests{false};
  // Gives up the withdrawal itself (a program closing while another stop is under way).
  std::atomic<bool> withdrawal_cancel{false};
  // Shared with the feed's fix listener, which a let-go send thread removes only at its end.
  std::shared_ptr<StopSignal> stop_signal = std::make_shared<StopSignal>(options.clock);
  BoundedThread send_thread;
  // A send thread that outlived the stop's wait; the owner's destructor joins it if it has
  // ended by then, and else lets it go.
  BoundedThread late_send_thread;  // guarded by lifecycle_mutex

  double now() const {
    if (options.clock) return options.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void print(const std::string& line) const {
    if (*owner_gone) return;
    if (options.console) {
      options.console(line);
    } else {
      write_console_line(line);
    }
  }
  void debug(std::string_view msg, bool always = false) const {
    if (*owner_gone) return;
    if (options.debug) {
      options.debug(CHANNEL_ATC, msg, always);
    } else {
      terminal_debug_print(CHANNEL_ATC, msg, always);
    }
  }
  std::string current_squawk() const {
    const std::lock_guard lock(squawk_mutex);
    return squawk_code;
  }
  void set_status(std::string s) {
    const std::lock_guard lock(status_mutex);
    current_aircraft_status = std::move(s);
  }
  void set_plan_result(FlightPlanResult r) {
    const std::lock_guard lock(report_mutex);
    plan_result = std::move(r);
  }
  // Called without any lock held.
  void feed_changed(FeedEvent e) const {
    if (options.feed_changed && !*owner_gone) options.feed_changed(e);
  }
  void note_fix(const GPSData& fix) {
    const std::lock_guard lock(report_mutex);
    report.fix_altitude_ft = fix.altitude();
    report.fix_ground_speed_kt = fix.ground_speed();
  }
  void note_send(bool ok, std::string error) {
    const double at = now();
    const std::lock_guard lock(report_mutex);
    report.last_send_at = at;
    report.last_send_ok = ok;
    report.last_send_error = std::move(error);
    report.last_send_body.clear();
    if (ok) {
      report.failing_since = 0.0;
    } else if (report.failing_since == 0.0) {
      report.failing_since = at;
    }
  }
  // The server's answer to the failed send just noted, for the window's words.
  void note_send_body(std::string_view body) {
    const std::lock_guard lock(report_mutex);
    report.last_send_body.assign(body.substr(0, MAX_KEPT_ANSWER_BYTES));
  }

  std::optional<nlohmann::json> get_airport_info(const std::string& code);
  bool register_flight_plan();
  void start(const std::shared_ptr<Impl>& self);
  void start_steps();
  void stop(std::optional<double> withdrawal_timeout_s);
  bool stopping() const { return cancel_requests.load(); }
  void send_loop();
  // One pass; gives how the loop sleeps before the next.
  struct Sleep {
    double seconds = 0.0;
    bool until_fix = false;     // a new fix ends it too
    long long fixes_seen = 0;   // the feed's count when the pass looked
    double fix_not_before = 0.0;  // only a fix from this time on (the clock's seconds) ends it; 0: any
  };
  Sleep send_pass(long long n);
  // Send loop only: when the next try may go after failures (0: no failure), and its pause.
  double retry_at = 0.0;
  double retry_pause_s = 0.0;
  std::optional<GPSData> atc_fix(long long n) const;
  void track_phase(const GPSData& fix);
  void make_tracker();
};

HttpSession::Options uplink_channel_options(const TarvikClient::Options& o) {
  return {.default_headers = {{"X-API-Key", o.api_key}, {"Content-Type", "application/json"}}, .ca_file = o.ca_file};
}

namespace {

FerrologExport::Options ledger_options(const TarvikClient::Options& o, const std::shared_ptr<std::atomic<bool>>& gone) {
  FerrologExport::Options lo;
  lo.airplane_model = o.airplane_model;
  if (o.debug) {
    lo.sink = [sink = o.debug, gone](std::string_view channel, std::string_view msg, bool always) {
      if (!*gone) sink(channel, msg, always);
    };
  }
  if (o.ledger_saved) {
    lo.saved = [saved = o.ledger_saved, gone](const std::filesystem::path& path) {
      if (!*gone) saved(path);
    };
  }
  return lo;
}

}  // namespace

TarvikClient::Impl::Impl(Options o)
    : options(std::move(o)), timing(options.timing), http(uplink_channel_options(options)),
      ferrolog(options.ferrolog_export, options.ledger_dir ? *options.ledger_dir : _get_base_dir(), ledger_options(options, owner_gone)) {
  print("Server URL: " + options.server_url);
  print("Departure Airport: " + or_none(options.departure_airport));
  print("Arrival Airport: " + or_none(options.arrival_airport));
  server_url = normalize_server_url(options.server_url, options.use_https);
  api_url = server_url + std::string(DEFAULT_SERVER_PATH);
  squawk_code = has_text(options.squawk_code) ? validate_and_pad_squawk_code(*options.squawk_code) : "0000";
  cruise_altitude = options.cruise_altitude.value_or(30000);
  if (options.atc_mode_enabled) {
    // A controller sends a fixed position: no feed, even a lent one.
  } else if (options.data_source) {
    data_source = options.data_source;
  } else {
    SimulatorDataSource::Options so = options.source_template;
    so.source_type = options.use_fswidget ? DataSourceType::FSWIDGET : DataSourceType::UDP;
    so.udp_port = options.aerofly_port;
    so.fswidget_ip = options.fswidget_ip;
    so.fswidget_port = FSWIDGET_PORT;
    so.auto_detect = options.auto_detect;
    data_source = std::make_shared<SimulatorDataSource>(so);
    owns_data_source = true;
  }
  if (options.ferrolog_export) ferrolog.startup_line();
}

std::optional<nlohmann::json> TarvikClient::Impl::get_airport_info(const std::string& code) {
  const HttpResult r = http.get(server_url + "/api/airport", {{"icao_code", code}}, timing.http_timeout_s, &cancel_requests);
  if (r.cancelled()) return std::nullopt;  // the client is stopping: nothing to report
  if (r.response && r.response->is_2xx()) {
    try {
      auto value = parse_json_bounded(r.response->body);
      if (value.is_object()) return value;
      return std::nullopt;  // JSON, but no data
    } catch (const std::exception& e) {
      print("Error fetching airport info for " + code + ": " + e.what());
      return std::nullopt;
    }
  }
  if (!r.response) {
    print("Error fetching airport info for " + code + ": " + r.error);
  } else if (r.response->status == 404) {
    print("Airport " + code + " not found in server database");
  } else {
    print("Error fetching airport info for " + code + ": " + std::to_string(r.response->status) + " - " +
          text::first_chars(r.response->body, 100));
  }
  return std::nullopt;
}

bool TarvikClient::Impl::register_flight_plan() {
  const auto& o = options;
  if (o.atc_mode_enabled && has_text(o.airplane_model) && is_atc_airport_code(*o.airplane_model))
    debug("[DEBUG ATC] ATC mode: Using model '" + *o.airplane_model + "' as ICAO for both departure and arrival airports");
  FlightPlanFields fields{.departure_airport = o.departure_airport,
                          .arrival_airport = o.arrival_airport,
                          .airplane_model = o.airplane_model,
                          .airplane_livery = o.airplane_livery,
                          .callsign = o.callsign,
                          .flightplan_route = std::nullopt,
                          .atc_mode_enabled = o.atc_mode_enabled};
  if (o.flightplan_route) fields.flightplan_route = sanitize_flightplan_route(*o.flightplan_route);
  const auto plan = build_flight_plan(fields);
  if (plan.empty()) {
    debug("[DEBUG ATC] No flight plan data to register (all fields optional)");
    set_plan_result({.outcome = FlightPlanResult::Outcome::not_needed});
    return true;
  }
  debug("[DEBUG ATC] Sending flight plan: " + dump(plan));
  const HttpResult r = http.put_json(server_url + "/api/flightplan", plan, timing.http_timeout_s, &cancel_requests);
  if (r.cancelled()) return false;  // the client is stopping: no outcome to report
  std::optional<nlohmann::json> body;
  if (r.response) body = parse_json(r.response->body);
  if (r.ok() && body) {
    std::string message = "OK";
    if (body->is_object() && body->contains("message")) {
      const auto& m = (*body)["message"];
      message = m.is_string() ? m.get<std::string>() : dump(m);
    }
    debug("[DEBUG ATC] Flight plan registered successfully: " + body_for_debug(message));
    debug("[DEBUG ATC] Server response: " + body_for_debug(dump(*body)));
    set_plan_result({.outcome = FlightPlanResult::Outcome::registered});
    return true;
  }
  const auto critical = [&](const std::string& line) { debug(line, true); };
  if (!r.response) {
    critical("[DEBUG ATC] ERROR registering flight plan: " + r.error);
    critical("[DEBUG ATC]   No response object available");
    set_plan_result({.outcome = FlightPlanResult::Outcome::no_answer, .error = r.error});
    return false;
  }
  const long status = r.response->status;
  const std::string response_text = "[DEBUG ATC]   Response text: " + text::first_chars(r.response->body, 200);
  if (r.response->is_2xx()) {
    // An answer that is not JSON counts as none.
    critical("[DEBUG ATC] ERROR registering flight plan: the answer to PUT " + server_url + "/api/flightplan is not JSON");
    critical("[DEBUG ATC]   No response object available");
    set_plan_result({.outcome = FlightPlanResult::Outcome::no_answer, .error = "the answer is not JSON"});
    return false;
  }
  critical("[DEBUG ATC] ERROR registering flight plan: " + status_error("PUT", server_url + "/api/flightplan", status));
  critical("[DEBUG ATC]   Response status: " + std::to_string(status));
  FlightPlanResult refused{.outcome = FlightPlanResult::Outcome::refused, .status = status};
  refused.body = r.response->body.substr(0, MAX_KEPT_ANSWER_BYTES);
  if (body && body->is_object() && body->contains("detail") && (*body)["detail"].is_string())
    refused.detail = (*body)["detail"].get<std::string>();
  set_plan_result(refused);
  if (!body) {
    critical(response_text);
    return false;
  }
  critical("[DEBUG ATC]   Response JSON: " + body_for_debug(dump(*body)));
  if (!body->is_object()) {
    critical(response_text);
    return false;
  }
  const nlohmann::json detail = body->contains("detail") ? (*body)["detail"] : nlohmann::json("Unknown error");
  const std::string detail_text = detail.is_string() ? detail.get<std::string>() : dump(detail);
  if (status == 400) {
    critical("[DEBUG ATC] Error (400 Bad Request): " + body_for_debug(detail_text));
    if (detail.is_string()) {
      if (text::to_lower_ascii(detail_text).find("invalid airport code") != std::string::npos)
        critical("[DEBUG ATC]   One or more airport codes are invalid");
    } else {
      critical(response_text);
    }
  } else if (status == 422) {
    critical("[DEBUG ATC] Error (422 Unprocessable Entity): " + body_for_debug(detail_text));
  } else {
    critical("[DEBUG ATC] Error (" + std::to_string(status) + "): " + body_for_debug(detail_text));
  }
  return false;
}

void TarvikClient::Impl::start(const std::shared_ptr<Impl>& self) {
  {
    const std::lock_guard lock(lifecycle_mutex);
    if (stop_begun || running || start_active) return;
    start_active = true;
  }
  // A stop waits for start to leave, so nothing of start goes out after the stop's return.
  struct Leave {
    Impl& impl;
    ~Leave() {
      {
        const std::lock_guard lock(impl.lifecycle_mutex);
        impl.start_active = false;
      }
      impl.lifecycle_cv.notify_all();
    }
  } leave{*this};

  start_steps();
  if (stopping()) return;

  const std::lock_guard lock(lifecycle_mutex);
  if (stop_begun) return;  // the stop wins: no send loop after it has begun
  running = true;
  send_thread = BoundedThread([self] { self->send_loop(); });
  debug("[DEBUG ATC] Send thread started - position updates will be sent every 1 second");
}

// The feed, the health check, the flight plan and the zero position; each step is skipped
// once a stop has begun, and a stop cancels the request under way.
void TarvikClient::Impl::start_steps() {
  if (owns_data_source) {
    data_source->start();
    // A stop that came during a long discovery must not leave the feed running.
    const std::lock_guard lock(lifecycle_mutex);
    if (stop_begun) {
      data_source->stop();
      return;
    }
  } else if (options.atc_mode_enabled) {
    debug("[DEBUG ATC] Skipping data source start (ATC mode - using fixed position)");
  }
  if (stopping()) return;

  const HttpResult health = http.get(server_url + "/api/health", {}, timing.http_timeout_s, &cancel_requests);
  if (health.cancelled() || stopping()) return;
  if (health.response && health.response->status == 200) {
    print("Server health check: OK");
  } else if (!health.response) {
    print("⚠ Warning: Could not reach server health endpoint: " + health.error);
    print("  Continuing anyway - will retry on first position update...");
  }

  debug("[DEBUG ATC] Registering flight plan...");
  const bool registered = register_flight_plan();
  if (stopping()) return;
  if (registered) {
    debug("[DEBUG ATC] Flight plan registered successfully");
  } else {
    debug("[DEBUG ATC] ⚠ Warning: Flight plan registration failed, continuing anyway...", true);
  }

  const GPSData zero(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, "", DataSourceType::UDP);
  const HttpResult r =
      http.put_json(api_url, build_position(zero, now(), current_squawk()), timing.http_timeout_s, &cancel_requests);
  if (r.cancelled() || stopping()) return;
  if (r.ok()) {
    debug("[DEBUG ATC] Initial position registered (0,0)");
  } else {
    const std::string error = r.response ? status_error("PUT", api_url, r.response->status) : r.error;
    debug("[DEBUG ATC] ⚠ Warning: Could not register initial position: " + error, true);
    debug("[DEBUG ATC]   Continuing anyway - will retry on first position update...", true);
  }
  last_send_time = 0.0;
}

void TarvikClient::Impl::stop(std::optional<double> withdrawal_timeout_s) {
  BoundedThread thread;
  bool first = false;
  {
    const std::lock_guard lock(lifecycle_mutex);
    first = !stop_begun;
    stop_begun = true;
    running = false;
    cancel_requests = true;  // under the lock: start sees it at its last check at the latest
    thread = std::move(send_thread);
  }
  http.wake();  // the request under way sees its cancel now
  if (!first) {
    // Another thread's stop does the work; wait for it, and give up its withdrawal when told.
    std::unique_lock lock(lifecycle_mutex);
    if (!withdrawal_timeout_s) {
      // The other stop's own bounds: the joins, then the DELETE's deadline.
      const double bound = timing.join_timeout_s + timing.http_timeout_s * HttpSession::DEADLINE_TIMEOUTS + 1.0;
      lifecycle_cv.wait_for(lock, std::chrono::duration<double>(bound), [&] { return stop_done; });
    } else if (!lifecycle_cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, *withdrawal_timeout_s)),
                                      [&] { return stop_done; })) {
      withdrawal_cancel = true;
      http.wake();
      lifecycle_cv.wait_for(lock, std::chrono::milliseconds(4 * HttpSession::CANCEL_CHECK_MS), [&] { return stop_done; });
    }
    return;
  }
  struct Done {
    Impl& impl;
    ~Done() {
      {
        const std::lock_guard lock(impl.lifecycle_mutex);
        impl.stop_done = true;
      }
      impl.lifecycle_cv.notify_all();
    }
  } done{*this};

  stop_signal->request();
  ferrolog.remove_unfinished_at_stop();
  if (owns_data_source) {
    data_source->stop();
  } else if (!data_source) {
    debug("[DEBUG ATC] No data source to stop (ATC mode)");
  }
  // Both end within one cancel check of their request under way.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timing.join_timeout_s));
  {
    std::unique_lock lock(lifecycle_mutex);
    lifecycle_cv.wait_until(lock, deadline, [&] { return !start_active; });
  }
  if (!thread.join_until(deadline)) {
    // Stuck outside the channel (a hook); it holds the client's state and ends at its next
    // look at `running`.
    const std::lock_guard late(lifecycle_mutex);
    late_send_thread = std::move(thread);
  }
  // A server whose name the resolver has not answered and that no request ever reached has
  // nothing to withdraw; asking again would only wait out another lookup.
  if (!http.closed() && http.connections_opened() == 0 && http.lookup_stalled()) http.close();
  if (!http.closed()) {
    double timeout = timing.http_timeout_s;
    if (withdrawal_timeout_s) timeout = std::min(timeout, std::max(0.001, *withdrawal_timeout_s));
    // Not cancelled by the stop: the withdrawal is its last act.
    const HttpResult r = http.del(api_url, timeout, &withdrawal_cancel);
    if (r.response) print("Sent disconnect to server");
    http.close();
  }
}

std::optional<GPSData> TarvikClient::Impl::atc_fix(long long n) const {
  const auto& o = options;
  const double lat = o.atc_latitude.value_or(0.0), lon = o.atc_longitude.value_or(0.0);
  const double alt = o.atc_altitude.value_or(0.0), hdg = o.atc_heading.value_or(0.0);
  const double gs = o.atc_ground_speed.value_or(0.0), vs = o.atc_vertical_speed.value_or(0.0);
  if (n <= 3 || n % 10 == 1) {
    debug("[DEBUG ATC] Using fixed position: lat=" + text::format_fixed(lat, 6) + ", lon=" + text::format_fixed(lon, 6) +
          ", alt=" + text::format_fixed(alt, 1) + "ft, hdg=" + text::format_fixed(hdg, 1) + "°, spd=" +
          text::format_fixed(gs, 1) + "kts");
  }
  return GPSData(lat, lon, alt, hdg, hdg, 0.0, vs, gs,
                 "ATC_FIXED_POSITION:" + text::format_shortest(lat) + "," + text::format_shortest(lon), DataSourceType::UDP);
}

void TarvikClient::Impl::make_tracker() {
  const std::string dep_code = *options.departure_airport, arr_code = *options.arrival_airport;
  const auto dep_info = get_airport_info(dep_code);
  const auto arr_info = get_airport_info(arr_code);
  if (stopping()) return;  // a cancelled lookup is no answer; the next pass never comes
  const auto elevation = [&](const std::string& code, const std::optional<nlohmann::json>& info) {
    if (!info || info->empty()) {
      print("Warning: Airport " + code + " not found in server database, using default altitude 0");
      return 0.0;
    }
    const auto it = info->find("elevation_ft");
    const nlohmann::json value = it != info->end() ? *it : nlohmann::json(0);
    print("Airport " + code + " elevation: " + dump(value) + " ft (from API)");
    return value.is_number() ? value.get<double>() : 0.0;
  };
  const double dep_elev = elevation(dep_code, dep_info);
  const double arr_elev = elevation(arr_code, arr_info);
  const std::string number = has_text(options.callsign) ? *options.callsign : "UNKNOWN";
  aircraft_status_obj.emplace(number, airport(dep_code, dep_elev, {}, {}), airport(arr_code, arr_elev, {}, {}), "", "",
                              number, static_cast<double>(cruise_altitude));
}

void TarvikClient::Impl::track_phase(const GPSData& fix) {
  if (!has_text(options.departure_airport) || !has_text(options.arrival_airport)) {
    if (options.ferrolog_export) ferrolog.warn_missing_airports_once();
    print("No airport information, setting status to unknown");
    set_status("unknown");
    return;
  }
  if (!aircraft_status_obj) make_tracker();
  if (!aircraft_status_obj) return;
  auto& tracker = *aircraft_status_obj;
  const double speed = fix.indicated_air_speed() > 0 ? fix.indicated_air_speed() : fix.ground_speed();
  tracker.set_speed(speed);
  tracker.set_altitude(fix.altitude());
  const std::string before = tracker.get_state();
  const std::optional<std::string> result = tracker.aircraft_state_machine();
  set_status(result.value_or("unknown"));
  const auto blank = [](const std::string& s) { return text::trim(s).empty(); };
  if (result == PHASE_DEPARTING && blank(tracker.departure_time)) tracker.departure_time = format_ledger_datetime(local_time_now());
  if (result == PHASE_LANDED && blank(tracker.arrival_time)) tracker.arrival_time = format_ledger_datetime(local_time_now());
  if (options.ferrolog_export) ferrolog.run_triggers(tracker, result, before, speed);
}

TarvikClient::Impl::Sleep TarvikClient::Impl::send_pass(long long n) {
  const double t = now();
  if (n == 1) debug(std::string("[DEBUG ATC] Send loop iteration #1 - ATC mode: ") + py_bool(options.atc_mode_enabled));
  std::optional<GPSData> fix;
  long long fixes_seen = 0;
  if (options.atc_mode_enabled) {
    fix = atc_fix(n);
  } else {
    // Counted before the look: a fix after it ends the sleep below.
    fixes_seen = data_source->messages_received();
    fix = data_source->get_latest_gps();
    if (fix && !data_source->is_receiving_data(timing.stale_timeout_s)) {
      // Stale: withdraw the aircraft once, then sleep until fresh fixes come.
      if (!stale_disconnect_sent) {
        if (http.del(api_url, timing.http_timeout_s, &cancel_requests).cancelled()) return {};
        stale_disconnect_sent = true;
        feed_changed(FeedEvent::silent);
      }
      return {LONGEST_SLEEP_S, true, fixes_seen};
    }
  }
  if (fix) note_fix(*fix);
  const double since = t - last_send_time;
  // After failures the next try waits its pause, whatever the interval says.
  const bool due = fix.has_value() && since >= timing.update_interval_s && t >= retry_at;
  if (n <= 5) {
    debug("[DEBUG ATC] Loop #" + std::to_string(n) + ": latest_gps=" + py_bool(fix.has_value()) + ", time_since_last=" +
          text::format_fixed(since, 2) + "s, UPDATE_INTERVAL=1.0, should_send=" + py_bool(due));
  }
  if (!fix) return {LONGEST_SLEEP_S, true, fixes_seen};  // nothing to send before the first fix
  if (due) {
    if (stale_disconnect_sent.exchange(false)) feed_changed(FeedEvent::back);
    const std::string squawk = current_squawk();
    const auto body = build_position(*fix, t, squawk);
    debug("[DEBUG ATC] Sending position update #" + std::to_string(n) + ": lat=" + text::format_fixed(fix->latitude(), 6) +
          ", lon=" + text::format_fixed(fix->longitude(), 6) + ", alt=" + text::format_fixed(fix->altitude(), 1) +
          "ft, track=" + text::format_fixed(fix->track(), 1) + "°, speed=" + text::format_fixed(fix->ground_speed(), 1) +
          "kts, squawk=" + squawk);
    track_phase(*fix);
    debug("[DEBUG ATC] PUT " + api_url);
    if (stopping()) return {};
    const HttpResult r = http.put_json(api_url, body, timing.http_timeout_s, &cancel_requests);
    if (r.cancelled()) return {};  // stopped: not a failure of the server
    if (r.ok()) {
      debug("[DEBUG ATC] Position update sent successfully: status=" + std::to_string(r.response->status));
      if (!r.response->body.empty()) {
        if (const auto json = parse_json(r.response->body)) {
          debug("[DEBUG ATC] Server response: " + body_for_debug(dump(*json)));
        } else {
          debug("[DEBUG ATC] Server response (text): " + text::first_chars(r.response->body, 200));
        }
      }
      ++messages_sent;
      note_send(true, {});
      last_send_time = t;
      retry_at = 0.0;
      retry_pause_s = 0.0;
      debug("[DEBUG ATC] Updated last_send_time to " + text::format_fixed(t, 2) + ", next update in 1.0s");
    } else {
      ++http_errors;
      // Not again at once: the interval, then twice as long after each further failure.
      retry_pause_s = retry_pause_s == 0.0 ? timing.update_interval_s
                                           : std::min(retry_pause_s * 2.0, std::max(timing.max_retry_pause_s, timing.update_interval_s));
      retry_at = t + retry_pause_s;
      note_send(false, r.response ? "HTTP " + std::to_string(r.response->status) : text::first_chars(r.error, 120));
      if (r.response) note_send_body(r.response->body);
      if (running) {
        const std::string error = r.response ? status_error("PUT", api_url, r.response->status) : r.error;
        debug("[DEBUG ATC] ✗ HTTP error sending position: " + error, true);
        if (r.response)
          debug("[DEBUG ATC]   Response: " + std::to_string(r.response->status) + " - " + text::first_chars(r.response->body, 100), true);
      }
    }
  }
  // Sleep until the next position is due, or until the fix would go stale if that is sooner.
  const double due_at = std::max(last_send_time + timing.update_interval_s, retry_at);
  const double t_now = now();
  // Even after a slow PUT the pass pause.
  const double earliest = due ? std::max(due_at, t_now + timing.pass_pause_s) : due_at;
  if (!options.atc_mode_enabled) {
    const double stale_at = data_source->last_gps_time() + timing.stale_timeout_s;
    if (earliest < stale_at) {
      // Once due, the position waits (up to a pass pause) for the feed's next fix, so it goes
      // out fresh and the wake-up that brings the fix is the one that sends it.
      const double latest = std::min(earliest + timing.pass_pause_s, stale_at);
      return {std::min(std::max(latest - t_now, 0.001), LONGEST_SLEEP_S), true, fixes_seen, earliest};
    }
    // The fix goes stale first: look then.
    return {std::min(std::max(stale_at - t_now, due ? timing.pass_pause_s : 0.001), LONGEST_SLEEP_S), false, fixes_seen};
  }
  // A fixed position: the due time alone; a floor, in case two clocks disagree.
  return {std::min(std::max(earliest - t_now, 0.001), LONGEST_SLEEP_S), false, fixes_seen};
}

void TarvikClient::Impl::send_loop() {
  debug("[DEBUG ATC] Send loop started");
  const auto signal = stop_signal;
  std::optional<std::uint64_t> listener;
  if (data_source) listener = data_source->add_fix_listener([signal] { signal->fix_arrived(); });
  const std::function<long long()> fixes_now = [this] { return data_source ? data_source->messages_received() : 0; };
  long long n = 0;
  while (running) {
    try {
      const Sleep sleep = send_pass(++n);
      if (!running) break;
      if (sleep.until_fix) {
        signal->wait_for_fix(sleep.seconds, sleep.fixes_seen, fixes_now, sleep.fix_not_before);
      } else {
        signal->wait(sleep.seconds);
      }
    } catch (const std::exception& e) {
      if (running) {
        debug(std::string("[DEBUG ATC] Error in send loop: ") + e.what(), true);
        std::fprintf(stderr, "send loop: %s\n", e.what());
        signal->wait(timing.error_pause_s);
      }
    }
  }
  if (listener) data_source->remove_fix_listener(*listener);
}

// ---------------------------------------------------------------------------------------------

TarvikClient::TarvikClient(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}
TarvikClient::~TarvikClient() {
  if (impl_->running || impl_->send_thread.joinable()) impl_->stop(std::nullopt);
  BoundedThread late;
  {
    const std::lock_guard lock(impl_->lifecycle_mutex);
    late = std::move(impl_->late_send_thread);
  }
  // A send thread that outlived the stop's bounded join (a hook that blocks) is let go: it holds
  // the client's state and ends at its next look at `running`, and from now on it starts no
  // line and no hook call of the owner, who may be gone. A hook call already under way (the
  // one that blocked) still runs to its end: the owner's hooks post to their window through
  // EventLoopPoster, which a window that is gone has detached.
  // One that is just ending (its hook let go a moment ago) gets that moment, so it is joined
  // rather than left to race the owner's teardown.
  constexpr double ENDING_S = 0.1;
  if (late.joinable() && (late.get_id() == std::this_thread::get_id() || !late.join_for(ENDING_S))) {
    *impl_->owner_gone = true;
    late.detach();
  }
}

std::optional<nlohmann::json> TarvikClient::get_airport_info(const std::string& code) { return impl_->get_airport_info(code); }
bool TarvikClient::register_flight_plan() { return impl_->register_flight_plan(); }
void TarvikClient::start() { impl_->start(impl_); }
void TarvikClient::stop() { impl_->stop(std::nullopt); }
void TarvikClient::stop(double withdrawal_timeout_s) { impl_->stop(withdrawal_timeout_s); }
void TarvikClient::update_squawk_code(std::optional<std::string_view> squawk) {
  const std::string code = validate_and_pad_squawk_code(squawk);
  const std::lock_guard lock(impl_->squawk_mutex);
  impl_->squawk_code = code;
}

const std::string& TarvikClient::server_url() const { return impl_->server_url; }
const std::string& TarvikClient::api_url() const { return impl_->api_url; }
HttpSession& TarvikClient::http_session() { return impl_->http; }
std::shared_ptr<SimulatorDataSource> TarvikClient::data_source() const { return impl_->data_source; }
bool TarvikClient::running() const { return impl_->running; }
bool TarvikClient::atc_mode_enabled() const { return impl_->options.atc_mode_enabled; }
std::string TarvikClient::squawk_code() const { return impl_->current_squawk(); }
std::string TarvikClient::current_aircraft_status() const {
  const std::lock_guard lock(impl_->status_mutex);
  return impl_->current_aircraft_status;
}
long long TarvikClient::messages_sent() const { return impl_->messages_sent; }
long long TarvikClient::http_errors() const { return impl_->http_errors; }
bool TarvikClient::stale_disconnect_sent() const { return impl_->stale_disconnect_sent; }
SendStatus TarvikClient::send_status() const {
  SendStatus s;
  {
    const std::lock_guard lock(impl_->report_mutex);
    s = impl_->report;
  }
  s.messages_sent = impl_->messages_sent;
  s.http_errors = impl_->http_errors;
  return s;
}
FlightPlanResult TarvikClient::flight_plan_result() const {
  const std::lock_guard lock(impl_->report_mutex);
  return impl_->plan_result;
}

}  // namespace tarvik
