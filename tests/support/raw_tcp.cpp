#include "raw_tcp.h"

#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace tarvik::testing {

namespace {

#ifdef _WIN32
using os_socket = SOCKET;
using address_length = int;
int poll_one(os_socket s, short events, int timeout_ms) {
  WSAPOLLFD p{s, events, 0};
  return WSAPoll(&p, 1, timeout_ms);
}
void set_non_blocking(os_socket s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}
#else
using os_socket = int;
using address_length = socklen_t;
int poll_one(os_socket s, short events, int timeout_ms) {
  pollfd p{s, events, 0};
  return ::poll(&p, 1, timeout_ms);
}
void set_non_blocking(os_socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL, 0) | O_NONBLOCK); }
#endif

os_socket os(const net::Socket& s) { return static_cast<os_socket>(s.get()); }

net::Socket stream_socket() {
  net::ensure_network_started();
  return net::Socket(static_cast<net::native_socket>(::socket(AF_INET, SOCK_STREAM, 0)));
}

}  // namespace

std::string connection_refused_text() {
#ifdef _WIN32
  return net::last_error_text(WSAECONNREFUSED);
#else
  return net::last_error_text(ECONNREFUSED);
#endif
}

RawTcpPort::RawTcpPort(Mode mode, std::uint16_t port) : socket_(stream_socket()) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  address_length len = sizeof addr;
  // A queue of length 0 holds one connection; the others stay half open.
  const int backlog = mode == Mode::backlog_full ? 0 : 16;
  const bool bound_only = mode == Mode::refusing || mode == Mode::held;
#ifndef _WIN32
  if (mode == Mode::held && socket_.valid()) {
    int on = 1;
    ::setsockopt(os(socket_), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
#endif
  if (!socket_.valid() || ::bind(os(socket_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (!bound_only && ::listen(os(socket_), backlog) != 0) ||
      ::getsockname(os(socket_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot set up a raw test socket");
  }
  port_ = ntohs(addr.sin_port);
  for (int i = 0; mode == Mode::backlog_full && i < 8; ++i) {
    net::Socket filler = stream_socket();
    set_non_blocking(os(filler));
    ::connect(os(filler), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const bool hangs = poll_one(os(filler), POLLOUT, 200) == 0;
    fillers_.push_back(std::move(filler));
    if (hangs) return;  // the backlog is full
  }
}

}  // namespace tarvik::testing
