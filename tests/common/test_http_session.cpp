#include "http_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "net.h"
#include "platform_limits.h"
#include "raw_tcp.h"
#include "temp_dir.h"
#include "fake_mp_server.h"
#ifdef TARVIK_TEST_TLS
#include "test_certificate.h"
#endif

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as they came over the wire
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;

  std::size_t count(const std::string& header) const { return headers.count(header); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "(absent)" : it->second;
  }
};

// A cpp-httplib server (HTTP, or HTTPS with a certificate) on 127.0.0.1 and a free port. It
// records every request before its handler runs, answers 200 "ok" where no route of the test
// matches, and stops with the test. Its lock and condition also serve the handlers, so a
// waiting handler wakes at once when the server stops.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  TestServer() : server_(std::make_unique<httplib::Server>()) {}
#ifdef TARVIK_TEST_TLS
  explicit TestServer(const testing::TestCertificate& cert)
      : server_(std::make_unique<httplib::SSLServer>(cert.cert_file.string().c_str(), cert.key_file.string().c_str())), scheme_("https") {
    if (!server_->is_valid()) throw std::runtime_error("the HTTPS test server does not take the certificate");
  }
#endif
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Routes go in before start(); the first that matches answers.
  void on(const std::string& method, const std::string& pattern, Handler handler) {
    auto recorded = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      update([&] { seen_.push_back({req.method, req.target, req.body, req.headers, req.remote_port}); });
      handler(req, res);
    };
    if (method == "GET") server_->Get(pattern, recorded);
    else if (method == "PUT") server_->Put(pattern, recorded);
    else if (method == "DELETE") server_->Delete(pattern, recorded);
    else if (method == "POST") server_->Post(pattern, recorded);
    else throw std::invalid_argument(method);
  }

  // Listens on 127.0.0.1; `url_host` is the name that url() gives clients.
  void start(const std::string& url_host = "127.0.0.1") {
    for (const char* method : {"GET", "PUT", "DELETE", "POST"}) {
      on(method, ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    }
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_->set_keep_alive_max_count(1000);
    server_->set_keep_alive_timeout(1);
    server_->set_tcp_nodelay(true);  // else head and body wait out delayed ACKs  // an idle connection left open delays stop() by this much
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server cannot listen");
    host_ = url_host;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop runs would not end it.
    const auto limit = Clock::now() + 5s;
    while (!server_->is_running() && Clock::now() < limit) std::this_thread::yield();
  }

  void stop() {
    update([&] { stopping_ = true; });
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  std::string url(const std::string& path) const { return scheme_ + "://" + host_ + ":" + std::to_string(port_) + path; }

  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Changes state that handlers or the test wait for.
  template <class Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    cv_.notify_all();
  }
  // Waits until `ready()` holds (checked under the server's lock) or the time is up or the
  // server stops; gives ready().
  template <class Ready>
  bool wait_for(Ready ready, Clock::duration limit = 5s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return stopping_ || ready(); });
    return ready();
  }
  // A handler's pause that ends early when the server stops.
  void pause(Clock::duration length) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, length, [&] { return stopping_; });
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  std::string host_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;            // guarded by mutex_
  std::vector<SeenRequest> seen_;    // guarded by mutex_
};

// A raw TCP socket on 127.0.0.1 and a free port that never accepts by itself.
class RawPort {
 public:
  using Mode = testing::RawTcpPort::Mode;
  static constexpr Mode Refusing = Mode::refusing;
  static constexpr Mode Listening = Mode::listening;
  static constexpr Mode QueueFull = Mode::backlog_full;

  explicit RawPort(Mode mode) : raw_(mode) {}

  // Accepts one connection, reads the request head, answers 204 and gives the head as it came
  // over the wire; empty when no request came within 5 s.
  std::string serve_one() const {
    if (net::wait_readable(raw_.socket(), 5.0, nullptr) != net::Wait::ready) return "";
    net::Socket conn;
    try {
      conn = net::accept_connection(raw_.socket());
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && net::wait_readable(conn, 5.0, nullptr) == net::Wait::ready) {
        const auto got = net::receive_some(conn, buffer, sizeof buffer);
        if (got == 0) break;
        head.append(buffer, got);
      }
      net::send_all(conn, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 5.0, nullptr);
      return head;
    } catch (const net::SocketError&) {
      return "";
    }
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(raw_.port()) + path; }
  // Readable once a connection waits in its queue.
  const net::Socket& listener() const { return raw_.socket(); }

 private:
  testing::RawTcpPort raw_;
};

