// How long stop() takes in each state of the receive thread, against real sockets on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
  return 0;
}
