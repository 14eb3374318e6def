// The client window under load, each run in a freshly started client_window_driver: how long
// its event loop stalls while the server accepts connections but never answers (held after
// connecting, and silent from before Connect), how long Disconnect takes to its end in both
// cases, how long the program takes to show its window, and its peak memory and CPU while
// connected and sending. CPU and memory are the driver's own, read from outside (/proc/PID/stat,
// VmHWM while it still runs, wait4). Servers on loopback in this process; fixed ports 49002 and
// 58585, so run it alone (or in a network namespace of its own).
//
//   bench_client_window [SECONDS=30] [--driver PATH]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_process.h"
#include "client_sending.h"
#include "fake_fswidget_server.h"
#include "fake_mp_server.h"
#include "gps_data.h"

using tarvik::bench::ClientSending;
using tarvik::bench::ms_since;
using tarvik::bench::peak_mib;
using tarvik::bench::Usage;
using tarvik::bench::UsageSpan;
using tarvik::testing::FakeFswidgetServer;
using tarvik::testing::FakeMultiplayerServer;
using tarvik::testing::Reply;

namespace {

// Whatever else the window prints is skipped.
struct Driver : tarvik::bench::Driver {
  explicit Driver(std::vector<std::string> argv) : tarvik::bench::Driver({.bench = "bench_client_window"}, std::move(argv)) {}
};

// A server that answers as usual until told to stall, then accepts and holds every request.
void install_stall(FakeMultiplayerServer& server, std::atomic<bool>& stall) {
  const auto stalling = [&stall](Reply normal) {
    return [&stall, normal](const tarvik::testing::RecordedRequest&) {
      if (!stall) return normal;
      Reply held = normal;
      held.delay_s = 600;
      return held;
    };
  };
  server.on("GET", "/api/health", stalling(Reply::json(200, {{"status", "ok"}, {"uptime_seconds", 1}})));
  server.on("PUT", "/api/position", stalling(Reply::json(200, {{"status", "ok"}})));
  server.on("PUT", "/api/flightplan", stalling(Reply::json(200, {{"message", "ok"}})));
  server.on("DELETE", "/api/position", stalling(Reply::json(200, {{"status", "removed"}})));
  server.on("GET", "/api/traffic", stalling(Reply::json(200, {{"traffic", nlohmann::ordered_json::array()}})));
}

void print_heartbeat(const char* what, double seconds, const std::string& fields) {
  double median = 0, p99 = 0, max = 0;
  std::size_t samples = 0;
  std::sscanf(fields.c_str(), "%lf %lf %lf %zu", &median, &p99, &max, &samples);
  std::printf("event loop %s, %.0f s: heartbeat delay median %.1f ms, p99 %.1f ms, max %.1f ms (target 50 ms); %zu samples\n",
              what, seconds, median, p99, max, samples);
}

void print_disconnect(const char* what, const std::string& fields) {
  long long click_ms = 0, end_ms = 0;
  int ended = 0, running_after = 0;
  double median = 0, p99 = 0, max = 0;
  std::sscanf(fields.c_str(), "%lld %lld %d %d %lf %lf %lf", &click_ms, &end_ms, &ended, &running_after, &median, &p99, &max);
  if (ended)
    std::printf("Disconnect %s: click returned after %lld ms, ended (not connected, client stopped) after %lld ms; heartbeat delay meanwhile max %.1f ms%s\n",
                what, click_ms, end_ms, max, running_after ? "; but the client was running again a second later" : "");
  else
    std::printf("Disconnect %s: click returned after %lld ms, NOT ended after %lld ms; heartbeat delay meanwhile max %.1f ms\n", what,
                click_ms, end_ms, max);
}

double startup_once(const std::string& driver) {
  Driver d({driver, "startup"});
  if (!d.ok() || !d.expect("shown")) return -1;
  return ms_since(d.started());
}

int sending(const std::string& driver, double seconds) {
  ClientSending run(driver, seconds, "bench_client_window");
  if (!run.connected()) return 1;
  const UsageSpan span(run.pid());
  if (!run.sent()) return 1;
  const Usage usage = span.end();
  const auto disconnect = run.disconnect();
  std::printf("connected and sending for %.0f s: peak memory %.1f MiB, %.3f CPU s per minute connected, %.2f CPU s over the whole life (%d positions sent)\n",
              seconds, usage.peak, usage.cpu_per_min, run.total_cpu(), run.server().count("PUT", "/api/position"));
  if (disconnect) print_disconnect("with the server answering", *disconnect);
  return 0;
}

int held(const std::string& driver, double seconds) {
  FakeFswidgetServer feed({.port = tarvik::FSWIDGET_PORT, .lifetime_s = seconds + 180});  // the port the window asks
  FakeMultiplayerServer server({.lifetime_s = seconds + 180});
  std::atomic<bool> stall{false};
  install_stall(server, stall);
  Driver d({driver, "held", server.base_url(), std::to_string(seconds)});
  if (!d.ok() || !d.expect("connected")) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }
  stall = true;
  const auto beat = d.expect("heartbeat");
  if (!beat) return 1;
  print_heartbeat("against a server that stops answering once connected", seconds, *beat);
  std::printf("  %d requests held; peak memory %.1f MiB\n", static_cast<int>(server.requests().size()), peak_mib(d.pid()));
  // Disconnecting must not freeze the window either, with the DELETE held.
  if (const auto disconnect = d.expect("disconnect")) print_disconnect("with the DELETE held", *disconnect);
  d.expect("done");
  d.finish();
  return 0;
}

