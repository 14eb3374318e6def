// client_window_driver connected and sending to a loopback server, with its position from a fake
// FSWidget feed on the fixed port the window asks (so run the bench alone): the run both the
// window bench and the programs bench measure.
#pragma once

#include <optional>
#include <string>

#include "bench_process.h"
#include "fake_fswidget_server.h"
#include "fake_mp_server.h"
#include "gps_data.h"

namespace tarvik::bench {

class ClientSending {
 public:
  // Starts the driver, which connects and sends for `seconds`, then says "sent" and waits.
  ClientSending(const std::string& driver, double seconds, const char* bench)
      : feed_({.port = FSWIDGET_PORT, .lifetime_s = seconds + 180}),
        server_({.lifetime_s = seconds + 180}),
        driver_({.bench = bench}, {driver, "sending", server_.base_url(), std::to_string(seconds)}) {}

  bool connected() { return driver_.ok() && driver_.expect("connected").has_value(); }
  bool sent() { return driver_.expect("sent").has_value(); }
  // Clicks Disconnect and lets the driver end: its "disconnect" fields, when it gave them.
  std::optional<std::string> disconnect() {
    driver_.send("\n");
    auto fields = driver_.expect("disconnect");
    driver_.expect("done");
    total_cpu_ = driver_.finish();
    return fields;
  }

  pid_t pid() const { return driver_.pid(); }
  const testing::FakeMultiplayerServer& server() const { return server_; }
  // CPU seconds over the driver's whole life, once it has ended.
  double total_cpu() const { return total_cpu_; }

 private:
  testing::FakeFswidgetServer feed_;
  testing::FakeMultiplayerServer server_;
  Driver driver_;
  double total_cpu_ = 0;
};

}  // namespace tarvik::bench
