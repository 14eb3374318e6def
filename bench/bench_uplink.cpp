// The uplink end to end for a while (60 s by default): a TarvikClient in a process of its own,
// fed by a fake FSWidget server at ten replies a second and sending to a fake multiplayer
// server, both in the parent process. Prints the PUT intervals, the age of the fix at each
// PUT, and the client process's CPU time and peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_fswidget_server.h"
#include "fake_mp_server.h"
#include "tarvik_client_web.h"
#include "text_utils.h"

using tarvik::testing::FakeFswidgetServer;
using tarvik::testing::FakeMultiplayerServer;

namespace {

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

struct ChildReport {
  double cpu_s = 0;         // the whole process, start-up included
  double steady_cpu_s = 0;  // from the end of the warm-up to the stop
  double steady_s = 0;
  long max_rss_kib = 0;
  double run_s = 0;
};

constexpr double WARM_UP_S = 3.0;  // loading libraries, TLS and HTTP set-up: not the running cost

double cpu_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

[[noreturn]] void run_client(int ports_fd, int report_fd, double duration_s) {
  std::uint16_t ports[2];
  if (read(ports_fd, ports, sizeof ports) != sizeof ports) std::_Exit(2);
  tarvik::TarvikClient::Options o;
  o.api_key = "bench-key";
  o.server_url = "http://127.0.0.1:" + std::to_string(ports[0]);
  o.use_fswidget = true;
  o.fswidget_ip = "127.0.0.1";
  o.console = [](const std::string&) {};
  o.debug = [](std::string_view, std::string_view, bool) {};
  o.source_template.console = [](const std::string&) {};
  // The client always asks the FSWidget port; point it at the fake's.
  o.data_source = nullptr;
  tarvik::SimulatorDataSource::Options so{.source_type = tarvik::DataSourceType::FSWIDGET,
                                          .fswidget_ip = "127.0.0.1",
                                          .fswidget_port = ports[1],
                                          .console = [](const std::string&) {}};
  auto feed = std::make_shared<tarvik::SimulatorDataSource>(so);
  feed->start();
  o.data_source = feed;
  const auto t0 = std::chrono::steady_clock::now();
  double steady_cpu0 = 0, steady_cpu1 = 0;
  std::chrono::steady_clock::time_point steady0, steady1;
  {
    tarvik::TarvikClient client(o);
    client.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(WARM_UP_S));
    steady0 = std::chrono::steady_clock::now();
    steady_cpu0 = cpu_now();
    std::this_thread::sleep_for(std::chrono::duration<double>(duration_s - WARM_UP_S));
    steady_cpu1 = cpu_now();
    steady1 = std::chrono::steady_clock::now();
    client.stop();
  }
  feed->stop();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  ChildReport r{seconds(ru.ru_utime) + seconds(ru.ru_stime), steady_cpu1 - steady_cpu0,
                std::chrono::duration<double>(steady1 - steady0).count(), ru.ru_maxrss,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  if (write(report_fd, &r, sizeof r) != sizeof r) std::_Exit(3);
  std::_Exit(0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  const double duration_s = argc > 1 ? std::atof(argv[1]) : 60.0;
  int ports_pipe[2], report_pipe[2];
  if (pipe(ports_pipe) != 0 || pipe(report_pipe) != 0) return 1;
  // Fork before any thread exists; the servers live in the parent.
  const pid_t child = fork();
  if (child == 0) run_client(ports_pipe[0], report_pipe[1], duration_s);

  FakeMultiplayerServer server({.lifetime_s = duration_s + 60});
  // Each reply carries its number in the latitude, so a PUT tells which reply it came from.
  FakeFswidgetServer feed({.reply = [](int n) -> std::optional<std::string> {
                             return tarvik::text::format_fixed(47.0 + n * 1e-6, 6) + "|11.34|5000|90|88|120|125|0\n";
                           },
                           .lifetime_s = duration_s + 60});
  const std::uint16_t ports[2] = {server.port(), feed.port()};
  if (write(ports_pipe[1], ports, sizeof ports) != sizeof ports) return 1;
  ChildReport report{};
  if (read(report_pipe[0], &report, sizeof report) != sizeof report) return 1;
  int status = 0;
  waitpid(child, &status, 0);

  const auto replies = feed.request_times();
  std::vector<double> intervals, ages;
  double previous = -1;
  int puts = 0;
  for (const auto& r : server.requests_for("PUT", "/api/position")) {
    if (!r.json || (*r.json)["latitude"] == 0.0) continue;  // the zero position
    ++puts;
    if (previous >= 0) intervals.push_back(r.steady_s - previous);
    previous = r.steady_s;
    const auto n = static_cast<std::size_t>(((*r.json)["latitude"].get<double>() - 47.0) / 1e-6 + 0.5);
    if (n < replies.size()) ages.push_back(r.steady_s - replies[n]);
  }
  const double minutes = report.run_s / 60.0;
  std::printf("uplink for %.0f s: %d position PUTs\n", report.run_s, puts);
  std::printf("interval between PUTs: min %.3f s, median %.3f s, max %.3f s (target 1.0 to 1.1 s)\n",
              percentile(intervals, 0), percentile(intervals, 0.5), percentile(intervals, 1));
  std::printf("age of the fix at each PUT: median %.3f s, max %.3f s\n", percentile(ages, 0.5), percentile(ages, 1));
  std::printf("client process: %.3f CPU s per minute running (target 0.08), %.3f s with start-up; peak memory %.1f MiB (target 15)\n",
              report.steady_cpu_s / (report.steady_s / 60.0), report.cpu_s / minutes,
              static_cast<double>(report.max_rss_kib) / 1024.0);
  return 0;
}
