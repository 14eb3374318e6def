#include "traffic_poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config_utils.h"
#include "fake_mp_server.h"
#include "temp_dir.h"
#include "xgps_sender.h"

namespace tarvik::map {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::FakeMultiplayerServer;
using testing::Reply;

// What the poller handed over, for the test thread to wait on.
class Received {
 public:
  TrafficPoller::Callback callback() {
    return [this](const TrafficPollResult& r) {
      {
        const std::lock_guard lock(mutex_);
        results_.push_back(r);
      }
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t n, double timeout_s = 15.0) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return results_.size() >= n; });
  }
  std::vector<TrafficPollResult> all() const {
    const std::lock_guard lock(mutex_);
    return results_;
  }
  TrafficPollResult at(std::size_t i) const {
    const std::lock_guard lock(mutex_);
    return results_.at(i);
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return results_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<TrafficPollResult> results_;
};

TrafficPoller::Options options_for(const std::string& server_url, std::optional<std::string> key = "key-1") {
  TrafficPoller::Options o;
  o.server_url = server_url;
  o.api_key = std::move(key);
  o.interval_s = 60.0;  // only the first poll and the ones a change triggers
  return o;
}

bool wait_finished(const TrafficPoller& poller) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!poller.worker_finished()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(TrafficPoller, SendsCentreRadiusAndKeyAndHandsOverTheAircraft) {
  FakeMultiplayerServer server;
  server.set_traffic(nlohmann::ordered_json::parse(R"([
    {"icao_address": "ABC123", "callsign": "DLH4", "latitude": 47.3, "longitude": 11.4, "altitude": 9000.0,
     "track": 90.0, "ground_speed": 250.0, "last_update": 5.0},
    {"icao_address": "DEF456", "callsign": "", "latitude": 47.2, "longitude": 11.3}])"));
  Received received;
  auto options = options_for(server.base_url() + "/");
  options.latitude = 47.26;
  options.longitude = 11.39;
  options.clock = [] { return 1234.5; };
  TrafficPoller poller(received.callback(), options);
  poller.start();
  ASSERT_TRUE(received.wait_for(1));
  const TrafficPollResult first = received.at(0);
  EXPECT_EQ(first.state, TrafficPollState::ok);
  EXPECT_EQ(first.reason, "");
  EXPECT_EQ(first.time, 1234.5);
  EXPECT_EQ(first.server_url, server.base_url());
  ASSERT_EQ(first.aircraft.size(), 2u);
  EXPECT_EQ(first.aircraft[0].callsign, "DLH4");
  EXPECT_EQ(first.aircraft[0].ground_speed_kt, 250.0);
  EXPECT_EQ(first.aircraft[1].key(), "DEF456");

  const auto requests = server.requests_for("GET", "/api/traffic");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].query, ElementsAre(Pair("lat", "47.26"), Pair("lon", "11.39"), Pair("radius_miles", "50.0")));
  EXPECT_EQ(requests[0].header("X-API-Key"), "key-1");

  // An empty list is an answer too.
  server.set_traffic(nlohmann::ordered_json::array());
  poller.poll_now();
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(received.at(1).state, TrafficPollState::ok);
  EXPECT_TRUE(received.at(1).aircraft.empty());
  EXPECT_TRUE(poller.stop());  // woken out of its pause, so it ends within the join
  EXPECT_FALSE(poller.running());
}

TEST(TrafficPoller, PollsAgainAfterTheDefaultPauseInRealTime) {
  FakeMultiplayerServer server;
  Received received;
  TrafficPoller::Options options;
  options.server_url = server.base_url();
  options.api_key = "key-1";
  TrafficPoller poller(received.callback(), options);
  poller.start();
  ASSERT_TRUE(server.wait_for_count("GET", "/api/traffic", 2, 20));
  EXPECT_TRUE(received.wait_for(2));
}

