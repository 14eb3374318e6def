#include "fake_mp_server.h"

#include "temp_dir.h"
#ifdef TARVIK_TEST_TLS
#include "test_certificate.h"
#endif

#include <httplib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace tarvik::testing {

namespace {

double steady_now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point deadline_after(double timeout_s) {
  // Capped, so that a huge time-out cannot overflow the clock.
  const double capped_s = std::clamp(timeout_s, 0.0, 86400.0);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(capped_s));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding as forms do it: "%XX" is a byte and "+" a space.
std::string decode_query_part(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const auto item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode_query_part(item), "");
    } else {
      out.emplace_back(decode_query_part(item.substr(0, eq)), decode_query_part(item.substr(eq + 1)));
    }
  }
  return out;
}

bool is_injected_header(const std::string& name) {
  // httplib adds these to every request it receives; the client never sent them.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

#ifdef _WIN32
constexpr socket_t NO_SOCKET = INVALID_SOCKET;
void shutdown_both(socket_t s) { ::shutdown(s, SD_BOTH); }
void ignore_sigpipe() {}
#else
constexpr socket_t NO_SOCKET = -1;
void shutdown_both(socket_t s) { ::shutdown(s, SHUT_RDWR); }

std::optional<int> port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return std::nullopt;
}

// The accepted socket of the calling connection thread: the one whose two ends have these
// ports. httplib does not hand its socket to a handler, so it is looked up among the
// process's open files; it stays open while its own thread runs the handler. Other threads
// open and close descriptors meanwhile, which is harmless here (both ports must match), so
// the scan uses plain system calls that the race detector does not watch. Returns a
// duplicate that the caller owns, or -1.
int dup_accepted_socket(int local_port, int remote_port) {
  const long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int found = -1;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n && found < 0;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
      at += entry->reclen;
      const std::string_view name(entry->name);
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      const int fd = std::atoi(entry->name);
      sockaddr_storage local{}, peer{};
      socklen_t local_size = sizeof local, peer_size = sizeof peer;
      if (::syscall(SYS_getsockname, fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
      if (::syscall(SYS_getpeername, fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
      if (port_of(local) != local_port || port_of(peer) != remote_port) continue;
      found = static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0));
    }
    if (found >= 0) break;
  }
  ::syscall(SYS_close, dir);
  return found;
}

