// The client window under load: how long its event loop stalls while the server accepts
// connections but never answers, how long the program takes to show its window, and its peak
// memory while connected and sending. Runs offscreen; servers on loopback; fixed ports 49002
// and 58585, so run it alone.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config_utils.h"
#include "fake_fswidget_server.h"
#include "fake_mp_server.h"
#include "tarvik_gui.h"
#include "temp_dir.h"

using tarvik::testing::FakeFswidgetServer;
using tarvik::testing::FakeMultiplayerServer;
using tarvik::testing::Reply;

namespace {

template <typename Done>
bool run_until(Done done, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

// A server that answers as usual until told to stall, then accepts and holds every request.
void install_stall(FakeMultiplayerServer& server, std::atomic<bool>& stall) {
  const auto stalling = [&stall](Reply normal) {
    return [&stall, normal](const tarvik::testing::RecordedRequest&) {
      if (!stall) return normal;
      Reply held = normal;
      held.delay_s = 600;
      return held;
    };
  };
  server.on("GET", "/api/health", stalling(Reply::json(200, {{"status", "ok"}, {"uptime_seconds", 1}})));
  server.on("PUT", "/api/position", stalling(Reply::json(200, {{"status", "ok"}})));
  server.on("PUT", "/api/flightplan", stalling(Reply::json(200, {{"message", "ok"}})));
  server.on("DELETE", "/api/position", stalling(Reply::json(200, {{"status", "removed"}})));
  server.on("GET", "/api/traffic", stalling(Reply::json(200, {{"traffic", nlohmann::ordered_json::array()}})));
}

struct Window {
  QWidget root;
  std::unique_ptr<tarvik::TarvikClientGUI> gui;
  explicit Window(const std::string& server_url) {
    tarvik::TarvikClientGUI::Options o;
    o.default_server_url = server_url;
    o.debug_api_requests = false;
    gui = std::make_unique<tarvik::TarvikClientGUI>(&root, nullptr, nullptr, nullptr, o);
    root.findChild<QLineEdit*>("api_key_entry")->setText("bench-key");
    root.findChild<QLineEdit*>("callsign_entry")->setText("BENCH1");  // no traffic poller needed
    root.show();
  }
  bool connect() {
    root.findChild<QPushButton*>("connect_button")->click();
    return run_until([&] { return gui->is_connected() && gui->client() && gui->client()->running(); }, 30000);
  }
};

int responsiveness(double seconds) {
  FakeMultiplayerServer server({.lifetime_s = seconds + 120});
  std::atomic<bool> stall{false};
  install_stall(server, stall);
  FakeFswidgetServer feed({.port = tarvik::FSWIDGET_PORT, .lifetime_s = seconds + 120});
  Window w(server.base_url());
  if (!w.connect()) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }
  stall = true;
  std::vector<double> gaps;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.elapsed();
  QTimer heartbeat;
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    gaps.push_back(static_cast<double>(now - last) - 10.0);
    last = now;
  });
  heartbeat.start(10);
  run_until([] { return false; }, static_cast<int>(seconds * 1000));
  heartbeat.stop();
  std::sort(gaps.begin(), gaps.end());
  std::printf("event loop against a server that never answers, %.0f s: heartbeat delay median %.1f ms, p99 %.1f ms, max %.1f ms (target 50 ms); %d requests held\n",
              seconds, gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100], gaps.back(),
              static_cast<int>(server.requests().size()));
  // Disconnecting must not freeze the window either, even with the DELETE held.
  QElapsedTimer t;
  t.start();
  w.root.findChild<QPushButton*>("connect_button")->click();
  std::printf("Disconnect click returned after %lld ms\n", static_cast<long long>(t.elapsed()));
  run_until([&] { return !w.gui->disconnecting(); }, 20000);
  server.stop();
  return 0;
}

int startup_child() {
  // As main does, then report once the window is on screen.
  tarvik::TarvikClientGUI::Options o;
  o.default_server_url = "http://127.0.0.1:9";
  o.debug_api_requests = false;
  QWidget root;
  tarvik::TarvikClientGUI gui(&root, nullptr, nullptr, nullptr, o);
  root.show();
  QTimer::singleShot(0, [] {
    std::printf("shown\n");
    std::fflush(stdout);
    QApplication::exit(0);
  });
  return QApplication::exec();
}

int memory_child(double seconds) {
  FakeMultiplayerServer server({.lifetime_s = seconds + 60});
  FakeFswidgetServer feed({.port = tarvik::FSWIDGET_PORT, .lifetime_s = seconds + 60});
  Window w(server.base_url());
  if (!w.connect()) return 1;
  run_until([] { return false; }, static_cast<int>(seconds * 1000));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory while connected and sending for %.0f s: %.1f MiB (%d positions sent; the process also runs both fake servers)\n",
              seconds, static_cast<double>(ru.ru_maxrss) / 1024.0, server.count("PUT", "/api/position"));
  w.root.findChild<QPushButton*>("connect_button")->click();
  run_until([&] { return !w.gui->disconnecting(); }, 20000);
  return 0;
}

double startup_once(const char* self) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(self, self, "--startup-child", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buf[16] = {};
  const auto n = read(out[0], buf, sizeof buf - 1);
  const auto t1 = std::chrono::steady_clock::now();
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n <= 0 || std::strncmp(buf, "shown", 5) != 0) return -1;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // No configuration file of a real installation is read.
  tarvik::testing::TempDir config;
  tarvik::set_base_dir_for_testing(config.path());
  setenv("TARVIK_TERMINAL_DEBUG", "none", 1);
  QApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--startup-child") return startup_child();
  if (mode == "--memory-child") return memory_child(10);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  std::vector<double> starts;
  for (int i = 0; i < 7; ++i)
    if (const double ms = startup_once(argv[0]); ms > 0) starts.push_back(ms);
  std::sort(starts.begin(), starts.end());
  if (!starts.empty())
    std::printf("start-up to the window shown: median %.0f ms over %zu runs (min %.0f, max %.0f)\n", starts[starts.size() / 2],
                starts.size(), starts.front(), starts.back());
  if (const pid_t pid = fork(); pid == 0) {
    execl(argv[0], argv[0], "--memory-child", static_cast<char*>(nullptr));
    _exit(127);
  } else {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return responsiveness(seconds);
}
