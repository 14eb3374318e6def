// The send loop against the fake multiplayer server and a real XGPS feed on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "../common/deep_json.h"
#include "platform_limits.h"
#include "raw_tcp.h"
#include "uplink_fixture.h"

namespace tarvik {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::XgpsSender;

TEST_F(UplinkTest, BeforeTheFirstFixOnlyTheZeroPositionGoesOut) {
  TarvikClient client(options());
  client.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // several due intervals pass
  EXPECT_EQ(server.count("PUT", "/api/position"), 1);
  EXPECT_EQ(server.count("DELETE", "/api/position"), 0);
  client.stop();
  EXPECT_EQ(server.count("DELETE", "/api/position"), 1) << "only the disconnect of the stop";
}

TEST_F(UplinkTest, AStaleFeedIsWithdrawnOnceAndResumes) {
  std::mutex events_mutex;
  std::vector<std::string> events;  // each with the number of withdrawals the server had seen by then
  auto o = options();
  o.feed_changed = [&](FeedEvent e) {
    const std::string entry = (e == FeedEvent::silent ? "silent after " : "back after ") +
                              std::to_string(server.count("DELETE", "/api/position"));
    const std::lock_guard lock(events_mutex);
    events.push_back(entry);
  };
  const auto seen = [&] {
    const std::lock_guard lock(events_mutex);
    return events;
  };
  TarvikClient client(o);
  client.start();
  const XgpsSender sim(udp_port);
  sim.send_fix(11.0, 47.001, 500, 90, 50);
  ASSERT_TRUE(wait_for_position_with_latitude(47.001));
  // Silence for several stale periods: one DELETE only.
  ASSERT_TRUE(server.wait_for_count("DELETE", "/api/position", 1, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(server.count("DELETE", "/api/position"), 1);
  EXPECT_TRUE(client.stale_disconnect_sent());
  sim.send_fix(11.0, 47.002, 500, 90, 50);
  ASSERT_TRUE(wait_for_position_with_latitude(47.002));
  EXPECT_FALSE(client.stale_disconnect_sent());
  client.stop();
  EXPECT_EQ(seen(), (std::vector<std::string>{"silent after 1", "back after 1"})) << "once each, the silence after its DELETE";
}

TEST_F(UplinkTest, SendStatusFollowsTheFixAndEveryPut) {
  TarvikClient client(options());
  const SendStatus before = client.send_status();
  EXPECT_FALSE(before.fix_altitude_ft);
  EXPECT_EQ(before.last_send_at, 0.0);
  client.start();
  EXPECT_EQ(client.send_status().last_send_at, 0.0) << "the zero position is no send of the loop";
  const XgpsSender sim(udp_port);
  sim.send_fix(11.0, 47.011, 500, 90, 50);
  ASSERT_TRUE(wait_for_position_with_latitude(47.011));
  ASSERT_TRUE(eventually([&] { return client.send_status().messages_sent >= 1; }));
  const auto sent = positions().back();
  SendStatus s = client.send_status();
  EXPECT_EQ(s.fix_altitude_ft, (*sent.json)["altitude"].get<double>());
  EXPECT_EQ(s.fix_ground_speed_kt, (*sent.json)["ground_speed"].get<double>());
  EXPECT_TRUE(s.last_send_ok);
  EXPECT_GT(s.last_send_at, 0.0);
  EXPECT_EQ(s.failing_since, 0.0);

  // A run of failures keeps the time of its first one.
  server.set_reply("PUT", "/api/position", Reply::text(503, "busy"));
  const auto keep_fresh = [&] { sim.send_fix(11.0, 47.011, 500, 90, 50); };
  ASSERT_TRUE(eventually([&] { keep_fresh(); return client.send_status().http_errors >= 1; }));
  const double first_failure = client.send_status().failing_since;
  EXPECT_GT(first_failure, 0.0);
  ASSERT_TRUE(eventually([&] { keep_fresh(); return client.send_status().http_errors >= 3; }));
  s = client.send_status();
  EXPECT_FALSE(s.last_send_ok);
  EXPECT_EQ(s.last_send_error, "HTTP 503");
  EXPECT_EQ(s.failing_since, first_failure);
  EXPECT_GE(s.last_send_at, first_failure);

  // One success ends the run.
  server.clear_script("PUT", "/api/position");
  const long long ok_before = s.messages_sent;
  ASSERT_TRUE(eventually([&] { keep_fresh(); return client.send_status().messages_sent > ok_before; }));
  s = client.send_status();
  EXPECT_TRUE(s.last_send_ok);
  EXPECT_EQ(s.failing_since, 0.0);
  EXPECT_EQ(s.last_send_error, "");
  client.stop();
}

TEST_F(UplinkTest, AtcModeReportsTheFixedPositionAsTheFix) {
  auto o = options();
  o.atc_mode_enabled = true;
  o.atc_latitude = 47.26;
  o.atc_longitude = 11.34;
  o.atc_altitude = 1906;
  o.atc_ground_speed = 12;
  TarvikClient client(o);
  client.start();
  ASSERT_TRUE(eventually([&] { return client.send_status().messages_sent >= 1; }));
  client.stop();
  const SendStatus s = client.send_status();
  EXPECT_EQ(s.fix_altitude_ft, 1906.0);
  EXPECT_EQ(s.fix_ground_speed_kt, 12.0);
}

struct RetryCase {
  const char* name;
  Reply reply;
};
void PrintTo(const RetryCase& row, std::ostream* os) { *os << row.name; }

class RetryPause : public UplinkTest, public ::testing::WithParamInterface<RetryCase> {};

// However the server fails, the next try waits the interval, doubling while the failures
// last up to the longest pause; the first success brings back the plain interval.
TEST_P(RetryPause, GrowsWhileThePositionFails) {
  server.set_reply("PUT", "/api/position", GetParam().reply);
  auto o = options();
  o.timing.max_retry_pause_s = 0.8;  // the interval is 0.2 s
  o.timing.stale_timeout_s = 2.0;
  TarvikClient client(o);
  client.start();
  std::atomic<bool> flying{true};
  std::thread sim([&] {
    const XgpsSender sender(udp_port);
    while (flying) {
      sender.send_fix(11.0, 47.0, 500, 90, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto tries = [&] {
    // A request curl sends again at once on a fresh connection is the same try.
    std::vector<double> at;
    for (const auto& r : positions()) {
      if (!r.json || (*r.json)["latitude"] != 47.0) continue;
      if (at.empty() || r.steady_s - at.back() > 0.05) at.push_back(r.steady_s);
    }
    return at;
  };
  ASSERT_TRUE(eventually([&] { return tries().size() >= 6; }, 15));
  server.clear_script("PUT", "/api/position");
  ASSERT_TRUE(eventually([&] { return client.messages_sent() >= 3; }, 15));
  flying = false;
  sim.join();
  client.stop();

  const auto at = tries();
  const std::vector<double> pauses = {0.2, 0.4, 0.8, 0.8, 0.8};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    const double gap = at[i + 1] - at[i];
    EXPECT_GE(gap, pauses[i] - 0.02) << "pause " << i;
    EXPECT_LT(gap, pauses[i] + 0.5) << "pause " << i;  // hang guard only
  }
  // Once it succeeds, the interval again.
  const auto last = at.size() - 1;
  EXPECT_GE(at[last] - at[last - 1], 0.2 - 0.02);
  EXPECT_LT(at[last] - at[last - 1], 0.2 + 0.5);
  EXPECT_GE(client.http_errors(), 6);
  EXPECT_TRUE(lines.has("atc!|[DEBUG ATC] ✗ HTTP error sending position: "));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetryPause,
    ::testing::Values(RetryCase{"ServerError", Reply::text(500, "Internal Server Error")},
                      RetryCase{"ConnectionClosed", Reply{.drop_connection = true}},
                      RetryCase{"AnswerOverTheCap", Reply::text(200, std::string(std::size_t{2} << 20, 'x'))},
                      RetryCase{"Unauthorized", Reply::json(401, {{"detail", "Invalid API key"}})}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UplinkTest, AFailingServerIsReportedOnEveryTry) {
  server.set_reply("PUT", "/api/position", Reply::text(500, "Internal Server Error"));
  TarvikClient client(options());
  client.start();
  XgpsSender(udp_port).send_fix(11.0, 47.0, 500, 90, 50);
  ASSERT_TRUE(eventually([&] { return client.http_errors() >= 2; }));
  client.stop();
  EXPECT_EQ(client.messages_sent(), 0);
  EXPECT_TRUE(lines.has("atc!|[DEBUG ATC] ✗ HTTP error sending position: HTTP 500 for PUT " + client.api_url()));
  EXPECT_TRUE(lines.has("atc!|[DEBUG ATC]   Response: 500 - Internal Server Error"));
}

// A hook that blocks (the window's thread stuck elsewhere) holds the send thread: the stop
// and the destructor wait for it no longer than the join's bound, and the thread, let go,
// writes no further line and calls no further hook once it wakes.
TEST_F(UplinkTest, TheDestructorWaitsForAStuckSendThreadOnlyWithinItsBound) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
  };
  const auto gate = std::make_shared<Gate>();
  auto o = options();
  o.timing.join_timeout_s = 0.5;
  o.feed_changed = [gate](FeedEvent) {
    std::unique_lock lock(gate->mutex);
    ++gate->calls;
    gate->cv.wait_for(lock, std::chrono::seconds(8), [&] { return gate->open; });
  };
  auto client = std::make_unique<TarvikClient>(o);
  client->start();
  XgpsSender(udp_port).send_fix(11.0, 47.0, 500, 90, 50);
  // The feed goes silent: the withdrawal's hook blocks the send thread.
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(gate->mutex);
    return gate->calls == 1;
  }));
  const auto began = std::chrono::steady_clock::now();
  client->stop();
  client.reset();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(took, 0.5 + 1.5);  // the bound and a generous margin, far below the hook's 8 s
  const auto lines_before = lines.all().size();
  {
    const std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the let-go thread runs to its end
  EXPECT_EQ(lines.all().size(), lines_before);
  const std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->calls, 1);
}

TEST_F(UplinkTest, AtcModeSendsTheFixedPositionWithoutAFeed) {
  auto o = options();
  o.atc_mode_enabled = true;
  o.atc_latitude = 47.260012;
  o.atc_longitude = 11.343981;
  o.atc_altitude = 1906;
  o.data_source = std::make_shared<SimulatorDataSource>(DataSourceType::UDP, udp_port);  // ignored in ATC mode
  o.timing.update_interval_s = 0.0;  // every pass sends, so every pass is numbered in the lines
  TarvikClient client(o);
  EXPECT_FALSE(client.data_source());
  client.start();
  EXPECT_TRUE(lines.has("atc|[DEBUG ATC] Skipping data source start (ATC mode - using fixed position)"));
  EXPECT_FALSE(o.data_source->running());
  ASSERT_TRUE(server.wait_for_count("PUT", "/api/position", 25, 10));
  client.stop();
  EXPECT_TRUE(lines.has("atc|[DEBUG ATC] No data source to stop (ATC mode)"));
  const auto sent = positions();
  EXPECT_EQ((*sent.back().json)["latitude"], 47.260012);
  EXPECT_EQ((*sent.back().json)["altitude"], 1906.0);
  EXPECT_EQ((*sent.back().json)["track"], 0.0);
  // The fixed-position line on passes 1, 2, 3, 11, 21, ...
  int passes = 0;
  for (const auto& l : lines.debug_lines()) {
    const auto at = l.find("Sending position update #");
    if (at != std::string::npos) passes = std::max(passes, std::stoi(l.substr(at + 25)));
  }
  int expected = 0;
  for (int n = 1; n <= passes; ++n) expected += n <= 3 || n % 10 == 1;
  EXPECT_EQ(lines.count("[DEBUG ATC] Using fixed position: lat=47.260012, lon=11.343981, alt=1906.0ft, hdg=0.0°, spd=0.0kts"),
            expected);
  EXPECT_TRUE(lines.has("atc|[DEBUG ATC] Send loop iteration #1 - ATC mode: True"));
}

TEST_F(UplinkTest, ALentFeedStaysTheLendersToRun) {
  auto lent = std::make_shared<SimulatorDataSource>(DataSourceType::UDP, udp_port);
  lent->start();
  auto o = options();
  o.data_source = lent;
  TarvikClient client(o);
  EXPECT_EQ(client.data_source(), lent);
  client.start();
  XgpsSender(udp_port).send_fix(11.0, 47.123, 500, 90, 50);
  ASSERT_TRUE(wait_for_position_with_latitude(47.123));
  client.stop();
  EXPECT_TRUE(lent->running());
  lent->stop();
}

TEST_F(UplinkTest, AStopDuringStartWins) {
  server.set_reply("GET", "/api/health", Reply{.status = 200, .body = "{}", .delay_s = 0.5});
  TarvikClient client(options());
  std::thread starter([&] { client.start(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.stop();
  starter.join();
  EXPECT_FALSE(client.running());
  const int puts = server.count("PUT", "/api/position");
  XgpsSender(udp_port).send_fix(11.0, 47.0, 500, 90, 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.count("PUT", "/api/position"), puts) << "no send loop after the stop";
  EXPECT_FALSE(lines.has("Send thread started"));
}

TEST_F(UplinkTest, WithoutAirportsTheStatusIsUnknown) {
  TarvikClient client(options());
  client.start();
  XgpsSender(udp_port).send_fix(11.0, 47.5, 500, 90, 50);
  ASSERT_TRUE(wait_for_position_with_latitude(47.5));
  client.stop();
  EXPECT_EQ(client.current_aircraft_status(), "unknown");
  EXPECT_GE(lines.count("No airport information, setting status to unknown"), 1);
}

TEST_F(UplinkTest, PositionsGoOutAboutOncePerIntervalInRealTime) {
  auto o = options();
  o.timing = {};  // the real intervals
  TarvikClient client(o);
  client.start();
  std::atomic<bool> flying{true};
  std::thread sim([&] {
    const XgpsSender sender(udp_port);
    for (int i = 0; flying; ++i) {
      sender.send_fix(11.0, 47.0 + i * 1e-4, 500, 90, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(server.wait_for_count("PUT", "/api/position", 5, 15));
  flying = false;
  sim.join();
  client.stop();
  const auto sent = positions();
  // The zero position, then positions no closer than the interval.
  for (std::size_t i = 2; i < sent.size(); ++i) EXPECT_GE(sent[i].steady_s - sent[i - 1].steady_s, 0.95);
}

// A due position waits (up to a pass pause) for the feed's next fix and goes out with it, not
// with the one before: each PUT follows a fix closely.
TEST_F(UplinkTest, ADuePositionGoesOutWithTheNextFix) {
  auto o = options();
  o.timing.pass_pause_s = 0.4;  // longer than the feed's spacing: the next fix always comes in time
  o.timing.stale_timeout_s = 2.0;
  TarvikClient client(o);
  client.start();
  std::mutex m;
  std::vector<double> sent_at;  // fix i has latitude 47 + i * 1e-4
  std::atomic<bool> flying{true};
  std::thread sim([&] {
    const XgpsSender sender(udp_port);
    for (int i = 0; flying; ++i) {
      {
        const std::lock_guard lock(m);
        sent_at.push_back(testing::steady_seconds());
      }
      sender.send_fix(11.0, 47.0 + i * 1e-4, 500, 90, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  const bool enough = server.wait_for_count("PUT", "/api/position", 9, 20);
  flying = false;
  sim.join();
  client.stop();
  ASSERT_TRUE(enough);
  const auto sent = positions();
  const std::lock_guard lock(m);
  int close = 0, checked = 0;
  for (std::size_t i = 2; i < sent.size(); ++i) {  // past the zero position and the first fix's
    const auto k = static_cast<std::size_t>(((*sent[i].json)["latitude"].get<double>() - 47.0) / 1e-4 + 0.5);
    ASSERT_LT(k, sent_at.size());
    ++checked;
    if (sent[i].steady_s - sent_at[k] < 0.05) ++close;
  }
  // Sent on a timer, a PUT would fall anywhere in the 0.15 s between two fixes.
  EXPECT_GE(close, checked - 1) << close << " of " << checked << " PUTs within 50 ms of their fix";
}

// A stop while the server holds one of the client's requests: the request is cancelled, start
// (when it was under way) returns without sending anything more, and after stop() only the
// withdrawal has reached the server.
struct HeldCase {
  const char* name;
  const char* method;
  const char* path;
  int held_call;                  // the first call of that endpoint to hold is this one
  bool send_loop;                 // the held request is the send loop's, after start
  std::vector<std::string> seen;  // the requests up to and with the held one
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class StopWhileHeld : public UplinkTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(StopWhileHeld, CancelsTheRequestAndSendsOnlyTheWithdrawal) {
  const HeldCase& c = GetParam();
  std::atomic<int> calls{0};
  server.on(c.method, c.path, [&](const RecordedRequest&) {
    if (++calls >= c.held_call) return Reply{.status = 200, .body = "{}", .delay_s = 60};
    return Reply{.status = 200, .body = "{}"};
  });
  server.set_airport("LOWI", 1906);
  server.set_airport("EDDF", 364);
  auto o = options();
  o.callsign = "DLH4AB";
  o.departure_airport = "LOWI";
  o.arrival_airport = "EDDF";
  o.timing.http_timeout_s = 30.0;  // only the cancel can end the held request
  TarvikClient client(o);
  std::thread starter([&] { client.start(); });
  std::atomic<bool> flying{true};
  std::thread sim;
  if (c.send_loop) {
    starter.join();
    ASSERT_TRUE(client.running());
    sim = std::thread([&] {
      const XgpsSender sender(udp_port);
      while (flying) {
        sender.send_fix(11.0, 47.0, 500, 90, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ASSERT_TRUE(server.wait_for_count(c.method, c.path, c.held_call, 10));
  const long long errors = client.http_errors();
  client.stop();
  flying = false;
  if (sim.joinable()) sim.join();
  if (starter.joinable()) starter.join();

  std::vector<std::string> expected = c.seen;
  expected.push_back("DELETE /api/position");
  std::vector<std::string> sequence;
  for (const auto& r : server.requests()) sequence.push_back(r.method + " " + r.path);
  EXPECT_EQ(sequence, expected);
  EXPECT_FALSE(client.running());
  EXPECT_TRUE(lines.has("Sent disconnect to server"));
  EXPECT_EQ(client.http_errors(), errors) << "a cancelled request is no server failure";
  if (!c.send_loop) {
    EXPECT_FALSE(lines.has("Send thread started"));
  }
  for (const auto& l : lines.all()) {
    EXPECT_THAT(l, ::testing::Not(HasSubstr("cancelled"))) << "a stop is quiet";
    EXPECT_THAT(l, ::testing::Not(HasSubstr("Warning"))) << l;
  }
  // Nothing comes late.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.requests().size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopWhileHeld,
    ::testing::Values(HeldCase{"health_check", "GET", "/api/health", 1, false, {"GET /api/health"}},
                      HeldCase{"flight_plan", "PUT", "/api/flightplan", 1, false, {"GET /api/health", "PUT /api/flightplan"}},
                      HeldCase{"zero_position", "PUT", "/api/position", 1, false,
                               {"GET /api/health", "PUT /api/flightplan", "PUT /api/position"}},
                      HeldCase{"airport_lookup", "GET", "/api/airport", 1, true,
                               {"GET /api/health", "PUT /api/flightplan", "PUT /api/position", "GET /api/airport"}},
                      HeldCase{"position_put", "PUT", "/api/position", 2, true,
                               {"GET /api/health", "PUT /api/flightplan", "PUT /api/position", "GET /api/airport",
                                "GET /api/airport", "PUT /api/position"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A server that takes connections and never answers: the stop ends start at its health check,
// and the withdrawal's own bound ends the stop.
TEST_F(UplinkTest, AStopAgainstANeverAnsweringServerEndsStartAtItsHealthCheck) {
  testing::RawTcpPort silent(testing::RawTcpPort::Mode::listening);
  auto o = options();
  o.server_url = "127.0.0.1:" + std::to_string(silent.port());
  o.timing.http_timeout_s = 30.0;
  TarvikClient client(o);
  std::thread starter([&] { client.start(); });
  ASSERT_TRUE(eventually([&] { return client.data_source()->running(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the health check
  client.stop(0.2);
  starter.join();
  EXPECT_FALSE(client.running());
  EXPECT_FALSE(client.data_source()->running());
  EXPECT_FALSE(lines.has("Registering flight plan")) << "start ends at the cancelled health check";
  EXPECT_FALSE(lines.has("Could not reach server health endpoint"));
  EXPECT_FALSE(lines.has("Sent disconnect to server")) << "the withdrawal got no answer";
  EXPECT_TRUE(client.http_session().closed());
}

// A stopped client is not started again: start sends nothing at all.
TEST_F(UplinkTest, AStartAfterTheStopSendsNothing) {
  TarvikClient client(options());
  client.stop();
  ASSERT_EQ(server.count("DELETE", "/api/position"), 1);
  client.start();
  EXPECT_FALSE(client.running());
  EXPECT_FALSE(client.data_source()->running());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.requests().size(), 1u) << "no health check, flight plan or zero position";
}

// A second stop with a short bound, while the first waits on a held withdrawal, gives that
// withdrawal up; the aircraft's DELETE went out once.
TEST_F(UplinkTest, AShortStopEndsALongerOneUnderWay) {
  server.set_reply("DELETE", "/api/position", Reply{.status = 200, .body = "{}", .delay_s = 60});
  auto o = options();
  o.timing.http_timeout_s = 30.0;
  TarvikClient client(o);
  client.start();
  std::thread first([&] { client.stop(); });
  ASSERT_TRUE(server.wait_for_count("DELETE", "/api/position", 1, 10));
  client.stop(0.1);
  first.join();
  EXPECT_EQ(server.count("DELETE", "/api/position"), 1);
  EXPECT_FALSE(lines.has("Sent disconnect to server"));
  EXPECT_TRUE(client.http_session().closed());
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

// One fault on every endpoint at once: the client starts, keeps sending and stops as usual,
// and says what went wrong.
struct FaultCase {
  const char* name;
  testing::Reply reply;
  std::vector<std::string> expected;  // substrings of lines the client must print
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ServerFaults : public UplinkTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ServerFaults, AreReportedAndTheClientGoesOn) {
  for (const char* method : {"GET", "PUT", "DELETE"})
    for (const char* path : {"/api/health", "/api/flightplan", "/api/position", "/api/airport"})
      server.set_reply(method, path, GetParam().reply);
  auto o = options();
  o.timing.http_timeout_s = 0.3;
  o.departure_airport = "LOWI";
  o.arrival_airport = "EDDF";
  TarvikClient client(o);
  client.start();
  ASSERT_TRUE(client.running());
  std::atomic<bool> flying{true};
  std::thread sim([&] {  // a live feed, so that the position stays due however slow the server is
    const XgpsSender sender(udp_port);
    while (flying) {
      sender.send_fix(11.0, 47.0, 500, 90, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const bool sent = server.wait_for_count("PUT", "/api/position", 3, 20);
  flying = false;
  sim.join();
  ASSERT_TRUE(sent);
  client.stop();
  EXPECT_FALSE(client.running());
  for (const auto& needle : GetParam().expected) EXPECT_TRUE(lines.has(needle)) << needle;
  // Debug lines show a bounded part of each answer.
  for (const auto& line : lines.all()) EXPECT_LE(line.size(), 1000u) << line.substr(0, 100);
  // The tracker runs on with the default elevation of 0 ft: 1640 ft is airborne.
  EXPECT_EQ(client.current_aircraft_status(), "airborne");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerFaults,
    ::testing::Values(
        FaultCase{"never_answers",
                  testing::Reply{.status = 200, .body = "{}", .delay_s = 30},
                  {"⚠ Warning: Could not reach server health endpoint: GET http", ": no response within 0.3 s",
                   "[DEBUG ATC]   No response object available", "Error fetching airport info for LOWI: GET http",
                   "Warning: Airport LOWI not found in server database, using default altitude 0",
                   "[DEBUG ATC] ✗ HTTP error sending position: PUT http"}},
        FaultCase{"unauthorized",
                  testing::Reply::json(401, {{"detail", "Invalid API key"}}),
                  {"[DEBUG ATC] Error (401): Invalid API key", "Could not register initial position: HTTP 401 for PUT",
                   "Error fetching airport info for LOWI: 401 - {\"detail\":\"Invalid API key\"}",
                   "[DEBUG ATC]   Response: 401 - {\"detail\":\"Invalid API key\"}", "Sent disconnect to server"}},
        FaultCase{"not_json",
                  testing::Reply::text(200, "<html>ok</html>"),
                  {"Server health check: OK", "is not JSON", "Error fetching airport info for EDDF: ",
                   "[DEBUG ATC] Server response (text): <html>ok</html>", "Sent disconnect to server"}},
        FaultCase{"empty_bodies",
                  testing::Reply::text(200, ""),
                  {"[DEBUG ATC]   No response object available", "Position update sent successfully: status=200"}},
        FaultCase{"reset_mid_body",
                  testing::Reply{.status = 200, .body = R"({"status":"ok","padding":"xxxxxxxx"})", .reset_mid_body = true},
                  {"⚠ Warning: Could not reach server health endpoint: GET http",
                   "[DEBUG ATC] ✗ HTTP error sending position: PUT http"}},
        // Taken for no JSON, as the client cannot write it back out.
        FaultCase{"nested_too_deeply",
                  testing::Reply::text(200, testing::deep_json_list()),
                  {"Server health check: OK", "is not JSON",
                   "Error fetching airport info for LOWI: [json.exception.parse_error.101] parse error at line 1, column 65: "
                   "syntax error while parsing value - nested deeper than 64 levels",
                   "[DEBUG ATC] Server response (text): " + std::string(200, '['), "Sent disconnect to server"}},
        // A byte every third of the time-out keeps the idle timer going; the deadline ends it.
        FaultCase{"trickles",
                  testing::Reply{.status = 200, .body = R"({"status":"ok","padding":"xxxxxxxxxxxxxxxxxxxxxxxx"})",
                                 .trickle_interval_s = 0.1},
                  {"⚠ Warning: Could not reach server health endpoint: GET http", ": no complete answer within 0.6 s",
                   "[DEBUG ATC] ✗ HTTP error sending position: PUT http"}},
        FaultCase{"larger_than_the_cap",
                  testing::Reply::text(200, std::string(std::size_t{2} << 20, 'x')),
                  {"⚠ Warning: Could not reach server health endpoint: GET http", ": the server's answer is larger than 1 MiB",
                   "[DEBUG ATC] ✗ HTTP error sending position: PUT http"}},
        FaultCase{"large_json",
                  testing::Reply::json(200, {{"message", std::string(900'000, 'x')}}),
                  {"[DEBUG ATC] Flight plan registered successfully: " + std::string(500, 'x') + "\u2026 (900000 bytes)",
                   "[DEBUG ATC] Server response: {\"message\":\"" + std::string(488, 'x') + "\u2026 (900014 bytes)",
                   "Position update sent successfully: status=200"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(UplinkTest, AnUntrustedCertificateIsRefused) {
  TARVIK_SKIP_WITHOUT_TLS();
  FakeMultiplayerServer tls({.https = true});
  auto o = options();
  // The certificate names localhost too, for a TLS library that matches DNS names only.
  o.server_url = testing::https_by_ip_limit() ? "https://localhost:" + std::to_string(tls.port()) : tls.base_url();
  const char* limit = testing::untrusted_certificate_limit();
  if (!limit) {
    TarvikClient client(o);
    client.start();
    client.stop();
    EXPECT_TRUE(lines.has("⚠ Warning: Could not reach server health endpoint: GET " + o.server_url));
#ifndef _WIN32
    EXPECT_TRUE(lines.has("SSL certificate problem"));
#endif
    EXPECT_EQ(tls.requests().size(), 0u);
  }
  // Trusting it makes the same client work. A TLS handshake under wine on a loaded machine can
  // take longer than the fixture's short time-out; this half is about trust, not time.
  o.ca_file = tls.certificate_file().string();
  o.timing.http_timeout_s = 10.0;
  TarvikClient trusting(o);
  trusting.start();
  trusting.stop();
  EXPECT_EQ(tls.count("GET", "/api/health"), 1);
  if (limit) GTEST_SKIP() << "the untrusted half: " << limit;
}

}  // namespace
}  // namespace tarvik