HttpSession::Options api_options() {
  return {.default_headers = {{"X-API-Key", "key-123"}, {"Content-Type", "application/json"}}};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(HttpSession, SendsTheDefaultHeadersWithEveryMethodAndABodyOnlyWithPut) {
  TestServer server;
  server.start();
  HttpSession session(api_options());

  ASSERT_TRUE(session.get(server.url("/api/health")).ok());
  ASSERT_TRUE(session.put_json(server.url("/api/position"), {{"latitude", 47.26}}).ok());
  ASSERT_TRUE(session.del(server.url("/api/position")).ok());

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  const char* methods[] = {"GET", "PUT", "DELETE"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(seen[i].method, methods[i]);
    EXPECT_EQ(seen[i].header("X-API-Key"), "key-123");
    EXPECT_EQ(seen[i].count("Content-Type"), 1u);
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[i].count("Expect"), 0u);
  }
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].count("Content-Length"), 0u);
  EXPECT_EQ(seen[1].body, R"({"latitude":47.26})");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].count("Content-Length"), 0u);
}

// A default header with an empty value goes out empty rather than being left out.
TEST(HttpSession, SendsADefaultHeaderWithAnEmptyValue) {
  RawPort port(RawPort::Listening);
  std::string head;
  std::thread server([&] { head = port.serve_one(); });
  HttpSession session({.default_headers = {{"X-API-Key", ""}, {"Content-Type", "application/json"}}});
  const auto result = session.del(port.url("/api/position"));
  server.join();

  ASSERT_TRUE(result.response) << result.error;
  EXPECT_EQ(result.response->status, 204);
  EXPECT_THAT(head, StartsWith("DELETE /api/position HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-API-Key:\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/json\r\n"));
}

struct QueryCase {
  const char* name;
  std::string path;
  HttpQuery query;
  std::string target;
};
void PrintTo(const QueryCase& row, std::ostream* os) { *os << row.name; }

class HttpSessionQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(HttpSessionQuery, IsPercentEncodedAndAppended) {
  const auto& row = GetParam();
  TestServer server;
  server.start();
  HttpSession session;

  ASSERT_TRUE(session.get(server.url(row.path), row.query).ok());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, row.target);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpSessionQuery,
    ::testing::Values(
        QueryCase{"None", "/api/health", {}, "/api/health"},
        QueryCase{"Plain", "/api/airport", {{"icao_code", "EDDF"}}, "/api/airport?icao_code=EDDF"},
        QueryCase{"ReservedCharacters", "/api/traffic", {{"q", "a b&c=d/?#+%"}}, "/api/traffic?q=a%20b%26c%3Dd%2F%3F%23%2B%25"},
        QueryCase{"Utf8", "/api/airport", {{"name", "Z\xC3\xBCrich"}}, "/api/airport?name=Z%C3%BCrich"},
        QueryCase{"EncodedName", "/api/traffic", {{"a b", "1"}}, "/api/traffic?a%20b=1"},
        QueryCase{"SeveralAfterAnExistingQuery", "/api/traffic?x=1", {{"a", "1"}, {"b", ""}},
                  "/api/traffic?x=1&a=1&b="}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(HttpSession, PutJsonKeepsMemberOrderAndReplacesInvalidUtf8) {
  TestServer server;
  server.start();
  HttpSession session(api_options());

  nlohmann::ordered_json body;
  body["z"] = 1;
  body["a"] = 2.5;
  body["whole"] = 118.0;
  body["nested"] = {{"b", true}, {"a", nullptr}};
  ASSERT_TRUE(session.put_json(server.url("/api/flightplan"), body).ok());
  const auto invalid = session.put_json(server.url("/api/flightplan"), {{"s", "a\xFF" "b"}});
  ASSERT_TRUE(invalid.ok()) << invalid.error;

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"z":1,"a":2.5,"whole":118.0,"nested":{"b":true,"a":null}})");
  EXPECT_EQ(seen[1].body, "{\"s\":\"a\xEF\xBF\xBD" "b\"}");
}

