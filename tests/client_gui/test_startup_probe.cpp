// The key check that Connect makes first, on its own as the settings dialog's Test runs it,
// against the fake server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "fake_mp_server.h"
#include "gui_logic.h"
#include "startup_probe.h"
#include "xgps_sender.h"

namespace tarvik::gui {
namespace {

using ::testing::HasSubstr;
using testing::FakeMultiplayerServer;
using testing::Reply;
using Outcome = StartupProbeResult::Outcome;

constexpr double T = 1.8e9;

TEST(StartupProbe, MakesConnectsTwoRequestsWithTheKeyAndSaysEachOutcomeInWords) {
  FakeMultiplayerServer server;
  const std::string url = server.base_url();
  struct Case {
    const char* name;
    std::function<void()> script;
    Outcome outcome;
    std::vector<std::string> words;
  } cases[] = {
      {"accepted", [] {}, Outcome::key_accepted, {"The key works: " + url + " is online and accepted the API key."}},
      {"refused", [&] { server.set_reply("PUT", "/api/position", Reply::json(401, {{"detail", "Invalid API key"}})); },
       Outcome::key_refused, {"refused this API key (HTTP 401)", "Check the key"}},
      {"other status with the server's words",
       [&] { server.set_reply("PUT", "/api/position", Reply::json(422, {{"detail", "callsign missing."}})); },
       Outcome::key_check_status, {"its key check answered HTTP 422: callsign missing.", "Connect would go on"}},
      {"health check fails", [&] { server.set_reply("GET", "/api/health", Reply::text(503, "down")); },
       Outcome::health_error, {"answered its health check with HTTP 503", "the key was not checked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_script("GET", "/api/health");
    server.clear_script("PUT", "/api/position");
    server.clear_requests();
    c.script();
    const StartupProbeResult r = test_api_key(url, "probe-key", 2.0, nullptr, T);
    EXPECT_EQ(r.outcome, c.outcome);
    const std::string said = describe_probe_result(r, url);
    for (const auto& w : c.words) EXPECT_THAT(said, HasSubstr(w));
    EXPECT_THAT(said, ::testing::Not(HasSubstr("probe-key")));
    ASSERT_FALSE(server.requests_for("GET", "/api/health").empty());
    if (c.outcome == Outcome::health_error) {
      EXPECT_TRUE(server.requests_for("PUT", "/api/position").empty());
      continue;
    }
    // The PUT is Connect's own: its key header and the body of a connection without a fix.
    const auto put = server.requests_for("PUT", "/api/position");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].header("X-API-Key"), "probe-key");
    EXPECT_EQ(put[0].json, build_probe_body(std::nullopt, T));
    // A key that worked leaves no aircraft at 0°, 0° behind.
    EXPECT_EQ(server.requests_for("DELETE", "/api/position").size(), c.outcome == Outcome::key_accepted ? 1u : 0u);
  }
}

TEST(StartupProbe, NoServerAndACancelAreToldApart) {
  const auto refused = test_api_key("http://127.0.0.1:" + std::to_string(testing::free_tcp_port()), "k", 2.0, nullptr, T);
  EXPECT_EQ(refused.outcome, Outcome::request_failed);
  EXPECT_EQ(refused.failed_request, "GET /api/health");
  EXPECT_THAT(describe_probe_result(refused, "u"), HasSubstr("The server could not be reached ("));
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(describe_probe_result(test_api_key("http://127.0.0.1:1", "k", 2.0, &cancelled, T), "u"),
            "The test was cancelled.");
}

}  // namespace
}  // namespace tarvik::gui
