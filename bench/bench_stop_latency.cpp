// How long stop() takes in each state of the receive thread, against real sockets on loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "discovery.h"
#include "fake_fswidget_server.h"
#include "simulator_data_source.h"
#include "xgps_sender.h"

using tarvik::SimulatorDataSource;
using tarvik::testing::FakeFswidgetServer;

namespace {

constexpr int RUNS = 20;

double stop_ms(SimulatorDataSource::Options options) {
  options.console = [](const std::string&) {};
  SimulatorDataSource source(options);
  source.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // let it settle into its wait
  const auto t0 = std::chrono::steady_clock::now();
  source.stop();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* state, const std::function<SimulatorDataSource::Options()>& make) {
  std::vector<double> ms;
  for (int i = 0; i < RUNS; ++i) ms.push_back(stop_ms(make()));
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s median %7.3f ms   max %7.3f ms   (%d runs)\n", state, ms[ms.size() / 2], ms.back(), RUNS);
}

// ---- FSWidget discovery when every host of the /24 drops the probe ----

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct DropNetwork {
  const char* what;
  bool on_real_sockets;
  tarvik::HostProbe probe;
};

void report_discovery() {
  constexpr double TIMEOUT_S = 0.2;
  constexpr int SCANS = 3;
  std::printf("\nFSWidget discovery, 254 hosts that drop the probe, %.1f s each; target at most 2 s\n", TIMEOUT_S);
  // Every host of the made-up network 10.77.0.0/24 is the same loopback listener that never
  // accepts: its queue fills, later connects get no answer, and each probe waits its time-out.
  const auto listener = tarvik::net::open_tcp_listener("127.0.0.1", 0, 1);
  const auto port = tarvik::net::local_port_of(listener);
  std::atomic<int> early{0};
  const std::vector<DropNetwork> networks{
      {"real sockets to a full listener", true,
       [&](const std::string&, double timeout, const tarvik::net::Waker& cancel) {
         const auto t0 = std::chrono::steady_clock::now();
         const bool yes = tarvik::try_host("127.0.0.1", timeout, port, &cancel);
         if (!cancel.signalled() && seconds_since(t0) < 0.9 * timeout) ++early;
         return yes;
       }},
      {"probes that sleep their time-out", false,
       [](const std::string&, double timeout, const tarvik::net::Waker& cancel) {
         tarvik::net::sleep_unless_woken(timeout, &cancel);
         return false;
       }},
  };
  for (const auto& network : networks) {
    early = 0;
    const tarvik::DiscoveryEnv env{.local_ip = [] { return std::string("10.77.0.50"); }, .probe = network.probe};
    std::vector<double> wall;
    for (int i = 0; i < SCANS; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto found = tarvik::discover_fswidget_ip(TIMEOUT_S, env);
      wall.push_back(seconds_since(t0));
      if (found) std::printf("  unexpected: found %s\n", found->c_str());
    }
    std::sort(wall.begin(), wall.end());
    std::printf("%-34s full scan median %6.3f s   max %6.3f s   (%d scans)\n", network.what, wall[wall.size() / 2],
                wall.back(), SCANS);
    if (network.on_real_sockets) std::printf("%-34s probes that ended before their time-out: %d\n", "", early.load());

    std::vector<double> stop_ms;
    for (int i = 0; i < RUNS; ++i) {
      tarvik::net::Waker stop;
      tarvik::DiscoveryEnv stoppable = env;
      stoppable.stop = &stop;
      std::chrono::steady_clock::time_point ended;
      std::thread scan([&] {
        tarvik::discover_fswidget_ip(TIMEOUT_S, stoppable);
        ended = std::chrono::steady_clock::now();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + 7 * i));  // mid-scan, at varying points
      const auto t0 = std::chrono::steady_clock::now();
      stop.signal();
      scan.join();
      stop_ms.push_back(std::chrono::duration<double, std::milli>(ended - t0).count());
    }
    std::sort(stop_ms.begin(), stop_ms.end());
    std::printf("%-34s stop ends the scan: median %7.3f ms   max %7.3f ms   (%d runs)\n", "", stop_ms[stop_ms.size() / 2],
                stop_ms.back(), RUNS);
  }
}

}  // namespace

int main() {
  std::printf("stop() latency; target at most 50 ms in every state\n");
  report("UDP, waiting for a datagram", [] {
    return SimulatorDataSource::Options{.source_type = tarvik::DataSourceType::UDP, .udp_port = tarvik::testing::free_udp_port()};
  });
  FakeFswidgetServer silent({.mode = FakeFswidgetServer::Mode::silent, .lifetime_s = 600});
  report("FSWidget, waiting for a reply", [&] {
    return SimulatorDataSource::Options{.source_type = tarvik::DataSourceType::FSWIDGET, .fswidget_ip = "127.0.0.1",
                                        .fswidget_port = silent.port()};
  });
  FakeFswidgetServer talking({.lifetime_s = 600});
  report("FSWidget, exchanging replies", [&] {
    return SimulatorDataSource::Options{.source_type = tarvik::DataSourceType::FSWIDGET, .fswidget_ip = "127.0.0.1",
                                        .fswidget_port = talking.port()};
  });
  report("FSWidget, in a 1 s back-off sleep", [] {
    return SimulatorDataSource::Options{.source_type = tarvik::DataSourceType::FSWIDGET, .fswidget_ip = "127.0.0.1",
                                        .fswidget_port = tarvik::testing::free_tcp_port()};
  });
  report("FSWidget, in a 10 s back-off sleep", [] {
    SimulatorDataSource::Options o{.source_type = tarvik::DataSourceType::FSWIDGET, .fswidget_ip = "127.0.0.1",
                                   .fswidget_port = tarvik::testing::free_tcp_port()};
    o.timing.reconnect_delay_s = 10.0;
    return o;
  });
  report_discovery();
  return 0;
}
