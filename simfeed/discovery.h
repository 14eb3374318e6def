// Finding the simulator on the local network: an FSWidget server among the hosts of the
// local /24 network, or the sender of XGPS datagrams. Nothing here prints or throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gps_data.h"
#include "net.h"

namespace tarvik {

// The IPv4 address of the interface that would carry traffic to `via` (nothing is sent);
// "127.0.0.1" when there is none.
std::string get_local_ip(const std::string& via = "8.8.8.8");

// Whether host answers the FSWidget request like an FSWidget server (seven or more bars).
bool try_host(const std::string& host, double timeout_per_host, std::uint16_t port = FSWIDGET_PORT,
              const net::Waker* stop = nullptr);

// What a scan runs against. The defaults are the machine's own address and the real probe;
// tests pass a loopback address and their own probe.
struct DiscoveryEnv {
  std::function<std::string()> local_ip;
  std::function<bool(const std::string& host, double timeout_per_host)> probe;
  const net::Waker* stop = nullptr;  // ends a scan early, as if nothing was found
};

std::optional<std::string> discover_fswidget_ip(double timeout_per_host = 0.2, const DiscoveryEnv& env = {});

std::optional<std::string> discover_udp_ip(int udp_port = DEFAULT_AEROFLY_PORT, double timeout_per_host = 0.2,
                                           double scan_duration = 2.0, const DiscoveryEnv& env = {});

}  // namespace tarvik
