// The client window alone in a freshly started process, for bench_client_window to measure from
// outside. The servers live in the bench; the window's FSWidget feed asks the standard port.
//
//   client_window_driver startup
//   client_window_driver locate                where the Callsign entry and Connect are on this display
//   client_window_driver sending URL SECONDS   connected and sending for SECONDS
//   client_window_driver held URL SECONDS      connected, then the server holds every request
//   client_window_driver silent URL SECONDS    the server holds every request from the start
//
// Writes one result per line on standard output ("shown", "connected", "heartbeat MEDIAN P99
// MAX SAMPLES", "disconnect CLICK_MS END_MS ENDED RUNNING_AFTER HEARTBEAT...", ...) among
// whatever the window itself prints, then "done", and waits
// for its standard input to close, so that the bench can read the process's figures first.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config_utils.h"
#include "driver_support.h"
#include "tarvik_gui.h"
#include "temp_dir.h"

using tarvik::bench::Heartbeat;
using tarvik::bench::heartbeat_for;
using tarvik::bench::read_line;
using tarvik::bench::run_until;
using tarvik::bench::say;
using tarvik::bench::wait_for_eof;

namespace {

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
  QPushButton* button() { return root.findChild<QPushButton*>("connect_button"); }
  bool connect() {
    button()->click();
    return run_until([&] { return gui->is_connected() && gui->client() && gui->client()->running(); }, 30000);
  }
  // Disconnect to its end: the window back to not connected and the uplink client stopped.
  // A second later the client is looked at again, in case something started it after all.
  void disconnect_to_end() {
    const auto c = gui->client();
    QElapsedTimer t;
    t.start();
    button()->click();
    const qint64 click_ms = t.elapsed();
    Heartbeat beat;  // the wait for the end must not freeze the window either
    const bool ended = run_until(
        [&] { return !gui->is_connected() && !gui->disconnecting() && (!c || !c->running()); }, 60000);
    const qint64 end_ms = t.elapsed();
    const std::string figures = beat.figures();
    if (ended) run_until([] { return false; }, 1000);
    say("disconnect %lld %lld %d %d %s", static_cast<long long>(click_ms), static_cast<long long>(end_ms), ended ? 1 : 0,
        c && c->running() ? 1 : 0, figures.c_str());
  }
};

void state(const Window& w) {
  const auto c = w.gui->client();
  say("state %d %d", w.gui->is_connected() ? 1 : 0, c && c->running() ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "startup" || mode == "locate") && argc == 2) &&
      !(argc == 4 && (mode == "sending" || mode == "held" || mode == "silent"))) {
    std::fprintf(stderr, "usage: client_window_driver startup | locate | sending|held|silent URL SECONDS\n");
    return 2;
  }
  // No configuration file of a real installation is read.
  tarvik::testing::TempDir config;
  tarvik::set_base_dir_for_testing(config.path());
  QApplication app(argc, argv);
  if (mode == "locate") {
    // Where a user clicks, in the window as the program shows it on this display: the centres
    // of the Callsign entry and of Connect, from the window's top-left corner.
    tarvik::TarvikClientGUI::Options o;
    o.default_server_url = "http://127.0.0.1:9";
    QWidget root;
    tarvik::TarvikClientGUI gui(&root, nullptr, nullptr, nullptr, o);
    root.show();
    run_until([] { return false; }, 500);
    const auto centre = [&](const char* name) {
      const auto* w = root.findChild<QWidget*>(name);
      return w ? w->mapTo(&root, w->rect().center()) : QPoint(-1, -1);
    };
    const QPoint callsign = centre("callsign_entry"), connect = centre("connect_button");
    say("at %d %d %d %d %d %d", callsign.x(), callsign.y(), connect.x(), connect.y(), root.width(), root.height());
    wait_for_eof();
    return 0;
  }
  if (mode == "startup") {
    // As main does, then report once the window is on screen.
    tarvik::TarvikClientGUI::Options o;
    o.default_server_url = "http://127.0.0.1:9";
    o.debug_api_requests = false;
    QWidget root;
    tarvik::TarvikClientGUI gui(&root, nullptr, nullptr, nullptr, o);
    root.show();
    QTimer::singleShot(0, [] { QApplication::exit(0); });
    QApplication::exec();
    say("shown");
    wait_for_eof();
    return 0;
  }
  const std::string url = argv[2];
  const double seconds = std::atof(argv[3]);
  Window w(url);
  if (mode == "silent") {
    // Left alone, the attempt ends by itself once the start-up probe gives up.
    QElapsedTimer t;
    t.start();
    w.button()->click();
    say("clicked");
    qint64 ended_ms = -1;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (ended_ms < 0 && !w.gui->is_connected()) ended_ms = t.elapsed();
    });
    watch.start(5);
    heartbeat_for(seconds);
    watch.stop();
    say("attempt %lld", static_cast<long long>(ended_ms));
    state(w);
    // Again, and Disconnect while the probe still waits.
    run_until([&] { return !w.gui->is_connected() && !w.gui->disconnecting() && w.button()->isEnabled(); }, 60000);
    w.button()->click();
    run_until([] { return false; }, 1000);
    state(w);
    if (w.gui->is_connected() && w.button()->isEnabled()) w.disconnect_to_end();
  } else {
    if (!w.connect()) {
      say("failed");
      wait_for_eof();
      return 1;
    }
    say("connected");
    if (mode == "held") {
      heartbeat_for(seconds);
    } else {
      run_until([] { return false; }, static_cast<int>(seconds * 1000));
      say("sent");
      read_line();  // the bench reads the peak while still connected
    }
    w.disconnect_to_end();
  }
  say("done");
  wait_for_eof();
  return 0;
}
