// How long stop() of the uplink client takes in each state, with the real waits, against the
// fake multiplayer server and a silent port on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_mp_server.h"
#include "raw_tcp.h"
#include "uplink_client.h"
#include "xgps_sender.h"

using tarvik::TarvikClient;
using tarvik::testing::FakeMultiplayerServer;
using tarvik::testing::Reply;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

TarvikClient::Options quiet_options(const std::string& server_url) {
  TarvikClient::Options o;
  o.api_key = "bench-key";
  o.server_url = server_url;
  o.aerofly_port = tarvik::testing::free_udp_port();
  o.callsign = "BENCH1";
  o.console = [](const std::string&) {};
  o.debug = [](std::string_view, std::string_view, bool) {};
  o.source_template.console = [](const std::string&) {};
  return o;
}

struct Figures {
  double stop_ms = 0;
  double start_back_ms = -1;  // start's return after the stop began; -1: start had returned before
};

// One run: `prepare` brings the client into the state, then stop() (or stop(bound)) is timed.
using Prepare = std::function<void(TarvikClient&, const TarvikClient::Options&)>;

Figures run_once(const std::string& url, bool stop_during_start, const Prepare& prepare, double bound_s) {
  auto options = quiet_options(url);
  TarvikClient client(options);
  Figures f;
  std::thread starter;
  Clock::time_point stop_begun;
  Clock::time_point start_back;
  if (stop_during_start) {
    starter = std::thread([&] {
      client.start();
      start_back = Clock::now();
    });
  } else {
    client.start();
  }
  prepare(client, options);
  stop_begun = Clock::now();
  if (bound_s > 0) {
    client.stop(bound_s);
  } else {
    client.stop();
  }
  f.stop_ms = ms_since(stop_begun);
  if (starter.joinable()) {
    starter.join();
    f.start_back_ms = std::chrono::duration<double, std::milli>(start_back - stop_begun).count();
  }
  return f;
}

void report(const char* state, int runs, const std::function<Figures()>& once) {
  std::vector<double> stops, starts;
  for (int i = 0; i < runs; ++i) {
    const Figures f = once();
    stops.push_back(f.stop_ms);
    if (f.start_back_ms >= 0) starts.push_back(f.start_back_ms);
  }
  std::sort(stops.begin(), stops.end());
  std::printf("%-46s stop median %8.1f ms  max %8.1f ms", state, stops[stops.size() / 2], stops.back());
  if (!starts.empty()) {
    std::sort(starts.begin(), starts.end());
    std::printf("   start back after %6.1f ms (max)", starts.back());
  }
  std::printf("   (%d runs)\n", runs);
}

void wait_count(const FakeMultiplayerServer& server, const char* method, const char* path, int n) {
  server.wait_for_count(method, path, n, 20);
}

}  // namespace

// The uplink client's stop in each state; the withdrawal DELETE is answered at once unless
// the state says otherwise.
void bench_uplink_stop() {
  constexpr int RUNS = 10;
  std::printf("TarvikClient::stop() latency; target at most 50 ms plus the withdrawal DELETE\n");

  {
    FakeMultiplayerServer server({.lifetime_s = 600});
    report("sending normally", RUNS, [&] {
      server.clear_requests();
      return run_once(server.base_url(), false,
                      [&](TarvikClient&, const TarvikClient::Options& o) {
                        const tarvik::testing::XgpsSender sim(static_cast<std::uint16_t>(o.aerofly_port));
                        sim.send_fix(11.0, 47.0, 500, 90, 50);
                        wait_count(server, "PUT", "/api/position", 2);
                        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // between two sends
                      },
                      0);
    });
  }
  {
    FakeMultiplayerServer server({.lifetime_s = 600});
    report("during a PUT the server holds", RUNS, [&] {
      server.clear_requests();
      server.clear_script("PUT", "/api/position");
      server.enqueue("PUT", "/api/position", Reply{.status = 200, .body = "{}"});  // the zero position
      server.set_reply("PUT", "/api/position", Reply{.status = 200, .body = "{}", .delay_s = 60});
      return run_once(server.base_url(), false,
                      [&](TarvikClient&, const TarvikClient::Options& o) {
                        const tarvik::testing::XgpsSender sim(static_cast<std::uint16_t>(o.aerofly_port));
                        sim.send_fix(11.0, 47.0, 500, 90, 50);
                        wait_count(server, "PUT", "/api/position", 2);
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the held PUT
                      },
                      0);
    });
  }
  {
    FakeMultiplayerServer server({.lifetime_s = 600});
    server.set_reply("GET", "/api/health", Reply{.status = 200, .body = "{}", .delay_s = 60});
    report("during start (the health check held)", RUNS, [&] {
      server.clear_requests();
      return run_once(server.base_url(), true,
                      [&](TarvikClient&, const TarvikClient::Options&) {
                        wait_count(server, "GET", "/api/health", 1);
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                      },
                      0);
    });
  }
  {
    // Connections complete into the queue and nobody answers: the DELETE waits its time-out.
    tarvik::testing::RawTcpPort silent(tarvik::testing::RawTcpPort::Mode::listening);
    const std::string url = "127.0.0.1:" + std::to_string(silent.port());
    const auto prepare = [](TarvikClient&, const TarvikClient::Options&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));  // inside the health check
    };
    report("never-answering server (DELETE time-out 5 s)", 3, [&] { return run_once(url, true, prepare, 0); });
    report("never-answering server, stop(1.0) as at close", 3, [&] { return run_once(url, true, prepare, 1.0); });
  }
}

int main() {
  bench_uplink_stop();
  return 0;
}
