// A raw TCP port on 127.0.0.1 that never answers by itself: refused, listening with nobody
// accepting, or with its backlog full so that a further connect hangs in the handshake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net.h"

namespace tarvik::testing {

// The system's own text for a refused connection ("Connection refused" on Linux).
std::string connection_refused_text();

class RawTcpPort {
 public:
  enum class Mode {
    refusing,      // bound only: connecting is refused
    listening,     // connections complete into the queue and nobody answers them
    backlog_full,  // the queue is full, so new connection requests are dropped
    // Bound only, as `refusing`, but with address reuse: a listener of the test itself (our
    // fake servers reuse addresses) can still take the port while it is held, and no other
    // test can. Windows grants no such sharing: release() before the test's listener binds.
    held,
  };

  // `port` 0 picks a free one; a given port is bound again (only `held` and `refusing`).
  explicit RawTcpPort(Mode mode, std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  const net::Socket& socket() const { return socket_; }
  void release() { socket_.close(); }

 private:
  net::Socket socket_;
  std::uint16_t port_ = 0;
  std::vector<net::Socket> fillers_;
};

}  // namespace tarvik::testing
