#include <gmock/gmock.h>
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

TEST(FeedFailureReason, TakesTheReasonOfConnectionLinesOnly) {
  struct Case {
    const char* line;
    std::optional<std::string> reason;
  };
  for (const Case& c : {
           Case{"FSWidget connection failed: Connection refused, retrying in 2.0s...", "Connection refused"},
           Case{"FSWidget connection error: connection closed by the server", "connection closed by the server"},
           Case{"FSWidget connection error: connection closed by the server, retrying in 0.1s...",
                "connection closed by the server"},
           Case{"Error processing FSWidget data: invalid UTF-8, retrying in 1.0s...",
                "Error processing FSWidget data: invalid UTF-8"},
           Case{"Unexpected error in FSWidget receive loop: boom", "Unexpected error in FSWidget receive loop: boom"},
           Case{"FSWidget connection failed: Connection refused, retrying in 10.0s... (repeated 3 times in 30 s)",
                std::nullopt},
           Case{"Error receiving UDP data: x", std::nullopt},
           Case{"Auto-detected FSWidget at: 10.0.0.2", std::nullopt},
           Case{"FSWidget connection failed: ", std::nullopt},
       })
    EXPECT_EQ(feed_failure_reason(c.line), c.reason) << c.line;
}

TEST_F(Telemetry, FeedStatusFollowsFixesAndFailures) {
  SimulatorTelemetrySource idle("127.0.0.1", options(1));
  EXPECT_FALSE(idle.feed_status().has_source);

  // Three fixes, then every connection is closed unanswered.
  FakeFswidgetServer server({.reply = [](int n) -> std::optional<std::string> {
    if (n < 3) return "41.78709|12.147029|6399|321|318|250|271|-500\n";
    return std::nullopt;
  }});
  SimulatorTelemetrySource adapter("127.0.0.1", options(server.port()));
  adapter.start();
  ASSERT_TRUE(eventually([&] { return adapter.feed_status().failure.has_value(); }));
  FeedStatus status = adapter.feed_status();
  EXPECT_TRUE(status.has_source);
  EXPECT_EQ(status.host, "127.0.0.1");
  ASSERT_TRUE(status.fix_age_s);
  EXPECT_DOUBLE_EQ(*status.fix_age_s, 0.0);
  EXPECT_THAT(*status.failure, ::testing::Not(::testing::HasSubstr("retrying")));
  // Every line still reaches the console.
  EXPECT_TRUE(console.wait_for_count(1, 5.0));
  now->store(T0 + 7.5);
  EXPECT_DOUBLE_EQ(*adapter.feed_status().fix_age_s, 7.5);

  // A fix after a failure clears it; a new data source starts with neither.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  FakeFswidgetServer later({.reply = [gate](int) -> std::optional<std::string> {
    if (!gate->load()) return std::nullopt;
    return "47.26|11.34|1900|75|72|0|0|0\n";
  }});
  SimulatorTelemetrySource second("127.0.0.1", options(later.port()));
  second.start();
  ASSERT_TRUE(eventually([&] { return second.feed_status().failure.has_value(); }));
  EXPECT_FALSE(second.feed_status().fix_age_s);
  gate->store(true);
  ASSERT_TRUE(eventually([&] {
    const FeedStatus s = second.feed_status();
    return s.fix_age_s && !s.failure;
  }));
  second.restart();
  EXPECT_FALSE(second.feed_status().failure);
  adapter.stop();
  EXPECT_FALSE(adapter.feed_status().has_source);
}

}  // namespace
}  // namespace tarvik::corvane
