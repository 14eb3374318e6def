// Conflict detection cost per update for N aircraft; the target is 1,000 aircraft in 5 ms.
// Scenarios: one busy region (a few hundred nm across, every altitude), the same region with
// everyone near one cruise level (the most pairs the altitude test cannot rule out), and the
// whole world, also with one entry whose speed is broken (1e7 kt). Counters: pairs fully
// predicted and alerts per update.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "conflicts.h"

namespace {

using tarvik::map::AircraftMotion;
using tarvik::map::ConflictDetector;
using tarvik::map::ConflictTarget;

enum Spread { REGION = 0, CRUISE = 1, WORLD = 2, WORLD_ONE_BROKEN = 3 };

std::vector<ConflictTarget> traffic(int count, int spread, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> track(0.0, 360.0), speed(120.0, 500.0), vs(-2500.0, 2500.0), any(0.0, 1.0);
  std::vector<ConflictTarget> out;
  for (int i = 0; i < count; ++i) {
    AircraftMotion m;
    if (spread == WORLD || spread == WORLD_ONE_BROKEN) {
      m.latitude_deg = -70.0 + 140.0 * any(random);
      m.longitude_deg = -180.0 + 360.0 * any(random);
    } else {
      // About 300 nm by 240 nm around 50° N.
      m.latitude_deg = 48.0 + 5.0 * any(random);
      m.longitude_deg = 4.0 + 6.0 * any(random);
    }
    m.altitude_ft = spread == CRUISE ? 34000.0 + 4000.0 * any(random) : 1000.0 + 40000.0 * any(random);
    m.track_deg = track(random);
    m.ground_speed_kt = speed(random);
    m.vertical_speed_fpm = spread == CRUISE ? 0.0 : vs(random);
    // One entry with a broken speed must not make every pair worth a look.
    if (spread == WORLD_ONE_BROKEN && i == 0) m.ground_speed_kt = 1e7;
    out.push_back({"AC" + std::to_string(i), m});
  }
  return out;
}

void BM_ConflictUpdate(benchmark::State& state) {
  const std::vector<ConflictTarget> aircraft = traffic(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  ConflictDetector detector;
  double now = 0.0;
  std::size_t alerts = 0, pairs = 0;
  for (auto _ : state) {
    // The same picture each time: the held alerts are merged as in steady use.
    alerts = detector.update(aircraft, now).size();
    pairs = detector.pairs_examined();
    now += 1.0;
  }
  state.counters["alerts"] = static_cast<double>(alerts);
  state.counters["pairs"] = static_cast<double>(pairs);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ConflictUpdate)
    ->ArgNames({"aircraft", "spread"})
    ->Args({100, REGION})
    ->Args({1000, REGION})
    ->Args({1000, CRUISE})
    ->Args({1000, WORLD})
    ->Args({5000, REGION})
    ->Args({16000, WORLD})
    ->Args({16000, WORLD_ONE_BROKEN})
    ->Unit(benchmark::kMillisecond);

void BM_PredictPair(benchmark::State& state) {
  const std::vector<ConflictTarget> aircraft = traffic(64, REGION);
  std::size_t i = 0;
  for (auto _ : state) {
    auto p = tarvik::map::predict_pair(aircraft[i % 64].motion, aircraft[(i * 7 + 3) % 64].motion);
    benchmark::DoNotOptimize(p);
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PredictPair);

}  // namespace

BENCHMARK_MAIN();
