// The reference server's rules, against the real program on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "child_process.h"
#include "config_utils.h"
#include "http_session.h"
#include "temp_dir.h"

namespace tarvik {
namespace {

constexpr const char* KEY_A = "alpha-key-0001";
constexpr const char* KEY_B = "bravo-key-0002";

// The program on a port of its own choosing; it is ended when the test ends.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) : process_(with_program(std::move(args))) {
    const auto first = process_.read_line();
    if (!first) throw std::runtime_error("no output");
    const auto colon = first->rfind(':');
    port_ = std::stoi(first->substr(colon + 1));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the program printed after its first line, up to now.
  std::string rest_of_output() { return process_.stop_and_read_rest(); }

 private:
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(TARVIK_BIN_DIR) + "/tarvik_reference_server" + TARVIK_EXE_SUFFIX);
    return args;
  }
  testing::ChildProcess process_;
  int port_ = 0;
};

HttpSession session_for(const char* key) {
  HttpSession::Options o;
  if (key) o.default_headers = {{"X-API-Key", key}, {"Content-Type", "application/json"}};
  return HttpSession(o);
}

nlohmann::ordered_json position(double lat, double lon) {
  return {{"latitude", lat}, {"longitude", lon}, {"altitude", 1907.0}, {"track", 80.0},
          {"ground_speed", 0.0}, {"vertical_speed", 0.0}, {"timestamp", 1.0}, {"squawk_code", "1200"}};
}

class ReferenceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.write("keys.txt", std::string("# demo keys\n") + KEY_A + "\n" + KEY_B + "\n");
    server.emplace(std::vector<std::string>{"--port", "0", "--keys-file", (folder.path() / "keys.txt").string(), "--expiry", "1.5",
                                            "--latest-version", "3.2.0"});
  }
  testing::TempDir folder;
  std::optional<ServerProcess> server;
};

TEST_F(ReferenceServerTest, AnswersByTheRules) {
  auto a = session_for(KEY_A);
  auto anonymous = session_for(nullptr);
  auto stranger = session_for("someone-else");
  const std::string url = server->url();
  const struct {
    const char* name;
    HttpResult result;
    long status;
    const char* body_part;
  } cases[] = {
      {"health without a key", anonymous.get(url + "/api/health"), 200, "\"uptime_seconds\""},
      {"version", anonymous.get(url + "/api/client/version", {{"variant", "beta"}}), 200, "\"latest_version\":\"3.2.0\""},
      {"position without a key", anonymous.put_json(url + "/api/position", position(47, 11)), 401, "Missing API key"},
      {"position with another key", stranger.put_json(url + "/api/position", position(47, 11)), 401, "Invalid API key"},
      {"traffic with another key", stranger.get(url + "/api/traffic", {{"lat", "47.0"}, {"lon", "11.0"}, {"radius_miles", "50.0"}}), 401, "detail"},
      {"unknown airport in a plan", a.put_json(url + "/api/flightplan", {{"departure_airport", "LOWI"}, {"arrival_airport", "ZZZZ"}}), 400,
       "invalid airport code"},
      {"plan", a.put_json(url + "/api/flightplan", {{"departure_airport", "LOWI"}, {"arrival_airport", "EDDM"}, {"callsign", "TVK1"}}), 200,
       "\"message\""},
      {"position without members", a.put_json(url + "/api/position", {{"latitude", 47.0}}), 422, "longitude"},
      {"airport", a.get(url + "/api/airport", {{"icao_code", "lowi"}}), 200, "\"elevation_ft\":1907"},
      {"unknown airport", a.get(url + "/api/airport", {{"icao_code", "ZZZZ"}}), 404, "detail"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.result.response) << c.name << ": " << c.result.error;
    EXPECT_EQ(c.result.response->status, c.status) << c.name;
    EXPECT_THAT(c.result.response->body, ::testing::HasSubstr(c.body_part)) << c.name;
  }
}

TEST_F(ReferenceServerTest, TrafficListsTheAircraftWithinTheRadiusUnderTheirAddress) {
  auto a = session_for(KEY_A);
  auto b = session_for(KEY_B);
  const std::string url = server->url();
  ASSERT_TRUE(a.put_json(url + "/api/flightplan", {{"callsign", "TVK1"}}).ok());
  ASSERT_TRUE(a.put_json(url + "/api/position", position(47.26, 11.34)).ok());
  ASSERT_TRUE(b.put_json(url + "/api/position", position(48.26, 11.34)).ok());  // 69 miles north, no plan
  const auto near = a.get(url + "/api/traffic", {{"lat", "47.26"}, {"lon", "11.34"}, {"radius_miles", "50.0"}});
  const auto far = a.get(url + "/api/traffic", {{"lat", "47.26"}, {"lon", "11.34"}, {"radius_miles", "100.0"}});
  ASSERT_TRUE(near.ok() && far.ok());
  const auto near_list = nlohmann::json::parse(near.response->body)["traffic"];
  const auto far_list = nlohmann::json::parse(far.response->body)["traffic"];
  ASSERT_EQ(near_list.size(), 1u);
  EXPECT_EQ(near_list[0]["icao_address"], *compute_own_icao(KEY_A));
  EXPECT_EQ(near_list[0]["callsign"], "TVK1");
  ASSERT_EQ(far_list.size(), 2u);
  for (const auto& entry : far_list) {
    if (entry["icao_address"] == *compute_own_icao(KEY_B)) {
      EXPECT_EQ(entry["callsign"], "TVK" + compute_own_icao(KEY_B)->substr(0, 4)) << "assigned when the plan names none";
    }
  }
  // A withdrawn aircraft is gone at once; one not heard from expires.
  ASSERT_TRUE(b.del(url + "/api/position").response);
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  const auto later = a.get(url + "/api/traffic", {{"lat", "47.26"}, {"lon", "11.34"}, {"radius_miles", "100.0"}});
  EXPECT_EQ(nlohmann::json::parse(later.response->body)["traffic"].size(), 0u);
}

TEST_F(ReferenceServerTest, LogsEveryRequestWithoutTheWholeKey) {
  auto a = session_for(KEY_A);
  ASSERT_TRUE(a.get(server->url() + "/api/health").ok());
  ASSERT_TRUE(a.get(server->url() + "/").ok());
  const std::string log = server->rest_of_output();
  EXPECT_THAT(log, ::testing::HasSubstr("GET /api/health 200 key=alph"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(KEY_A)));
}

}  // namespace
}  // namespace tarvik
