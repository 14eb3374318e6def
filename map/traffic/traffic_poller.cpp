#include "traffic_poller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "bounded_join.h"
#include "config_utils.h"
#include "heap_release.h"
#include "json_limits.h"
#include "text_utils.h"

namespace tarvik::map {

struct TrafficPoller::Shared {
  Callback callback;
  Options options;

  std::mutex mutex;  // guards everything below
  double latitude = 0.0;
  double longitude = 0.0;
  double radius_miles = TRAFFIC_RADIUS_MILES;
  std::string server_url;
  bool server_from_config = true;
  std::optional<std::string> api_key;
  bool key_from_config = true;
  std::uint64_t auth_version = 0;  // counts changes of the server or the key
  std::vector<OwnFix> own_fixes;   // for the next prepared model, oldest first
  std::vector<std::shared_ptr<TrafficModel>> retired;  // freed by the worker
};

// One start's worker: a fresh one per start, so a let-go thread never sees a later run's stop.
struct TrafficPoller::Run {
  std::mutex mutex;  // guards wake, done, id; with cv
  std::condition_variable cv;
  std::atomic<bool> stop{false};
  bool wake = false;
  bool wake_to_free = false;  // a retired model waits: freed without a poll
  std::atomic<bool> done{false};
  std::thread::id id;
  std::shared_ptr<HttpSession> session;  // guarded by mutex: the worker's, woken by stop()
  BoundedThread thread;
  // Held while the callback runs; stop() takes it once after setting `stop`, so no callback
  // starts after stop() returns.
  std::mutex callback_mutex;
};

namespace {

constexpr std::size_t MAX_REASON_CHARS = 200;
// An answer or a retired model this large gives its pages back to the system.
constexpr std::size_t RELEASE_AFTER_AIRCRAFT = 2000;

double system_wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Longitudes already in range stay bit for bit as given.
double wrapped_longitude(double lon) {
  if (lon >= -180.0 && lon < 180.0) return lon;
  double w = std::fmod(lon + 180.0, 360.0);
  if (w < 0) w += 360.0;
  w -= 180.0;
  return w >= 180.0 ? -180.0 : w;
}

// The server's "detail" of an error body: a text as it is, anything else as JSON text.
std::optional<std::string> detail_of(const std::string& body) {
  const auto json = parse_json_bounded_or_discarded(body);
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find("detail");
  if (it == json.end() || it->is_null()) return std::nullopt;
  std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  if (text::trim(text).empty()) return std::nullopt;
  return text::first_chars(text, MAX_REASON_CHARS);
}

std::optional<std::string> usable_key(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  const auto trimmed = text::trim(*key);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void run_worker(const std::shared_ptr<TrafficPoller::Shared>& shared, const std::shared_ptr<TrafficPoller::Run>& run);

}  // namespace

std::string traffic_base_url(std::string_view server_url) {
  std::string url(server_url);
  if (!text::starts_with(url, "http://") && !text::starts_with(url, "https://")) url.insert(0, "http://");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

HttpQuery traffic_poll_query(double latitude, double longitude, double radius_miles) {
  return {{"lat", text::format_shortest(latitude)},
          {"lon", text::format_shortest(longitude)},
          {"radius_miles", text::format_shortest(radius_miles)}};
}

TrafficPollResult interpret_traffic_result(const HttpResult& result, const std::string& url) {
  HttpResult copy = result;
  return interpret_traffic_result(std::move(copy), url);
}

TrafficPollResult interpret_traffic_result(HttpResult&& result, const std::string& url) {
  return interpret_traffic_result(std::move(result), url, nullptr, 0.0);
}

TrafficPollResult interpret_traffic_result(HttpResult&& result, const std::string& url, TrafficModel* into, double t) {
  TrafficPollResult out;
  if (!result.response) {
    out.state = TrafficPollState::unreachable;
    out.reason = result.error.empty() ? "GET " + url + ": no answer" : result.error;
    return out;
  }
  HttpResponse& response = *result.response;
  out.status = response.status;
  const std::string status_text = "HTTP " + std::to_string(response.status) + " for GET " + url;
  if (response.status == 401 || response.status == 403) {
    out.state = TrafficPollState::key_refused;
    out.reason = detail_of(response.body).value_or(status_text);
    return out;
  }
  if (response.status >= 400) {
    out.state = TrafficPollState::bad_answer;
    const auto detail = detail_of(response.body);
    out.reason = detail ? status_text + ": " + *detail : status_text;
    return out;
  }
  try {
    std::optional<TrafficModel::Batch> batch;
    std::function<void(TrafficReport&&)> each;
    if (into) {
      batch = into->begin_update(t);
      each = [&](TrafficReport&& r) { into->update_with(*batch, r); };
    }
    auto parsed = parse_traffic_text(response.body, each);
    std::string().swap(response.body);  // the text is not needed once read
    if (const auto* failure = std::get_if<JsonParseFailure>(&parsed)) {
      out.state = TrafficPollState::bad_answer;
      out.reason = "GET " + url +
                   (failure->kind == JsonParseFailure::Kind::too_deep ? ": the answer is nested too deeply"
                                                                      : ": the answer is not JSON") +
                   " (line " + std::to_string(failure->position.line) + ", column " +
                   std::to_string(failure->position.column) + ")";
      return out;
    }
    ParsedTraffic& traffic = std::get<ParsedTraffic>(parsed);
    out.aircraft = std::move(traffic.aircraft);
    out.listed = traffic.listed;
    if (into) into->finish_update(*batch);
    out.skipped = traffic.skipped;
    out.numbers_out_of_range = traffic.numbers_out_of_range;
  } catch (const std::runtime_error& e) {
    out.state = TrafficPollState::bad_answer;
    out.reason = "GET " + url + ": " + e.what();
  }
  return out;
}

TrafficPoller::TrafficPoller(Callback callback, Options options) : shared_(std::make_shared<Shared>()) {
  if (!(options.interval_s >= 0.0) || !std::isfinite(options.interval_s)) options.interval_s = TRAFFIC_POLL_INTERVAL_S;
  if (!(options.join_timeout_s >= 0.0) || !std::isfinite(options.join_timeout_s))
    options.join_timeout_s = TRAFFIC_JOIN_TIMEOUT_S;
  if (!options.clock) options.clock = system_wall_clock;
  shared_->callback = std::move(callback);
  if (options.server_url) {
    shared_->server_url = *options.server_url;
    shared_->server_from_config = false;
  }
  if (options.api_key) {
    shared_->api_key = options.api_key;
    shared_->key_from_config = false;
  }
  shared_->options = std::move(options);
  set_centre(shared_->options.latitude, shared_->options.longitude);
  set_radius(shared_->options.radius_miles);
}

TrafficPoller::~TrafficPoller() { stop(); }

void TrafficPoller::start() {
  const std::lock_guard lock(run_mutex_);
  if (run_ && !run_->done) return;
  if (run_ && run_->thread.joinable()) run_->thread.join();  // ended by itself
  auto run = std::make_shared<Run>();
  {
    // The worker waits for its id before it can reach the callback (and stop() from it).
    const std::lock_guard run_lock(run->mutex);
    run->thread = BoundedThread([shared = shared_, run] { run_worker(shared, run); });
    run->id = run->thread.get_id();
  }
  run_ = std::move(run);
}

bool TrafficPoller::stop() {
  std::shared_ptr<Run> run;
  {
    const std::lock_guard lock(run_mutex_);
    run = std::move(run_);
    run_.reset();
  }
  if (!run) return true;
  std::shared_ptr<HttpSession> session;
  {
    const std::lock_guard lock(run->mutex);
    run->stop = true;
    session = run->session;
  }
  run->cv.notify_all();
  if (session) session->wake();  // a request under way drops its connection now
  if (std::this_thread::get_id() == run->id) {
    // From the callback: the worker ends when the callback returns.
    run->thread.detach();
    const std::lock_guard lock(run_mutex_);
    let_go_.push_back(std::move(run));
    return false;
  }
  { const std::lock_guard wait_for_callback(run->callback_mutex); }
  if (run->thread.join_for(shared_->options.join_timeout_s)) return true;
  run->thread.detach();  // it holds what it touches and stays silent
  const std::lock_guard lock(run_mutex_);
  let_go_.push_back(std::move(run));
  return false;
}

bool TrafficPoller::running() const {
  const std::lock_guard lock(run_mutex_);
  return run_ && !run_->done;
}

bool TrafficPoller::worker_finished() const {
  const std::lock_guard lock(run_mutex_);
  if (run_ && !run_->done) return false;
  for (const auto& r : let_go_)
    if (!r->done) return false;
  return true;
}

void TrafficPoller::wake() {
  const std::lock_guard lock(run_mutex_);
  if (!run_) return;
  {
    const std::lock_guard run_lock(run_->mutex);
    run_->wake = true;
  }
  run_->cv.notify_all();
}

void TrafficPoller::set_centre(double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->latitude = std::clamp(latitude, -90.0, 90.0);
    shared_->longitude = wrapped_longitude(longitude);
  }
  wake();
}

void TrafficPoller::set_radius(double radius_miles) {
  if (!std::isfinite(radius_miles) || !(radius_miles > 0.0)) return;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->radius_miles = radius_miles;
  }
  wake();
}

void TrafficPoller::set_server_url(std::string server_url) {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->server_url = std::move(server_url);
    shared_->server_from_config = false;
    ++shared_->auth_version;
  }
  wake();
}

