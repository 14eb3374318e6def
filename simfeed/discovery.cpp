#include "discovery.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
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

// How often a scan looks at its stop request while it waits for answers.
constexpr auto STOP_CHECK = std::chrono::milliseconds(2);

struct ScanResult {
  std::optional<std::size_t> winner;  // index into the hosts
  bool stopped = false;
};

// Probes `hosts` with up to `in_flight` probes at a time, started in order. The result is the
// host a one-by-one scan would find: a later host that answers waits for every earlier one to
// say no. Once that host is known, or the stop fires, the probes still running are cancelled,
// and every worker has ended before this returns.
ScanResult probe_in_order(const std::vector<std::string>& hosts, double timeout, const HostProbe& probe, int in_flight,
                          const net::Waker* stop) {
  enum class Answer : unsigned char { open, no, yes };
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> answers;
    std::size_t next = 0;                  // the next host to start
    std::size_t first_open = 0;            // every host before it said no
    std::optional<std::size_t> first_yes;  // hosts after it need no probe
    bool decided = false;
  };
  const std::size_t n = hosts.size();
  if (n == 0) return {};
  Shared shared;
  shared.answers.assign(n, Answer::open);
  net::Waker cancel;

  const auto work = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        const std::lock_guard lock(shared.mutex);
        if (shared.decided || cancel.signalled() || (stop != nullptr && stop->signalled()) || shared.next >= n ||
            (shared.first_yes && shared.next > *shared.first_yes))
          return;
        i = shared.next++;
      }
      bool yes = false;
      try {
        yes = probe(hosts[i], timeout, cancel);
      } catch (...) {
        // A probe that fails is a host that does not answer.
      }
      {
        const std::lock_guard lock(shared.mutex);
        shared.answers[i] = yes ? Answer::yes : Answer::no;
        if (yes && (!shared.first_yes || i < *shared.first_yes)) shared.first_yes = i;
        while (shared.first_open < n && shared.answers[shared.first_open] == Answer::no) ++shared.first_open;
        if (shared.first_open == n || shared.answers[shared.first_open] == Answer::yes) shared.decided = true;
      }
      shared.changed.notify_all();
    }
  };

  // On every way out: cancel what still runs, then wait for the workers.
  struct Pool {
    net::Waker& cancel;
    std::vector<std::thread> threads;
    ~Pool() {
      cancel.signal();
      for (auto& t : threads) t.join();
    }
  } pool{cancel, {}};
  const auto workers = std::min(static_cast<std::size_t>(std::max(in_flight, 1)), n);
  for (std::size_t k = 0; k < workers; ++k) {
    try {
      pool.threads.emplace_back(work);
    } catch (const std::system_error&) {
      if (pool.threads.empty()) throw;
      break;  // fewer threads than asked for still finish the scan
    }
  }

  std::unique_lock lock(shared.mutex);
  while (!shared.decided) {
    if (stop == nullptr) {
      shared.changed.wait(lock);
      continue;
    }
    if (stop->signalled()) return {.winner = std::nullopt, .stopped = true};
    shared.changed.wait_for(lock, STOP_CHECK);
  }
  if (shared.first_open == n) return {};
  return {.winner = shared.first_open};
}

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
    const HostProbe probe = env.probe ? env.probe
                                      : HostProbe([](const std::string& host, double timeout, const net::Waker& cancel) {
                                          return try_host(host, timeout, FSWIDGET_PORT, &cancel);
                                        });
    // The local machine first and alone: a simulator on this computer always wins, and the
    // network is left alone then.
    const auto mine = probe_in_order({local}, timeout_per_host, probe, 1, env.stop);
    if (mine.stopped) return std::nullopt;
    if (mine.winner) return local;
    const std::string prefix = parts[0] + "." + parts[1] + "." + parts[2] + ".";
    std::vector<std::string> hosts;
    for (int last = 1; last <= 254; ++last) {
      std::string host = prefix + std::to_string(last);
      if (host != local) hosts.push_back(std::move(host));
    }
    const auto found = probe_in_order(hosts, timeout_per_host, probe, env.max_probes_in_flight, env.stop);
    if (found.winner) return hosts[*found.winner];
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
