#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net.h"

namespace tarvik::testing {

// Sends datagrams to a UDP port on loopback, as the simulator does.
class XgpsSender {
 public:
  explicit XgpsSender(std::uint16_t port, std::string host = "127.0.0.1");
  void send(std::string_view payload) const;
  // "XGPSTestSim,<lon>,<lat>,<alt m>,<track>,<ground speed m/s>"
  void send_fix(double longitude, double latitude, double altitude_m, double track, double ground_speed_mps) const;

 private:
  std::uint16_t port_;
  std::string host_;
  net::Socket socket_;
};

// A port that was free a moment ago (bound and released), for tests that need a number in advance.
std::uint16_t free_udp_port();
std::uint16_t free_tcp_port();

}  // namespace tarvik::testing
