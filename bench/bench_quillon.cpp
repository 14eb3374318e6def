// The traffic map window under load, each run in a freshly started quillon_driver: how long its
// event loop stalls while it polls a server that lists 1,000 moving aircraft, 16,000 (with and
// without a huge callsign), and one that accepts connections but never answers; its peak memory
// after polling the 1,000 aircraft (with full trails) for a while; and its map's frame time with
// 5,000 aircraft. CPU and memory are the driver's own, read from outside
// (/proc/PID/stat, VmHWM while it still runs, wait4). Servers on loopback in this process.
//
//   bench_quillon [stall_seconds=20] [memory_seconds=60] [--driver PATH] [--only memory|idle|busy|frames]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "fake_mp_server.h"
#include "raw_tcp.h"

using tarvik::bench::Clock;
using tarvik::bench::ms_since;
using tarvik::bench::peak_mib;
using tarvik::bench::process_cpu;
using tarvik::testing::FakeMultiplayerServer;
using tarvik::testing::RawTcpPort;
using tarvik::testing::Reply;

namespace {

constexpr int AIRCRAFT = 1000;
constexpr double CENTRE_LAT = 47.26;
constexpr double CENTRE_LON = 11.35;
constexpr double POLL_INTERVAL_S = 1.0;  // the driver's

// Lines of the window besides the results go on to stderr.
struct Driver : tarvik::bench::Driver {
  explicit Driver(std::vector<std::string> argv)
      : tarvik::bench::Driver({.bench = "bench_quillon", .pass_on_other_lines = true}, std::move(argv)) {}
};

// `count` aircraft within 50 nm that move a little with every answer, so every one grows a
// trail; with `huge_callsign`, one more whose 300,000-character callsign changes every answer.
void serve_traffic(FakeMultiplayerServer& server, int count = AIRCRAFT, bool huge_callsign = false) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  server.on("GET", "/api/traffic", [polls, count, huge_callsign](const tarvik::testing::RecordedRequest&) {
    const int n = (*polls)++;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
      const double angle = i * 2.399963;  // golden angle: spread evenly
      const double r_deg = 0.7 * std::sqrt((i + 0.5) / count);
      const double lat = CENTRE_LAT + r_deg * std::sin(angle) + 0.002 * n * std::cos(angle);
      const double lon = CENTRE_LON + r_deg * std::cos(angle) * 1.4 + 0.003 * n * std::sin(angle);
      char icao[8];
      std::snprintf(icao, sizeof icao, "%06X", 0xA00000 + i);
      list.push_back({{"icao_address", icao},
                      {"callsign", "BNC" + std::to_string(i)},
                      {"latitude", lat},
                      {"longitude", lon},
                      {"altitude", 2000.0 + (i % 380) * 100.0},
                      {"ground_speed", 120.0 + i % 350},
                      {"track", std::fmod(angle * 57.29578, 360.0)},
                      {"vertical_speed", (i % 7 - 3) * 500.0},
                      {"squawk_code", "1000"},
                      {"aircraft_type", "A320"}});
    }
    if (huge_callsign)
      list.push_back({{"icao_address", "FFFFFF"}, {"callsign", std::string(300000, static_cast<char>('A' + n % 26))},
                      {"latitude", CENTRE_LAT}, {"longitude", CENTRE_LON}, {"altitude", 5000.0}});
    return Reply::json(200, {{"traffic", list}});
  });
}

struct Beat {
  double median = 0, p99 = 0, max = 0;
  std::size_t samples = 0;
};

Beat parse_beat(const std::string& fields) {
  Beat b;
  std::sscanf(fields.c_str(), "%lf %lf %lf %zu", &b.median, &b.p99, &b.max, &b.samples);
  return b;
}

// Starts a driver that polls `count` aircraft (and one huge callsign, if asked) for `seconds`
// and prints its event loop's heartbeat, CPU and peak memory on one line, beginning with
// `what`. Returns the driver, which still owes its "state" and what follows.
std::unique_ptr<Driver> poll_and_report(const std::string& driver, FakeMultiplayerServer& server, double seconds, int count,
                                      const std::string& what, const char* memory_target) {
  auto d = std::make_unique<Driver>(
      std::vector<std::string>{driver, "traffic", server.base_url(), std::to_string(seconds), std::to_string(count)});
  if (!d->ok() || !d->expect("loaded")) {
    std::fprintf(stderr, "no traffic arrived\n");
    return nullptr;
  }
  const auto t0 = Clock::now();
  const double cpu0 = process_cpu(d->pid());
  const auto beat = d->expect("heartbeat");
  if (!beat) return nullptr;
  const double cpu = process_cpu(d->pid()) - cpu0;
  const double s = ms_since(t0) / 1000.0;
  const Beat g = parse_beat(*beat);
  std::printf("event loop polling %s every %.0f s for %.0f s: heartbeat delay median %.1f ms, p99 %.1f ms, max %.1f ms (target 50 ms); %d answers; %.2f CPU s per minute; peak memory %.1f MiB%s\n",
              what.c_str(), POLL_INTERVAL_S, seconds, g.median, g.p99, g.max, server.count("GET", "/api/traffic"),
              cpu / (s / 60.0), peak_mib(d->pid()), memory_target);
  return d;
}