void ignore_sigpipe() {
  // httplib writes with plain send(): a client that has gone, or a connection the fake cut
  // itself, must give EPIPE, not end the test process.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}
#endif

// One accepted connection, so that stop() can end it without racing the connection thread's
// own close. On Linux `fd` is a duplicate of its socket; on Windows the socket itself, which
// the server closes only after it is forgotten here.
struct Connection {
  socket_t fd = NO_SOCKET;
};

thread_local Connection* current_connection = nullptr;

std::string key_of(const std::string& method, const std::string& path) { return method + " " + path; }

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_value(const std::string& name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Reply Reply::json(int status, const nlohmann::ordered_json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = "text/plain; charset=utf-8";
  return reply;
}

struct FakeMultiplayerServer::Impl {
  struct Script {
    std::deque<Reply> queue;
    Handler handler;
  };

  std::optional<TempDir> certificate_dir;
  std::filesystem::path certificate_file;
  std::unique_ptr<httplib::Server> server;
  std::atomic<bool> listen_ended{false};

  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  mutable std::condition_variable recorded;  // a request was recorded, or the server stops
  std::condition_variable stop_cv;           // wakes delays and trickles at stop
  // guarded by mutex: written by connection threads, read by any
  std::vector<RecordedRequest> requests;
  // guarded by mutex: written by the test, read by connection threads
  std::map<std::string, Script> scripts;
  std::map<std::string, double> airports;
  nlohmann::ordered_json traffic = nlohmann::ordered_json::array();
  nlohmann::ordered_json client_version = {{"latest_version", "1.0.0"}};

  std::mutex connection_mutex;
  std::vector<Connection*> connections;  // guarded by connection_mutex

  void handle(const httplib::Request& req, httplib::Response& res);
  Reply default_reply(const RecordedRequest& request) const;  // caller holds mutex
  bool sleep_unless_stopping(double seconds);
  void attach_current_connection(const httplib::Request& req);
  void set_current_socket(socket_t sock);
  void drop_current_connection();
  void add_connection(Connection* connection);
  void remove_connection(Connection* connection);
  void shut_down();
};

namespace {

// httplib's task queue, replaced by one thread per connection: a kept-alive connection then
// never holds back another one, and each connection is known for stop().
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(FakeMultiplayerServer::Impl& impl) : impl_(impl) {}
  ~ConnectionThreads() override { shutdown(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    reap_finished();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([&impl = impl_, fn = std::move(fn), finished] {
                          Connection connection;
                          impl.add_connection(&connection);
                          current_connection = &connection;
                          fn();
                          current_connection = nullptr;
                          impl.remove_connection(&connection);
                          finished->store(true);
                        }),
                        finished});
  }

  void shutdown() override {
    std::vector<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void reap_finished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  FakeMultiplayerServer::Impl& impl_;
  std::mutex mutex_;
  std::vector<Worker> workers_;  // guarded by mutex_
};

}  // namespace

void FakeMultiplayerServer::Impl::add_connection(Connection* connection) {
  std::lock_guard lock(connection_mutex);
  connections.push_back(connection);
}

void FakeMultiplayerServer::Impl::remove_connection(Connection* connection) {
  std::lock_guard lock(connection_mutex);
  connections.erase(std::remove(connections.begin(), connections.end(), connection), connections.end());
#ifndef _WIN32
  // httplib has closed its own descriptor by now; closing the duplicate lets the socket go.
  if (connection->fd != NO_SOCKET) ::close(connection->fd);
#endif
  connection->fd = NO_SOCKET;
}

void FakeMultiplayerServer::Impl::attach_current_connection([[maybe_unused]] const httplib::Request& req) {
#ifndef _WIN32
  Connection* connection = current_connection;
  if (connection == nullptr) return;
  std::lock_guard lock(connection_mutex);
  if (connection->fd != NO_SOCKET) return;
  connection->fd = dup_accepted_socket(req.local_port, req.remote_port);
  if (stopping.load() && connection->fd != NO_SOCKET) shutdown_both(connection->fd);
#endif
}

// The socket of the calling connection thread, or NO_SOCKET once it is done with it.
void FakeMultiplayerServer::Impl::set_current_socket(socket_t sock) {
  Connection* connection = current_connection;
  if (connection == nullptr) return;
  std::lock_guard lock(connection_mutex);
  connection->fd = sock;
  if (stopping.load() && sock != NO_SOCKET) shutdown_both(sock);
}

void FakeMultiplayerServer::Impl::drop_current_connection() {
  Connection* connection = current_connection;
  if (connection == nullptr) return;
  std::lock_guard lock(connection_mutex);
  if (connection->fd != NO_SOCKET) shutdown_both(connection->fd);
}

bool FakeMultiplayerServer::Impl::sleep_unless_stopping(double seconds) {
  std::unique_lock lock(mutex);
  return !stop_cv.wait_until(lock, deadline_after(seconds), [this] { return stopping.load(); });
}

void FakeMultiplayerServer::Impl::shut_down() {
  if (stopping.exchange(true)) return;
  {
    // Taken and released so that no waiter misses the flag between its check and its wait.
    std::lock_guard lock(mutex);
  }
  stop_cv.notify_all();
  recorded.notify_all();
  server->stop();
  std::lock_guard lock(connection_mutex);
  for (Connection* connection : connections) {
    if (connection->fd != NO_SOCKET) shutdown_both(connection->fd);
  }
}

Reply FakeMultiplayerServer::Impl::default_reply(const RecordedRequest& request) const {
  using nlohmann::ordered_json;
  const auto key = key_of(request.method, request.path);
  if (key == "GET /api/health") return Reply::json(200, {{"status", "ok"}, {"uptime_seconds", 12345}});
  if (key == "PUT /api/flightplan") return Reply::json(200, {{"message", "Flight plan registered"}});
  if (key == "PUT /api/position") return Reply::json(200, {{"status", "ok"}});
  if (key == "DELETE /api/position") return Reply::json(200, {{"status", "removed"}});
  if (key == "GET /api/airport") {
    const auto code = request.query_value("icao_code");
    if (!code) {
      return Reply::json(422, {{"detail", ordered_json::array({{{"loc", {"query", "icao_code"}},
                                                                 {"msg", "field required"},
                                                                 {"type", "value_error.missing"}}})}});
    }
    const auto found = airports.find(*code);
    if (found == airports.end()) return Reply::json(404, {{"detail", "Airport not found"}});
    return Reply::json(200, {{"icao_code", found->first}, {"elevation_ft", found->second}});
  }
  if (key == "GET /api/traffic") return Reply::json(200, {{"traffic", traffic}});
  if (key == "GET /api/client/version") return Reply::json(200, client_version);
  return Reply::json(404, {{"detail", "Not Found"}});
}

void FakeMultiplayerServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  attach_current_connection(req);

  RecordedRequest request;
  request.method = req.method;
  request.path = req.path;
  if (const auto q = req.target.find('?'); q != std::string::npos) request.raw_query = req.target.substr(q + 1);
  request.query = parse_query(request.raw_query);
  for (const auto& [name, value] : req.headers) {
    if (!is_injected_header(name)) request.headers.emplace_back(name, value);
  }
  request.body = req.body;
  if (!req.body.empty()) {
    auto parsed = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!parsed.is_discarded()) request.json = std::move(parsed);
  }
  request.steady_s = steady_now_s();
  request.wall_s = wall_now_s();
  request.remote_port = req.remote_port;

  Reply reply;
  Handler handler;
  {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    recorded.notify_all();
    auto script = scripts.find(key_of(request.method, request.path));
    if (script != scripts.end() && !script->second.queue.empty()) {
      reply = std::move(script->second.queue.front());
      script->second.queue.pop_front();
    } else if (script != scripts.end() && script->second.handler) {
      handler = script->second.handler;
    } else {
      reply = default_reply(request);
    }
  }
  // Outside the lock, so that a handler may script the server.
  if (handler) reply = handler(request);

  if (reply.delay_s > 0) sleep_unless_stopping(reply.delay_s);
  if (reply.drop_connection || stopping.load()) {
    drop_current_connection();
    return;
  }

  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  const bool streamed = reply.reset_mid_body || (reply.trickle_interval_s > 0 && !reply.body.empty());
  if (!streamed) {
    if (reply.content_type.empty()) {
      res.body = reply.body;
    } else {
      res.set_content(reply.body, reply.content_type);
    }
    return;
  }

  // A reset declares the whole body (at least one byte) and ends after half of it.
  auto body = std::make_shared<const std::string>(std::move(reply.body));
  const std::size_t declared = reply.reset_mid_body ? std::max<std::size_t>(body->size(), 1) : body->size();
  const std::size_t sent = reply.reset_mid_body ? body->size() / 2 : body->size();
  const double interval_s = reply.trickle_interval_s;
  res.set_content_provider(declared, reply.content_type,
                           [this, body, sent, interval_s](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset >= sent) return false;
                             if (interval_s > 0) {
                               if (!sleep_unless_stopping(interval_s)) return false;
                               return sink.write(body->data() + offset, 1);
                             }
                             return sink.write(body->data() + offset, sent - offset);
                           });
}

