// The client's stop is bounded: with the send thread stuck in one of the client's hooks, stop()
// returns within the join time-out plus the withdrawal, and still withdraws the aircraft.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "stuck_hook.h"
#include "uplink_fixture.h"

namespace tarvik {
namespace {

using testing::StuckHook;
using testing::XgpsSender;

constexpr double JOIN_S = 0.5;
constexpr double MARGIN_S = 8.0;  // a loaded 2-core machine under a sanitizer or wine

struct HookCase {
  const char* name;
  // Points one hook of the options at the stuck hook; true when the feed must go stale first.
  std::function<bool(TarvikClient::Options&, const StuckHook&)> setup;
};
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class SendStopBound : public UplinkTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(SendStopBound, ReturnsWithinTheJoinTimeOutWhileTheSendThreadIsStuck) {
  auto o = options();
  o.timing.join_timeout_s = JOIN_S;
  const StuckHook hook;
  const bool feed = GetParam().setup(o, hook);
  TarvikClient client(o);
  client.start();
  if (feed) XgpsSender(udp_port).send_fix(11.35, 47.26, 580.0, 90.0, 50.0);  // then silence: stale
  ASSERT_TRUE(hook.wait_entered());

  const double taken = testing::seconds_taken([&] { client.stop(); });
  EXPECT_LT(taken, JOIN_S + o.timing.http_timeout_s + MARGIN_S);
  EXPECT_FALSE(client.running());
  EXPECT_GE(server.count("DELETE", "/api/position"), 1);
  EXPECT_TRUE(hook.release());
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, SendStopBound,
    ::testing::Values(
        HookCase{"debug_line_of_the_first_pass",
                 [](TarvikClient::Options& o, const StuckHook& hook) {
                   o.atc_mode_enabled = true;
                   auto record = o.debug;
                   o.debug = [record, hook](std::string_view channel, std::string_view msg, bool always) {
                     record(channel, msg, always);
                     if (msg.find("Send loop iteration #1") != std::string_view::npos) hook.hold();
                   };
                   return false;
                 }},
        HookCase{"feed_went_silent",
                 [](TarvikClient::Options& o, const StuckHook& hook) {
                   o.feed_changed = [hook](FeedEvent e) {
                     if (e == FeedEvent::silent) hook.hold();
                   };
                   return true;
                 }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tarvik
