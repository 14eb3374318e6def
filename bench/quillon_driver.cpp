// The traffic map window alone in a freshly started process, for bench_quillon to measure from
// outside. The servers live in the bench.
//
//   quillon_driver traffic URL SECONDS AIRCRAFT   waits for AIRCRAFT aircraft, then SECONDS of heartbeat
//   quillon_driver silent URL SECONDS             SECONDS of heartbeat against whatever URL does
//   quillon_driver memory URL [INTERVAL_S]        steps on the bench's word (a line on stdin)
//   quillon_driver frames URL FRAMES AIRCRAFT     waits for AIRCRAFT aircraft, then times FRAMES paints
//                                                 of the map as it is and FRAMES panned ones
//
// Writes one result per line on standard output ("loaded", "heartbeat MEDIAN P99 MAX SAMPLES",
// "state TEXT", "closed MS", ...), then "done", and waits for its standard input to close, so
// that the bench can read the process's figures first.
#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config_utils.h"
#include "driver_support.h"
#include "map_canvas.h"
#include "quillon_window.h"
#include "temp_dir.h"

using tarvik::bench::heartbeat_for;
using tarvik::bench::line_waiting;
using tarvik::bench::read_line;
using tarvik::bench::run_until;
using tarvik::bench::say;
using tarvik::bench::wait_for_eof;
using tarvik::map::GeoPoint;
using tarvik::map::MapCanvas;
using tarvik::map::QuillonOptions;
using tarvik::map::QuillonWindow;

namespace {

constexpr double CENTRE_LAT = 47.26;
constexpr double CENTRE_LON = 11.35;
// Faster than the program's 5 s, so a short run sees many answers and the trails fill up.
constexpr double POLL_INTERVAL_S = 1.0;

std::unique_ptr<QuillonWindow> open_window(const std::string& url, double interval_s = POLL_INTERVAL_S) {
  QuillonOptions o;
  o.server_url = url;
  o.api_key = "bench-key";
  o.poller.interval_s = interval_s;
  auto w = std::make_unique<QuillonWindow>(std::move(o));
  w->resize(1100, 720);
  w->show();
  w->centre_on(CENTRE_LAT, CENTRE_LON);
  return w;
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
  if (!((mode == "traffic" || mode == "frames") && argc == 5) && !(mode == "silent" && argc == 4) &&
      !(mode == "memory" && (argc == 3 || argc == 4))) {
    std::fprintf(stderr, "usage: quillon_driver traffic URL SECONDS AIRCRAFT | silent URL SECONDS | memory URL [INTERVAL_S] | frames URL FRAMES AIRCRAFT\n");
    return 2;
  }
  // No configuration file of a real installation is read.
  tarvik::testing::TempDir config;
  tarvik::set_base_dir_for_testing(config.path());
  QApplication app(argc, argv);
  const std::string url = argv[2];
  if (mode == "frames") {
    const int count = std::atoi(argv[3]);
    const auto aircraft = static_cast<std::size_t>(std::atol(argv[4]));
    auto w = open_window(url);
    if (!run_until([&] { return w->traffic().size() >= aircraft; }, 60000)) {
      say("failed %s", w->state_text().c_str());
      wait_for_eof();
      return 1;
    }
    say("loaded");
    MapCanvas* canvas = w->canvas();
    const GeoPoint home = canvas->centre();
    const auto time_paints = [&](const char* what, bool pan) {
      std::vector<double> ms;
      for (int i = 0; i < count; ++i) {
        QElapsedTimer t;
        t.start();
        if (pan) canvas->set_centre({home.lat + 0.01 * std::sin(i * 0.1), home.lon + 0.01 * std::cos(i * 0.1)});
        canvas->repaint();
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        QApplication::processEvents();
      }
      std::sort(ms.begin(), ms.end());
      say("frames %s %.2f %.2f %.2f", what, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
    };
    time_paints("still", false);
    time_paints("panned", true);
    say("done");
    wait_for_eof();
    return 0;
  }
  if (mode == "memory") {
    say("app");
    read_line();
    auto w = open_window(url, argc == 4 ? std::atof(argv[3]) : POLL_INTERVAL_S);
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