#ifdef _WIN32
namespace {
// httplib hands a connection's socket to no handler. On Windows the header-only form lets us
// take its place in the one call that owns the socket, and so know it without a search.
class TrackedServer : public httplib::Server {
 public:
  explicit TrackedServer(FakeMultiplayerServer::Impl& impl) : impl_(impl) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    impl_.set_current_socket(sock);
    const bool ok = httplib::detail::process_server_socket(
        svr_sock_, sock, std::numeric_limits<std::size_t>::max(), CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND,
        CPPHTTPLIB_READ_TIMEOUT_SECOND, CPPHTTPLIB_READ_TIMEOUT_USECOND, CPPHTTPLIB_WRITE_TIMEOUT_SECOND,
        CPPHTTPLIB_WRITE_TIMEOUT_USECOND, [this](httplib::Stream& strm, bool close_connection, bool& connection_closed) {
          return process_request(strm, close_connection, connection_closed, nullptr);
        });
    impl_.set_current_socket(NO_SOCKET);
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return ok;
  }

  FakeMultiplayerServer::Impl& impl_;
};
}  // namespace
#endif

FakeMultiplayerServer::FakeMultiplayerServer(Options options) : impl_(std::make_unique<Impl>()) {
  ignore_sigpipe();
  Impl& impl = *impl_;
  if (options.https) {
#ifndef TARVIK_TEST_TLS
    throw std::runtime_error("fake multiplayer server: no HTTPS in this build");
#else
    impl.certificate_dir.emplace();
    const auto certificate = make_self_signed_certificate(impl.certificate_dir->path(), options.certificate_name);
    impl.certificate_file = certificate.cert_file;
    impl.server = std::make_unique<httplib::SSLServer>(certificate.cert_file.string().c_str(), certificate.key_file.string().c_str());
#endif
  } else {
#ifdef _WIN32
    impl.server = std::make_unique<TrackedServer>(impl);
#else
    impl.server = std::make_unique<httplib::Server>();
#endif
  }
  if (!impl.server->is_valid()) throw std::runtime_error("fake multiplayer server: cannot set up the server");

  impl.server->new_task_queue = [&impl] { return new ConnectionThreads(impl); };
  // Clients keep one connection for many requests; httplib's default closes it after five.
  impl.server->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  // httplib writes the headers and the body apart; with Nagle's algorithm the body would
  // wait for the client's delayed acknowledgement.
  impl.server->set_tcp_nodelay(true);
  const auto handle = [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res); };
  impl.server->Get(".*", handle);
  impl.server->Put(".*", handle);
  impl.server->Post(".*", handle);
  impl.server->Delete(".*", handle);
  impl.server->Patch(".*", handle);
  impl.server->Options(".*", handle);

  if (options.port == 0) {
    const int bound = impl.server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) throw std::runtime_error("fake multiplayer server: cannot bind a port");
    port_ = static_cast<std::uint16_t>(bound);
  } else {
    if (!impl.server->bind_to_port("127.0.0.1", options.port)) {
      throw std::runtime_error("fake multiplayer server: cannot bind port " + std::to_string(options.port));
    }
    port_ = options.port;
  }

  listen_thread_ = std::thread([&impl] {
    impl.server->listen_after_bind();
    impl.listen_ended.store(true);
  });
  // httplib ignores a stop() that comes before its accept loop runs.
  while (!impl.server->is_running() && !impl.listen_ended.load()) std::this_thread::yield();

  lifetime_thread_ = std::thread([&impl, lifetime_s = options.lifetime_s] {
    {
      std::unique_lock lock(impl.mutex);
      impl.stop_cv.wait_until(lock, deadline_after(lifetime_s), [&impl] { return impl.stopping.load(); });
    }
    impl.shut_down();
  });
}

