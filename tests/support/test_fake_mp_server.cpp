#include "fake_mp_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::testing {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::Pair;

// Long enough that only a cut from the server ends a read.
constexpr time_t CLIENT_READ_TIMEOUT_S = 120;

class FakeMultiplayerServerTest : public ::testing::Test {
 protected:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(CLIENT_READ_TIMEOUT_S, 0);
    return c;
  }

  FakeMultiplayerServer server;
};

TEST_F(FakeMultiplayerServerTest, RecordsMethodPathQueryHeadersAndBodyInOrder) {
  auto c = client();
  c.set_keep_alive(true);
  c.set_url_encode(false);
  const std::string body = R"({"latitude":47.26,"longitude":11.34,"squawk_code":"1200"})";
  auto put = c.Put("/api/position?lon=11.5&lat=47%2E25&note=a+b%26c", {{"X-API-Key", "k-123"}}, body,
                   "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(ordered_json::parse(put->body), ordered_json({{"status", "ok"}}));
  ASSERT_TRUE(c.Put("/api/position", "not json {", "text/plain"));
  ASSERT_TRUE(c.Delete("/api/position"));
  // More requests than httplib's default keep-alive count, all on the one connection.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(c.Get("/api/health"));

  const auto all = server.requests();
  ASSERT_EQ(all.size(), 9u);
  const auto& first = all[0];
  EXPECT_EQ(first.method, "PUT");
  EXPECT_EQ(first.path, "/api/position");
  EXPECT_EQ(first.raw_query, "lon=11.5&lat=47%2E25&note=a+b%26c");
  EXPECT_THAT(first.query, ElementsAre(Pair("lon", "11.5"), Pair("lat", "47.25"), Pair("note", "a b&c")));
  EXPECT_EQ(first.query_value("lat"), "47.25");
  EXPECT_EQ(first.query_value("missing"), std::nullopt);
  EXPECT_EQ(first.header("x-api-key"), "k-123");
  EXPECT_EQ(first.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(first.header("REMOTE_ADDR"), std::nullopt);  // httplib's own, not the client's
  EXPECT_EQ(first.body, body);
  ASSERT_TRUE(first.json.has_value());
  std::vector<std::string> keys;
  for (const auto& item : first.json->items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("latitude", "longitude", "squawk_code"));
  EXPECT_GT(first.wall_s, 1.6e9);

  EXPECT_EQ(all[1].body, "not json {");
  EXPECT_FALSE(all[1].json.has_value());
  EXPECT_EQ(all[2].method, "DELETE");
  EXPECT_FALSE(all[2].json.has_value());
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_LE(all[i - 1].steady_s, all[i].steady_s);
    EXPECT_EQ(all[i].remote_port, first.remote_port) << "request " << i << " opened a new connection";
  }
  EXPECT_EQ(server.count("GET", "/api/health"), 6);
  EXPECT_EQ(server.requests_for("PUT", "/api/position").size(), 2u);
  EXPECT_TRUE(server.wait_for_count("GET", "/api/health", 6, 0));
}

TEST_F(FakeMultiplayerServerTest, DefaultAnswers) {
  server.set_airport("LOWI", 1906.0);
  struct Row {
    const char* name;
    const char* method;
    const char* target;
    int status;
    ordered_json body;
  };
  const std::vector<Row> rows = {
      {"health", "GET", "/api/health", 200, {{"status", "ok"}, {"uptime_seconds", 12345}}},
      {"flight plan", "PUT", "/api/flightplan", 200, {{"message", "Flight plan registered"}}},
      {"position", "PUT", "/api/position", 200, {{"status", "ok"}}},
      {"disconnect", "DELETE", "/api/position", 200, {{"status", "removed"}}},
      {"known airport", "GET", "/api/airport?icao_code=LOWI", 200, {{"icao_code", "LOWI"}, {"elevation_ft", 1906.0}}},
      {"airport codes match exactly", "GET", "/api/airport?icao_code=lowi", 404, {{"detail", "Airport not found"}}},
      {"traffic", "GET", "/api/traffic?lat=0.0&lon=0.0&radius_miles=50.0", 200, {{"traffic", ordered_json::array()}}},
      {"version", "GET", "/api/client/version?variant=beta", 200, {{"latest_version", "1.0.0"}}},
      {"unknown path", "GET", "/api/nothing", 404, {{"detail", "Not Found"}}},
      {"known path, other method", "POST", "/api/position", 404, {{"detail", "Not Found"}}},
  };
  auto c = client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string method = row.method;
    auto res = method == "GET"    ? c.Get(row.target)
               : method == "PUT"  ? c.Put(row.target, "{}", "application/json")
               : method == "POST" ? c.Post(row.target, "{}", "application/json")
                                  : c.Delete(row.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(ordered_json::parse(res->body), row.body);
  }

  const ordered_json aircraft = {{{"icao_address", "ABC123"}, {"callsign", "TVK1"}}};
  server.set_traffic(aircraft);
  server.set_client_version({{"latest_version", "3.2.0"}, {"download_url", "https://www.tarvik.example/dl"}});
  EXPECT_EQ(ordered_json::parse(c.Get("/api/traffic")->body), ordered_json({{"traffic", aircraft}}));
  EXPECT_EQ(ordered_json::parse(c.Get("/api/client/version")->body)["latest_version"], "3.2.0");
}

TEST_F(FakeMultiplayerServerTest, QueuedRepliesGoFirstThenTheHandlerThenTheDefault) {
  server.enqueue("GET", "/api/health", Reply::text(503, "INFO: starting up"));
  server.enqueue("GET", "/api/health", Reply::json(500, {{"detail", "boom"}}));
  server.on("GET", "/api/health", [](const RecordedRequest& request) {
    return Reply::json(200, {{"echo", request.query_value("n").value_or("")}});
  });
  auto c = client();

  auto first = c.Get("/api/health?n=1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "INFO: starting up");
  EXPECT_THAT(first->get_header_value("Content-Type"), ::testing::StartsWith("text/plain"));
  auto second = c.Get("/api/health?n=2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(ordered_json::parse(second->body), ordered_json({{"detail", "boom"}}));
  auto third = c.Get("/api/health?n=3");
  ASSERT_TRUE(third);
  EXPECT_EQ(ordered_json::parse(third->body), ordered_json({{"echo", "3"}}));

  // Scripts are per endpoint: the position keeps its default meanwhile.
  EXPECT_EQ(ordered_json::parse(c.Put("/api/position", "{}", "application/json")->body),
            ordered_json({{"status", "ok"}}));
  server.clear_script("GET", "/api/health");
  EXPECT_EQ(ordered_json::parse(c.Get("/api/health")->body)["status"], "ok");
  EXPECT_EQ(server.count("GET", "/api/health"), 4);
}

TEST_F(FakeMultiplayerServerTest, BrokenRepliesAreTransportFailuresAndTheRequestIsStillRecorded) {
  struct Row {
    const char* name;
    Reply reply;
  };
  Reply dropped = Reply::json(200, {{"status", "ok"}});
  dropped.drop_connection = true;
  Reply cut = Reply::json(200, {{"status", "ok"}, {"padding", "xxxxxxxxxxxxxxxxxxxx"}});
  cut.reset_mid_body = true;
  Reply cut_empty;
  cut_empty.reset_mid_body = true;
  const std::vector<Row> rows = {
      {"connection dropped before any response", dropped},
      {"body cut after half", cut},
      {"empty body cut", cut_empty},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clear_requests();
    server.set_reply("PUT", "/api/position", row.reply);
    auto c = client();
    auto res = c.Put("/api/position", R"({"latitude":1.0})", "application/json");
    EXPECT_FALSE(res);
    EXPECT_EQ(res.error(), httplib::Error::Read);
    const auto recorded = server.requests_for("PUT", "/api/position");
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_TRUE(recorded[0].json.has_value());
    EXPECT_EQ((*recorded[0].json)["latitude"], 1.0);
  }
}

TEST_F(FakeMultiplayerServerTest, TrickledBodyArrivesWhole) {
  Reply slow = Reply::text(200, "hello, pilot");
  slow.trickle_interval_s = 0.001;
  server.set_reply("GET", "/api/traffic", slow);
  auto c = client();
  auto res = c.Get("/api/traffic");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello, pilot");
}

// Without a prompt stop these tests would hang for a minute, not fail; they only have to end.
TEST_F(FakeMultiplayerServerTest, StopCutsADelayedReply) {
  Reply late = Reply::json(200, {{"status", "ok"}});
  late.delay_s = 60;
  server.set_reply("GET", "/api/health", late);
  bool answered = true;  // written by the caller thread, read after its join
  std::thread caller([&] { answered = static_cast<bool>(client().Get("/api/health")); });
  ASSERT_TRUE(server.wait_for_count("GET", "/api/health", 1, 30));
  server.stop();
  caller.join();
  EXPECT_FALSE(answered);
  server.stop();  // again: nothing happens
}

TEST_F(FakeMultiplayerServerTest, StopCutsATrickleAfterTheHeaders) {
  Reply slow = Reply::text(200, "abc");
  slow.trickle_interval_s = 60;
  server.set_reply("GET", "/api/traffic", slow);
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int> status{0};
  std::string received;   // written by the caller thread, read after its join
  bool answered = true;
  std::thread caller([&] {
    answered = static_cast<bool>(client().Get(
        "/api/traffic",
        [&](const httplib::Response& response) {
          std::lock_guard lock(mutex);
          status = response.status;
          cv.notify_all();
          return true;
        },
        [&](const char* data, std::size_t size) {
          received.append(data, size);
          return true;
        }));
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return status != 0; }));
  }
  server.stop();
  caller.join();
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(answered);
  EXPECT_EQ(received, "");
}

TEST(FakeMultiplayerServerLifetime, StopsByItselfAfterItsLifetime) {
  FakeMultiplayerServer server({.lifetime_s = 0.05});
  // Never true: returns once the server has stopped by itself.
  EXPECT_FALSE(server.wait_until([](const auto&) { return false; }, 60));
  httplib::Client c("127.0.0.1", server.port());
  EXPECT_FALSE(c.Get("/api/health"));
}

TEST(FakeMultiplayerServerHttps, ServesClientsThatTrustItsCertificateOnly) {
  TARVIK_SKIP_WITHOUT_TLS();
#ifdef TARVIK_TEST_TLS
  FakeMultiplayerServer server({.https = true});
  EXPECT_EQ(server.base_url(), "https://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_FALSE(server.certificate_file().empty());

  httplib::SSLClient trusting("127.0.0.1", server.port());
  trusting.enable_server_certificate_verification(true);
  trusting.set_ca_cert_path(server.certificate_file().string());
  auto ok = trusting.Get("/api/health");
  ASSERT_TRUE(ok) << httplib::to_string(ok.error());
  EXPECT_EQ(ok->status, 200);

  httplib::SSLClient stranger("127.0.0.1", server.port());
  stranger.enable_server_certificate_verification(true);
  auto refused = stranger.Get("/api/health");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
  EXPECT_EQ(server.count("GET", "/api/health"), 1);
#endif
}

}  // namespace
}  // namespace tarvik::testing