struct StatusCase {
  const char* name;
  long status;
  std::string body;
};
void PrintTo(const StatusCase& row, std::ostream* os) { *os << row.name; }

class HttpSessionStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpSessionStatus, PassesStatusAndBodyThrough) {
  const auto& row = GetParam();
  TestServer server;
  server.on("GET", "/answer", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("status"));
    res.set_content(req.get_param_value("body"), "text/plain");
  });
  server.start();
  HttpSession session;

  const auto result = session.get(server.url("/answer"), {{"status", std::to_string(row.status)}, {"body", row.body}});
  ASSERT_TRUE(result.response) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.response->status, row.status);
  EXPECT_EQ(result.response->body, row.body);
  EXPECT_EQ(result.ok(), row.status >= 200 && row.status < 300);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpSessionStatus,
                         ::testing::Values(StatusCase{"Ok", 200, R"({"status":"healthy"})"},
                                           StatusCase{"CreatedEmpty", 201, ""},
                                           StatusCase{"Unauthorized", 401, R"({"detail":"Invalid API key"})"},
                                           StatusCase{"NotFound", 404, R"({"detail":"Airport not found"})"},
                                           StatusCase{"ServerError", 500, "Internal Server Error"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HttpSession, RefusedConnectionNamesMethodUrlAndTheSystemsReason) {
  RawPort port(RawPort::Refusing);
  HttpSession session;

  const auto get = session.get(port.url("/api/airport"), {{"icao_code", "ED DF"}});
  EXPECT_FALSE(get.response);
  EXPECT_FALSE(get.ok());
  const std::string refused = testing::connection_refused_text();
  EXPECT_EQ(get.error, "GET " + port.url("/api/airport") + "?icao_code=ED%20DF: " + refused);
  EXPECT_EQ(get.failure, HttpFailure::transport);
  EXPECT_EQ(session.put_json(port.url("/api/position"), {{"a", 1}}).error,
            "PUT " + port.url("/api/position") + ": " + refused);
  EXPECT_EQ(session.del(port.url("/api/position")).error, "DELETE " + port.url("/api/position") + ": " + refused);
}

struct ControlCase {
  const char* name;
  std::string api_key;
  std::string path;
  std::string error_tail;  // after "GET {url as shown}: "
  std::string url_shown;   // the path as the error text shows it
};
void PrintTo(const ControlCase& row, std::ostream* os) { *os << row.name; }

class HttpSessionControlCharacters : public ::testing::TestWithParam<ControlCase> {};

// A line break in a configured key or URL would let it write headers of its own: nothing goes
// out, the key is never repeated, and the URL's control characters show as escapes.
TEST_P(HttpSessionControlCharacters, AreNeverSent) {
  const auto& row = GetParam();
  RawPort port(RawPort::Listening);
  HttpSession session({.default_headers = {{"X-API-Key", row.api_key}, {"Content-Type", "application/json"}}});

  const std::string url = port.url(row.path);
  for (const auto& result : {session.get(url), session.put_json(url, {{"a", 1}}), session.del(url)}) {
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.failure, HttpFailure::transport);
    EXPECT_THAT(result.error, ::testing::EndsWith(port.url(row.url_shown) + ": " + row.error_tail));
    EXPECT_EQ(result.error.find('\r'), std::string::npos);
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
    EXPECT_EQ(result.error.find(row.api_key.substr(0, 4)), std::string::npos);
  }
  // Nothing reached the server.
  EXPECT_EQ(net::wait_readable(port.listener(), 0.2, nullptr), net::Wait::timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpSessionControlCharacters,
    ::testing::Values(
        ControlCase{"LineBreakInTheKey", "secret\r\nX-Injected: yes", "/api/health",
                    "the X-API-Key header holds a control character", "/api/health"},
        ControlCase{"LineFeedAtTheEndOfTheKey", "secret-key\n", "/api/health",
                    "the X-API-Key header holds a control character", "/api/health"},
        ControlCase{"OtherControlInTheKey", std::string("secr\x01et"), "/api/health",
                    "the X-API-Key header holds a control character", "/api/health"},
        ControlCase{"LineBreakInTheUrl", "secret-key", "/api/health\r\nHost: elsewhere", "the URL holds a control character",
                    "/api/health\\r\\nHost: elsewhere"}),
    [](const auto& row) { return std::string(row.param.name); });

struct SilenceCase {
  const char* name;
  RawPort::Mode mode;
};
void PrintTo(const SilenceCase& row, std::ostream* os) { *os << row.name; }

class HttpSessionSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(HttpSessionSilence, TimesOutWithItsOwnText) {
  RawPort port(GetParam().mode);
  HttpSession session;

  const auto start = Clock::now();
  const auto result = session.get(port.url("/api/health"), {}, 0.3);
  const double elapsed = seconds_since(start);
  EXPECT_FALSE(result.response);
  EXPECT_EQ(result.error, "GET " + port.url("/api/health") + ": no response within 0.3 s");
  EXPECT_TRUE(result.timed_out());
  EXPECT_FALSE(result.cancelled());
  EXPECT_LT(elapsed, 3.0);  // hang guard only
}

INSTANTIATE_TEST_SUITE_P(Table, HttpSessionSilence,
                         ::testing::Values(SilenceCase{"ConnectedButNeverAnswered", RawPort::Listening},
                                           SilenceCase{"ConnectionNeverCompletes", RawPort::QueueFull}),
                         [](const auto& row) { return std::string(row.param.name); });

struct TrickleCase {
  const char* name;
  std::vector<double> gaps_s;  // the wait before each byte
  double timeout_s;
  bool succeeds;
  std::string failure_text = "";
  HttpFailure failure = HttpFailure::none;
};
void PrintTo(const TrickleCase& row, std::ostream* os) { *os << row.name; }

class HttpSessionTrickle : public ::testing::TestWithParam<TrickleCase> {};

// The time-out restarts whenever a byte arrives, within a deadline of twice its length for the
// whole request.
TEST_P(HttpSessionTrickle, IdleTimerRestartsWithEveryByteUntilTheDeadline) {
  const auto& row = GetParam();
  TestServer server;
  server.on("GET", "/trickle", [&server, gaps = row.gaps_s](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&server, gaps](size_t offset, httplib::DataSink& sink) {
      if (offset < gaps.size()) {
        server.pause(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gaps[offset])));
        sink.write("x", 1);
      } else {
        sink.done();
      }
      return true;
    });
  });
  server.start();
  HttpSession session;

  const auto result = session.get(server.url("/trickle"), {}, row.timeout_s);
  if (row.succeeds) {
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.response->body, std::string(row.gaps_s.size(), 'x'));
  } else {
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.error, "GET " + server.url("/trickle") + ": " + row.failure_text);
    EXPECT_EQ(result.failure, row.failure);
    EXPECT_TRUE(result.timed_out());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpSessionTrickle,
    ::testing::Values(TrickleCase{"ByteEveryThirdOfTheTimeOut", std::vector<double>(4, 0.3), 1.0, true},
                      TrickleCase{"StallAfterTwoBytes", {0.0, 0.0, 5.0}, 0.3, false, "no response within 0.3 s",
                                  HttpFailure::timeout},
                      TrickleCase{"TrickleOutlastsTheDeadline", std::vector<double>(40, 0.1), 0.3, false,
                                  "no complete answer within 0.6 s", HttpFailure::deadline}),
    [](const auto& row) { return std::string(row.param.name); });