TEST(TrafficPoller, FailedAnswersSayWhy) {
  FakeMultiplayerServer server;
  const std::string url = server.base_url() + "/api/traffic";
  struct Row {
    const char* name;
    Reply reply;
    TrafficPollState state;
    std::string reason;  // a part of it
  };
  const std::vector<Row> rows = {
      {"500 with detail", Reply::json(500, {{"detail", "database down"}}), TrafficPollState::bad_answer,
       "HTTP 500 for GET " + url + ": database down"},
      {"500 without body", Reply::text(500, ""), TrafficPollState::bad_answer, "HTTP 500 for GET " + url},
      {"server log instead of JSON", Reply::text(200, "INFO: Started server process"), TrafficPollState::bad_answer,
       "GET " + url + ": the answer is not JSON (line 1, column 1)"},
      {"JSON but no object", Reply::json(200, nlohmann::ordered_json::array()), TrafficPollState::bad_answer,
       "traffic answer is not a JSON object"},
      {"traffic no list", Reply::json(200, {{"traffic", 3}}), TrafficPollState::bad_answer, "\"traffic\" is not a list"},
      {"401 with detail", Reply::json(401, {{"detail", "Invalid API key"}}), TrafficPollState::key_refused,
       "Invalid API key"},
      {"403 without detail", Reply::text(403, "Forbidden"), TrafficPollState::key_refused, "HTTP 403 for GET " + url},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.set_reply("GET", "/api/traffic", row.reply);
    Received received;
    TrafficPoller poller(received.callback(), options_for(server.base_url()));
    poller.start();
    ASSERT_TRUE(received.wait_for(1));
    const TrafficPollResult r = received.at(0);
    EXPECT_EQ(r.state, row.state);
    EXPECT_THAT(r.reason, HasSubstr(row.reason));
    EXPECT_EQ(r.status, row.reply.status);
    EXPECT_TRUE(r.aircraft.empty());
  }
  // The server's detail is the whole reason of a refused key.
  server.set_reply("GET", "/api/traffic", Reply::json(401, {{"detail", "Invalid API key"}}));
  Received received;
  TrafficPoller poller(received.callback(), options_for(server.base_url()));
  poller.start();
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.at(0).reason, "Invalid API key");
}

TEST(TrafficPoller, UnreachableServerGivesTheChannelsTextAndPollingGoesOn) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::free_tcp_port());
  Received received;
  auto options = options_for(base);
  options.interval_s = 0.05;
  TrafficPoller poller(received.callback(), options);
  poller.start();
  ASSERT_TRUE(received.wait_for(2));
  for (const auto& r : received.all()) {
    EXPECT_EQ(r.state, TrafficPollState::unreachable);
    EXPECT_THAT(r.reason, HasSubstr("GET " + base + "/api/traffic"));
    EXPECT_FALSE(r.status);
  }
}

TEST(TrafficPoller, WithoutKeySendsNothingUntilOneIsSet) {
  FakeMultiplayerServer server;
  Received received;
  TrafficPoller poller(received.callback(), options_for(server.base_url(), "   "));
  poller.start();
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.at(0).state, TrafficPollState::not_configured);
  EXPECT_EQ(received.at(0).reason, "No API key configured");
  EXPECT_EQ(server.count("GET", "/api/traffic"), 0);

  poller.set_api_key(" key-2 ");  // polls at once, long before the 60 s pause ends
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(received.at(1).state, TrafficPollState::ok);
  ASSERT_EQ(server.count("GET", "/api/traffic"), 1);
  EXPECT_EQ(server.requests_for("GET", "/api/traffic")[0].header("X-API-Key"), "key-2");
}

struct BaseDirRedirect {
  explicit BaseDirRedirect(const std::filesystem::path& dir) { set_base_dir_for_testing(dir); }
  ~BaseDirRedirect() { set_base_dir_for_testing(std::nullopt); }
};

TEST(TrafficPoller, TakesServerAndKeyFromTheConfigurationFiles) {
  FakeMultiplayerServer server;
  testing::TempDir dir;
  dir.write("grisom.json", nlohmann::json({{"api_key", " cfg-key "}, {"server", server.base_url()}}).dump());
  const BaseDirRedirect redirect(dir.path());
  Received received;
  TrafficPoller poller(received.callback(), TrafficPoller::Options{.interval_s = 60.0});
  poller.start();
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.at(0).state, TrafficPollState::ok);
  ASSERT_EQ(server.count("GET", "/api/traffic"), 1);
  EXPECT_EQ(server.requests_for("GET", "/api/traffic")[0].header("X-API-Key"), "cfg-key");
}

TEST(TrafficPoller, ChangedCentreIsPolledAtOnce) {
  FakeMultiplayerServer server;
  Received received;
  TrafficPoller poller(received.callback(), options_for(server.base_url()));
  poller.start();
  ASSERT_TRUE(received.wait_for(1));
  poller.set_centre(10.5, 200.0);  // longitude wraps
  poller.set_radius(0.0);          // ignored
  ASSERT_TRUE(server.wait_for_count("GET", "/api/traffic", 2, 15));
  EXPECT_THAT(server.requests_for("GET", "/api/traffic")[1].query,
              ElementsAre(Pair("lat", "10.5"), Pair("lon", "-160.0"), Pair("radius_miles", "50.0")));
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(received.at(1).latitude, 10.5);
  EXPECT_EQ(received.at(1).longitude, -160.0);
}

