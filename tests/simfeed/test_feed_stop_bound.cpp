// The feed's stop is bounded: with the receive thread stuck in the fix callback, stop() returns
// within the join time-out and lets the late thread go.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "fake_fswidget_server.h"
#include "line_recorder.h"
#include "simulator_data_source.h"
#include "stuck_hook.h"
#include "xgps_sender.h"

namespace tarvik {
namespace {

using testing::StuckHook;

constexpr double JOIN_S = 0.5;
constexpr double MARGIN_S = 8.0;  // a loaded 2-core machine under a sanitizer or wine

struct FeedCase {
  const char* name;
  DataSourceType type;
};
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class FeedStopBound : public ::testing::TestWithParam<FeedCase> {};

TEST_P(FeedStopBound, ReturnsWithinTheJoinTimeOutWhileTheCallbackIsStuck) {
  testing::FakeFswidgetServer fswidget;
  testing::LineRecorder console;
  SimulatorDataSource::Options options{.source_type = GetParam().type,
                                       .udp_port = testing::free_udp_port(),
                                       .fswidget_ip = "127.0.0.1",
                                       .fswidget_port = fswidget.port(),
                                       .console = console.sink()};
  options.timing.request_interval_s = 0.05;
  options.timing.join_timeout_s = JOIN_S;
  const StuckHook hook;
  auto source = std::make_unique<SimulatorDataSource>(options);
  source->set_on_gps_update([hook](const GPSData&) { hook.hold(); });
  source->start();
  std::optional<testing::XgpsSender> sim;
  if (GetParam().type == DataSourceType::UDP) sim.emplace(static_cast<std::uint16_t>(options.udp_port));
  ASSERT_TRUE(testing::eventually([&] {
    if (sim) sim->send_fix(11.35, 47.26, 580.0, 90.0, 0.0);
    return hook.wait_entered(0.05);
  }));

  const double taken = testing::seconds_taken([&] { source->stop(); });
  EXPECT_LT(taken, JOIN_S + MARGIN_S);
  EXPECT_FALSE(source->running());
  // Gone while its thread is still held: the late thread owns what it touches.
  source.reset();
  EXPECT_TRUE(hook.release());
}

INSTANTIATE_TEST_SUITE_P(Feeds, FeedStopBound,
                         ::testing::Values(FeedCase{"udp", DataSourceType::UDP},
                                           FeedCase{"fswidget", DataSourceType::FSWIDGET}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tarvik