struct SizeCase {
  const char* name;
  std::size_t size;
  bool chunked;  // else the length is declared up front
  bool succeeds;
};
void PrintTo(const SizeCase& row, std::ostream* os) { *os << row.name; }

class HttpSessionAnswerSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HttpSessionAnswerSize, IsCappedAtOneMebibyte) {
  const auto& row = GetParam();
  TestServer server;
  server.on("GET", "/big", [row](const httplib::Request&, httplib::Response& res) {
    if (!row.chunked) {
      res.set_content(std::string(row.size, 'x'), "text/plain");
      return;
    }
    res.set_chunked_content_provider("text/plain", [size = row.size](size_t offset, httplib::DataSink& sink) {
      if (offset >= size) {
        sink.done();
      } else {
        const std::string piece(std::min<std::size_t>(64 * 1024, size - offset), 'x');
        sink.write(piece.data(), piece.size());
      }
      return true;
    });
  });
  server.start();
  HttpSession session;

  const auto result = session.get(server.url("/big"));
  if (row.succeeds) {
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.response->body.size(), row.size);
  } else {
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.error, "GET " + server.url("/big") + ": the server's answer is larger than 1 MiB");
    EXPECT_TRUE(result.too_large());
    EXPECT_FALSE(result.timed_out());
  }
}

