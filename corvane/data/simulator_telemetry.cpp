#include "simulator_telemetry.h"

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

  SimulatorDataSource::Options o{.source_type = DataSourceType::FSWIDGET,
                                 .fswidget_ip = fswidget_ip(),
                                 .fswidget_port = options_.fswidget_port,
                                 .auto_detect = false,
                                 .timing = options_.timing,
                                 .console = options_.console,
                                 .clock = options_.clock};
  auto fresh = std::make_shared<SimulatorDataSource>(std::move(o));
  fresh->start();
  const std::lock_guard lock(mutex_);
  source_ = std::move(fresh);
}

void SimulatorTelemetrySource::stop() {
  const std::lock_guard lifecycle(lifecycle_mutex_);
  const auto old = data_source();
  if (!old) return;
  old->stop();
  const std::lock_guard lock(mutex_);
  source_.reset();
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
