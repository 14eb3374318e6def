#include "net.h"

#include "system_error_text.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

#include "text_utils.h"

namespace tarvik::net {

namespace {

using Clock = std::chrono::steady_clock;

// A stop flag is also checked between slices, in case a waker could not be made.
constexpr int MAX_SLICE_MS = 100;

#ifdef _WIN32
constexpr native_socket INVALID = static_cast<native_socket>(INVALID_SOCKET);
int last_error() { return WSAGetLastError(); }
void close_native(native_socket s) { ::closesocket(static_cast<SOCKET>(s)); }
bool would_block(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
using pollfd_t = WSAPOLLFD;
int poll_native(pollfd_t* fds, unsigned long n, int timeout_ms) { return WSAPoll(fds, n, timeout_ms); }
SOCKET as_os(native_socket s) { return static_cast<SOCKET>(s); }
void set_non_blocking(native_socket s) {
  u_long on = 1;
  ioctlsocket(as_os(s), FIONBIO, &on);
}
constexpr int SEND_FLAGS = 0;
#else
constexpr native_socket INVALID = -1;
int last_error() { return errno; }
void close_native(native_socket s) { ::close(s); }
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS; }
using pollfd_t = pollfd;
int poll_native(pollfd_t* fds, unsigned long n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
int as_os(native_socket s) { return s; }
void set_non_blocking(native_socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL, 0) | O_NONBLOCK); }
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a closed peer must not raise SIGPIPE
#endif

[[noreturn]] void throw_last(const char* what_prefix = nullptr) {
  const int code = last_error();
  std::string text = last_error_text(code);
  if (what_prefix) text = std::string(what_prefix) + text;
  throw SocketError(text, code);
}

native_socket make_socket(int family, int type) {
  ensure_network_started();
#ifdef _WIN32
  SOCKET s = ::socket(family, type, 0);
  if (s == INVALID_SOCKET) throw_last();
  return static_cast<native_socket>(s);
#else
  const int s = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (s < 0) throw_last();
  return s;
#endif
}

void set_flag(native_socket s, int level, int name) {
  int on = 1;
  if (::setsockopt(as_os(s), level, name, reinterpret_cast<const char*>(&on), sizeof on) != 0) throw_last();
}

// Waits for `events` on the socket until the deadline or the waker.
Wait wait_for(const Socket& s, short events, double timeout_s, const Waker* waker) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, timeout_s)));
  for (;;) {
    if (waker && waker->signalled()) return Wait::woken;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With a waker to poll, a stop wakes the wait itself; slices only stand in for a missing one.
    const bool watched = waker != nullptr && waker->handle() != INVALID;
    const int slice = static_cast<int>(std::clamp<long long>(left, 0, watched ? 60000 : MAX_SLICE_MS));
    pollfd_t fds[2] = {};
    fds[0].fd = as_os(s.get());
    fds[0].events = events;
    unsigned long n = 1;
    if (watched) {
      fds[1].fd = as_os(waker->handle());
      fds[1].events = POLLIN;
      n = 2;
    }
    const int rc = poll_native(fds, n, slice);
    if (rc < 0) {
#ifndef _WIN32
      if (errno == EINTR) continue;
#endif
      throw_last();
    }
    if (n == 2 && (fds[1].revents & POLLIN)) return Wait::woken;
    if (waker && waker->signalled()) return Wait::woken;
    if (rc > 0 && fds[0].revents != 0) return Wait::ready;
    if (left <= 0) return Wait::timeout;
  }
}

std::string sockaddr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

sockaddr_in ipv4_address(std::string_view host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) throw SocketError("not an IPv4 address: " + h, 0);
  return addr;
}

}  // namespace

