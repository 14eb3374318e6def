// One exchange cycle of the bridge, without its 0.75 s wait, in the window's order: take the fix
// into the aircraft state, build and write the SimAPI input file (flushed to the disk), confirm,
// read and handle the output file, and when it held requests write the input file again and
// confirm them (each confirmation saves the read position, flushed too). The service is played
// by appending one request line before each cycle (not timed). Prints the median, 99th
// percentile and maximum over 1,000 cycles, in microseconds.
//
// The read never waits: it takes the complete lines appended since the last cycle.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "aircraft_state.h"
#include "radio_manager.h"
#include "simapi_handler.h"
#include "text_utils.h"
#include "transponder_manager.h"

namespace fs = std::filesystem;
using namespace tarvik::corvane;

namespace {

constexpr int CYCLES = 1000;

void append_line(const fs::path& path, const std::string& line) {
  std::FILE* f = std::fopen(path.string().c_str(), "ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

std::string us(double seconds) { return tarvik::text::format_fixed(seconds * 1e6, 1); }

void run(const char* name, bool with_request) {
  const fs::path dir = fs::temp_directory_path() / ("bench_simapi_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::remove_all(dir);
  double now = 1767225600.0;
  BridgeClock clock{.now = [&now] { return now; }, .calendar = {}};
  {
    AircraftStateManager state(clock);
    RadioManager radios;
    TransponderManager transponder;
    SimAPIHandler handler(dir, true, SimAPIHandler::Options{.clock = clock});
    std::vector<double> times;
    times.reserve(CYCLES);
    long long handled = 0;
    for (int i = 0; i < CYCLES; ++i) {
      now += 0.75;
      if (with_request)
        append_line(handler.output_path(), R"({"setvar":"XPNDR_SET","value":)" + std::to_string(1000 + i % 7000) + "}\n");
      const GpsFix fix{.latitude = 41.78709 + i * 1e-5, .longitude = 12.147029, .altitude = 6399.0 + i,
                       .track = 321.0, .ground_speed = 271.0, .indicated_air_speed = 250.0};

      const auto start = std::chrono::steady_clock::now();
      state.update_from_gps(fix);
      const auto record =
          handler.create_simapi_data(state.get_state(), radios.get_radio_state(), transponder.get_transponder_state());
      if (handler.write_input_data(record)) handler.confirm_handled();
      if (auto requests = handler.read_output_data()) {
        for (const auto& r : *requests) {
          if (r.setvar == "XPNDR_SET") transponder.code = r.whole_value().value_or(transponder.code);
          ++handled;
        }
        const auto carried =
            handler.create_simapi_data(state.get_state(), radios.get_radio_state(), transponder.get_transponder_state());
        if (handler.write_input_data(carried)) handler.confirm_handled();
      }
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-22s cycles %d  handled %lld  median %s us  p99 %s us  max %s us\n", name, CYCLES, handled,
                us(sorted[sorted.size() / 2]).c_str(), us(sorted[sorted.size() * 99 / 100]).c_str(),
                us(sorted.back()).c_str());
  }
  fs::remove_all(dir);
}

}  // namespace

int main() {
  run("no request", false);
  run("one request per cycle", true);
  return 0;
}
