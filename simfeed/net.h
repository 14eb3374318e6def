// A small RAII socket layer over POSIX sockets and Winsock 2. Every wait is a poll against a
// deadline that also watches a Waker, so a stop request ends any wait at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvik::net {

#ifdef _WIN32
using native_socket = std::uintptr_t;
#else
using native_socket = int;
#endif

// Starts the platform's socket library once per process (Winsock); nothing elsewhere.
void ensure_network_started();

// A socket failure with the operating system's reason ("Connection refused").
class SocketError : public std::runtime_error {
 public:
  SocketError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }
  // The peer reset, refused or closed the connection (as opposed to other failures).
  bool is_connection_error() const noexcept;

 private:
  int code_;
};
class ResolveError : public SocketError {
 public:
  using SocketError::SocketError;
};
class TimeoutError : public SocketError {
 public:
  explicit TimeoutError(const std::string& what = "timed out") : SocketError(what, 0) {}
};

std::string last_error_text(int code);

// A wake-up line for waits. Once signalled it stays signalled.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void signal() noexcept;
  bool signalled() const noexcept { return signalled_.load(std::memory_order_acquire); }
  native_socket handle() const noexcept { return read_end_; }

 private:
  std::atomic<bool> signalled_{false};
  native_socket read_end_;
  native_socket write_end_;
};

// An owned socket, closed exactly once by its owner.
class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(native_socket s) noexcept : s_(s) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : s_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const noexcept;
  native_socket get() const noexcept { return s_; }
  native_socket release() noexcept;
  void close() noexcept;

 private:
  native_socket s_ = invalid_value();
  static native_socket invalid_value() noexcept;
};

enum class Wait { ready, timeout, woken };

// Waits until the socket can be read (or written), the time-out passes or the waker fires.
Wait wait_readable(const Socket& s, double timeout_s, const Waker* waker);
Wait wait_writable(const Socket& s, double timeout_s, const Waker* waker);
// Sleeps up to `seconds`; true if the waker fired.
bool sleep_unless_woken(double seconds, const Waker* waker);

// ---- UDP ----
struct UdpListenOptions {
  bool reuse_address = true;
  bool reuse_port = true;  // where the platform has it
  bool broadcast = true;
  std::string bind_address = "0.0.0.0";
};
// An IPv4 datagram socket bound to `port`; throws SocketError when it cannot be bound.
Socket open_udp_listener(std::uint16_t port, const UdpListenOptions& options = {});

struct Datagram {
  std::size_t size = 0;  // the datagram's full size, even when it did not fit the buffer
  std::string sender;    // dotted IPv4 address
};
// Takes one waiting datagram into `buffer`; throws SocketError.
Datagram receive_datagram(const Socket& s, char* buffer, std::size_t capacity);

// Sends one datagram to host:port (IPv4 only; used by the tests' senders and the tools).
void send_datagram(const Socket& s, std::string_view host, std::uint16_t port, std::string_view payload);
Socket open_udp_sender(bool broadcast = false);

// ---- TCP ----
// Resolves host for a stream socket of any family and connects to the first address that
// accepts, each within `timeout_s`. Absent when the waker fired. Throws ResolveError
// ("Failed to resolve address {host}: {reason}"), TimeoutError or SocketError (the last
// attempt's failure). The socket is left non-blocking.
std::optional<Socket> connect_tcp(const std::string& host, std::uint16_t port, double timeout_s, const Waker* waker);

// Sends everything; Wait::timeout when the peer does not take it in time. Throws SocketError.
Wait send_all(const Socket& s, std::string_view data, double timeout_s, const Waker* waker);
// One receive of what is waiting (after wait_readable). 0 means the peer closed. With `peek`
// the bytes stay in the stream. Throws SocketError.
std::size_t receive_some(const Socket& s, char* buffer, std::size_t capacity, bool peek = false);

// One receive of what is waiting, never blocking. `arrived_unix_s` is when the bytes reached
// this machine, where the system tells it (Linux, after enable_arrival_times).
struct Received {
  std::size_t size = 0;       // 0 with would_block false: the peer closed
  bool would_block = false;   // nothing was waiting
  std::optional<double> arrived_unix_s;
};
Received receive_waiting(const Socket& s, char* buffer, std::size_t capacity);
// Asks the system to stamp received bytes with their arrival time; false where it cannot.
bool enable_arrival_times(const Socket& s) noexcept;

// ---- TCP servers (the emulator and the tests' fake servers) ----
// An IPv4 stream socket listening on host:port (port 0 picks a free one); throws SocketError.
Socket open_tcp_listener(std::string_view host, std::uint16_t port, int backlog = 16);
// Takes one waiting connection (after wait_readable on the listener); throws SocketError.
Socket accept_connection(const Socket& listener);
// The port of a socket's own end, or 0.
std::uint16_t local_port_of(const Socket& s);
// Ends the sending direction: the peer reads the end of the stream.
void shutdown_send(const Socket& s) noexcept;
// A free port on 127.0.0.1 for a stream or datagram socket (bound once and released).
std::uint16_t free_loopback_port(bool stream);

// The local IPv4 address as dotted text of a socket's own end, or absent.
std::optional<std::string> local_address_of(const Socket& s);
// An IPv4 datagram socket "connected" to host:port: no packet is sent, the system only picks
// the interface that would carry the traffic.
Socket open_udp_connected(std::string_view host, std::uint16_t port);

}  // namespace tarvik::net
