// The uplink end to end for a while (60 s by default): our client (uplink_driver) and the plain
// Python uplink (uplink_peer.py), one after the other, each started afresh with exec and each
// against fake FSWidget and multiplayer servers of its own in this process. Every CPU and
// memory figure is the started process's own, read from outside: CPU time from /proc/PID/stat
// (and wait4 for the whole life), peak memory as VmHWM from /proc/PID/status while it still
// runs. Wake-ups are the voluntary context switches of all its threads (each is a sleep that
// something ended), read from /proc/PID/task/*/status over the steady part of the run, also
// per thread with its CPU time. Also prints the PUT intervals and the age of the fix at each PUT.
// Last, the floor (uplink_floor): the same requests made by a bare libcurl client, which shows
// what the protocol, the system and the libraries cost before any uplink logic.
//
//   bench_uplink [SECONDS] [--driver PATH] [--peer PATH] [--python PATH] [--floor PATH|none]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "fake_fswidget_server.h"
#include "fake_mp_server.h"
#include "text_utils.h"

using tarvik::bench::Driver;
using tarvik::bench::process_cpu;
using tarvik::bench::process_status_kib;
using tarvik::testing::FakeFswidgetServer;
using tarvik::testing::FakeMultiplayerServer;

namespace {

constexpr double WARM_UP_S = 3.0;  // loading libraries, HTTP set-up: not the running cost

// CPU seconds of every thread the process has now, to the nanosecond (/proc/PID/task/*/schedstat;
// the clock ticks of /proc/PID/stat are 10 ms, too coarse for a process that idles); the
// ticks where schedstat is missing.
double process_cpu_fine(pid_t pid) {
  double total = 0;
  bool any = false;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) {
      total += static_cast<double>(ns) * 1e-9;
      any = true;
    }
  }
  return any ? total : process_cpu(pid);
}

// The voluntary context switches of every thread the process has now: each one is a sleep.
long long process_sleeps(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atoll(line.c_str() + 24);
    }
  }
  return total;
}

// Per thread (by task id): voluntary context switches and CPU nanoseconds, now.
struct TaskFigures {
  long long sleeps = 0;
  unsigned long long cpu_ns = 0;
};
std::map<long, TaskFigures> per_task(pid_t pid) {
  std::map<long, TaskFigures> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    TaskFigures f;
    std::ifstream stat(task.path() / "schedstat");
    stat >> f.cpu_ns;
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) f.sleeps = std::atoll(line.c_str() + 24);
    }
    out[std::atol(task.path().filename().string().c_str())] = f;
  }
  return out;
}

