// The simulator feed: a receive thread that turns XGPS datagrams (UDP) or FSWidget replies
// (TCP) into position fixes and keeps the newest one with its arrival time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bounded_join.h"
#include "discovery.h"
#include "gps_data.h"

namespace tarvik {

class SimulatorDataSource {
 public:
  using Console = std::function<void(const std::string& line)>;
  using GpsCallback = std::function<void(const GPSData&)>;

  // The waits of the receive loops; tests shorten them.
  struct Timing {
    double udp_receive_timeout_s = 1.0;
    double connect_timeout_s = 5.0;
    double io_timeout_s = 1.0;  // each send and each wait for reply bytes
    double request_interval_s = 0.1;
    double reconnect_delay_s = 1.0;
    double max_reconnect_delay_s = 10.0;
    double join_timeout_s = 2.0;
    // Identical console lines within this window after the first are counted, not printed,
    // and summed up in one line when it has passed.
    double repeat_window_s = 5.0;
    // Bad datagrams of one kind from one sender: this many lines a window, then one count.
    int bad_datagram_lines = 5;
    double bad_datagram_window_s = 1.0;
  };

  struct Options {
    DataSourceType source_type = DataSourceType::UDP;
    int udp_port = DEFAULT_AEROFLY_PORT;
    std::string fswidget_ip = "localhost";
    int fswidget_port = FSWIDGET_PORT;
    bool auto_detect = false;
    Timing timing{};
    DiscoveryEnv discovery{};          // what auto-detection scans; the machine's network by default
    Console console{};                 // where status lines go (floods collapsed); standard output by default
    std::function<double()> clock{};   // seconds since the Unix epoch; the wall clock by default
  };

  explicit SimulatorDataSource(Options options);
  explicit SimulatorDataSource(DataSourceType source_type = DataSourceType::UDP, int udp_port = DEFAULT_AEROFLY_PORT,
                               std::string fswidget_ip = "localhost", int fswidget_port = FSWIDGET_PORT,
                               bool auto_detect = false);
  ~SimulatorDataSource();
  SimulatorDataSource(const SimulatorDataSource&) = delete;
  SimulatorDataSource& operator=(const SimulatorDataSource&) = delete;

  // Runs discovery if asked (on this thread), binds the UDP port (throws net::SocketError when it
  // cannot) and starts the receive thread. Does nothing while running.
  void start();
  // Ends the receive thread (waiting at most the join time-out) and closes the socket.
  void stop();

  std::optional<GPSData> get_latest_gps() const;
  bool is_receiving_data(double timeout_seconds = 5.0) const;

  static std::optional<GPSData> parse_udp_gps_data(std::string_view message) { return tarvik::parse_udp_gps_data(message); }
  static std::optional<GPSData> parse_fswidget_data(std::string_view message) { return tarvik::parse_fswidget_data(message); }

  // Readable by any thread.
  DataSourceType source_type() const noexcept { return options_.source_type; }
  int udp_port() const noexcept { return options_.udp_port; }
  int fswidget_port() const noexcept { return options_.fswidget_port; }
  bool auto_detect() const noexcept { return options_.auto_detect; }
  std::string fswidget_ip() const;
  std::optional<std::string> detected_ip() const;
  bool running() const noexcept;
  std::optional<GPSData> latest_gps() const { return get_latest_gps(); }
  double last_gps_time() const;
  long long messages_received() const;

  // Called on the receive thread with every accepted fix; must not block it for long.
  void set_on_gps_update(GpsCallback callback);

  // Listeners besides on_gps_update, for waiters that sleep until a fix comes (the send loop):
  // called on the receive thread after every accepted fix, after the fix is stored; must be
  // quick. Once remove_fix_listener has returned, the listener is not running and never runs
  // again.
  std::uint64_t add_fix_listener(std::function<void()> listener);
  void remove_fix_listener(std::uint64_t id);

  struct Core;
  struct StopState;

 private:
  const Options options_;
  std::shared_ptr<Core> core_;

  std::mutex lifecycle_mutex_;  // guards the two below; never held during discovery or a join
  std::shared_ptr<StopState> current_stop_;
  BoundedThread thread_;
};

// Writes one whole line to standard output and flushes it.
void write_console_line(const std::string& line);

}  // namespace tarvik
