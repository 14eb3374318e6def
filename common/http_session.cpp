#include "http_session.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <curl/curl.h>

#include "system_error_text.h"
#include "text_utils.h"

namespace tarvik {

namespace {

using Clock = std::chrono::steady_clock;

// Idle easy handles kept for reuse; more threads than this at once still send, but the
// handles beyond it are freed (with their connections) when they finish.
constexpr std::size_t MAX_IDLE_HANDLES = 8;
// How often a waiting transfer looks at its idle timer and its cancel flag.
constexpr int IDLE_CHECK_SLICE_MS = HttpSession::CANCEL_CHECK_MS;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle and the multi handle that drives it. The multi handle holds the
// connection cache, so the pair keeps its connection alive between requests; driving it
// ourselves lets the idle timer run in short slices rather than libcurl's 1 s ticks.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const noexcept { return multi && easy; }
};

// The state of one transfer, touched only by the thread that performs it.
struct Transfer {
  std::string body;
  Clock::duration idle_limit{};
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool connected = false;  // the idle timer runs from here; before it, the connect time-out
  bool timed_out = false;
  bool deadline_passed = false;
  bool too_large = false;
  std::size_t max_bytes = HttpSession::MAX_RESPONSE_BYTES;
  const std::atomic<bool>* cancel = nullptr;  // set by another thread
  bool cancelled = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_activity = Clock::now();
  if (size * count > transfer.max_bytes - transfer.body.size()) {
    transfer.too_large = true;
    return 0;
  }
  try {
    transfer.body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;  // aborts the transfer with a write error
  }
  return size * count;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

// Called once the connection is up (TLS included) or reused, just before the request goes.
int on_connected(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.connected = true;
  transfer.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// The idle timer: any byte moved either way restarts it. The deadline holds whatever moves.
int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.cancel && transfer.cancel->load()) {
    transfer.cancelled = true;
    return 1;
  }
  const auto now = Clock::now();
  if (now >= transfer.deadline) {
    transfer.deadline_passed = true;
    return 1;
  }
  if (down_now != transfer.last_down || up_now != transfer.last_up) {
    transfer.last_down = down_now;
    transfer.last_up = up_now;
    transfer.last_activity = now;
    return 0;
  }
  if (transfer.connected && now - transfer.last_activity >= transfer.idle_limit) {
    transfer.timed_out = true;
    return 1;
  }
  return 0;
}

// Not finite or not positive: the default; at most a day, so milliseconds fit a long.
double usable_timeout(double timeout_s) {
  if (!std::isfinite(timeout_s) || timeout_s <= 0.0) return HttpSession::DEFAULT_TIMEOUT_S;
  return std::min(timeout_s, 86400.0);
}

// One decimal, whatever the locale.
std::string seconds_text(double seconds) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 1).ptr;
  return std::string(buffer, end);
}

// The shortest form that reads back: "10", "0.6".
std::string shortest_seconds_text(double seconds) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
  return std::string(buffer, end);
}

constexpr const char* CANCELLED_TEXT = "cancelled";

bool is_control(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }

bool has_control(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

// A text that repeats a URL shows its control characters as escapes, so a line break in a
// configured URL cannot start a line of its own.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_control(byte)) {
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

HttpResult failure(const std::string& method, const std::string& url, const std::string& reason,
                   HttpFailure kind = HttpFailure::transport) {
  return HttpResult{std::nullopt, method + " " + escape_controls(url) + ": " + reason, kind};
}

bool is_set(const std::atomic<bool>* flag) noexcept { return flag != nullptr && flag->load(); }

// Curl codes for which the operating system's error names the cause; elsewhere a value left
// over from an earlier attempt (another address of the host) could mislead.
bool os_error_applies(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
}

HttpFailure failure_kind(CURLcode code, const Transfer& transfer) {
  if (transfer.deadline_passed) return HttpFailure::deadline;
  if (transfer.timed_out || code == CURLE_OPERATION_TIMEDOUT) return HttpFailure::timeout;
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) return HttpFailure::too_large;
  return HttpFailure::transport;
}

