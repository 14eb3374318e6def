// The traffic map window alone in a freshly started process, for bench_quillon to measure from
// outside. The servers live in the bench.
//
//   quillon_driver traffic URL SECONDS AIRCRAFT   waits for AIRCRAFT aircraft, then SECONDS of heartbeat
//   quillon_driver silent URL SECONDS             SECONDS of heartbeat against whatever URL does
//   quillon_driver memory URL                     steps on the bench's word (a line on stdin)
//
// Writes one result per line on standard output ("loaded", "heartbeat MEDIAN P99 MAX SAMPLES",
// "state TEXT", "closed MS", ...), then "done", and waits for its standard input to close, so
// that the bench can read the process's figures first.
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config_utils.h"
#include "quillon_window.h"
#include "temp_dir.h"

using tarvik::map::QuillonOptions;
using tarvik::map::QuillonWindow;

namespace {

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

// One result line, flushed at once: the bench reads it while we run on.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

bool line_waiting() {
  pollfd p{0, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void read_line() {
  for (char c = 0; read(0, &c, 1) == 1 && c != '\n';) {
  }
}

void wait_for_eof() {
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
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

// How much later than due a 10 ms timer fires while the window works.
void heartbeat_for(double seconds) {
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
  if (gaps.empty()) gaps.push_back(0);
  std::sort(gaps.begin(), gaps.end());
  say("heartbeat %.1f %.1f %.1f %zu", gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100], gaps.back(), gaps.size());
}

void close_timed(std::unique_ptr<QuillonWindow>& w) {
  QElapsedTimer t;
  t.start();
  w.reset();
  say("closed %lld", static_cast<long long>(t.elapsed()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "traffic" && argc == 5) && !(mode == "silent" && argc == 4) && !(mode == "memory" && argc == 3)) {
    std::fprintf(stderr, "usage: quillon_driver traffic URL SECONDS AIRCRAFT | silent URL SECONDS | memory URL\n");
    return 2;
  }
  // No configuration file of a real installation is read.
  tarvik::testing::TempDir config;
  tarvik::set_base_dir_for_testing(config.path());
  QApplication app(argc, argv);
  const std::string url = argv[2];
  if (mode == "memory") {
    say("app");
    read_line();
    auto w = open_window(url);
    say("shown");
    run_until(line_waiting, 24 * 3600 * 1000);
    read_line();
    std::size_t trail_points = 0;
    for (const auto& [key, a] : w->traffic().all()) trail_points += a.trail.size();
    say("traffic %zu %zu", w->traffic().size(), trail_points);
  } else {
    const double seconds = std::atof(argv[3]);
    auto w = open_window(url);
    if (mode == "traffic") {
      const auto aircraft = static_cast<std::size_t>(std::atol(argv[4]));
      if (!run_until([&] { return w->traffic().size() >= aircraft; }, 30000)) {
        say("failed %s", w->state_text().c_str());
        wait_for_eof();
        return 1;
      }
      say("loaded");
    }
    heartbeat_for(seconds);
    say("state %s", w->state_text().c_str());
    close_timed(w);
  }
  say("done");
  wait_for_eof();
  return 0;
}