constexpr std::size_t MIB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(Table, HttpSessionAnswerSize,
                         ::testing::Values(SizeCase{"ExactlyOneMebibyte", MIB, false, true},
                                           SizeCase{"ChunkedExactlyOneMebibyte", MIB, true, true},
                                           SizeCase{"DeclaredOneByteMore", MIB + 1, false, false},
                                           SizeCase{"ChunkedOneByteMore", MIB + 1, true, false},
                                           SizeCase{"ChunkedHundredMebibytes", 100 * MIB, true, false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(BodyForDebug, ShowsTheFirst500CharactersAndTheWholeLength) {
  const std::string e_acute = "\xC3\xA9";
  std::string six_hundred_accents;
  for (int i = 0; i < 600; ++i) six_hundred_accents += e_acute;
  const struct {
    std::string body;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"{\"status\":\"ok\"}", "{\"status\":\"ok\"}"},
      {std::string(500, 'x'), std::string(500, 'x')},
      {std::string(501, 'x'), std::string(500, 'x') + "\u2026 (501 bytes)"},
      {six_hundred_accents, six_hundred_accents.substr(0, 1000) + "\u2026 (1200 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_for_debug(c.body), c.shown) << c.body.size();
}

// Which requests curl sends through a proxy from the environment: the server's name is looked
// up by us only when it goes direct.
TEST(EnvironmentProxy, FollowsCurlsReadingOfTheVariables) {
  struct Case {
    const char* scheme;
    const char* host;
    std::map<std::string, std::string> env;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"http", "mp.example", {}, false},
      {"http", "mp.example", {{"http_proxy", "http://p:3128"}}, true},
      {"http", "mp.example", {{"HTTP_PROXY", "http://p:3128"}}, false},  // upper case ignored for http
      {"https", "mp.example", {{"HTTPS_PROXY", "http://p:3128"}}, true},
      {"https", "mp.example", {{"http_proxy", "http://p:3128"}}, false},  // another scheme's
      {"http", "mp.example", {{"https_proxy", "http://p:3128"}}, false},
      {"https", "mp.example", {{"ALL_PROXY", "http://p:3128"}}, true},
      {"https", "mp.example", {{"https_proxy", ""}, {"all_proxy", "http://p:3128"}}, false},  // set but empty
      {"http", "mp.example", {{"http_proxy", "http://p"}, {"no_proxy", "*"}}, false},
      {"http", "mp.example", {{"http_proxy", "http://p"}, {"no_proxy", "other.org, example"}}, false},
      {"http", "mp.example", {{"http_proxy", "http://p"}, {"NO_PROXY", ".EXAMPLE"}}, false},
      {"http", "mp.example.", {{"http_proxy", "http://p"}, {"no_proxy", "mp.example"}}, false},
      {"http", "mp.example", {{"http_proxy", "http://p"}, {"no_proxy", "ample"}}, true},  // not a whole label
      {"http", "mp.example", {{"http_proxy", "http://p"}, {"no_proxy", "sub.mp.example"}}, true},
      {"http", "mp.example", {{"http_proxy", "http://p"}, {"no_proxy", ""}}, true},
      // no_proxy set decides, even when NO_PROXY would exclude the host.
      {"http", "mp.example", {{"http_proxy", "http://p"}, {"no_proxy", "x.org"}, {"NO_PROXY", "*"}}, true},
  };
  for (const auto& c : cases) {
    const auto env = [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string shown = std::string(c.scheme) + "://" + c.host;
    for (const auto& [k, v] : c.env) shown += " " + k + "=" + v;
    EXPECT_EQ(environment_proxy_applies(c.scheme, c.host, env), c.proxied) << shown;
  }
}

TEST(JsonIsFinite, LooksIntoEveryLevel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using J = nlohmann::ordered_json;
  EXPECT_TRUE(json_is_finite(J{{"a", 1.5}, {"b", {1, -2, 3.0e300}}, {"c", "nan"}, {"d", nullptr}}));
  EXPECT_TRUE(json_is_finite(J::object()));
  EXPECT_FALSE(json_is_finite(J(nan)));
  EXPECT_FALSE(json_is_finite(J{{"a", 1}, {"b", {{"c", inf}}}}));
  EXPECT_FALSE(json_is_finite(J::array({1, J::array({2, -inf})})));
}

TEST(HttpSession, BodyWithANonFiniteNumberIsNotSent) {
  TestServer server;
  server.start();
  HttpSession session(api_options());

  nlohmann::ordered_json body;
  body["latitude"] = 47.0;
  body["track"] = {{"value", std::numeric_limits<double>::quiet_NaN()}};
  const auto result = session.put_json(server.url("/api/position"), body);
  EXPECT_FALSE(result.response);
  EXPECT_EQ(result.error, "PUT " + server.url("/api/position") + ": request body holds a number that is not finite");
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(session.connections_opened(), 0u);
}

TEST(HttpSession, CloseFailsLaterRequestsAtOnceAndLetsOneUnderWayFinish) {
  TestServer server;
  bool entered = false;   // guarded by the server's lock
  bool released = false;  // guarded by the server's lock
  server.on("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.update([&] { entered = true; });
    server.wait_for([&] { return released; });
    res.set_content("late", "text/plain");
  });
  server.start();
  HttpSession session;

  std::optional<HttpResult> under_way;
  std::thread sender([&] { under_way = session.get(server.url("/slow")); });
  ASSERT_TRUE(server.wait_for([&] { return entered; }));
  EXPECT_FALSE(session.closed());
  session.close();
  EXPECT_TRUE(session.closed());

  const auto later = session.get(server.url("/fast"), {{"q", "a b"}});
  EXPECT_FALSE(later.response);
  EXPECT_EQ(later.error, "GET " + server.url("/fast") + "?q=a%20b: session closed");
  EXPECT_EQ(session.del(server.url("/fast")).error, "DELETE " + server.url("/fast") + ": session closed");

  server.update([&] { released = true; });
  sender.join();
  ASSERT_TRUE(under_way && under_way->ok()) << (under_way ? under_way->error : "no result");
  EXPECT_EQ(under_way->response->body, "late");
  EXPECT_EQ(server.seen().size(), 1u);
}

// A held request ends when its flag is set: the connection is dropped, and the failure says
// "cancelled", which callers tell apart from a time-out. A flag set beforehand sends nothing.
TEST(HttpSession, ACancelEndsAHeldRequestAndDropsItsConnection) {
  testing::RawTcpPort port(testing::RawTcpPort::Mode::listening);
  const std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/api/position";
  std::mutex mutex;
  std::condition_variable cv;
  bool request_seen = false;  // guarded by mutex
  bool dropped = false;       // the client closed the connection, before the server answered
  // The server reads the request, never answers, and watches for the client's close.
  std::thread server([&] {
    try {
      if (net::wait_readable(port.socket(), 10.0, nullptr) != net::Wait::ready) return;
      net::Socket conn = net::accept_connection(port.socket());
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && net::wait_readable(conn, 10.0, nullptr) == net::Wait::ready) {
        const auto got = net::receive_some(conn, buffer, sizeof buffer);
        if (got == 0) return;
        head.append(buffer, got);
      }
      {
        const std::lock_guard lock(mutex);
        request_seen = true;
      }
      cv.notify_all();
      while (net::wait_readable(conn, 10.0, nullptr) == net::Wait::ready) {
        if (net::receive_some(conn, buffer, sizeof buffer) == 0) {
          dropped = true;
          return;
        }
      }
    } catch (const net::SocketError&) {
      dropped = true;  // reset by the client
    }
  });
  HttpSession session(api_options());
  std::atomic<bool> cancel{false};
  std::optional<HttpResult> held;
  std::thread sender([&] { held = session.put_json(url, {{"latitude", 1.0}}, 5.0, &cancel); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return request_seen; }));
  }
  cancel = true;
  sender.join();
  server.join();

  ASSERT_TRUE(held);
  EXPECT_FALSE(held->response);
  EXPECT_EQ(held->error, "PUT " + url + ": cancelled");
  EXPECT_TRUE(held->cancelled());
  EXPECT_FALSE(held->timed_out());
  EXPECT_TRUE(dropped) << "the connection is closed, not left to the server";

  // Already set: fails at once without a connection.
  const auto opened = session.connections_opened();
  const auto later = session.get(url, {{"q", "a b"}}, 5.0, &cancel);
  EXPECT_EQ(later.error, "GET " + url + "?q=a%20b: cancelled");
  EXPECT_EQ(later.failure, HttpFailure::cancelled);
  EXPECT_EQ(session.connections_opened(), opened);
}