TEST(TrafficPoller, AnswerOfAnEarlierServerIsDropped) {
  FakeMultiplayerServer slow, fresh;
  Reply slow_reply = Reply::json(200, {{"traffic", nlohmann::ordered_json::array()}});
  slow_reply.delay_s = 1.0;
  slow.set_reply("GET", "/api/traffic", slow_reply);
  Received received;
  TrafficPoller poller(received.callback(), options_for(slow.base_url()));
  poller.start();
  ASSERT_TRUE(slow.wait_for_count("GET", "/api/traffic", 1, 15));
  poller.set_server_url(fresh.base_url());
  ASSERT_TRUE(received.wait_for(1));
  ASSERT_TRUE(fresh.wait_for_count("GET", "/api/traffic", 1, 15));
  poller.stop();
  for (const auto& r : received.all()) EXPECT_EQ(r.server_url, fresh.base_url());
}

TEST(TrafficPoller, StopCancelsARequestUnderWayAndNothingIsHandedOver) {
  FakeMultiplayerServer server;
  Reply slow = Reply::json(200, {{"traffic", nlohmann::ordered_json::array()}});
  slow.delay_s = 30.0;
  server.set_reply("GET", "/api/traffic", slow);
  Received received;
  auto options = options_for(server.base_url());
  options.request_timeout_s = 60.0;
  TrafficPoller poller(received.callback(), options);
  poller.start();
  ASSERT_TRUE(server.wait_for_count("GET", "/api/traffic", 1, 15));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(poller.stop());  // the request is dropped, so the worker is joined
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));  // a hang, not a speed
  EXPECT_TRUE(poller.worker_finished());
  EXPECT_EQ(received.size(), 0u);
}

TEST(TrafficPoller, OneNumberPastTheRangeCostsOnlyItsMember) {
  FakeMultiplayerServer server;
  server.set_reply("GET", "/api/traffic", Reply::text(200, R"({"traffic": [
    {"icao_address": "AAA111", "callsign": "A", "latitude": 1.0, "longitude": 2.0, "altitude": 1e999},
    {"icao_address": "BBB222", "callsign": "B", "latitude": 1e999, "longitude": 2.0},
    {"icao_address": "CCC333", "callsign": "C", "latitude": 3.0, "longitude": 4.0, "altitude": 5000}]})"));
  Received received;
  TrafficPoller poller(received.callback(), options_for(server.base_url()));
  poller.start();
  ASSERT_TRUE(received.wait_for(1));
  const TrafficPollResult r = received.at(0);
  EXPECT_EQ(r.state, TrafficPollState::ok);
  EXPECT_EQ(r.numbers_out_of_range, 2u);
  EXPECT_EQ(r.skipped, 1u);  // the one without a latitude
  ASSERT_EQ(r.aircraft.size(), 2u);
  EXPECT_EQ(r.aircraft[0].key(), "AAA111");
  EXPECT_FALSE(r.aircraft[0].altitude_ft);
  EXPECT_EQ(r.aircraft[1].altitude_ft, 5000.0);
}

TEST(TrafficPoller, AnswerCapFitsTwentyThousandAircraftAndHoldsPastIt) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < 20000; ++i) {
    char icao[8];
    std::snprintf(icao, sizeof icao, "%06X", i);
    list.push_back({{"icao_address", icao}, {"callsign", "TST" + std::to_string(i)}, {"latitude", 47.123456789 + i * 1e-6},
                    {"longitude", 11.123456789}, {"altitude", 35012.345678}, {"ground_speed", 451.23456},
                    {"track", 271.123456}, {"heading", 270.98765}, {"vertical_speed", -512.3456},
                    {"squawk_code", "1234"}, {"last_update", 1767225600.123456}, {"airplane_model", "Airbus A320neo"},
                    {"departure_airport", "EDDF"}, {"arrival_airport", "LOWI"}});
  }
  FakeMultiplayerServer server;
  server.set_traffic(list);
  Received received;
  auto options = options_for(server.base_url());
  TrafficPoller poller(received.callback(), options);
  poller.start();
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.at(0).state, TrafficPollState::ok) << received.at(0).reason;
  EXPECT_EQ(received.at(0).aircraft.size(), 20000u);
  EXPECT_EQ(received.at(0).listed, 20000u);
  poller.stop();

  options.max_answer_bytes = std::size_t{2} << 20;
  Received capped;
  TrafficPoller small(capped.callback(), options);
  small.start();
  ASSERT_TRUE(capped.wait_for(1));
  EXPECT_EQ(capped.at(0).state, TrafficPollState::unreachable);
  EXPECT_THAT(capped.at(0).reason, HasSubstr("answer is larger than 2 MiB"));
}