std::string failure_reason(CURLcode code, CURL* easy, const Transfer& transfer, double timeout_s) {
  switch (failure_kind(code, transfer)) {
    case HttpFailure::deadline:
      return "no complete answer within " + shortest_seconds_text(timeout_s * HttpSession::DEADLINE_TIMEOUTS) + " s";
    case HttpFailure::timeout:
      return "no response within " + seconds_text(timeout_s) + " s";
    case HttpFailure::too_large: {
      const std::size_t mib = std::size_t{1} << 20;
      return "the server's answer is larger than " +
             (transfer.max_bytes % mib == 0 ? std::to_string(transfer.max_bytes / mib) + " MiB"
                                            : std::to_string(transfer.max_bytes) + " bytes");
    }
    default:
      break;
  }
  long os_errno = 0;
  if (os_error_applies(code) && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0 &&
      os_errno <= INT_MAX) {
    return system_error_text(static_cast<int>(os_errno));
  }
  if (transfer.error_buffer[0] != '\0') return transfer.error_buffer;
  return curl_easy_strerror(code);
}

// Appends the query, each name and value percent-encoded; nullopt when one cannot be encoded.
std::optional<std::string> with_query(const std::string& url, const HttpQuery& query) {
  std::string out = url;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    out += separator;
    separator = '&';
    for (const std::string* part : {&name, &value}) {
      if (part->size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
      char* escaped = curl_easy_escape(nullptr, part->c_str(), static_cast<int>(part->size()));
      if (!escaped) return std::nullopt;
      out += escaped;
      curl_free(escaped);
      if (part == &name) out += '=';
    }
  }
  return out;
}

bool is_expect_header(const std::string& name) {
  constexpr std::string_view expect = "expect";
  return std::equal(name.begin(), name.end(), expect.begin(), expect.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
}

struct HeaderListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// The first default header whose name or value holds a control character: CR or LF there
// would start a header of their own.
std::optional<std::string> unsafe_header(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (has_control(name) || has_control(value)) return name;
  }
  return std::nullopt;
}

HeaderList build_header_list(const HttpHeaders& headers) {
  HeaderList list;
  auto append = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (!longer) throw std::bad_alloc();
    static_cast<void>(list.release());  // now part of `longer`
    list.reset(longer);
  };
  bool has_expect = false;
  for (const auto& [name, value] : headers) {
    if (is_expect_header(name)) has_expect = true;
    // "Name:" alone would remove the header; "Name;" sends it empty.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" wait before larger bodies.
  if (!has_expect) append("Expect:");
  return list;
}

// ---- Name lookups that a cancel does not wait for ----

// One lookup on a worker of its own. The worker holds this state, so a request that gives up
// waiting simply lets it go; the worker ends when the resolver answers.
struct Lookup {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;                   // guarded by mutex
  int error = 0;                       // guarded by mutex: the resolver's code
  std::vector<std::string> addresses;  // guarded by mutex: numeric, IPv6 in brackets
};

std::shared_ptr<Lookup> start_lookup(const std::string& host, const std::string& port) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::vector<std::string> addresses;
    for (const addrinfo* ai = rc == 0 ? list : nullptr; ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      std::string address;
      if (ai->ai_family == AF_INET &&
          ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text)) {
        address = text;
      } else if (ai->ai_family == AF_INET6 &&
                 ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text)) {
        address = std::string("[") + text + "]";
      }
      if (!address.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        addresses.push_back(std::move(address));
    }
    if (list) ::freeaddrinfo(list);
    {
      const std::lock_guard lock(lookup->mutex);
      lookup->done = true;
      lookup->error = rc;
      lookup->addresses = std::move(addresses);
    }
    lookup->cv.notify_all();
  }).detach();
  return lookup;
}

std::string resolver_error_text(int code) {
#ifdef _WIN32
  return system_error_text(code);  // a WSA error code
#else
  if (code == EAI_SYSTEM) return system_error_text(errno);
  return ::gai_strerror(code);
#endif
}

