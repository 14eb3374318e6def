// The map widget's frame time: 1,000 aircraft with labels and 20-point trails around the Alps,
// about 200 nm across at 1366 x 768, rendered offscreen into an image, with the airport layer
// on; then the scope with its conflict alerts, and the widest view that draws every airport in
// it. Run it on one core (taskset -c 3 bench_map) for figures that match a small machine.
// Arguments: frames (200), aircraft (1000), and a folder to save the last frame of each view
// in (map.png, scope.png, europe.png), for a person to look at.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "airport_layer.h"
#include "builtin_airports.h"
#include "conflicts.h"
#include "map_canvas.h"

using namespace tarvik::map;

namespace {

constexpr int WIDTH = 1366;
constexpr int HEIGHT = 768;
constexpr GeoPoint CENTRE{47.0, 11.0};

struct Stats {
  double median = 0.0;
  double p99 = 0.0;
  double max = 0.0;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  return {at(0.5), at(0.99), ms.back()};
}

// `frames` renders, each after `before` (which may change the view or the traffic).
Stats time_frames(MapCanvas& canvas, QImage& image, int frames, const std::function<void(int)>& before) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    QElapsedTimer t;
    t.start();
    before(i);
    canvas.render(&image);
    ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  return stats(std::move(ms));
}

// The three parts of a frame after new traffic, each timed alone: taking the traffic, laying it
// out (symbols, trails, labels) and painting.
void print_parts(MapCanvas& canvas, QImage& image, int frames, const std::function<void()>& set) {
  std::vector<double> set_ms, layout_ms, paint_ms;
  for (int i = 0; i < frames; ++i) {
    QElapsedTimer t;
    t.start();
    set();
    set_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    t.restart();
    (void)canvas.drawn_counts();  // lays out
    layout_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    t.restart();
    canvas.render(&image);
    paint_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::printf("  of which (medians): taking the traffic %.2f ms, layout %.2f ms, paint %.2f ms\n", stats(set_ms).median,
              stats(layout_ms).median, stats(paint_ms).median);
}

void print(const char* what, const Stats& s, int frames) {
  std::printf("%s: median %.2f ms, p99 %.2f ms, max %.2f ms over %d frames (target 16 ms)\n", what, s.median, s.p99, s.max,
              frames);
}

// 1,000 aircraft spread over the view, each flying straight; 20 answers 6 s apart give full trails.
TrafficModel make_traffic(int count, double t_end, GeoPoint centre = CENTRE, double spread = 1.0) {
  TrafficModel model;
  model.set_own_icao("3c0000");
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lat(centre.lat - 0.95 * spread, centre.lat + 0.95 * spread);
  std::uniform_real_distribution<double> lon(centre.lon - 2.5 * spread, centre.lon + 2.5 * spread);
  std::uniform_real_distribution<double> track(0.0, 360.0);
  std::uniform_real_distribution<double> alt(2000.0, 41000.0);
  std::uniform_real_distribution<double> gs(120.0, 520.0);
  std::vector<TrafficReport> reports(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    TrafficReport& r = reports[static_cast<std::size_t>(i)];
    char icao[8];
    std::snprintf(icao, sizeof icao, "%06x", 0x3c0000 + i);
    r.icao_address = icao;
    r.callsign = "TVK" + std::to_string(100 + i);
    r.latitude = lat(rng);
    r.longitude = lon(rng);
    r.track_deg = track(rng);
    r.altitude_ft = alt(rng);
    r.ground_speed_kt = gs(rng);
    // A few at one level and close together, so the scope has conflicts to show.
    if (i % 50 == 1) {
      const TrafficReport& prev = reports[static_cast<std::size_t>(i - 1)];
      r.latitude = prev.latitude;
      r.longitude = prev.longitude + 0.05;
      r.altitude_ft = prev.altitude_ft;
      r.track_deg = std::fmod(*prev.track_deg + 180.0, 360.0);
    }
  }
  const int answers = static_cast<int>(MAX_TRAIL_POINTS);
  for (int k = 0; k < answers; ++k) {
    for (TrafficReport& r : reports) {
      // gs kt for 6 s, in degrees.
      const double nm = *r.ground_speed_kt * 6.0 / 3600.0;
      const double a = *r.track_deg * std::numbers::pi / 180.0;
      r.latitude += nm / 60.0 * std::cos(a);
      r.longitude += nm / 60.0 * std::sin(a) / std::cos(r.latitude * std::numbers::pi / 180.0);
    }
    model.update(reports, t_end - 6.0 * (answers - 1 - k));
  }
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;

  QElapsedTimer setup;
  setup.start();
  const auto world = load_builtin_world();
  const double load_ms = static_cast<double>(setup.nsecsElapsed()) / 1e6;
  MapCanvas canvas;
  canvas.resize(WIDTH, HEIGHT);
  setup.restart();
  canvas.set_world(world);
  canvas.set_airports(&builtin_airports());
  const double rings_ms = static_cast<double>(setup.nsecsElapsed()) / 1e6;
  canvas.set_centre(CENTRE);
  canvas.set_zoom_span_nm(200.0);
  std::printf("built-in world: read in %.1f ms, land prepared in %.1f ms\n", load_ms, rings_ms);

  const double now = 1.7e9;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const QString shots = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
  const TrafficModel model = make_traffic(count, now);
  canvas.set_traffic(model, now);
  QImage image(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
  const auto save = [&](const char* name) {
    if (!shots.isEmpty() && !image.save(shots + "/" + name)) std::printf("could not save %s\n", name);
  };
  canvas.render(&image);
  std::size_t labels = 0;
  const std::vector<std::string> drawn = canvas.drawn_keys();
  for (const std::string& k : drawn) labels += canvas.label_shown(k) ? 1U : 0U;
  std::printf("%zu aircraft drawn, %zu labels shown, %zu unlabelled, %zu airports drawn, %d x %d px, %.0f nm across\n",
              drawn.size(), labels, canvas.drawn_counts().unlabelled, canvas.drawn_airport_codes().size(), WIDTH, HEIGHT,
              canvas.view().metres_per_pixel_at(CENTRE.lat) * WIDTH / METRES_PER_NM);

  {
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < 50; ++i) canvas.set_traffic(model, now);
    std::printf("set_traffic of %d aircraft alone: %.2f ms\n", count, static_cast<double>(t.nsecsElapsed()) / 1e6 / 50.0);
  }
  print("frame, static view, same traffic (a repaint)", time_frames(canvas, image, frames, [](int) {}), frames);
  print("frame, static view, traffic set anew before each", time_frames(canvas, image, frames, [&](int) {
          canvas.set_traffic(model, now);
        }), frames);
  print_parts(canvas, image, frames, [&] { canvas.set_traffic(model, now); });
  save("map.png");
  print("frame after a pan of 3 px (geography, traffic and labels redone)", time_frames(canvas, image, frames, [&](int i) {
          const double dx = (i % 2 == 0) ? 3.0 : -3.0;
          canvas.set_centre(canvas.view().to_geo(WIDTH / 2.0 + dx, HEIGHT / 2.0));
        }), frames);

  // The scope: dark, rings, data blocks, and the alerts of one detector update.
  {
    std::vector<ConflictTarget> targets;
    for (const auto& [key, a] : model.all())
      targets.push_back({key, {a.latitude, a.longitude, a.altitude_ft.value_or(0.0), a.track_deg.value_or(0.0),
                               a.ground_speed_kt.value_or(0.0), 0.0, false}});
    ConflictDetector detector;
    QElapsedTimer t;
    t.start();
    const auto& alerts = detector.update(targets, now);
    const double detect_ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    std::vector<ConflictMark> marks;
    for (const ConflictAlert& al : alerts)
      marks.push_back({al.first_id, al.second_id, al.prediction.time_to_cpa_s, al.prediction.inside_now});
    canvas.set_style(MapStyle::scope);
    canvas.set_conflicts(marks);
    canvas.render(&image);
    std::printf("scope: %zu conflicts in view, at most 100 drawn (detection of %d aircraft: %.2f ms)\n", canvas.drawn_counts().conflicts, count,
                detect_ms);
  }
  print("scope frame, static view, traffic set anew before each", time_frames(canvas, image, frames, [&](int) {
          canvas.set_traffic(model, now);
        }), frames);
  print_parts(canvas, image, frames, [&] { canvas.set_traffic(model, now); });
  save("scope.png");
  print("scope frame after a pan of 3 px", time_frames(canvas, image, frames, [&](int i) {
          const double dx = (i % 2 == 0) ? 3.0 : -3.0;
          canvas.set_centre(canvas.view().to_geo(WIDTH / 2.0 + dx, HEIGHT / 2.0));
        }), frames);
  canvas.set_style(MapStyle::map);
  canvas.set_conflicts({});

  // The widest view that still draws the medium airports, over central Europe: every airport in it.
  {
    const GeoPoint europe{49.0, 9.0};
    const TrafficModel spread = make_traffic(count, now, europe, 3.0);
    canvas.set_centre(europe);
    canvas.set_zoom_span_nm(MEDIUM_AIRPORTS_UP_TO_NM);
    canvas.set_traffic(spread, now);
    canvas.render(&image);
    std::printf("central Europe, %.0f nm across: %zu airports and %zu aircraft drawn\n", MEDIUM_AIRPORTS_UP_TO_NM,
                canvas.drawn_airport_codes().size(), canvas.drawn_keys().size());
    print("frame, every airport in view, traffic set anew before each", time_frames(canvas, image, frames, [&](int) {
            canvas.set_traffic(spread, now);
          }), frames);
    save("europe.png");
    print("frame, every airport in view, after a pan of 3 px", time_frames(canvas, image, frames, [&](int i) {
            const double dx = (i % 2 == 0) ? 3.0 : -3.0;
            canvas.set_centre(canvas.view().to_geo(WIDTH / 2.0 + dx, HEIGHT / 2.0));
          }), frames);
  }

  canvas.set_traffic(TrafficModel{}, now);
  canvas.set_zoom_world_px(WIDTH);
  print("frame after a pan, whole world, no traffic", time_frames(canvas, image, frames, [&](int i) {
          const double dx = (i % 2 == 0) ? 3.0 : -3.0;
          canvas.set_centre(canvas.view().to_geo(WIDTH / 2.0 + dx, HEIGHT / 2.0));
        }), frames);
  return 0;
}