void TrafficPoller::set_api_key(std::optional<std::string> api_key) {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->api_key = std::move(api_key);
    shared_->key_from_config = false;
    ++shared_->auth_version;
  }
  wake();
}

void TrafficPoller::poll_now() { wake(); }

void TrafficPoller::add_own_fix(const OwnFix& fix) {
  if (!shared_->options.prepare_model) return;
  const std::lock_guard lock(shared_->mutex);
  auto& fixes = shared_->own_fixes;
  if (fixes.size() >= MAX_PENDING_OWN_FIXES) fixes.erase(fixes.begin());
  fixes.push_back(fix);
}

void TrafficPoller::retire(std::shared_ptr<TrafficModel> model) {
  if (!model) return;
  {
    const std::lock_guard lock(run_mutex_);
    if (run_ && !run_->done) {
      {
        const std::lock_guard shared_lock(shared_->mutex);
        shared_->retired.push_back(std::move(model));
      }
      const std::lock_guard run_lock(run_->mutex);
      run_->wake_to_free = true;
      run_->cv.notify_all();
      return;
    }
  }
  model.reset();
}

namespace {

void run_worker(const std::shared_ptr<TrafficPoller::Shared>& shared, const std::shared_ptr<TrafficPoller::Run>& run) {
  struct DoneGuard {
    TrafficPoller::Run& run;
    ~DoneGuard() {
      {
        const std::lock_guard lock(run.mutex);
        run.done = true;
      }
      run.cv.notify_all();
    }
  } done_guard{*run};
  { const std::lock_guard wait_for_start(run->mutex); }
  const auto& options = shared->options;
  try {
    // The configuration files are read here, not on the caller's thread; a value set
    // meanwhile wins.
    bool need_server, need_key;
    {
      const std::lock_guard lock(shared->mutex);
      need_server = shared->server_from_config;
      need_key = shared->key_from_config;
    }
    if (need_server || need_key) {
      std::optional<std::string> server = need_server ? std::optional(get_server_url()) : std::nullopt;
      std::optional<std::string> key = need_key ? get_grisom_api_key() : std::nullopt;
      const std::lock_guard lock(shared->mutex);
      if (need_server && shared->server_from_config) {
        shared->server_url = *server;
        shared->server_from_config = false;
      }
      if (need_key && shared->key_from_config) {
        shared->api_key = key;
        shared->key_from_config = false;
      }
    }

    std::shared_ptr<HttpSession> session;
    std::optional<std::uint64_t> session_version;
    std::optional<TrafficModel> model;  // prepare_model only: what the answers built so far
    std::optional<std::uint64_t> model_version;
    std::optional<std::string> model_key;
    // After a large answer, the pages freed with it go back to the system before the next
    // request: by then the receiver has long drawn it, so taking the heap's locks stalls no one.
    bool release_pending = false;
    const auto free_retired = [&] {
      std::vector<std::shared_ptr<TrafficModel>> retired;
      {
        const std::lock_guard lock(shared->mutex);
        retired.swap(shared->retired);
      }
      for (const auto& m : retired)
        if (m->size() >= RELEASE_AFTER_AIRCRAFT) release_pending = true;
      retired.clear();
    };
    while (!run->stop) {
      {
        const std::lock_guard lock(run->mutex);
        run->wake = false;
        run->wake_to_free = false;
      }
      free_retired();
      if (release_pending) {
        release_free_heap();
        release_pending = false;
      }
      double latitude, longitude, radius;
      std::string server;
      std::optional<std::string> key;
      std::uint64_t version = 0;
      {
        const std::lock_guard lock(shared->mutex);
        latitude = shared->latitude;
        longitude = shared->longitude;
        radius = shared->radius_miles;
        server = shared->server_url;
        key = usable_key(shared->api_key);
        version = shared->auth_version;
      }
      const std::string base = traffic_base_url(server);
      TrafficPollResult result;
      std::optional<TrafficModel> next;  // prepare_model: this answer's model while it is read
      if (!key) {
        session.reset();
        session_version.reset();
        result.state = TrafficPollState::not_configured;
        result.reason = "No API key configured";
      } else {
        if (!session || session_version != version) {
          HttpSession::Options session_options;
          session_options.default_headers = {{"X-API-Key", *key}, {"Content-Type", "application/json"}};
          session_options.ca_file = options.ca_file;
          session_options.max_response_bytes = options.max_answer_bytes;
          session = std::make_shared<HttpSession>(std::move(session_options));
          session_version = version;
          const std::lock_guard lock(run->mutex);
          run->session = session;
        }
        const std::string url = base + "/api/traffic";
        HttpResult http = session->get(url, traffic_poll_query(latitude, longitude, radius), options.request_timeout_s, &run->stop);
        const double arrived = options.clock();
        if (run->stop) break;
        if (options.prepare_model && http.response && http.response->status < 400) {
          // The answer goes straight into a copy of the model as it is read, with the own
          // fixes handed over meanwhile before it; the copy is dropped if the answer is bad.
          bool stale_now;
          std::vector<OwnFix> own_fixes;
          {
            const std::lock_guard lock(shared->mutex);
            stale_now = shared->auth_version != version;
            if (!stale_now) own_fixes.swap(shared->own_fixes);
          }
          if (!stale_now) {
            // Another server or key: its traffic starts afresh.
            if (!model || model_version != version) {
              model.emplace(options.model_options);
              model_key.reset();
            }
            model_version = version;
            if (model_key != key) {
              model->set_own_api_key(key ? std::optional<std::string_view>(*key) : std::nullopt);
              model_key = key;
            }
            for (const OwnFix& fix : own_fixes) model->set_own_position(fix);
            next.emplace(*model);
          }
        }
        result = interpret_traffic_result(std::move(http), url, next ? &*next : nullptr, arrived);
        result.time = arrived;
      }
      if (!key) result.time = options.clock();
      result.latitude = latitude;
      result.longitude = longitude;
      result.radius_miles = radius;
      result.server_url = base;
      if (run->stop) break;
      bool stale;
      {
        const std::lock_guard lock(shared->mutex);
        stale = shared->auth_version != version;
      }
      if (next && !stale && result.state == TrafficPollState::ok) {
        model = std::move(*next);
        result.model = std::make_shared<TrafficModel>(*model);
      }
      next.reset();
      if (!stale) {
        const std::lock_guard lock(run->callback_mutex);
        if (run->stop) break;
        try {
          if (shared->callback) shared->callback(result);
        } catch (const std::exception&) {
          // A failing receiver must not end the polling.
        }
      }
      if (result.listed >= RELEASE_AFTER_AIRCRAFT) release_pending = true;
      result = TrafficPollResult();  // the receiver holds its own copy
      std::unique_lock lock(run->mutex);
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(options.interval_s));
      while (!run->stop && !run->wake) {
        if (run->wake_to_free) {
          run->wake_to_free = false;
          lock.unlock();
          free_retired();
          lock.lock();
          continue;
        }
        if (run->cv.wait_until(lock, until, [&] { return run->stop.load() || run->wake || run->wake_to_free; })) continue;
        break;  // the interval is over
      }
    }
    free_retired();
  } catch (const std::exception&) {
    // Only allocation throws here; the worker ends and running() says so.
  }
}

}  // namespace

}  // namespace tarvik::map