// Hosts that need no lookup of ours: addresses, and the names curl answers itself.
bool needs_lookup(std::string_view host) {
  if (host.empty() || host.front() == '[') return false;
  if (host == "localhost" || host.ends_with(".localhost")) return false;
  in_addr v4{};
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return false;
  // A name curl would convert (IDN) is left to it.
  return std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct UrlHost {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlHost> host_of(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<UrlHost> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = UrlHost{scheme, host, port};
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return out;
}

// How long an answer of the resolver is used again, as curl's own cache does.
constexpr auto LOOKUP_KEPT_FOR = std::chrono::seconds(60);

struct Resolved {
  std::vector<std::string> addresses;
  Clock::time_point at;
};

}  // namespace

struct HttpSession::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)), header_problem(unsafe_header(options.default_headers)),
        headers(build_header_list(header_problem ? HttpHeaders{} : options.default_headers)) {}

  // The addresses for curl's CURLOPT_RESOLVE ("host:port:a,b"), or a failure, or nothing when
  // curl can do without a lookup of ours.
  struct Prepared {
    std::optional<std::string> resolve_entry;
    std::optional<HttpResult> failed;
  };
  Prepared look_up(const std::string& method, const std::string& url, double timeout_s, const std::atomic<bool>* cancel);

  // An idle handle, most recently used first (its connection is the likeliest to be alive).
  std::unique_ptr<Handle> acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<Handle>();
    if (!handle->valid()) return nullptr;
    return handle;
  }

  void release(std::unique_ptr<Handle> handle) {
    {
      std::lock_guard lock(mutex);
      if (!closed && idle.size() < MAX_IDLE_HANDLES) {
        idle.push_back(std::move(handle));
        return;
      }
    }
    handle.reset();  // freed outside the lock: closing its connection may take a moment
  }

  HttpResult perform(Handle& handle, const std::string& method, const std::string& url,
                     const std::optional<std::string>& body, double timeout_s, const std::atomic<bool>* cancel);

  const Options options;
  const std::optional<std::string> header_problem;  // the name of a default header that must not go out
  const HeaderList headers;  // read-only once built, shared by every handle
  std::atomic<bool> lookup_stalled{false};
  std::mutex lookup_mutex;
  std::map<std::string, Resolved> resolved;  // guarded by lookup_mutex: "host:port" -> the resolver's last answer
  std::map<std::string, std::weak_ptr<Lookup>> pending_lookups;  // guarded by lookup_mutex: the latest of each name
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> connections{0};
  std::mutex mutex;
  std::vector<std::unique_ptr<Handle>> idle;  // guarded by mutex
  std::vector<CURLM*> under_way;              // guarded by mutex: the multi handles of running requests

  void track(CURLM* multi, bool running) {
    const std::lock_guard lock(mutex);
    if (running) {
      under_way.push_back(multi);
    } else {
      under_way.erase(std::remove(under_way.begin(), under_way.end(), multi), under_way.end());
    }
  }
};

HttpResult HttpSession::Impl::perform(Handle& handle, const std::string& method, const std::string& url,
                                      const std::optional<std::string>& body, double timeout_s,
                                      const std::atomic<bool>* cancel) {
  CURL* easy = handle.easy;
  Transfer transfer;
  transfer.cancel = cancel;
  transfer.max_bytes = options.max_response_bytes.value_or(MAX_RESPONSE_BYTES);
  transfer.idle_limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  transfer.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(timeout_s * HttpSession::DEADLINE_TIMEOUTS));

  // The lookup counts against the connect time-out and the deadline, as curl's own would.
  const Prepared prepared = look_up(method, url, timeout_s, cancel);
  if (prepared.failed) return *prepared.failed;
  struct SlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistFree> resolve_list;
  if (prepared.resolve_entry) {
    resolve_list.reset(curl_slist_append(nullptr, prepared.resolve_entry->c_str()));
    if (!resolve_list) throw std::bad_alloc();
  }

  // Every option is set afresh: nothing of the previous request (method, body) carries over.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list.get());
#if LIBCURL_VERSION_NUM >= 0x075700
  // Never wait for curl's own resolver thread when a transfer is ended early.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, std::lround(timeout_s * 1000.0)));
  // Refuses a declared length past the cap before any of the body comes; on_body counts the rest.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_bytes));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  if (body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLMcode multi_code = curl_multi_add_handle(handle.multi, easy);
  // wake() reaches the wait below while the transfer is listed.
  struct Listed {
    Impl& impl;
    CURLM* multi;
    ~Listed() { impl.track(multi, false); }
  } listed{*this, handle.multi};
  track(handle.multi, true);
  for (int running = 1; multi_code == CURLM_OK;) {
    // Before the first bytes go, and after every wait (libcurl may skip progress calls while
    // it resolves or connects).
    if (is_set(cancel)) {
      transfer.cancelled = true;
      break;
    }
    multi_code = curl_multi_perform(handle.multi, &running);
    if (multi_code != CURLM_OK || running == 0) break;
    multi_code = curl_multi_poll(handle.multi, nullptr, 0, IDLE_CHECK_SLICE_MS, nullptr);
  }
  std::optional<CURLcode> code;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(handle.multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
  }

  long new_connections = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK && new_connections > 0) {
    connections += static_cast<std::size_t>(new_connections);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  HttpResult result;
  if (transfer.cancelled) {
    result = failure(method, url, CANCELLED_TEXT, HttpFailure::cancelled);
  } else if (multi_code != CURLM_OK) {
    result = failure(method, url, curl_multi_strerror(multi_code));
  } else if (!code) {
    result = failure(method, url, "the transfer ended without a result");
  } else if (*code != CURLE_OK) {
    result = failure(method, url, failure_reason(*code, easy, transfer, timeout_s), failure_kind(*code, transfer));
  } else {
    result.response = HttpResponse{status, std::move(transfer.body)};
  }
  // Removing a transfer that is still under way (a cancel) closes its connection.
  curl_multi_remove_handle(handle.multi, easy);
  // Drops the pointers into this stack frame before the handle goes back to the pool.
  curl_easy_reset(easy);
  return result;
}