struct Figures {
  double run_s = 0;         // from "started" to "stopped"
  double steady_cpu_s = 0;  // from the end of the warm-up to just before the stop
  double steady_s = 0;
  double cpu_s = 0;         // the whole life, start-up and stop included (wait4)
  double wakes_per_s = 0;   // steady part
  long peak_kib = 0;        // VmHWM
  long anon_kib = 0;        // RssAnon at the end: the private part, heap and stacks, not code
  int puts = 0;
  std::vector<double> intervals, ages;
  // Steady part, per thread that lived through it, busiest first: wake-ups and CPU ms a second.
  std::vector<std::pair<double, double>> threads;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

std::optional<Figures> run_one(std::vector<std::string> argv, double duration_s) {
  FakeMultiplayerServer server({.lifetime_s = duration_s + 60});
  server.set_airport("EDDF", 364);
  server.set_airport("LOWW", 600);
  // Each reply carries its number in the latitude, so a PUT tells which reply it came from.
  FakeFswidgetServer feed({.reply = [](int n) -> std::optional<std::string> {
                             return tarvik::text::format_fixed(47.0 + n * 1e-6, 6) + "|11.34|5000|90|88|120|125|0\n";
                           },
                           .lifetime_s = duration_s + 60});
  argv.push_back(std::to_string(server.port()));
  argv.push_back(std::to_string(feed.port()));
  argv.push_back(tarvik::text::format_fixed(duration_s, 1));

  Driver d({.bench = "bench_uplink", .search_path = true}, argv);  // the peer is started as "python3 PATH"
  if (!d.ok()) return std::nullopt;
  const auto expect = [&d](const char* word) {
    const auto line = d.next_line();
    return line && line->starts_with(word);
  };
  Figures f;
  bool ok = expect("started");
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  if (ok) {
    std::this_thread::sleep_until(started + std::chrono::duration<double>(WARM_UP_S));
    const auto steady0 = clock::now();
    const double cpu0 = process_cpu_fine(d.pid());
    const long long sleeps0 = process_sleeps(d.pid());
    const auto tasks0 = per_task(d.pid());
    std::this_thread::sleep_until(started + std::chrono::duration<double>(duration_s - 0.05));
    f.steady_cpu_s = process_cpu_fine(d.pid()) - cpu0;
    const long long sleeps = process_sleeps(d.pid()) - sleeps0;
    const auto tasks1 = per_task(d.pid());
    f.steady_s = std::chrono::duration<double>(clock::now() - steady0).count();
    f.wakes_per_s = static_cast<double>(sleeps) / f.steady_s;
    for (const auto& [tid, end] : tasks1) {
      const auto begin = tasks0.find(tid);
      if (begin == tasks0.end()) continue;
      f.threads.emplace_back(static_cast<double>(end.sleeps - begin->second.sleeps) / f.steady_s,
                             static_cast<double>(end.cpu_ns - begin->second.cpu_ns) * 1e-6 / f.steady_s);
    }
    std::sort(f.threads.begin(), f.threads.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    ok = expect("stopped");
    f.run_s = std::chrono::duration<double>(clock::now() - started).count();
    f.peak_kib = process_status_kib(d.pid(), "VmHWM");  // still alive: it waits for its input to close
    f.anon_kib = process_status_kib(d.pid(), "RssAnon");
  }
  f.cpu_s = d.finish();  // CPU time is per process, exec or not
  if (!ok || !d.exited_ok()) {
    std::fprintf(stderr, "bench_uplink: %s did not run through (status %d)\n", argv[0].c_str(), d.status());
    return std::nullopt;
  }

  const auto replies = feed.request_times();
  double previous = -1;
  for (const auto& r : server.requests_for("PUT", "/api/position")) {
    if (!r.json || (*r.json)["latitude"] == 0.0) continue;  // the zero position
    ++f.puts;
    if (previous >= 0) f.intervals.push_back(r.steady_s - previous);
    previous = r.steady_s;
    const auto n = static_cast<std::size_t>(((*r.json)["latitude"].get<double>() - 47.0) / 1e-6 + 0.5);
    if (n < replies.size()) f.ages.push_back(r.steady_s - replies[n]);
  }
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%s: %d position PUTs in %.0f s; interval min %.3f s, median %.3f s, max %.3f s; fix age median %.3f s, max %.3f s\n",
              name, f.puts, f.run_s, percentile(f.intervals, 0), percentile(f.intervals, 0.5), percentile(f.intervals, 1),
              percentile(f.ages, 0.5), percentile(f.ages, 1));
  std::printf("%s: %.3f CPU s per minute running, %.3f with start-up and stop; peak memory %.1f MiB (private at the end "
              "%.1f); %.1f wake-ups a second\n",
              name, f.steady_cpu_s / (f.steady_s / 60.0), f.cpu_s / (f.run_s / 60.0), static_cast<double>(f.peak_kib) / 1024.0,
              static_cast<double>(f.anon_kib) / 1024.0, f.wakes_per_s);
  std::printf("%s: per thread, busiest first (wake-ups a second / CPU ms a second):", name);
  for (const auto& [wakes, cpu_ms] : f.threads) std::printf(" %.1f/%.2f", wakes, cpu_ms);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  double duration_s = 60.0;
  std::string driver = (std::filesystem::path(argv[0]).parent_path() / "uplink_driver").string();
  std::string floor = (std::filesystem::path(argv[0]).parent_path() / "uplink_floor").string();
  std::string peer = "bench/uplink_peer.py", python = "python3";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--driver" && i + 1 < argc) driver = argv[++i];
    else if (a == "--peer" && i + 1 < argc) peer = argv[++i];
    else if (a == "--python" && i + 1 < argc) python = argv[++i];
    else if (a == "--floor" && i + 1 < argc) floor = argv[++i];
    else duration_s = std::atof(a.c_str());
  }
  if (duration_s < WARM_UP_S + 2) duration_s = WARM_UP_S + 2;

  const auto ours = run_one({driver}, duration_s);
  if (!ours) return 1;
  std::printf("uplink for %.0f s, each client in a process of its own (targets: PUTs every 1.0 to 1.1 s; at most 12 "
              "wake-ups a second, 0.2 of the peer's CPU, 12 MiB)\n", duration_s);
  print("ours  ", *ours);
  std::fflush(stdout);
  if (!std::filesystem::exists(peer)) {
    std::printf("python: %s not found, no comparison\n", peer.c_str());
    return 0;
  }
  const auto theirs = run_one({python, peer}, duration_s);
  if (!theirs) return 1;
  print("python", *theirs);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const auto compare = [&](const char* name, const Figures& a, const Figures& b) {
    std::printf("%s: CPU running %.2f, CPU with start-up and stop %.2f, peak memory %.2f\n", name,
                ratio(a.steady_cpu_s / a.steady_s, b.steady_cpu_s / b.steady_s), ratio(a.cpu_s / a.run_s, b.cpu_s / b.run_s),
                static_cast<double>(a.peak_kib) / static_cast<double>(b.peak_kib));
  };
  compare("ours / python", *ours, *theirs);
  std::fflush(stdout);
  if (floor == "none" || !std::filesystem::exists(floor)) return 0;
  const auto bare = run_one({floor}, duration_s);
  if (!bare) return 1;
  print("floor ", *bare);
  compare("floor / python", *bare, *theirs);
  return 0;
}
