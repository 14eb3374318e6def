#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvik::testing {

// HTTPS test servers need OpenSSL for the target (./dev cross-builds it for Windows; without
// it these tests skip).
#ifdef TARVIK_TEST_TLS
#define TARVIK_SKIP_WITHOUT_TLS() (void)0
#else
#define TARVIK_SKIP_WITHOUT_TLS() GTEST_SKIP() << "no HTTPS test server in this build: OpenSSL for the target could not be built"
#endif

// One request as the fake multiplayer server received it.
struct RecordedRequest {
  std::string method;
  std::string path;       // decoded, without the query
  std::string raw_query;  // as sent, without "?"; empty when there is none
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in the order sent
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  // Absent when the body is empty or not JSON; ordered, so member order can be checked.
  std::optional<nlohmann::ordered_json> json;
  double steady_s = 0;  // std::chrono::steady_clock seconds since its epoch
  double wall_s = 0;    // seconds since the Unix epoch
  int remote_port = 0;  // the client's port: equal ports mean one reused connection

  // Case-insensitive; the first header of that name.
  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> query_value(const std::string& name) const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  double delay_s = 0;            // before answering; stop() cuts it short
  // Close the connection without any response. libcurl sends a request again, once, on a
  // new connection when a reused one closes like this: set_reply() drops that one too.
  bool drop_connection = false;
  bool reset_mid_body = false;   // declare the whole body's length, send half of it, close
  double trickle_interval_s = 0; // send the body one byte per interval

  static Reply json(int status, const nlohmann::ordered_json& body);
  static Reply text(int status, std::string body);
};

// The multiplayer server's HTTP API on loopback, for tests: it records every request and
// answers from a script per endpoint, else with the server's usual answers. It stops by
// itself after its lifetime, and its destructor stops and joins it.
class FakeMultiplayerServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  struct Options {
    std::uint16_t port = 0;
    bool https = false;
    std::string certificate_name = "127.0.0.1";  // common name of the HTTPS certificate
    double lifetime_s = 120.0;
  };

  explicit FakeMultiplayerServer(Options options);
  FakeMultiplayerServer() : FakeMultiplayerServer(Options{}) {}
  ~FakeMultiplayerServer();
  FakeMultiplayerServer(const FakeMultiplayerServer&) = delete;
  FakeMultiplayerServer& operator=(const FakeMultiplayerServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  // The HTTPS certificate, for a client to trust; empty in HTTP mode.
  std::filesystem::path certificate_file() const;

  // Script per endpoint (method "GET", path "/api/position"). Queued replies go first, in
  // order; then the handler, if one is set; then the default answer.
  void on(const std::string& method, const std::string& path, Handler handler);
  void set_reply(const std::string& method, const std::string& path, Reply reply);
  void enqueue(const std::string& method, const std::string& path, Reply reply);
  void clear_script(const std::string& method, const std::string& path);

  // Data behind the default answers.
  void set_airport(const std::string& icao_code, double elevation_ft);
  // The aircraft objects that GET /api/traffic lists under "traffic".
  void set_traffic(nlohmann::ordered_json aircraft);
  // The whole body of GET /api/client/version.
  void set_client_version(nlohmann::ordered_json body);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(const std::string& method, const std::string& path) const;
  int count(const std::string& method, const std::string& path) const;
  void clear_requests();

  // Waits until `done` holds for the record, the time-out passes or the server stops; returns
  // whether it holds. `done` runs under the record's lock: it must not call the server.
  bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                  double timeout_s) const;
  bool wait_for_count(const std::string& method, const std::string& path, int n,
                      double timeout_s) const;

  // Idempotent: wakes every delayed answer, ends open connections and joins.
  void stop();

  struct Impl;  // defined by the implementation only

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread listen_thread_;
  std::thread lifetime_thread_;
  std::mutex join_mutex_;
};

}  // namespace tarvik::testing
