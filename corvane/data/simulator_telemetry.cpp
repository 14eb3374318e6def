#include "simulator_telemetry.h"

#include <chrono>

#include "text_utils.h"

namespace tarvik::corvane {

std::string normalise_host(std::optional<std::string_view> host) {
  if (!host) return "localhost";
  const std::string_view trimmed = text::trim(*host);
  return trimmed.empty() ? std::string("localhost") : std::string(trimmed);
}

GpsFix to_gps_fix(const GPSData& fix) {
  return {.latitude = fix.latitude(),
          .longitude = fix.longitude(),
          .altitude = fix.altitude(),
          .track = fix.track(),
          .ground_speed = fix.ground_speed(),
          .indicated_air_speed = fix.indicated_air_speed()};
}

std::optional<std::string> feed_failure_reason(std::string_view line) {
  // A summary of repeats says nothing new, and may come out after a fix that followed them.
  if (line.ends_with(" s)") && line.find(" (repeated ") != std::string_view::npos) return std::nullopt;
  std::string_view reason;
  bool found = false;
  for (const std::string_view prefix : {std::string_view("FSWidget connection failed: "),
                                        std::string_view("FSWidget connection error: ")}) {
    if (text::starts_with(line, prefix)) {
      reason = line.substr(prefix.size());
      found = true;
      break;
    }
  }
  if (!found) {
    // These keep their whole text: the reason alone would not tell what went wrong.
    if (!text::starts_with(line, "Error processing FSWidget data: ") &&
        !text::starts_with(line, "Unexpected error in FSWidget receive loop: "))
      return std::nullopt;
    reason = line;
  }
  if (const auto at = reason.rfind(", retrying in "); at != std::string_view::npos && reason.ends_with("s..."))
    reason = reason.substr(0, at);
  reason = text::trim(reason);
  if (reason.empty()) return std::nullopt;
  return std::string(reason);
}

SimulatorTelemetrySource::SimulatorTelemetrySource(std::optional<std::string_view> host, Options options)
    : options_(std::move(options)), fswidget_ip_(normalise_host(host)) {}

SimulatorTelemetrySource::~SimulatorTelemetrySource() { stop(); }

void SimulatorTelemetrySource::set_host(std::optional<std::string_view> host) {
  std::string normalised = normalise_host(host);
  const std::lock_guard lock(mutex_);
  fswidget_ip_ = std::move(normalised);
}

std::string SimulatorTelemetrySource::fswidget_ip() const {
  const std::lock_guard lock(mutex_);
  return fswidget_ip_;
}

void SimulatorTelemetrySource::start() {
  const std::lock_guard lifecycle(lifecycle_mutex_);
  // The old source stays visible while it stops, so a reader sees the old or the new one;
  // shared ownership keeps either alive for a reader that still holds it.
  if (const auto old = data_source()) old->stop();

  auto events = std::make_shared<FeedEvents>();
  // Every line still goes where it went; the failures are also kept for the status row.
  SimulatorDataSource::Console console = [events, out = options_.console](const std::string& line) {
    if (auto reason = feed_failure_reason(line)) {
      const std::lock_guard lock(events->mutex);
      events->failure = std::move(reason);
    }
    if (out)
      out(line);
    else
      write_console_line(line);
  };
  SimulatorDataSource::Options o{.source_type = DataSourceType::FSWIDGET,
                                 .fswidget_ip = fswidget_ip(),
                                 .fswidget_port = options_.fswidget_port,
                                 .auto_detect = false,
                                 .timing = options_.timing,
                                 .console = std::move(console),
                                 .clock = options_.clock};
  auto fresh = std::make_shared<SimulatorDataSource>(std::move(o));
  // The receive thread prints a failure and stores a fix in the order they happen, so a
  // failure stands exactly until the next fix.
  fresh->set_on_gps_update([events](const GPSData&) {
    const std::lock_guard lock(events->mutex);
    events->failure.reset();
  });
  fresh->start();
  const std::lock_guard lock(mutex_);
  source_ = std::move(fresh);
  events_ = std::move(events);
}

void SimulatorTelemetrySource::stop() {
  const std::lock_guard lifecycle(lifecycle_mutex_);
  const auto old = data_source();
  if (!old) return;
  old->stop();
  const std::lock_guard lock(mutex_);
  source_.reset();
  events_.reset();
}

double SimulatorTelemetrySource::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

FeedStatus SimulatorTelemetrySource::feed_status() const {
  std::shared_ptr<SimulatorDataSource> source;
  std::shared_ptr<FeedEvents> events;
  {
    const std::lock_guard lock(mutex_);
    source = source_;
    events = events_;
  }
  FeedStatus status;
  if (!source) return status;
  status.has_source = true;
  status.host = source->fswidget_ip();
  if (source->get_latest_gps()) status.fix_age_s = now() - source->last_gps_time();
  if (events) {
    const std::lock_guard lock(events->mutex);
    status.failure = events->failure;
  }
  return status;
}

std::shared_ptr<SimulatorDataSource> SimulatorTelemetrySource::data_source() const {
  const std::lock_guard lock(mutex_);
  return source_;
}

TelemetryData SimulatorTelemetrySource::get_latest_data() const {
  // A copy of the reference: a restart meanwhile only drops the adapter's own hold on it.
  const std::shared_ptr<SimulatorDataSource> source = data_source();
  if (!source) return {};
  TelemetryData data;
  data.connected = source->is_receiving_data(RECEIVE_TIMEOUT);
  if (auto fix = source->get_latest_gps()) data.gps = to_gps_fix(*fix);
  return data;
}

}  // namespace tarvik::corvane