int silent(const std::string& driver, double seconds) {
  FakeFswidgetServer feed({.port = tarvik::FSWIDGET_PORT, .lifetime_s = seconds + 180});  // the port the window asks
  FakeMultiplayerServer server({.lifetime_s = seconds + 180});
  std::atomic<bool> stall{true};
  install_stall(server, stall);  // holds everything from the first request on
  Driver d({driver, "silent", server.base_url(), std::to_string(seconds)});
  if (!d.ok() || !d.expect("clicked")) return 1;
  const auto beat = d.expect("heartbeat");
  if (!beat) return 1;
  print_heartbeat("after Connect against a server silent from the start", seconds, *beat);
  const auto attempt = d.expect("attempt");
  const auto state = [&d] {
    int connected = 0, running = 0;
    if (const auto st = d.expect("state")) std::sscanf(st->c_str(), "%d %d", &connected, &running);
    return std::pair{connected != 0, running != 0};
  };
  const auto [connected, running] = state();
  const long long ended_ms = attempt ? std::atoll(attempt->c_str()) : -1;
  const std::string ended = ended_ms >= 0 ? "ended by itself after " + std::to_string(ended_ms) + " ms" : "had not ended yet";
  std::printf("  the attempt %s; then %s, uplink client %s; %d requests held; peak memory %.1f MiB\n", ended.c_str(),
              connected ? "connected" : "not connected", running ? "running" : "not running",
              static_cast<int>(server.requests().size()), peak_mib(d.pid()));
  const auto [again, again_running] = state();  // Connect again, a second later
  if (again) {
    std::printf("  Connect again: a second later %s\n", again_running ? "connected, uplink client running" : "connecting (the probe waits)");
    if (const auto disconnect = d.expect("disconnect")) print_disconnect("with the server silent from the start", *disconnect);
    std::printf("  requests held in all: %d health checks, %d DELETEs\n", server.count("GET", "/api/health"),
                server.count("DELETE", "/api/position"));
  } else {
    std::printf("Disconnect with the server silent from the start: not measured, the second attempt had already ended\n");
  }
  d.expect("done");
  d.finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30.0;
  std::string driver = (std::filesystem::path(argv[0]).parent_path() / "client_window_driver").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--driver" && i + 1 < argc) driver = argv[++i];
    else seconds = std::atof(a.c_str());
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TARVIK_TERMINAL_DEBUG", "none", 1);
  std::vector<double> starts;
  for (int i = 0; i < 7; ++i)
    if (const double ms = startup_once(driver); ms > 0) starts.push_back(ms);
  std::sort(starts.begin(), starts.end());
  if (!starts.empty())
    std::printf("start-up to the window shown: median %.0f ms over %zu runs (min %.0f, max %.0f)\n", starts[starts.size() / 2],
                starts.size(), starts.front(), starts.back());
  std::fflush(stdout);
  int failed = sending(driver, 10);
  std::fflush(stdout);
  failed |= held(driver, seconds);
  std::fflush(stdout);
  failed |= silent(driver, seconds);
  return failed;
}
