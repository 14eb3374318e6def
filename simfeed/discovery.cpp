#include "discovery.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "text_utils.h"

namespace tarvik {

namespace {

std::vector<std::string> split_dots(const std::string& address) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = address.find('.', start);
    parts.push_back(address.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string local_ip_of(const DiscoveryEnv& env) { return env.local_ip ? env.local_ip() : get_local_ip(); }

bool is_xgps_datagram(const char* data, std::size_t size, std::size_t limit) {
  if (size > limit) return false;
  const std::string_view text(data, size);
  return text::is_valid_utf8(text) && text.starts_with("XGPS");
}

constexpr std::size_t MAX_DATAGRAM = 1024;
constexpr double LISTEN_SLICE_S = 0.5;

}  // namespace

std::string get_local_ip(const std::string& via) {
  try {
    const net::Socket s = net::open_udp_connected(via, 80);
    if (auto address = net::local_address_of(s)) return *address;
  } catch (...) {
    // No route to the outside: the machine has no address of its own.
  }
  return "127.0.0.1";
}

bool try_host(const std::string& host, double timeout_per_host, std::uint16_t port, const net::Waker* stop) {
  try {
    auto s = net::connect_tcp(host, port, timeout_per_host, stop);
    if (!s) return false;
    if (net::send_all(*s, FSWIDGET_REQUEST, timeout_per_host, stop) != net::Wait::ready) return false;
    if (net::wait_readable(*s, timeout_per_host, stop) != net::Wait::ready) return false;
    std::array<char, 128> buffer{};
    const std::size_t n = net::receive_some(*s, buffer.data(), buffer.size());
    const std::string reply = text::drop_invalid_utf8(std::string_view(buffer.data(), n));
    const std::string_view trimmed = text::trim(reply);
    // An FSWidget reply has eight fields; their values do not matter here.
    return std::count(trimmed.begin(), trimmed.end(), '|') >= 7;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> discover_fswidget_ip(double timeout_per_host, const DiscoveryEnv& env) {
  try {
    const std::string local = local_ip_of(env);
    if (local.starts_with("127.")) return "localhost";
    const auto parts = split_dots(local);
    if (parts.size() != 4) return "localhost";
    const auto probe = [&](const std::string& host) {
      if (env.probe) return env.probe(host, timeout_per_host);
      return try_host(host, timeout_per_host, FSWIDGET_PORT, env.stop);
    };
    const auto stopped = [&] { return env.stop != nullptr && env.stop->signalled(); };
    // The local machine first: a simulator on this computer always wins.
    if (probe(local)) return local;
    const std::string prefix = parts[0] + "." + parts[1] + "." + parts[2] + ".";
    for (int last = 1; last <= 254; ++last) {
      if (stopped()) return std::nullopt;
      const std::string host = prefix + std::to_string(last);
      if (host == local) continue;
      if (probe(host)) return host;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> discover_udp_ip(int udp_port, double /*timeout_per_host*/, double scan_duration,
                                           const DiscoveryEnv& env) {
  try {
    const auto port = static_cast<std::uint16_t>(udp_port);
    std::array<char, 65536> buffer{};
    const std::string local = local_ip_of(env);
    if (local.starts_with("127.")) {
      // No network address of our own: one short listen on this machine.
      const net::Socket s = net::open_udp_listener(port, {.reuse_address = true, .reuse_port = false, .broadcast = false});
      if (net::wait_readable(s, LISTEN_SLICE_S, env.stop) != net::Wait::ready) return std::nullopt;
      const auto d = net::receive_datagram(s, buffer.data(), buffer.size());
      if (is_xgps_datagram(buffer.data(), d.size, MAX_DATAGRAM)) return "127.0.0.1";
      return std::nullopt;
    }
    if (split_dots(local).size() != 4) return std::nullopt;
    const net::Socket s = net::open_udp_listener(port);
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(scan_duration));
    while (Clock::now() < end) {
      const net::Wait w = net::wait_readable(s, LISTEN_SLICE_S, env.stop);
      if (w == net::Wait::woken) return std::nullopt;
      if (w != net::Wait::ready) continue;
      try {
        const auto d = net::receive_datagram(s, buffer.data(), buffer.size());
        if (is_xgps_datagram(buffer.data(), d.size, MAX_DATAGRAM)) return d.sender;
      } catch (const net::SocketError&) {
        // A failed receive is no answer; keep listening.
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace tarvik
