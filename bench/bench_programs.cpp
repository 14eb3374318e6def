// The real programs as a user starts them: quillon and tarvik_gui copied into a folder of their
// own with a tarvik.json beside them, started on an Xvfb display of their own (the xcb platform,
// as on a desktop), pointed at a loopback server in this process. Their CPU and peak memory are
// read from outside (/proc/PID/stat, VmHWM); beside each, the same figures of the bench driver in
// the same case, so the two can be compared.
//
// The client is also measured connected and sending: xdotool types a callsign and clicks Connect,
// as a user would; the FSWidget feed's port is fixed, so run it alone.
//
//   bench_programs [SECONDS=60] [--only quillon|client]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "client_sending.h"
#include "config_utils.h"
#include "fake_fswidget_server.h"
#include "fake_mp_server.h"
#include "gps_data.h"
#include "gui_logic.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using tarvik::bench::ClientSending;
using tarvik::bench::Clock;
using tarvik::bench::measure_usage;
using tarvik::bench::Usage;
using tarvik::testing::FakeFswidgetServer;
using tarvik::testing::FakeMultiplayerServer;
using tarvik::testing::Reply;
using tarvik::testing::TempDir;

namespace {

constexpr double CENTRE_LAT = 47.26;
constexpr double CENTRE_LON = 11.35;

// A child of ours, ended by us (SIGTERM, then SIGKILL) and reaped.
class Child {
 public:
  // `display_fd`: a pipe end passed on as file descriptor 3 (Xvfb's -displayfd). Output goes
  // to `log`.
  Child(const std::vector<std::string>& argv, const fs::path& log, int display_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (display_fd >= 0) posix_spawn_file_actions_adddup2(&actions, display_fd, 3);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    started_ = Clock::now();
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  Clock::time_point started_;
};

// An X server of our own; DISPLAY points at it while it lives.
class Xvfb {
 public:
  explicit Xvfb(const fs::path& log) {
    int fds[2];
    if (pipe(fds) != 0) return;
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1366x768x24", "-nolisten", "tcp"}, log, fds[1]);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Child> child_;
  std::string display_;
};

constexpr const char* API_KEY = "bench-key";

// `count` aircraft within 50 nm that move a little with every answer, and the own aircraft
// (the key's address) in their midst, which the map follows, so they are drawn.
void serve_traffic(FakeMultiplayerServer& server, int count) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  const std::string own = tarvik::compute_own_icao(API_KEY).value_or("");
  server.on("GET", "/api/traffic", [polls, count, own](const tarvik::testing::RecordedRequest&) {
    const int n = (*polls)++;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    list.push_back({{"icao_address", own}, {"callsign", "OWN1"}, {"latitude", CENTRE_LAT}, {"longitude", CENTRE_LON},
                    {"altitude", 5000.0}, {"ground_speed", 100.0}, {"track", 90.0}});
    for (int i = 0; i < count; ++i) {
      const double angle = i * 2.399963;
      const double r_deg = 0.7 * std::sqrt((i + 0.5) / count);
      char icao[16];
      std::snprintf(icao, sizeof icao, "%06X", 0xA00000 + i);
      list.push_back({{"icao_address", icao},
                      {"callsign", "BNC" + std::to_string(i)},
                      {"latitude", CENTRE_LAT + r_deg * std::sin(angle) + 0.002 * n * std::cos(angle)},
                      {"longitude", CENTRE_LON + r_deg * std::cos(angle) * 1.4 + 0.003 * n * std::sin(angle)},
                      {"altitude", 2000.0 + (i % 380) * 100.0},
                      {"ground_speed", 120.0 + i % 350},
                      {"track", std::fmod(angle * 57.29578, 360.0)},
                      {"squawk_code", "1000"},
                      {"airplane_model", "A320"}});
    }
    return Reply::json(200, {{"traffic", list}});
  });
}

// Programs started from now on show on the X display, as on a desktop (the xcb platform).
void use_display(const std::string& display) {
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", display.c_str(), 1);
}

// The program as a user starts it: copied into a folder of its own with its configuration
// beside it, on the X display. Its output goes to PROGRAM.log there.
std::unique_ptr<Child> start_as_user(const fs::path& bin, const char* program, const TempDir& dir,
                                     const std::string& server_url, const std::string& display) {
  const fs::path target = dir.path() / program;
  fs::copy_file(bin / program, target, fs::copy_options::overwrite_existing);
  std::ofstream(dir.path() / "tarvik.json") << R"({"server": ")" << server_url << R"(", "api_key": ")" << API_KEY << R"("})" << "\n";
  use_display(display);
  return std::make_unique<Child>(std::vector<std::string>{target.string()}, dir.path() / (std::string(program) + ".log"));
}

// The driver's figures in the same case, on the offscreen platform as the window benches run it.
std::optional<Usage> driver_quillon(const fs::path& bin, const std::string& url, double seconds) {
  tarvik::bench::Driver d({.bench = "bench_programs"}, {(bin / "quillon_driver").string(), "memory", url, "5"});
  if (!d.ok() || !d.expect("app")) return std::nullopt;
  d.send("\n");
  if (!d.expect("shown")) return std::nullopt;
  const Usage f = measure_usage(d.pid(), 10.0, seconds);
  d.send("\n");
  d.expect("done");
  d.finish();
  return f;
}

int quillon(const fs::path& bin, const std::string& display, double seconds) {
  for (const int count : {0, 1000, 16000}) {
    FakeMultiplayerServer server({.lifetime_s = 2 * seconds + 300});
    if (count > 0) serve_traffic(server, count);
    else server.set_reply("GET", "/api/traffic", Reply::json(200, {{"traffic", nlohmann::ordered_json::array()}}));
    TempDir dir;
    const auto program = start_as_user(bin, "quillon", dir, server.base_url(), display);
    Child& p = *program;
    if (!p.ok() || !server.wait_for_count("GET", "/api/traffic", 1, 30)) {
      std::fprintf(stderr, "quillon did not poll (see %s)\n", (dir.path() / "quillon.log").c_str());
      return 1;
    }
    // Two answers in: its traffic and trails have begun.
    server.wait_for_count("GET", "/api/traffic", 2, 30);
    const Usage real = measure_usage(p.pid(), 1.0, seconds);
    const bool alive = p.alive();
    const int answers = server.count("GET", "/api/traffic");
    p.end();
    std::printf("quillon as started by a user (Xvfb, xcb), %d aircraft, polling every 5 s, %.0f s: %.2f CPU s per minute, peak memory %.1f MiB%s (%d answers)\n",
                count, seconds, real.cpu_per_min, real.peak, alive ? "" : " — IT HAD ENDED", answers);
    std::fflush(stdout);
  }
  return 0;
}

// The output of a command line, for xdotool.
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// Connected and sending, as a user gets there: types a callsign and clicks Connect (xdotool, at
// the places the driver finds in the same window on the same display). The FSWidget feed and the
// server are ours; the feed's port is fixed, so run this alone.
int client_connected(const fs::path& bin, const std::string& display, double seconds) {
  if (run_text("command -v xdotool").empty()) {
    std::printf("tarvik_gui connected: not measured, xdotool is missing\n");
    return 0;
  }
  FakeFswidgetServer feed({.port = tarvik::FSWIDGET_PORT, .lifetime_s = seconds + 180});
  FakeMultiplayerServer server({.lifetime_s = seconds + 180});
  TempDir dir;
  use_display(display);  // the driver finds the places on the same display
  int cx = 0, cy = 0, bx = 0, by = 0, width = 0, height = 0;
  {
    tarvik::bench::Driver locate({.bench = "bench_programs"}, {(bin / "client_window_driver").string(), "locate"});
    const auto at = locate.ok() ? locate.expect("at") : std::nullopt;
    if (!at || std::sscanf(at->c_str(), "%d %d %d %d %d %d", &cx, &cy, &bx, &by, &width, &height) != 6) return 1;
    locate.finish();
  }
  const auto program = start_as_user(bin, "tarvik_gui", dir, server.base_url(), display);
  Child& p = *program;
  if (!p.ok()) return 1;
  const std::string id = run_text("xdotool search --sync --onlyvisible --name '^" + std::string(tarvik::gui::APP_NAME) + "' | head -n 1");
  int x = -1, y = -1;
  if (!id.empty()) {
    const std::string geometry = run_text("xdotool getwindowgeometry --shell " + id);  // lines "X=..", "Y=.."
    if (const auto at = geometry.find("X="); at != std::string::npos) x = std::atoi(geometry.c_str() + at + 2);
    if (const auto at = geometry.find("Y="); at != std::string::npos) y = std::atoi(geometry.c_str() + at + 2);
  }
  if (x < 0 || y < 0) {
    std::fprintf(stderr, "bench_programs: the client's window was not found\n");
    return 1;
  }
  run_text("xdotool mousemove " + std::to_string(x + cx) + " " + std::to_string(y + cy) + " click 1 sleep 0.3 type BENCH1");
  run_text("xdotool mousemove " + std::to_string(x + bx) + " " + std::to_string(y + by) + " click 1");
  if (!server.wait_for_count("PUT", "/api/position", 3, 30)) {
    std::fprintf(stderr, "bench_programs: the client did not connect (see %s)\n", (dir.path() / "tarvik_gui.log").c_str());
    return 1;
  }
  const int before = server.count("PUT", "/api/position");
  const Usage real = measure_usage(p.pid(), 1.0, seconds);
  const int sent = server.count("PUT", "/api/position") - before;
  const bool alive = p.alive();
  p.end();
  std::printf("tarvik_gui as started by a user (Xvfb, xcb), connected and sending, %.0f s: %.2f CPU s per minute, peak memory %.1f MiB, %d positions sent%s\n",
              seconds, real.cpu_per_min, real.peak, sent, alive ? "" : " — IT HAD ENDED");
  std::fflush(stdout);
  return 0;
}

// The driver the window bench uses, connected and sending in the same way, for comparison.
int client_driver(const fs::path& bin, double seconds) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ClientSending run((bin / "client_window_driver").string(), seconds + 1.0, "bench_programs");
  if (!run.connected()) return 1;
  const Usage f = measure_usage(run.pid(), 1.0, seconds - 0.5);
  if (!run.sent()) return 1;
  run.disconnect();
  std::printf("client_window_driver (offscreen, event loop stepped every 2 ms), connected and sending, %.0f s: %.2f CPU s per minute, peak memory %.1f MiB\n",
              seconds, f.cpu_per_min, f.peak);
  return 0;
}

int client(const fs::path& bin, const std::string& display, double seconds) {
  FakeMultiplayerServer server({.lifetime_s = seconds + 120});
  TempDir dir;
  const auto program = start_as_user(bin, "tarvik_gui", dir, server.base_url(), display);
  Child& p = *program;
  if (!p.ok()) return 1;
  const Usage real = measure_usage(p.pid(), 5.0, seconds);
  const bool alive = p.alive();
  p.end();
  std::printf("tarvik_gui as started by a user (Xvfb, xcb), shown and not connected, %.0f s: %.2f CPU s per minute, peak memory %.1f MiB%s\n",
              seconds, real.cpu_per_min, real.peak, alive ? "" : " — IT HAD ENDED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = fs::absolute(argv[0]).parent_path();
  double seconds = 60.0;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    else seconds = std::atof(a.c_str());
  }
  setenv("TARVIK_TERMINAL_DEBUG", "none", 1);
  TempDir local;  // the programs' local application data (logs, the shared fix)
  setenv("LOCALAPPDATA", local.path().c_str(), 1);
  int failed = 0;
  {
    Xvfb x(local.path() / "xvfb.log");
    if (!x.ok()) {
      std::fprintf(stderr, "bench_programs: Xvfb did not start (is the package xvfb installed?)\n");
      return 1;
    }
    if (only.empty() || only == "quillon") failed |= quillon(bin, x.display(), seconds);
    if (only.empty() || only == "client") {
      failed |= client(bin, x.display(), seconds);
      failed |= client_connected(bin, x.display(), seconds);
    }
  }
  if (only.empty() || only == "client") failed |= client_driver(bin, seconds);
  if (only.empty() || only == "quillon") {
    // The driver the window benches use, in the first case above, for comparison.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FakeMultiplayerServer server({.lifetime_s = seconds + 120});
    serve_traffic(server, 1000);
    if (const auto f = driver_quillon(bin, server.base_url(), seconds))
      std::printf("quillon_driver (offscreen, polling every 5 s, event loop stepped every 2 ms), 1000 aircraft, %.0f s: %.2f CPU s per minute, peak memory %.1f MiB\n",
                  seconds, f->cpu_per_min, f->peak);
  }
  return failed;
}
