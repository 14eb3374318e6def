#include "xgps_sender.h"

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

std::uint16_t free_udp_port() { return net::free_loopback_port(false); }
std::uint16_t free_tcp_port() { return net::free_loopback_port(true); }

}  // namespace tarvik::testing
