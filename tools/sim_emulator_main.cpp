// The simulator emulator: a flight between two airports as XGPS datagrams and an FSWidget server,
// and other aircraft nearby reporting to a local reference server.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flight_emulator.h"
#include "tool_args.h"

namespace {
volatile std::sig_atomic_t quit = 0;
}

int main(int argc, char** argv) {
  using namespace tarvik::tools;
  const Args args(argc, argv,
                  {{"from", "LOWI"},
                   {"to", "EDDM"},
                   {"cruise", "9000"},
                   {"speed", "10"},
                   {"xgps-host", "127.255.255.255"},
                   {"xgps-port", "49002"},
                   {"fswidget-port", "58585"},
                   {"no-xgps", "false"},
                   {"no-fswidget", "false"},
                   {"pause-at", "-1"},
                   {"pause-for", "0"},
                   {"exit-when-done", "false"},
                   {"aircraft", "1"},
                   {"conflict", "false"},
                   {"server", ""}},
                  "usage: tarvik_sim_emulator [--from ICAO] [--to ICAO] [--cruise FT] [--speed FACTOR]\n"
                  "       [--xgps-host 127.x.x.x] [--xgps-port N] [--fswidget-port N (0: any)] [--no-xgps] [--no-fswidget]\n"
                  "       [--pause-at SIMULATED_S --pause-for REAL_S] [--exit-when-done]\n"
                  "       [--aircraft N --server http://127.0.0.1:PORT (aircraft 2..N report there)]\n"
                  "       [--conflict (aircraft 2 and 3 cross 15 nm along the route, 400 ft apart, again every 4 min)]\n");
  const std::string host = args.text("xgps-host");
  if (!host.starts_with("127.")) {
    std::fprintf(stderr, "the emulator sends to loopback addresses (127.x.x.x) only\n");
    return 2;
  }
  const std::string& count = args.text("aircraft");
  const int aircraft = std::atoi(count.c_str());
  if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos || aircraft < 1 || aircraft > MAX_AIRCRAFT) {
    std::fprintf(stderr, "--aircraft takes a whole number from 1 to %d\n", MAX_AIRCRAFT);
    return 2;
  }
  const std::string& server = args.text("server");
  if (aircraft > 1 && server.empty()) {
    std::fprintf(stderr,
                 "--aircraft %d needs --server http://127.0.0.1:PORT: aircraft 2 and up report to a local reference server\n",
                 aircraft);
    return 2;
  }
  if (!server.empty() && !is_loopback_http_url(server)) {
    std::fprintf(stderr,
                 "the emulator reports to a server on loopback only (http://127.x.x.x:PORT, http://localhost:PORT or "
                 "http://[::1]:PORT), not %s\n",
                 server.c_str());
    return 2;
  }
  FlightEmulator::Options o;
  o.from = args.text("from");
  o.to = args.text("to");
  o.cruise_ft = args.number("cruise");
  o.speed_factor = args.number("speed");
  o.xgps = !args.flag("no-xgps");
  o.xgps_host = host;
  o.xgps_port = static_cast<std::uint16_t>(args.number("xgps-port"));
  o.fswidget = !args.flag("no-fswidget");
  o.fswidget_port = static_cast<std::uint16_t>(args.number("fswidget-port"));
  o.pause_at_s = args.number("pause-at");
  o.pause_for_s = args.number("pause-for");
  o.aircraft = aircraft;
  o.server_url = server;
  o.conflict = args.flag("conflict");
  if (o.conflict && aircraft < 3) {
    std::fprintf(stderr, "--conflict flies aircraft 2 and 3 into a conflict: give --aircraft 3 or more\n");
    return 2;
  }
  // The summary with the ports is always the first line (tools read it); the flight's own
  // lines, from other threads, wait until it is out.
  static std::mutex out_mutex;
  static bool summary_out = false;
  static std::vector<std::string> early_lines;
  o.log = [](const std::string& line) {
    const std::lock_guard lock(out_mutex);
    if (!summary_out) {
      early_lines.push_back(line);
      return;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  FlightEmulator emulator(o);
  try {
    emulator.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // One write per line: the flight's own lines come from other threads.
  char summary[512];
  std::snprintf(summary, sizeof summary, "flying %s to %s at %gx; XGPS to %s:%u%s; FSWidget on 127.0.0.1:%u%s", o.from.c_str(),
                o.to.c_str(), o.speed_factor, host.c_str(), o.xgps_port, o.xgps ? "" : " (off)", emulator.fswidget_port(),
                o.fswidget ? "" : " (off)");
  std::string first = summary;
  if (aircraft > 1) first += "; " + std::to_string(aircraft - 1) + " more aircraft report to " + server;
  {
    const std::lock_guard lock(out_mutex);
    std::printf("%s\n", first.c_str());
    for (const auto& line : emulator.others_described()) std::printf("%s\n", line.c_str());
    for (const auto& line : early_lines) std::printf("%s\n", line.c_str());
    early_lines.clear();
    summary_out = true;
    std::fflush(stdout);
  }
  std::signal(SIGINT, [](int) { quit = 1; });
  std::signal(SIGTERM, [](int) { quit = 1; });
  while (!quit && !(args.flag("exit-when-done") && emulator.finished())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  emulator.stop();
  return 0;
}
