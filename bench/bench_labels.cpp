// Label placement per frame: aircraft data blocks on a full-HD view, with and without leader
// lines, and with the airports' codes below them (every airport of a busy region in view); and
// crowds of thousands as the map lays them out, where an evenly thinned share of the aircraft
// (`offered`, 0: all) is offered a label and the rest stand as obstacles only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "labels.h"

namespace {

using tarvik::map::LabelOptions;
using tarvik::map::LabelRequest;
namespace priority = tarvik::map::label_priority;

std::vector<LabelRequest> requests(int aircraft, int airports, int offered) {
  const int stride = offered > 0 ? std::max(1, aircraft / offered) : 1;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> x(0.0, 1920.0), y(0.0, 1080.0), w(48.0, 80.0);
  std::vector<LabelRequest> out;
  for (int i = 0; i < aircraft; ++i) {
    LabelRequest r{{x(random), y(random)}, w(random), 36.0, priority::AIRCRAFT, 6.0};
    if (i % stride != 0) {
      r.width = 0.0;
      r.height = 0.0;
      r.counted = false;
    }
    if (i < 2) {
      r.priority = i == 0 ? priority::OWN : priority::SELECTED;
      r.always = true;
    }
    out.push_back(r);
  }
  for (int i = 0; i < airports; ++i) {
    LabelRequest r{{x(random), y(random)}, 32.0, 14.0, priority::AIRPORT, 4.0};
    r.counted = false;
    out.push_back(r);
  }
  return out;
}

void BM_LayoutLabels(benchmark::State& state) {
  const std::vector<LabelRequest> input =
      requests(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(3)));
  LabelOptions options;
  options.viewport = tarvik::map::ScreenRect{0.0, 0.0, 1920.0, 1080.0};
  options.leader_steps = static_cast<int>(state.range(2));
  std::size_t unlabelled = 0, leaders = 0;
  for (auto _ : state) {
    const auto layout = tarvik::map::layout_labels(input, options);
    unlabelled = layout.unlabelled;
    leaders = layout.with_leader;
  }
  state.counters["unlabelled"] = static_cast<double>(unlabelled);
  state.counters["leaders"] = static_cast<double>(leaders);
}
BENCHMARK(BM_LayoutLabels)
    ->ArgNames({"aircraft", "airports", "leader_steps", "offered"})
    ->Args({24, 0, 4, 0})
    ->Args({1000, 0, 0, 0})
    ->Args({1000, 0, 4, 0})
    ->Args({1000, 300, 4, 0})
    ->Args({5000, 0, 4, 0})
    ->Args({5000, 0, 0, 500})
    ->Args({16000, 0, 0, 500})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
