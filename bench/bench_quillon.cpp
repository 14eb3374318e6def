// The traffic map window under load: how long its event loop stalls while it polls a server
// that lists 1,000 moving aircraft, and one that accepts connections but never answers; and
// its peak memory after polling the 1,000 aircraft (with full trails) for a while. Runs
// offscreen; servers on loopback.
//
//   bench_quillon [stall_seconds=20] [memory_seconds=60]
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config_utils.h"
#include "fake_mp_server.h"
#include "quillon_window.h"
#include "raw_tcp.h"
#include "temp_dir.h"

using tarvik::map::QuillonOptions;
using tarvik::map::QuillonWindow;
using tarvik::testing::FakeMultiplayerServer;
using tarvik::testing::RawTcpPort;
using tarvik::testing::Reply;

namespace {

constexpr int AIRCRAFT = 1000;
constexpr double CENTRE_LAT = 47.26;
constexpr double CENTRE_LON = 11.35;
// Faster than the program's 5 s, so a short run sees many answers and the trails fill up.
constexpr double POLL_INTERVAL_S = 1.0;

template <typename Done>
bool run_until(Done done, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

// 1,000 aircraft within 50 nm that move a little with every answer, so every one grows a trail.
void serve_traffic(FakeMultiplayerServer& server) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  server.on("GET", "/api/traffic", [polls](const tarvik::testing::RecordedRequest&) {
    const int n = (*polls)++;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < AIRCRAFT; ++i) {
      const double angle = i * 2.399963;  // golden angle: spread evenly
      const double r_deg = 0.7 * std::sqrt((i + 0.5) / AIRCRAFT);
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
    return Reply::json(200, {{"traffic", list}});
  });
}

std::unique_ptr<QuillonWindow> open_window(const std::string& url) {
  QuillonOptions o;
  o.server_url = url;
  o.api_key = "bench-key";
  o.poller.interval_s = POLL_INTERVAL_S;
  auto w = std::make_unique<QuillonWindow>(std::move(o));
  w->resize(1100, 720);
  w->show();
  w->centre_on(CENTRE_LAT, CENTRE_LON);
  return w;
}

struct Gaps {
  double median = 0, p99 = 0, max = 0;
  std::size_t samples = 0;
};

// Heartbeat delay: how much later than due a 10 ms timer fires while the window works.
Gaps heartbeat_for(double seconds) {
  std::vector<double> gaps;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.elapsed();
  QTimer heartbeat;
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    gaps.push_back(static_cast<double>(now - last) - 10.0);
    last = now;
  });
  heartbeat.start(10);
  run_until([] { return false; }, static_cast<int>(seconds * 1000));
  heartbeat.stop();
  Gaps g;
  if (gaps.empty()) return g;
  std::sort(gaps.begin(), gaps.end());
  g.median = gaps[gaps.size() / 2];
  g.p99 = gaps[gaps.size() * 99 / 100];
  g.max = gaps.back();
  g.samples = gaps.size();
  return g;
}

int responsiveness(double seconds) {
  {
    FakeMultiplayerServer server({.lifetime_s = seconds + 120});
    serve_traffic(server);
    auto w = open_window(server.base_url());
    if (!run_until([&] { return w->traffic().size() >= AIRCRAFT; }, 30000)) {
      std::fprintf(stderr, "no traffic arrived: %s\n", w->state_text().c_str());
      return 1;
    }
    const Gaps g = heartbeat_for(seconds);
    std::printf("event loop polling %d aircraft every %.0f s for %.0f s: heartbeat delay median %.1f ms, p99 %.1f ms, max %.1f ms (target 50 ms); %d answers\n",
                AIRCRAFT, POLL_INTERVAL_S, seconds, g.median, g.p99, g.max, server.count("GET", "/api/traffic"));
    QElapsedTimer t;
    t.start();
    w.reset();
    std::printf("closing the window with 1,000 aircraft: %lld ms\n", static_cast<long long>(t.elapsed()));
  }
  {
    const RawTcpPort silent(RawTcpPort::Mode::listening);
    auto w = open_window("http://127.0.0.1:" + std::to_string(silent.port()));
    const Gaps g = heartbeat_for(seconds);
    std::printf("event loop against a server that never answers, %.0f s: heartbeat delay median %.1f ms, p99 %.1f ms, max %.1f ms (target 50 ms); state: %s\n",
                seconds, g.median, g.p99, g.max, w->state_text().c_str());
    QElapsedTimer t;
    t.start();
    w.reset();
    std::printf("closing the window during an unanswered request: %lld ms\n", static_cast<long long>(t.elapsed()));
  }
  return 0;
}

double peak_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

int memory_child(double seconds) {
  const double with_qt = peak_mib();
  FakeMultiplayerServer server({.lifetime_s = seconds + 60});
  server.set_reply("GET", "/api/traffic", Reply::json(200, {{"traffic", nlohmann::ordered_json::array()}}));
  auto w = open_window(server.base_url());
  run_until([&] { return server.count("GET", "/api/traffic") >= 2; }, 10000);
  const double empty_window = peak_mib();
  server.clear_script("GET", "/api/traffic");
  serve_traffic(server);
  run_until([] { return false; }, static_cast<int>(seconds * 1000));
  std::size_t trail_points = 0;
  for (const auto& [key, a] : w->traffic().all()) trail_points += a.trail.size();
  std::printf("peak memory after polling %zu aircraft every %.0f s for %.0f s: %.1f MiB (target 60 MiB; %zu trail points; the process also runs the fake server); before: %.1f MiB with the QApplication, %.1f MiB with the window shown and no traffic\n",
              w->traffic().size(), POLL_INTERVAL_S, seconds, peak_mib(), trail_points, with_qt, empty_window);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // No configuration file of a real installation is read.
  tarvik::testing::TempDir config;
  tarvik::set_base_dir_for_testing(config.path());
  setenv("TARVIK_TERMINAL_DEBUG", "none", 1);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--memory-child") {
    QApplication app(argc, argv);
    return memory_child(argc > 2 ? std::atof(argv[2]) : 60.0);
  }
  const double stall_s = argc > 1 ? std::atof(argv[1]) : 20.0;
  const std::string memory_s = argc > 2 ? argv[2] : "60";
  // Memory first, in a fresh process of its own, so the peak is the window's alone.
  if (const pid_t pid = fork(); pid == 0) {
    execl(argv[0], argv[0], "--memory-child", memory_s.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  } else {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  QApplication app(argc, argv);
  return responsiveness(stall_s);
}
