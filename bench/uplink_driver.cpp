// The uplink client alone in a freshly started process, for bench_uplink to measure from
// outside: a TarvikClient with its FSWidget feed against the servers on the given loopback
// ports, running for SECONDS.
//
//   uplink_driver SERVER_PORT FSWIDGET_PORT SECONDS
//
// Prints "started" once the client has started and "stopped" once it has stopped, then waits
// for its standard input to close, so that the parent can read the process's figures first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "simulator_data_source.h"
#include "uplink_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: uplink_driver SERVER_PORT FSWIDGET_PORT SECONDS\n");
    return 2;
  }
  const int fswidget_port = std::atoi(argv[2]);
  const double duration_s = std::atof(argv[3]);
  const auto quiet = [](const std::string&) {};

  // The client always asks the standard FSWidget port, so it borrows a feed pointed at the
  // fake's; the feed is the same class the client would make.
  tarvik::SimulatorDataSource::Options so{.source_type = tarvik::DataSourceType::FSWIDGET,
                                          .fswidget_ip = "127.0.0.1",
                                          .fswidget_port = fswidget_port,
                                          .console = quiet};
  auto feed = std::make_shared<tarvik::SimulatorDataSource>(so);
  feed->start();

  tarvik::TarvikClient::Options o;
  o.api_key = "bench-key";
  o.server_url = std::string("http://127.0.0.1:") + argv[1];
  o.use_fswidget = true;
  o.fswidget_ip = "127.0.0.1";
  o.callsign = "BENCH1";
  o.departure_airport = "EDDF";
  o.arrival_airport = "LOWW";
  o.airplane_model = "A320";
  o.flightplan_route = "EDDF DCT ANEKI L603 LOWW";
  o.data_source = feed;
  o.console = quiet;
  o.debug = [](std::string_view, std::string_view, bool) {};
  o.source_template.console = quiet;
  {
    tarvik::TarvikClient client(o);
    client.start();
    std::printf("started\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(duration_s));
    client.stop();
  }
  feed->stop();
  std::printf("stopped\n");
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  return 0;
}