// A flag that stays clear changes nothing, and the handle of a cancelled request serves on.
TEST(HttpSession, AClearFlagLeavesRequestsAloneAndTheSessionServesOnAfterACancel) {
  TestServer server;
  bool entered = false;   // guarded by the server's lock
  server.on("GET", "/held", [&](const httplib::Request&, httplib::Response& res) {
    server.update([&] { entered = true; });
    server.wait_for([] { return false; }, 10s);  // until the server stops
    res.set_content("late", "text/plain");
  });
  server.start();
  HttpSession session(api_options());
  std::atomic<bool> cancel{false};

  const auto plain = session.put_json(server.url("/api/position"), {{"a", 1}}, 5.0, &cancel);
  ASSERT_TRUE(plain.ok()) << plain.error;
  EXPECT_EQ(plain.failure, HttpFailure::none);

  std::optional<HttpResult> held;
  std::thread sender([&] { held = session.get(server.url("/held"), {}, 5.0, &cancel); });
  ASSERT_TRUE(server.wait_for([&] { return entered; }));
  cancel = true;
  session.wake();  // looks at the flag now
  sender.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->cancelled()) << held->error;

  for (int i = 0; i < 3; ++i) {
    const auto again = session.del(server.url("/api/position"));
    EXPECT_TRUE(again.ok()) << again.error;
  }
  EXPECT_EQ(server.seen().size(), 5u);
}