void ensure_network_started() {
#ifdef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

bool SocketError::is_connection_error() const noexcept {
#ifdef _WIN32
  return code_ == WSAECONNRESET || code_ == WSAECONNABORTED || code_ == WSAECONNREFUSED || code_ == WSAENOTCONN ||
         code_ == WSAESHUTDOWN;
#else
  return code_ == ECONNRESET || code_ == ECONNABORTED || code_ == ECONNREFUSED || code_ == EPIPE || code_ == ENOTCONN ||
         code_ == ESHUTDOWN;
#endif
}

std::string last_error_text(int code) { return system_error_text(code); }

// ---- Waker ----

Waker::Waker() : read_end_(INVALID), write_end_(INVALID) {
#ifdef _WIN32
  // Winsock can poll only sockets: a datagram socket on loopback that signal() sends to.
  try {
    ensure_network_started();
    SOCKET r = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (r != INVALID_SOCKET && ::bind(r, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(r, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      SOCKET w = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (w != INVALID_SOCKET && ::connect(w, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        read_end_ = static_cast<native_socket>(r);
        write_end_ = static_cast<native_socket>(w);
        return;
      }
      if (w != INVALID_SOCKET) ::closesocket(w);
    }
    if (r != INVALID_SOCKET) ::closesocket(r);
  } catch (...) {
  }
#else
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
#endif
}

Waker::~Waker() {
  if (read_end_ != INVALID) close_native(read_end_);
  if (write_end_ != INVALID) close_native(write_end_);
}

void Waker::signal() noexcept {
  if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
  if (write_end_ == INVALID) return;
  const char byte = 1;
#ifdef _WIN32
  ::send(static_cast<SOCKET>(write_end_), &byte, 1, 0);
#else
  [[maybe_unused]] const auto n = ::write(write_end_, &byte, 1);
#endif
}

// ---- Socket ----

native_socket Socket::invalid_value() noexcept { return INVALID; }
bool Socket::valid() const noexcept { return s_ != INVALID; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    s_ = other.release();
  }
  return *this;
}

native_socket Socket::release() noexcept {
  const native_socket s = s_;
  s_ = INVALID;
  return s;
}

void Socket::close() noexcept {
  if (s_ != INVALID) close_native(release());
}

Wait wait_readable(const Socket& s, double timeout_s, const Waker* waker) { return wait_for(s, POLLIN, timeout_s, waker); }
Wait wait_writable(const Socket& s, double timeout_s, const Waker* waker) { return wait_for(s, POLLOUT, timeout_s, waker); }

bool sleep_unless_woken(double seconds, const Waker* waker) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    if (waker && waker->signalled()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (waker && waker->handle() != INVALID) {
      pollfd_t fd{};
      fd.fd = as_os(waker->handle());
      fd.events = POLLIN;
#ifdef __linux__
      // To the microsecond: a paced loop that sleeps to a time must not drift a millisecond a turn.
      const auto rest = std::min<Clock::duration>(deadline - Clock::now(), std::chrono::seconds(60));
      if (rest <= Clock::duration::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
      const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      if (::ppoll(&fd, 1, &ts, nullptr) > 0) return true;
#else
      const int slice = static_cast<int>(std::min<long long>(left, 60000));
      if (poll_native(&fd, 1, slice) > 0) return true;
#endif
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, MAX_SLICE_MS)));
    }
  }
}

// ---- UDP ----

Socket open_udp_listener(std::uint16_t port, const UdpListenOptions& options) {
  Socket s(make_socket(AF_INET, SOCK_DGRAM));
  if (options.reuse_address) set_flag(s.get(), SOL_SOCKET, SO_REUSEADDR);
#ifdef SO_REUSEPORT
  if (options.reuse_port) set_flag(s.get(), SOL_SOCKET, SO_REUSEPORT);
#endif
  if (options.broadcast) set_flag(s.get(), SOL_SOCKET, SO_BROADCAST);
  sockaddr_in addr = ipv4_address(options.bind_address, port);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_last();
  set_non_blocking(s.get());
  return s;
}

Datagram receive_datagram(const Socket& s, char* buffer, std::size_t capacity) {
  sockaddr_storage from{};
#ifdef _WIN32
  int from_len = sizeof from;
  const int n = ::recvfrom(as_os(s.get()), buffer, static_cast<int>(capacity), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    if (WSAGetLastError() == WSAEMSGSIZE) return Datagram{capacity + 1, sockaddr_text(reinterpret_cast<sockaddr*>(&from))};
    throw_last();
  }
#else
  socklen_t from_len = sizeof from;
  // MSG_TRUNC makes Linux report the datagram's real size when it did not fit.
  const auto n = ::recvfrom(s.get(), buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) throw_last();
#endif
  return Datagram{static_cast<std::size_t>(n), sockaddr_text(reinterpret_cast<sockaddr*>(&from))};
}

Socket open_udp_sender(bool broadcast) {
  Socket s(make_socket(AF_INET, SOCK_DGRAM));
  if (broadcast) set_flag(s.get(), SOL_SOCKET, SO_BROADCAST);
  return s;
}

