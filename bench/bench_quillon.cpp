// The traffic map window under load, each run in a freshly started quillon_driver: how long its
// event loop stalls while it polls a server that lists 1,000 moving aircraft, and one that
// accepts connections but never answers; and its peak memory after polling the 1,000 aircraft
// (with full trails) for a while. CPU and memory are the driver's own, read from outside
// (/proc/PID/stat, VmHWM while it still runs, wait4). Servers on loopback in this process.
//
//   bench_quillon [stall_seconds=20] [memory_seconds=60] [--driver PATH]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_mp_server.h"
#include "raw_tcp.h"

extern char** environ;

using tarvik::testing::FakeMultiplayerServer;
using tarvik::testing::RawTcpPort;
using tarvik::testing::Reply;

namespace {

constexpr int AIRCRAFT = 1000;
constexpr double CENTRE_LAT = 47.26;
constexpr double CENTRE_LON = 11.35;
constexpr double POLL_INTERVAL_S = 1.0;  // the driver's

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// User and system CPU seconds of a running process.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double peak_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<double>(std::atol(line.c_str() + 6)) / 1024.0;
  return -1;
}

// A driver started with exec, its standard input and output piped to us.
class Driver {
 public:
  explicit Driver(std::vector<std::string> argv) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    started_ = Clock::now();
    const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    if (spawned != 0) {
      std::fprintf(stderr, "bench_quillon: cannot start %s: %s\n", args[0], std::strerror(spawned));
      pid_ = 0;
    }
  }
  ~Driver() { finish(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  // The rest of the next line that starts with KEY; other lines are passed on to stderr.
  std::optional<std::string> expect(const std::string& key) {
    char line[512];
    while (out_ && std::fgets(line, sizeof line, out_)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      if (s == key) return std::string();
      if (s.rfind(key + " ", 0) == 0) return s.substr(key.size() + 1);
      if (s.rfind("failed", 0) == 0) {
        std::fprintf(stderr, "driver: %s\n", s.c_str());
        return std::nullopt;
      }
      std::fprintf(stderr, "driver: %s\n", s.c_str());
    }
    return std::nullopt;
  }
  void send(const char* line) {
    if (in_ >= 0 && write(in_, line, std::strlen(line)) < 0) std::perror("bench_quillon: write");
  }
  // Closes its input, so it ends; returns its CPU seconds over its whole life.
  double finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (out_) std::fclose(out_);
    out_ = nullptr;
    if (pid_ <= 0) return 0;
    int status = 0;
    rusage ru{};
    while (wait4(pid_, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1;
  FILE* out_ = nullptr;
  Clock::time_point started_;
};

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

struct Beat {
  double median = 0, p99 = 0, max = 0;
  std::size_t samples = 0;
};

Beat parse_beat(const std::string& fields) {
  Beat b;
  std::sscanf(fields.c_str(), "%lf %lf %lf %zu", &b.median, &b.p99, &b.max, &b.samples);
  return b;
}

int responsiveness(const std::string& driver, double seconds) {
  {
    FakeMultiplayerServer server({.lifetime_s = seconds + 120});
    serve_traffic(server);
    Driver d({driver, "traffic", server.base_url(), std::to_string(seconds), std::to_string(AIRCRAFT)});
    if (!d.ok() || !d.expect("loaded")) {
      std::fprintf(stderr, "no traffic arrived\n");
      return 1;
    }
    const auto t0 = Clock::now();
    const double cpu0 = process_cpu(d.pid());
    const auto beat = d.expect("heartbeat");
    if (!beat) return 1;
    const double cpu = process_cpu(d.pid()) - cpu0;
    const double s = ms_since(t0) / 1000.0;
    const Beat g = parse_beat(*beat);
    std::printf("event loop polling %d aircraft every %.0f s for %.0f s: heartbeat delay median %.1f ms, p99 %.1f ms, max %.1f ms (target 50 ms); %d answers; %.2f CPU s per minute; peak memory %.1f MiB\n",
                AIRCRAFT, POLL_INTERVAL_S, seconds, g.median, g.p99, g.max, server.count("GET", "/api/traffic"),
                cpu / (s / 60.0), peak_mib(d.pid()));
    d.expect("state");
    if (const auto closed = d.expect("closed"))
      std::printf("closing the window with 1,000 aircraft: %s ms\n", closed->c_str());
    d.expect("done");
    d.finish();
  }
  {
    const RawTcpPort silent(RawTcpPort::Mode::listening);
    Driver d({driver, "silent", "http://127.0.0.1:" + std::to_string(silent.port()), std::to_string(seconds)});
    const auto beat = d.ok() ? d.expect("heartbeat") : std::nullopt;
    if (!beat) return 1;
    const Beat g = parse_beat(*beat);
    const auto state = d.expect("state");
    std::printf("event loop against a server that never answers, %.0f s: heartbeat delay median %.1f ms, p99 %.1f ms, max %.1f ms (target 50 ms); state: %s\n",
                seconds, g.median, g.p99, g.max, state ? state->c_str() : "?");
    if (const auto closed = d.expect("closed"))
      std::printf("closing the window during an unanswered request: %s ms\n", closed->c_str());
    d.expect("done");
    d.finish();
  }
  return 0;
}

int memory(const std::string& driver, double seconds) {
  FakeMultiplayerServer server({.lifetime_s = seconds + 60});
  server.set_reply("GET", "/api/traffic", Reply::json(200, {{"traffic", nlohmann::ordered_json::array()}}));
  Driver d({driver, "memory", server.base_url()});
  if (!d.ok() || !d.expect("app")) return 1;
  const double with_qt = peak_mib(d.pid());
  d.send("\n");
  if (!d.expect("shown")) return 1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (server.count("GET", "/api/traffic") < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the answer drawn
  const double empty_window = peak_mib(d.pid());
  server.clear_script("GET", "/api/traffic");
  serve_traffic(server);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  d.send("\n");
  const auto traffic = d.expect("traffic");
  if (!traffic) return 1;
  std::size_t aircraft = 0, trail_points = 0;
  std::sscanf(traffic->c_str(), "%zu %zu", &aircraft, &trail_points);
  const double peak = peak_mib(d.pid());
  d.expect("done");
  const double cpu = d.finish();
  std::printf("peak memory after polling %zu aircraft every %.0f s for %.0f s: %.1f MiB (target 60 MiB; %zu trail points); before: %.1f MiB with the QApplication, %.1f MiB with the window shown and no traffic; %.2f CPU s over the whole life\n",
              aircraft, POLL_INTERVAL_S, seconds, peak, trail_points, with_qt, empty_window, cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string driver = (std::filesystem::path(argv[0]).parent_path() / "quillon_driver").string();
  std::vector<double> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--driver" && i + 1 < argc) driver = argv[++i];
    else numbers.push_back(std::atof(a.c_str()));
  }
  const double stall_s = numbers.size() > 0 ? numbers[0] : 20.0;
  const double memory_s = numbers.size() > 1 ? numbers[1] : 60.0;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TARVIK_TERMINAL_DEBUG", "none", 1);
  int failed = memory(driver, memory_s);
  std::fflush(stdout);
  failed |= responsiveness(driver, stall_s);
  return failed;
}