HttpSession::Impl::Prepared HttpSession::Impl::look_up(const std::string& method, const std::string& url,
                                                       double timeout_s, const std::atomic<bool>* cancel) {
  const auto target = host_of(url);
  // Through a proxy curl looks up only the proxy's name: looking up the server's name
  // ourselves would fail where only the proxy can reach out.
  if (!target || !needs_lookup(target->host) ||
      environment_proxy_applies(target->scheme, target->host, [](const char* name) { return std::getenv(name); }))
    return {};
  const std::string key = target->host + ":" + target->port;
  const auto entry = [&](const std::vector<std::string>& addresses) {
    std::string line = key + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) line += (i ? "," : "") + addresses[i];
    return Prepared{line, std::nullopt};
  };
  {
    const std::lock_guard lock(lookup_mutex);
    const auto it = resolved.find(key);
    if (it != resolved.end() && Clock::now() - it->second.at < LOOKUP_KEPT_FOR) return entry(it->second.addresses);
  }
  // A lookup still under way for the same name (a request that gave up on it) is waited for
  // again rather than started anew, so a resolver that never answers ties up one worker.
  std::shared_ptr<Lookup> lookup;
  {
    const std::lock_guard lock(lookup_mutex);
    auto& slot = pending_lookups[key];
    lookup = slot.lock();
    if (lookup) {
      const std::lock_guard done_lock(lookup->mutex);
      if (lookup->done) lookup.reset();  // its answer was not kept: ask afresh
    }
    if (!lookup) {
      lookup = start_lookup(target->host, target->port);
      slot = lookup;
    }
  }
  const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    if (is_set(cancel)) {
      lookup_stalled = true;
      return {std::nullopt, failure(method, url, CANCELLED_TEXT, HttpFailure::cancelled)};
    }
    if (Clock::now() >= limit) {
      lookup_stalled = true;
      return {std::nullopt, failure(method, url, "the name " + target->host + " was not resolved within " +
                                                     seconds_text(timeout_s) + " s", HttpFailure::timeout)};
    }
    lookup->cv.wait_until(lock, std::min(limit, Clock::now() + std::chrono::milliseconds(IDLE_CHECK_SLICE_MS)));
  }
  if (lookup->error != 0 || lookup->addresses.empty()) {
    const std::string why = lookup->error != 0 ? resolver_error_text(lookup->error) : "no address";
    return {std::nullopt, failure(method, url, "Could not resolve host: " + target->host + " (" + why + ")")};
  }
  lookup_stalled = false;
  const auto addresses = lookup->addresses;
  lock.unlock();
  {
    const std::lock_guard kept(lookup_mutex);
    resolved[key] = Resolved{addresses, Clock::now()};
  }
  return entry(addresses);
}

HttpSession::HttpSession(Options options) {
  init_curl_once();
  impl_ = std::make_shared<Impl>(std::move(options));
}

HttpSession::~HttpSession() = default;

HttpResult HttpSession::get(const std::string& url, const HttpQuery& query, double timeout_s,
                            const std::atomic<bool>* cancel) {
  return request("GET", url, query, std::nullopt, timeout_s, cancel);
}

HttpResult HttpSession::put_json(const std::string& url, const nlohmann::ordered_json& body, double timeout_s,
                                 const std::atomic<bool>* cancel) {
  if (!json_is_finite(body)) return failure("PUT", url, "request body holds a number that is not finite");
  std::optional<std::string> text;
  try {
    text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return failure("PUT", url, e.what());
  }
  return request("PUT", url, {}, text, timeout_s, cancel);
}