void send_datagram(const Socket& s, std::string_view host, std::uint16_t port, std::string_view payload) {
  const sockaddr_in addr = ipv4_address(host, port);
#ifdef _WIN32
  const int n = ::sendto(as_os(s.get()), payload.data(), static_cast<int>(payload.size()), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
#else
  const auto n = ::sendto(s.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
#endif
  if (n < 0) throw_last();
}

Socket open_udp_connected(std::string_view host, std::uint16_t port) {
  Socket s(make_socket(AF_INET, SOCK_DGRAM));
  const sockaddr_in addr = ipv4_address(host, port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_last();
  return s;
}

namespace {
// The address of a socket's own end.
std::optional<sockaddr_storage> own_address(const Socket& s) {
  sockaddr_storage addr{};
#ifdef _WIN32
  int len = sizeof addr;
#else
  socklen_t len = sizeof addr;
#endif
  if (::getsockname(as_os(s.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return addr;
}
}  // namespace

std::optional<std::string> local_address_of(const Socket& s) {
  const auto addr = own_address(s);
  if (!addr) return std::nullopt;
  std::string text = sockaddr_text(reinterpret_cast<const sockaddr*>(&*addr));
  if (text.empty()) return std::nullopt;
  return text;
}

// ---- TCP servers ----

Socket open_tcp_listener(std::string_view host, std::uint16_t port, int backlog) {
  Socket s(make_socket(AF_INET, SOCK_STREAM));
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let another socket take the port over; ask for it alone.
  set_flag(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
#else
  set_flag(s.get(), SOL_SOCKET, SO_REUSEADDR);
#endif
  const sockaddr_in addr = ipv4_address(host, port);
  if (::bind(as_os(s.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_last();
  if (::listen(as_os(s.get()), backlog) != 0) throw_last();
  return s;
}

Socket accept_connection(const Socket& listener) {
  for (;;) {
#ifdef _WIN32
    const SOCKET c = ::accept(as_os(listener.get()), nullptr, nullptr);
    if (c != INVALID_SOCKET) return Socket(static_cast<native_socket>(c));
#else
    const int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return Socket(c);
    if (errno == EINTR) continue;
#endif
    throw_last();
  }
}

std::uint16_t local_port_of(const Socket& s) {
  const auto addr = own_address(s);
  if (!addr) return 0;
  if (addr->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&*addr)->sin_port);
  if (addr->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&*addr)->sin6_port);
  return 0;
}

void shutdown_send(const Socket& s) noexcept {
#ifdef _WIN32
  ::shutdown(as_os(s.get()), SD_SEND);
#else
  ::shutdown(s.get(), SHUT_WR);
#endif
}

std::uint16_t free_loopback_port(bool stream) {
  Socket s(make_socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM));
  const sockaddr_in addr = ipv4_address("127.0.0.1", 0);
  if (::bind(as_os(s.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_last();
  return local_port_of(s);
}

// ---- TCP ----

namespace {

struct AddrInfoList {
  addrinfo* head = nullptr;
  AddrInfoList() = default;
  AddrInfoList(AddrInfoList&& other) noexcept : head(std::exchange(other.head, nullptr)) {}
  AddrInfoList& operator=(AddrInfoList&&) = delete;
  AddrInfoList(const AddrInfoList&) = delete;
  ~AddrInfoList() {
    if (head) ::freeaddrinfo(head);
  }
};

std::string resolver_error_text(int rc) {
#ifdef _WIN32
  return last_error_text(rc);
#else
  if (rc == EAI_SYSTEM) return last_error_text(errno);
  return ::gai_strerror(rc);
#endif
}

// One connect attempt; absent when woken. Throws on failure.
std::optional<Socket> connect_one(const addrinfo* ai, double timeout_s, const Waker* waker) {
  Socket s(make_socket(ai->ai_family, SOCK_STREAM));
  set_non_blocking(s.get());
#ifdef _WIN32
  const int addr_len = static_cast<int>(ai->ai_addrlen);
#else
  const socklen_t addr_len = ai->ai_addrlen;
#endif
  if (::connect(s.get(), ai->ai_addr, addr_len) != 0) {
    const int code = last_error();
    if (!would_block(code)) throw SocketError(last_error_text(code), code);
    const Wait w = wait_writable(s, timeout_s, waker);
    if (w == Wait::woken) return std::nullopt;
    if (w == Wait::timeout) throw TimeoutError();
    int err = 0;
#ifdef _WIN32
    int len = sizeof err;
#else
    socklen_t len = sizeof err;
#endif
    if (::getsockopt(as_os(s.get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) throw_last();
    if (err != 0) throw SocketError(last_error_text(err), err);
  }
  return s;
}

// One name lookup on a worker of its own, which holds this state: a waiter that gives up
// (a stop, its time-out) lets it go, and the worker frees the answer when it ends.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;         // guarded by mutex
  int rc = 0;                // guarded by mutex
  std::string error;         // guarded by mutex: the resolver's reason when rc != 0
  AddrInfoList list;         // guarded by mutex
};

// How often a waiting lookup looks at the waker.
constexpr auto LOOKUP_CHECK = std::chrono::milliseconds(50);

// The addresses of host:port for a stream socket; absent when the waker fired. Neither a stop
// nor the time-out waits for a resolver that does not answer, and a lookup still under way for
// the same name (a connect that gave up on it) is waited for again rather than started anew,
// so a resolver that never answers ties up one thread, not one per reconnect.
std::shared_ptr<PendingLookup> resolve_stream(const std::string& host, std::uint16_t port, double timeout_s,
                                              const Waker* waker) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<PendingLookup>> under_way;
  const std::string service = std::to_string(port);
  std::shared_ptr<PendingLookup> pending;
  {
    const std::lock_guard registry(registry_mutex);
    std::erase_if(under_way, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = under_way[host + "\n" + service];
    pending = slot.lock();
    if (pending) {
      const std::lock_guard done_lock(pending->mutex);
      if (pending->done) pending.reset();  // answered before: ask afresh
    }
    if (!pending) {
      pending = std::make_shared<PendingLookup>();
      slot = pending;
      std::thread([pending, host, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* head = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &head);
        std::string error = rc != 0 ? resolver_error_text(rc) : "";  // errno is this thread's
        {
          const std::lock_guard lock(pending->mutex);
          pending->done = true;
          pending->rc = rc;
          pending->error = std::move(error);
          pending->list.head = head;
        }
        pending->cv.notify_all();
      }).detach();
    }
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, timeout_s)));
  std::unique_lock lock(pending->mutex);
  while (!pending->done) {
    if (waker && waker->signalled()) return nullptr;
    if (Clock::now() >= deadline) {
      throw ResolveError("Failed to resolve address " + host + ": no answer within " + text::format_fixed(timeout_s, 1) + " s", 0);
    }
    pending->cv.wait_until(lock, std::min(deadline, Clock::now() + LOOKUP_CHECK));
  }
  if (pending->rc != 0 || pending->list.head == nullptr)
    throw ResolveError("Failed to resolve address " + host + ": " + pending->error, pending->rc);
  return pending;  // done: its list is read only from now on
}

}  // namespace

std::optional<Socket> connect_tcp(const std::string& host, std::uint16_t port, double timeout_s, const Waker* waker) {
  ensure_network_started();
  const auto lookup = resolve_stream(host, port, timeout_s, waker);
  if (!lookup) return std::nullopt;
  const AddrInfoList* list = &lookup->list;
  // A name may resolve to several addresses (localhost to ::1 first while a server listens on
  // IPv4 only): try them in order, and report the last failure.
  std::exception_ptr last;
  for (const addrinfo* ai = list->head; ai != nullptr; ai = ai->ai_next) {
    try {
      return connect_one(ai, timeout_s, waker);
    } catch (const SocketError&) {
      last = std::current_exception();
    }
    if (waker && waker->signalled()) return std::nullopt;
  }
  std::rethrow_exception(last);
}

Wait send_all(const Socket& s, std::string_view data, double timeout_s, const Waker* waker) {
  while (!data.empty()) {
#ifdef _WIN32
    const int n = ::send(as_os(s.get()), data.data(), static_cast<int>(data.size()), SEND_FLAGS);
#else
    const auto n = ::send(s.get(), data.data(), data.size(), SEND_FLAGS);
#endif
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int code = last_error();
    if (!would_block(code)) throw SocketError(last_error_text(code), code);
    const Wait w = wait_writable(s, timeout_s, waker);
    if (w != Wait::ready) return w;
  }
  return Wait::ready;
}

std::size_t receive_some(const Socket& s, char* buffer, std::size_t capacity, bool peek) {
  for (;;) {
#ifdef _WIN32
    const int n = ::recv(as_os(s.get()), buffer, static_cast<int>(capacity), peek ? MSG_PEEK : 0);
#else
    const auto n = ::recv(s.get(), buffer, capacity, peek ? MSG_PEEK : 0);
#endif
    if (n >= 0) return static_cast<std::size_t>(n);
    const int code = last_error();
#ifndef _WIN32
    if (code == EINTR) continue;
#endif
    throw SocketError(last_error_text(code), code);
  }
}

bool enable_arrival_times([[maybe_unused]] const Socket& s) noexcept {
#if defined(__linux__) && defined(SO_TIMESTAMPNS)
  int on = 1;
  return ::setsockopt(s.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
#else
  return false;
#endif
}

Received receive_waiting(const Socket& s, char* buffer, std::size_t capacity) {
  for (;;) {
    Received r;
#if defined(__linux__) && defined(SO_TIMESTAMPNS)
    iovec io{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(s.get(), &msg, MSG_DONTWAIT);
    if (n >= 0) {
      r.size = static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          r.arrived_unix_s = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
        }
      }
      return r;
    }
#else
#ifdef _WIN32
    const int n = ::recv(as_os(s.get()), buffer, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)), 0);
#else
    const auto n = ::recv(s.get(), buffer, capacity, MSG_DONTWAIT);
#endif
    if (n >= 0) {
      r.size = static_cast<std::size_t>(n);
      return r;
    }
#endif
    const int code = last_error();
#ifndef _WIN32
    if (code == EINTR) continue;
#endif
    if (would_block(code)) {
      r.would_block = true;
      return r;
    }
    throw SocketError(last_error_text(code), code);
  }
}

}  // namespace tarvik::net
