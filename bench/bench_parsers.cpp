// Parser cost per message; items_per_second is parses per second on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gps_data.h"

namespace {

const std::vector<std::string> XGPS = {
    "XGPSAerofly FS 4,-122.375000,37.619000,100.000000,284.500000,10.000000",
    "XGPSAerofly FS 4,8.543210,47.458120,432.100000,143.250000,62.500000",
    "XGPSAerofly FS 4,11.340000,47.260000,579.120000,75.000000,0.000000",
};
const std::vector<std::string> FSWIDGET = {
    "47.260000|11.340000|1900.000000|75.000000|72.000000|0.000000|0.000000|0.000000\n",
    "47.458120|8.543210|4500.250000|143.250000|141.100000|121.500000|125.300000|-500.000000\n",
    "37.619000|-122.375000|328.084000|284.500000|270.800000|160.000000|162.200000|1200.000000\n",
};

void BM_ParseXgps(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto fix = tarvik::parse_udp_gps_data(XGPS[i++ % XGPS.size()]);
    benchmark::DoNotOptimize(fix);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseXgps);

void BM_ParseFswidget(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto fix = tarvik::parse_fswidget_data(FSWIDGET[i++ % FSWIDGET.size()]);
    benchmark::DoNotOptimize(fix);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseFswidget);

}  // namespace

BENCHMARK_MAIN();
