// Finding the simulator on the local network: an FSWidget server among the hosts of the
// local /24 network, or the sender of XGPS datagrams. Nothing here prints or throws.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "gps_data.h"
#include "net.h"

namespace tarvik {

// The IPv4 address of the interface that would carry traffic to `via` (nothing is sent);
// "127.0.0.1" when there is none.
std::string get_local_ip(const std::string& via = "8.8.8.8");

// Whether host answers the FSWidget request like an FSWidget server (seven or more bars).
bool try_host(const std::string& host, double timeout_per_host, std::uint16_t port = FSWIDGET_PORT,
              const net::Waker* stop = nullptr);

// A probe of one host, as a scan calls it: true when the host answers like an FSWidget server.
// `cancel` fires once the scan no longer needs the answer (a stop, or an earlier host won); a
// probe that watches it ends at once. A scan calls its probe from several threads at a time.
// A probe of (host, timeout_per_host) alone is taken too; the scan then waits for it to end.
class HostProbe {
 public:
  using Fn = std::function<bool(const std::string& host, double timeout_per_host, const net::Waker& cancel)>;

  HostProbe() = default;
  // Called at the same time from several threads, so only through a const callable.
  template <typename F>
    requires std::invocable<const F&, const std::string&, double, const net::Waker&>
  HostProbe(F f) : fn_(std::move(f)) {}  // NOLINT(google-explicit-constructor): assigned from lambdas
  template <typename F>
    requires(!std::invocable<const F&, const std::string&, double, const net::Waker&> &&
             std::invocable<const F&, const std::string&, double>)
  HostProbe(F f)  // NOLINT(google-explicit-constructor)
      : fn_([f = std::move(f)](const std::string& host, double timeout, const net::Waker&) { return f(host, timeout); }) {}

  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }
  bool operator()(const std::string& host, double timeout_per_host, const net::Waker& cancel) const {
    return fn_(host, timeout_per_host, cancel);
  }

 private:
  Fn fn_;
};

// What a scan runs against. The defaults are the machine's own address and the real probe;
// tests pass a loopback address and their own probe.
struct DiscoveryEnv {
  std::function<std::string()> local_ip;
  HostProbe probe;
  const net::Waker* stop = nullptr;  // ends a scan early, as if nothing was found
  int max_probes_in_flight = 64;     // hosts of the network probed at the same time
};

// Probes the local address, then the rest of its /24 network in ascending order, many hosts at
// a time; the result is the first host in that order that answers, as if they were probed one
// after the other.
std::optional<std::string> discover_fswidget_ip(double timeout_per_host = 0.2, const DiscoveryEnv& env = {});

std::optional<std::string> discover_udp_ip(int udp_port = DEFAULT_AEROFLY_PORT, double timeout_per_host = 0.2,
                                           double scan_duration = 2.0, const DiscoveryEnv& env = {});

}  // namespace tarvik