TEST(TrafficPoller, PreparedModelCarriesTheAnswerAndTheOwnFixes) {
  FakeMultiplayerServer server;
  server.set_traffic(nlohmann::ordered_json::parse(R"([
    {"icao_address": "ABC123", "callsign": "DLH4", "latitude": 47.3, "longitude": 11.4}])"));
  Received received;
  auto options = options_for(server.base_url());
  options.prepare_model = true;
  options.clock = [] { return 100.0; };
  TrafficPoller poller(received.callback(), options);
  poller.add_own_fix({47.0, 11.0, 3000.0, 120.0, 90.0, 99.0});
  poller.start();
  ASSERT_TRUE(received.wait_for(1));
  const auto first = received.at(0).model;
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(received.at(0).aircraft.empty());  // in the model: not copied again
  EXPECT_EQ(received.at(0).listed, 1u);
  EXPECT_EQ(first->size(), 2u);
  ASSERT_NE(first->find("ABC123"), nullptr);
  ASSERT_NE(first->own_aircraft(), nullptr);
  EXPECT_EQ(first->own_aircraft()->latitude, 47.0);

  // The next answer builds on the model: the aircraft keeps its first sighting and gains a trail.
  server.set_traffic(nlohmann::ordered_json::parse(R"([
    {"icao_address": "ABC123", "callsign": "DLH4", "latitude": 47.4, "longitude": 11.4}])"));
  poller.poll_now();
  ASSERT_TRUE(received.wait_for(2));
  const auto second = received.at(1).model;
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);  // a copy of its own: the receiver may hold the first as long as it likes
  EXPECT_EQ(second->find("ABC123")->trail.size(), 2u);
  EXPECT_EQ(first->find("ABC123")->trail.size(), 1u);

  // An answer cut off after a good entry changes nothing: the next good one builds on the second.
  server.set_reply("GET", "/api/traffic", Reply::text(200, R"({"traffic": [
    {"icao_address": "ABC123", "latitude": 10.0, "longitude": 10.0},
    {"icao_address": "NEW111", "latitude": 1.0, "longitude": 1.0}, {"icao)"));
  poller.poll_now();
  ASSERT_TRUE(received.wait_for(3));
  EXPECT_EQ(received.at(2).state, TrafficPollState::bad_answer);
  EXPECT_EQ(received.at(2).model, nullptr);
  server.set_reply("GET", "/api/traffic", Reply::text(200, R"({"traffic": [
    {"icao_address": "ABC123", "callsign": "DLH4", "latitude": 47.5, "longitude": 11.4}]})"));
  poller.poll_now();
  ASSERT_TRUE(received.wait_for(4));
  const auto third = received.at(3).model;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->find("NEW111"), nullptr);
  ASSERT_EQ(third->find("ABC123")->trail.size(), 3u);
  EXPECT_EQ(third->find("ABC123")->trail[1].latitude, 47.4);

  // A model the receiver is done with is freed on the worker, which is pausing meanwhile.
  auto done = std::make_shared<TrafficModel>(*third);
  const std::weak_ptr<TrafficModel> watch = done;
  poller.retire(std::move(done));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(server.requests_for("GET", "/api/traffic").size(), 4u);  // freeing is no poll
  poller.stop();
}

TEST(TrafficPoller, StopFromTheCallbackEndsTheWorker) {
  FakeMultiplayerServer server;
  std::atomic<int> calls{0};
  TrafficPoller* self = nullptr;
  auto options = options_for(server.base_url());
  options.interval_s = 0.01;
  TrafficPoller poller(
      [&](const TrafficPollResult&) {
        ++calls;
        self->stop();
      },
      options);
  self = &poller;
  poller.start();
  EXPECT_TRUE(wait_finished(poller));
  EXPECT_EQ(calls, 1);
  poller.start();  // and it starts again
  ASSERT_TRUE(server.wait_for_count("GET", "/api/traffic", 2, 15));
  EXPECT_TRUE(wait_finished(poller));
  EXPECT_EQ(calls, 2);
}

TEST(TrafficPollerText, BaseUrlAndQuery) {
  EXPECT_EQ(traffic_base_url("mp.example:8080//"), "http://mp.example:8080");
  EXPECT_EQ(traffic_base_url("https://mp.example/"), "https://mp.example");
  EXPECT_THAT(traffic_poll_query(0.0, -0.5, 12.25),
              ElementsAre(Pair("lat", "0.0"), Pair("lon", "-0.5"), Pair("radius_miles", "12.25")));
}

}  // namespace
}  // namespace tarvik::map