HttpResult HttpSession::del(const std::string& url, double timeout_s, const std::atomic<bool>* cancel) {
  return request("DELETE", url, {}, std::nullopt, timeout_s, cancel);
}

HttpResult HttpSession::request(const std::string& method, const std::string& url, const HttpQuery& query,
                                const std::optional<std::string>& body, double timeout_s,
                                const std::atomic<bool>* cancel) {
  try {
    const auto full_url = with_query(url, query);
    if (!full_url) return failure(method, url, "a query parameter cannot be encoded");
    if (impl_->closed) return failure(method, *full_url, "session closed");
    if (has_control(*full_url)) return failure(method, *full_url, "the URL holds a control character");
    if (impl_->header_problem) {
      // Never the value: it may be the API key.
      return failure(method, *full_url, "the " + *impl_->header_problem + " header holds a control character");
    }
    if (is_set(cancel)) return failure(method, *full_url, CANCELLED_TEXT, HttpFailure::cancelled);
    auto handle = impl_->acquire();
    if (!handle) return failure(method, *full_url, "cannot start the transfer");
    auto result = impl_->perform(*handle, method, *full_url, body, usable_timeout(timeout_s), cancel);
    impl_->release(std::move(handle));
    return result;
  } catch (const std::exception& e) {
    return failure(method, url, e.what());
  }
}

void HttpSession::close() {
  std::vector<std::unique_ptr<Handle>> idle;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    idle.swap(impl_->idle);
  }
  // Handles still in use are freed when their requests end (release sees `closed`).
}

bool HttpSession::closed() const noexcept { return impl_->closed; }

void HttpSession::wake() {
  const std::lock_guard lock(impl_->mutex);
  for (CURLM* multi : impl_->under_way) curl_multi_wakeup(multi);
}

std::size_t HttpSession::connections_opened() const noexcept { return impl_->connections; }

bool HttpSession::lookup_stalled() const noexcept { return impl_->lookup_stalled; }

std::string body_for_debug(std::string_view body) {
  std::string shown = text::first_chars(body, MAX_DEBUG_BODY_CHARS);
  if (shown.size() < body.size()) shown += "\u2026 (" + std::to_string(body.size()) + " bytes)";
  return shown;
}

namespace {

// curl's no_proxy reading for a host name: "*" is every host; otherwise names parted by commas
// or spaces, each matching itself and the names under it (a leading dot changes nothing).
bool excluded_from_proxy(std::string_view host, std::string_view no_proxy) {
  if (no_proxy == "*") return true;
  const std::string name = text::to_lower_ascii(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    const std::size_t begin = no_proxy.find_first_not_of(", \t", at);
    if (begin == std::string_view::npos) break;
    std::size_t end = no_proxy.find_first_of(", \t", begin);
    if (end == std::string_view::npos) end = no_proxy.size();
    at = end;
    std::string_view token = no_proxy.substr(begin, end - begin);
    if (token.starts_with('.')) token.remove_prefix(1);
    if (token.ends_with('.')) token.remove_suffix(1);
    if (token.empty() || token.size() > name.size()) continue;
    const std::string t = text::to_lower_ascii(token);
    if (name.size() == t.size() ? name == t : name.ends_with(t) && name[name.size() - t.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

bool environment_proxy_applies(std::string_view scheme, std::string_view host,
                               const std::function<const char*(const char*)>& env) {
  const char* no_proxy = env("no_proxy");
  if (no_proxy == nullptr) no_proxy = env("NO_PROXY");
  if (no_proxy != nullptr && excluded_from_proxy(host, no_proxy)) return false;
  const std::string lower = text::to_lower_ascii(scheme) + "_proxy";
  const char* proxy = env(lower.c_str());
  // Upper-case HTTP_PROXY is ignored: a CGI program gets it from a request's Proxy header.
  if (proxy == nullptr && lower != "http_proxy") {
    proxy = env(text::to_upper_ascii(lower).c_str());
  }
  if (proxy == nullptr) proxy = env("all_proxy");
  if (proxy == nullptr) proxy = env("ALL_PROXY");
  return proxy != nullptr && *proxy != '\0';
}

bool json_is_finite(const nlohmann::ordered_json& value) noexcept {
  if (value.is_number_float()) return std::isfinite(value.get_ref<const double&>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!json_is_finite(element)) return false;
    }
  }
  return true;
}

}  // namespace tarvik