FakeMultiplayerServer::~FakeMultiplayerServer() { stop(); }

void FakeMultiplayerServer::stop() {
  impl_->shut_down();
  std::lock_guard lock(join_mutex_);
  if (listen_thread_.joinable()) listen_thread_.join();
  if (lifetime_thread_.joinable()) lifetime_thread_.join();
}

std::string FakeMultiplayerServer::base_url() const {
  return std::string(impl_->certificate_file.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path FakeMultiplayerServer::certificate_file() const { return impl_->certificate_file; }

void FakeMultiplayerServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[key_of(method, path)].handler = std::move(handler);
}

void FakeMultiplayerServer::set_reply(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeMultiplayerServer::enqueue(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[key_of(method, path)].queue.push_back(std::move(reply));
}

void FakeMultiplayerServer::clear_script(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.erase(key_of(method, path));
}

void FakeMultiplayerServer::set_airport(const std::string& icao_code, double elevation_ft) {
  std::lock_guard lock(impl_->mutex);
  impl_->airports[icao_code] = elevation_ft;
}

void FakeMultiplayerServer::set_traffic(nlohmann::ordered_json aircraft) {
  std::lock_guard lock(impl_->mutex);
  impl_->traffic = std::move(aircraft);
}

void FakeMultiplayerServer::set_client_version(nlohmann::ordered_json body) {
  std::lock_guard lock(impl_->mutex);
  impl_->client_version = std::move(body);
}

std::vector<RecordedRequest> FakeMultiplayerServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeMultiplayerServer::requests_for(const std::string& method,
                                                                 const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& request : impl_->requests) {
    if (request.method == method && request.path == path) out.push_back(request);
  }
  return out;
}

int FakeMultiplayerServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const auto& request) {
    return request.method == method && request.path == path;
  }));
}

void FakeMultiplayerServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

bool FakeMultiplayerServer::wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                                       double timeout_s) const {
  std::unique_lock lock(impl_->mutex);
  impl_->recorded.wait_until(lock, deadline_after(timeout_s),
                             [&] { return impl_->stopping.load() || done(impl_->requests); });
  return done(impl_->requests);
}

bool FakeMultiplayerServer::wait_for_count(const std::string& method, const std::string& path, int n,
                                           double timeout_s) const {
  return wait_until(
      [&](const std::vector<RecordedRequest>& requests) {
        return std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
                 return request.method == method && request.path == path;
               }) >= n;
      },
      timeout_s);
}

}  // namespace tarvik::testing