// The event loop while the window polls `count` aircraft (and one huge callsign, if asked).
int busy(const std::string& driver, double seconds, int count, bool huge_callsign) {
  FakeMultiplayerServer server({.lifetime_s = seconds + 120});
  serve_traffic(server, count, huge_callsign);
  const std::string what = std::to_string(count) + " aircraft" +
                           (huge_callsign ? " and a 300,000-character callsign that changes" : "");
  auto d = poll_and_report(driver, server, seconds, count, what, " (target 120 MiB)");
  if (!d) return 1;
  d->expect("state");
  d->expect("done");
  d->finish();
  return 0;
}

// Frames of the window's map with `count` aircraft: the view as it is, and panned every frame.
int frames(const std::string& driver, int count, int frames) {
  FakeMultiplayerServer server({.lifetime_s = 600});
  serve_traffic(server, count);
  Driver d({driver, "frames", server.base_url(), std::to_string(frames), std::to_string(count)});
  if (!d.ok() || !d.expect("loaded")) {
    std::fprintf(stderr, "no traffic arrived\n");
    return 1;
  }
  for (const char* what : {"still", "panned"}) {
    const auto line = d.expect(std::string("frames ") + what);
    if (!line) return 1;
    double median = 0, p99 = 0, max = 0;
    std::sscanf(line->c_str(), "%lf %lf %lf", &median, &p99, &max);
    std::printf("window frame with %d aircraft, %s: median %.2f ms, p99 %.2f ms, max %.2f ms over %d frames (target 16 ms)\n", count,
                what, median, p99, max, frames);
  }
  d.expect("done");
  d.finish();
  return 0;
}

int responsiveness(const std::string& driver, double seconds) {
  {
    FakeMultiplayerServer server({.lifetime_s = seconds + 120});
    serve_traffic(server);
    auto found = poll_and_report(driver, server, seconds, AIRCRAFT, std::to_string(AIRCRAFT) + " aircraft", "");
    if (!found) return 1;
    Driver& d = *found;
    d.expect("state");
    if (const auto closed = d.expect("closed"))
      std::printf("closing the window with 1,000 aircraft: %s ms\n", closed->c_str());
    d.expect("done");
    d.finish();
  }
  {
    const RawTcpPort silent(RawTcpPort::Mode::listening);
    Driver d({driver, "silent", "http://127.0.0.1:" + std::to_string(silent.port()), std::to_string(seconds)});
    const auto beat = d.ok() ? d.expect("heartbeat") : std::nullopt;
    if (!beat) return 1;
    const Beat g = parse_beat(*beat);
    const auto state = d.expect("state");
    std::printf("event loop against a server that never answers, %.0f s: heartbeat delay median %.1f ms, p99 %.1f ms, max %.1f ms (target 50 ms); state: %s\n",
                seconds, g.median, g.p99, g.max, state ? state->c_str() : "?");
    if (const auto closed = d.expect("closed"))
      std::printf("closing the window during an unanswered request: %s ms\n", closed->c_str());
    d.expect("done");
    d.finish();
  }
  return 0;
}

int memory(const std::string& driver, double seconds) {
  FakeMultiplayerServer server({.lifetime_s = seconds + 60});
  server.set_reply("GET", "/api/traffic", Reply::json(200, {{"traffic", nlohmann::ordered_json::array()}}));
  Driver d({driver, "memory", server.base_url()});
  if (!d.ok() || !d.expect("app")) return 1;
  const double with_qt = peak_mib(d.pid());
  d.send("\n");
  if (!d.expect("shown")) return 1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (server.count("GET", "/api/traffic") < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the answer drawn
  const double empty_window = peak_mib(d.pid());
  server.clear_script("GET", "/api/traffic");
  serve_traffic(server);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  d.send("\n");
  const auto traffic = d.expect("traffic");
  if (!traffic) return 1;
  std::size_t aircraft = 0, trail_points = 0;
  std::sscanf(traffic->c_str(), "%zu %zu", &aircraft, &trail_points);
  const double peak = peak_mib(d.pid());
  d.expect("done");
  const double cpu = d.finish();
  std::printf("peak memory after polling %zu aircraft every %.0f s for %.0f s: %.1f MiB (target 60 MiB; %zu trail points); before: %.1f MiB with the QApplication, %.1f MiB with the window shown and no traffic; %.2f CPU s over the whole life\n",
              aircraft, POLL_INTERVAL_S, seconds, peak, trail_points, with_qt, empty_window, cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string driver = (std::filesystem::path(argv[0]).parent_path() / "quillon_driver").string();
  std::vector<double> numbers;
  std::string only;  // one part: memory, idle, busy or frames
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--driver" && i + 1 < argc) driver = argv[++i];
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else numbers.push_back(std::atof(a.c_str()));
  }
  const auto part = [&](const char* name) { return only.empty() || only == name; };
  const double stall_s = numbers.size() > 0 ? numbers[0] : 20.0;
  const double memory_s = numbers.size() > 1 ? numbers[1] : 60.0;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TARVIK_TERMINAL_DEBUG", "none", 1);
  int failed = 0;
  if (part("memory")) failed |= memory(driver, memory_s);
  std::fflush(stdout);
  if (part("idle")) failed |= responsiveness(driver, stall_s);
  std::fflush(stdout);
  if (part("busy")) {
    failed |= busy(driver, stall_s, 16000, /*huge_callsign=*/false);
    std::fflush(stdout);
    failed |= busy(driver, stall_s, 16000, /*huge_callsign=*/true);
    std::fflush(stdout);
  }
  if (part("frames")) failed |= frames(driver, 5000, 300);
  return failed;
}
