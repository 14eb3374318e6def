#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fake_fswidget_server.h"
#include "line_recorder.h"
#include "simulator_telemetry.h"

namespace tarvik::corvane {
namespace {

using tarvik::testing::eventually;
using tarvik::testing::FakeFswidgetServer;
using tarvik::testing::LineRecorder;

constexpr double T0 = 1767225600.0;

TEST(TelemetryHost, IsTrimmedAndDefaultsToLocalhost) {
  struct Case {
    std::optional<std::string_view> host;
    const char* expected;
  };
  for (const Case& c : {Case{std::nullopt, "localhost"}, Case{"", "localhost"}, Case{"   ", "localhost"},
                        Case{" \t\n", "localhost"}, Case{" 127.0.0.1 ", "127.0.0.1"}, Case{"\tsim.local\r\n", "sim.local"},
                        Case{"::1", "::1"}}) {
    EXPECT_EQ(normalise_host(c.host), c.expected);
    SimulatorTelemetrySource adapter(c.host);
    EXPECT_EQ(adapter.fswidget_ip(), c.expected);
  }
  SimulatorTelemetrySource adapter;
  EXPECT_EQ(adapter.fswidget_ip(), "localhost");
  adapter.set_host("  10.1.2.3  ");
  EXPECT_EQ(adapter.fswidget_ip(), "10.1.2.3");
}

class Telemetry : public ::testing::Test {
 protected:
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(T0);
  LineRecorder console;

  SimulatorTelemetrySource::Options options(std::uint16_t port) {
    return {.fswidget_port = port,
            .timing = {.connect_timeout_s = 1.0, .io_timeout_s = 0.5, .request_interval_s = 0.02,
                       .reconnect_delay_s = 0.05, .max_reconnect_delay_s = 0.1},
            .console = console.sink(),
            .clock = [n = now] { return n->load(); }};
  }
};

TEST_F(Telemetry, NothingBeforeStartAndAfterStop) {
  SimulatorTelemetrySource adapter("127.0.0.1", options(1));
  const TelemetryData data = adapter.get_latest_data();
  EXPECT_FALSE(data.gps);
  EXPECT_FALSE(data.attitude);
  EXPECT_FALSE(data.connected);
  EXPECT_EQ(adapter.data_source(), nullptr);
  adapter.stop();  // nothing to stop
  EXPECT_EQ(adapter.data_source(), nullptr);
}

// Three fixes, then every connection is closed at once: no fix can come after the third.
TEST_F(Telemetry, KeepsTheLastFixAndIsConnectedForFiveSeconds) {
  FakeFswidgetServer server({.reply = [](int n) -> std::optional<std::string> {
    if (n < 3) return "41.78709|12.147029|6399|321|318|250|271|-500\n";
    return std::nullopt;
  }});
  SimulatorTelemetrySource adapter("127.0.0.1", options(server.port()));
  adapter.start();
  const auto source = adapter.data_source();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->source_type(), DataSourceType::FSWIDGET);
  EXPECT_EQ(source->fswidget_ip(), "127.0.0.1");
  EXPECT_FALSE(source->auto_detect());
  ASSERT_TRUE(eventually([&] { return source->messages_received() == 3; }));
  ASSERT_TRUE(server.wait_for_requests(4, 10.0));

  const TelemetryData data = adapter.get_latest_data();
  ASSERT_TRUE(data.gps);
  EXPECT_EQ(*data.gps, (GpsFix{.latitude = 41.78709, .longitude = 12.147029, .altitude = 6399.0, .track = 321.0,
                               .ground_speed = 271.0, .indicated_air_speed = 250.0}));
  EXPECT_FALSE(data.attitude);
  EXPECT_TRUE(data.connected);

  now->store(T0 + 4.999);
  EXPECT_TRUE(adapter.get_latest_data().connected);
  now->store(T0 + 5.0);
  const TelemetryData stale = adapter.get_latest_data();
  EXPECT_FALSE(stale.connected);
  EXPECT_EQ(stale.gps, data.gps);

  adapter.stop();
  EXPECT_EQ(adapter.data_source(), nullptr);
  EXPECT_FALSE(source->running());
  EXPECT_FALSE(adapter.get_latest_data().gps);
}

TEST_F(Telemetry, ANewHostWaitsForTheRestartAndARestartStartsWithoutAFix) {
  FakeFswidgetServer server;  // answers every request
  SimulatorTelemetrySource adapter(" 127.0.0.1 ", options(server.port()));
  adapter.start();
  ASSERT_TRUE(eventually([&] { return adapter.get_latest_data().gps.has_value(); }));

  // Nothing listens on 127.0.0.2 at that port.
  adapter.set_host("127.0.0.2");
  const auto old_source = adapter.data_source();
  EXPECT_EQ(old_source->fswidget_ip(), "127.0.0.1");
  EXPECT_TRUE(old_source->running());
  const int requests = server.requests();
  ASSERT_TRUE(server.wait_for_requests(requests + 3, 10.0));  // still polled on the old host

  adapter.restart();
  EXPECT_FALSE(old_source->running());
  const auto new_source = adapter.data_source();
  ASSERT_NE(new_source, old_source);
  EXPECT_EQ(new_source->fswidget_ip(), "127.0.0.2");
  const TelemetryData data = adapter.get_latest_data();
  EXPECT_FALSE(data.gps);
  EXPECT_FALSE(data.connected);
}

// The worker reads while the window thread replaces the data source.
TEST_F(Telemetry, ReadingWhileRestartingIsSafe) {
  FakeFswidgetServer server;
  SimulatorTelemetrySource adapter("127.0.0.1", options(server.port()));
  adapter.start();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, fixes{0};
  std::thread worker([&] {
    while (!done.load()) {
      const TelemetryData data = adapter.get_latest_data();
      if (data.gps) {
        ++fixes;
        if (data.gps->latitude != 47.26) ADD_FAILURE() << data.gps->latitude;
      }
      ++reads;
    }
  });
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(eventually([&] { return adapter.get_latest_data().gps.has_value(); }));
    adapter.restart();
  }
  done = true;
  worker.join();
  adapter.stop();
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(fixes.load(), 0);
}

}  // namespace
}  // namespace tarvik::corvane
