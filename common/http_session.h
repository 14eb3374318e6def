// The one HTTP channel of the suite, over libcurl: default headers per session, TLS
// certificates verified, a connect time-out, an idle time-out and a total deadline per
// request, answers of bounded size, kept-alive connections reused, and requests from several
// threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvik {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using HttpQuery = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
  bool is_2xx() const noexcept { return status >= 200 && status < 300; }
};

// Why a request got no answer, for callers that treat a time-out and a cancel differently.
enum class HttpFailure {
  none,       // there is an answer
  transport,  // no connection, name not resolved, TLS verification failed, body not encodable, ...
  timeout,    // "no response within {timeout_s} s": nothing moved for that long, or the name lookup took it
  deadline,   // "no complete answer within {2 x timeout_s} s": bytes kept coming, too slowly
  too_large,  // "the server's answer is larger than 1 MiB"
  cancelled,  // the caller's cancel flag was set: "cancelled"
};

// Either the server's answer or a transport failure (no connection, name not resolved, TLS
// verification failed, time-out, a body that cannot be encoded, a cancel). The failure text
// names the request: "GET http://127.0.0.1:8080/api/health: Connection refused".
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string error;  // set exactly when response is absent
  HttpFailure failure = HttpFailure::none;  // kind of the failure when response is absent

  bool ok() const noexcept { return response && response->is_2xx(); }
  bool cancelled() const noexcept { return !response && failure == HttpFailure::cancelled; }
  // Either time limit: the idle timer or the total deadline.
  bool timed_out() const noexcept {
    return !response && (failure == HttpFailure::timeout || failure == HttpFailure::deadline);
  }
  bool too_large() const noexcept { return !response && failure == HttpFailure::too_large; }
};

class HttpSession {
 public:
  static constexpr double DEFAULT_TIMEOUT_S = 5.0;
  // A request's whole length is bounded too, at this many time-outs, so a server that
  // trickles its answer cannot hold it for long.
  static constexpr double DEADLINE_TIMEOUTS = 2.0;
  // Larger answers fail: "the server's answer is larger than 1 MiB".
  static constexpr std::size_t MAX_RESPONSE_BYTES = std::size_t{1} << 20;

  struct Options {
    HttpHeaders default_headers;  // sent with every request, whatever the method
    // Trusted certificates (PEM) in place of the default bundle, for tests; empty: the
    // system's store only.
    std::string ca_file;
    // Larger answers fail: "the server's answer is larger than {cap}"; absent: MAX_RESPONSE_BYTES. For a
    // channel that expects big answers.
    std::optional<std::size_t> max_response_bytes;
  };

  explicit HttpSession(Options options = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // `timeout_s` bounds the name lookup, the connect and each wait for bytes once connected (an
  // idle timer): "no response within {timeout_s} s"; DEADLINE_TIMEOUTS times it bounds the
  // whole request: "no complete answer within {seconds} s". A value that is not finite or not
  // positive means the default.
  //
  // A host name is looked up on a worker of its own that a cancel leaves behind, so neither a
  // cancel nor a time-out waits for a slow resolver; answers are kept for a minute.
  //
  // A default header or a URL holding a control character (CR, LF, ...) is never sent: the
  // request fails, and its text shows the URL's control characters escaped ("\r").
  //
  // `cancel`, when given, is watched by the request from another thread: once it is set the
  // request sends nothing more, drops its connection within CANCEL_CHECK_MS and fails as
  // "{method} {url}: cancelled" (HttpFailure::cancelled). Set before the call, nothing is sent.
  // The flag must outlive the call.
  HttpResult get(const std::string& url, const HttpQuery& query = {}, double timeout_s = DEFAULT_TIMEOUT_S,
                 const std::atomic<bool>* cancel = nullptr);
  // The body is dumped with members in their order; a body holding a non-finite number is not
  // sent and fails like a transport failure.
  HttpResult put_json(const std::string& url, const nlohmann::ordered_json& body, double timeout_s = DEFAULT_TIMEOUT_S,
                      const std::atomic<bool>* cancel = nullptr);
  HttpResult del(const std::string& url, double timeout_s = DEFAULT_TIMEOUT_S, const std::atomic<bool>* cancel = nullptr);
  HttpResult request(const std::string& method, const std::string& url, const HttpQuery& query,
                     const std::optional<std::string>& body, double timeout_s = DEFAULT_TIMEOUT_S,
                     const std::atomic<bool>* cancel = nullptr);

  // How often a request under way looks at its cancel flag (and its idle timer).
  static constexpr int CANCEL_CHECK_MS = 50;
  // Makes every request under way look at its cancel flag now rather than at its next check;
  // call it after setting a flag. Any thread.
  void wake();

  // Ends the session: idle connections are closed and later requests fail at once.
  // Requests under way on other threads finish first.
  void close();
  bool closed() const noexcept;

  // Connections opened so far (not reused ones), to show keep-alive at work.
  std::size_t connections_opened() const noexcept;
  // The last name lookup of a request was given up (a cancel or its time-out) before the
  // resolver answered, and none has answered since.
  bool lookup_stalled() const noexcept;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What a debug line prints of a body: the first MAX_DEBUG_BODY_CHARS characters, and when
// that cuts it short, "… ({size} bytes)" after them.
inline constexpr std::size_t MAX_DEBUG_BODY_CHARS = 500;
std::string body_for_debug(std::string_view body);

// True when every number in the value is finite.
bool json_is_finite(const nlohmann::ordered_json& value) noexcept;

// Whether curl sends a request for `scheme`://`host` through a proxy named in the environment,
// as curl reads it: no_proxy (or NO_PROXY) first, then <scheme>_proxy (http_proxy in lower case
// only), then all_proxy or ALL_PROXY. A variable set but empty means no proxy. `env` is
// getenv or a stand-in for it.
bool environment_proxy_applies(std::string_view scheme, std::string_view host,
                               const std::function<const char*(const char*)>& env);

}  // namespace tarvik