// One kept-alive connection serves requests of every method in turn, and nothing of one
// request (method, body) leaks into the next.
TEST(HttpSession, SequentialRequestsReuseOneConnection) {
  TestServer server;
  server.start();
  HttpSession session(api_options());

  for (int i = 0; i < 10; ++i) {
    const auto url = server.url("/r" + std::to_string(i));
    const auto result = i % 3 == 0 ? session.get(url) : i % 3 == 1 ? session.put_json(url, {{"i", i}}) : session.del(url);
    ASSERT_TRUE(result.ok()) << result.error;
  }
  EXPECT_EQ(session.connections_opened(), 1u);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const auto& request = seen[static_cast<std::size_t>(i)];
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.method, i % 3 == 0 ? "GET" : i % 3 == 1 ? "PUT" : "DELETE");
    EXPECT_EQ(request.body, i % 3 == 1 ? R"({"i":)" + std::to_string(i) + "}" : "");
    EXPECT_EQ(request.remote_port, seen[0].remote_port);
  }
}

TEST(HttpSession, SeveralThreadsSendAtOnce) {
  constexpr int THREADS = 8;
  constexpr int REQUESTS = 20;
  TestServer server;
  int in_flight = 0;      // guarded by the server's lock
  int max_in_flight = 0;  // guarded by the server's lock
  server.on("GET", "/work", [&](const httplib::Request&, httplib::Response& res) {
    server.update([&] { max_in_flight = std::max(max_in_flight, ++in_flight); });
    server.pause(20ms);
    server.update([&] { --in_flight; });
    res.set_content("done", "text/plain");
  });
  server.start();
  HttpSession session(api_options());

  std::latch go(THREADS);
  std::vector<std::vector<HttpResult>> results(THREADS);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < REQUESTS; ++i) results[t].push_back(session.get(server.url("/work")));
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& per_thread : results) {
    for (const auto& result : per_thread) EXPECT_TRUE(result.ok()) << result.error;
  }
  EXPECT_EQ(server.seen().size(), static_cast<std::size_t>(THREADS * REQUESTS));
  EXPECT_GT(max_in_flight, 1);
  // Each handle keeps its own connection: no more connections than threads.
  EXPECT_GE(session.connections_opened(), 2u);
  EXPECT_LE(session.connections_opened(), static_cast<std::size_t>(THREADS));
}

struct TlsCase {
  const char* name;
  std::string host;
  bool trust_certificate;
};
void PrintTo(const TlsCase& row, std::ostream* os) { *os << row.name; }

class HttpSessionTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(HttpSessionTls, VerifiesTheServersCertificate) {
  TARVIK_SKIP_WITHOUT_TLS();
#ifdef TARVIK_TEST_TLS
  const auto& row = GetParam();
  if (const char* limit = testing::untrusted_certificate_limit(); limit && !row.trust_certificate) GTEST_SKIP() << limit;
  if (const char* limit = testing::https_by_ip_limit(); limit && row.host == "127.0.0.1") GTEST_SKIP() << limit;
  testing::TempDir dir;
  const auto cert = testing::make_self_signed_certificate(dir.path());
  TestServer server(cert);
  server.start(row.host);
  HttpSession::Options options = api_options();
  if (row.trust_certificate) options.ca_file = cert.cert_file.string();
  HttpSession session(options);

  const auto result = session.get(server.url("/api/health"));
  if (row.trust_certificate) {
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.response->body, "ok");
    EXPECT_EQ(server.seen().size(), 1u);
  } else {
    EXPECT_FALSE(result.response);
    EXPECT_THAT(result.error, StartsWith("GET " + server.url("/api/health") + ": "));
#ifndef _WIN32
    EXPECT_THAT(result.error, HasSubstr("SSL certificate problem"));
#endif
    EXPECT_TRUE(server.seen().empty());
  }
#endif
}

// A certificate the client trusts, but made out for another name: reaching the server by its
// address or by "localhost" must fail, or any trusted certificate would pass for any server.
TEST(HttpSession, RefusesATrustedCertificateMadeOutForAnotherName) {
  TARVIK_SKIP_WITHOUT_TLS();
#ifdef TARVIK_TEST_TLS
  testing::TempDir dir;
  const auto cert = testing::make_self_signed_certificate(dir.path(), "tarvik-other.test", "DNS:tarvik-other.test");
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    if (const char* limit = testing::https_by_ip_limit(); limit && host == "127.0.0.1") continue;
    TestServer server(cert);
    server.start(host);
    HttpSession::Options options = api_options();
    options.ca_file = cert.cert_file.string();
    HttpSession session(options);

    const auto result = session.get(server.url("/api/health"));
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.failure, HttpFailure::transport);
    EXPECT_THAT(result.error, StartsWith("GET " + server.url("/api/health") + ": "));
#ifndef _WIN32
    EXPECT_THAT(result.error, HasSubstr("subject name"));
#endif
    EXPECT_TRUE(server.seen().empty());
  }
#endif
}

// curl resolves "localhost" itself, to ::1 and 127.0.0.1, so no hosts file is needed.
INSTANTIATE_TEST_SUITE_P(Table, HttpSessionTls,
                         ::testing::Values(TlsCase{"UntrustedByIp", "127.0.0.1", false},
                                           TlsCase{"TrustedByIp", "127.0.0.1", true},
                                           TlsCase{"UntrustedByName", "localhost", false},
                                           TlsCase{"TrustedByName", "localhost", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A server whose certificate another authority signed is refused, with the trusted authorities
// given as a file: the same check on every system (wine's Schannel, given none, trusts any).
TEST(HttpSessionTlsRefusal, ACertificateOfAnotherAuthorityIsRefused) {
  TARVIK_SKIP_WITHOUT_TLS();
#ifdef TARVIK_TEST_TLS
  testing::TempDir server_dir, other_dir;
  const auto cert = testing::make_self_signed_certificate(server_dir.path());
  const auto other = testing::make_self_signed_certificate(other_dir.path());
  TestServer server(cert);
  server.start("localhost");
  HttpSession::Options options = api_options();
  options.ca_file = other.cert_file.string();
  HttpSession session(options);
  const auto result = session.get(server.url("/api/health"));
  EXPECT_FALSE(result.response);
  EXPECT_THAT(result.error, StartsWith("GET " + server.url("/api/health") + ": "));
  EXPECT_TRUE(server.seen().empty()) << "no request was sent to it";

  // The right authority makes the same session work: the refusal was the certificate's.
  HttpSession::Options trusting = api_options();
  trusting.ca_file = cert.cert_file.string();
  const auto ok = HttpSession(trusting).get(server.url("/api/health"));
  ASSERT_TRUE(ok.ok()) << ok.error;
#endif
}

}  // namespace
}  // namespace tarvik
