#include "xgps_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "text_utils.h"

namespace tarvik::testing {

XgpsSender::XgpsSender(std::uint16_t port, std::string host)
    : port_(port), host_(std::move(host)), socket_(net::open_udp_sender(host_.ends_with(".255"))) {}

void XgpsSender::send(std::string_view payload) const { net::send_datagram(socket_, host_, port_, payload); }

void XgpsSender::send_fix(double longitude, double latitude, double altitude_m, double track,
                          double ground_speed_mps) const {
  using text::format_shortest;
  send("XGPSTestSim," + format_shortest(longitude) + "," + format_shortest(latitude) + "," +
       format_shortest(altitude_m) + "," + format_shortest(track) + "," + format_shortest(ground_speed_mps));
}

namespace {
std::uint16_t free_port(int type) {
  const int s = ::socket(AF_INET, type, 0);
  if (s < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    throw std::runtime_error("bind");
  }
  ::close(s);
  return ntohs(addr.sin_port);
}
}  // namespace

std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }
std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }

}  // namespace tarvik::testing
