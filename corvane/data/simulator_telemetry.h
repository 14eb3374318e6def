// The bridge's view of the simulator feed: one FSWidget SimulatorDataSource at a time, started,
// stopped and replaced from the window thread while the exchange worker reads the newest fix.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "aircraft_state.h"
#include "simulator_data_source.h"

namespace tarvik::corvane {

// Blanks at both ends removed; absent or empty becomes "localhost".
std::string normalise_host(std::optional<std::string_view> host);

// The six fields of a fix that the state model reads.
GpsFix to_gps_fix(const GPSData& fix);

struct TelemetryData {
  std::optional<GpsFix> gps;
  std::optional<AttitudeSample> attitude;  // FSWidget supplies none: always absent
  bool connected = false;
};

// What the feed is doing, for the window's status row.
struct FeedStatus {
  bool has_source = false;
  std::string host;                    // of the running data source
  std::optional<double> fix_age_s;     // since the newest fix of the running data source
  std::optional<std::string> failure;  // why the last connection ended, while no fix came after it
};

// The reason in a console line of the data source that tells why a connection failed or ended
// ("FSWidget connection failed: Connection refused, retrying in 2.0s..." gives "Connection
// refused"); absent for any other line, repeat summaries included.
std::optional<std::string> feed_failure_reason(std::string_view console_line);

// What the data sources it creates get; tests point them at a loopback server.
struct SimulatorTelemetryOptions {
  int fswidget_port = FSWIDGET_PORT;
  SimulatorDataSource::Timing timing{};
  SimulatorDataSource::Console console{};
  std::function<double()> clock{};  // seconds since the Unix epoch; the wall clock by default
};

class SimulatorTelemetrySource {
 public:
  static constexpr double RECEIVE_TIMEOUT = 5.0;  // seconds: an older fix is not current

  using Options = SimulatorTelemetryOptions;

  explicit SimulatorTelemetrySource(std::optional<std::string_view> host = "localhost", Options options = Options{});
  ~SimulatorTelemetrySource();
  SimulatorTelemetrySource(const SimulatorTelemetrySource&) = delete;
  SimulatorTelemetrySource& operator=(const SimulatorTelemetrySource&) = delete;

  // Takes effect at the next start or restart.
  void set_host(std::optional<std::string_view> host);
  std::string fswidget_ip() const;

  // Stops any current data source, then creates and starts a new one on the stored host.
  void start();
  // Stops and forgets the current data source (waits up to its join time-out).
  void stop();
  void restart() { start(); }

  // Safe on any thread, also while another thread restarts.
  TelemetryData get_latest_data() const;

  // The current data source, or null.
  std::shared_ptr<SimulatorDataSource> data_source() const;

  // Safe on any thread; never waits for a start or stop.
  FeedStatus feed_status() const;
  // The adapter's clock: seconds since the Unix epoch.
  double now() const;

  // Written on a data source's receive thread, read by any; one per data source, shared with
  // its callbacks so a receive thread that outlives its join never touches a freed one.
  struct FeedEvents {
    std::mutex mutex;
    std::optional<std::string> failure;  // guarded by mutex
  };

 private:
  const Options options_;
  std::mutex lifecycle_mutex_;  // serialises start and stop; never taken by get_latest_data
  mutable std::mutex mutex_;    // guards the two below: written by start, stop and set_host, read by any
  std::string fswidget_ip_;
  std::shared_ptr<SimulatorDataSource> source_;
  std::shared_ptr<FeedEvents> events_;
};

}  // namespace tarvik::corvane
