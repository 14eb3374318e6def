// The reference server's rules, against the real program on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "config_utils.h"
#include "http_session.h"
#include "net.h"
#include "reference_server.h"
#include "temp_dir.h"
#include "tool_processes.h"

namespace tarvik {
namespace {

constexpr const char* KEY_A = "alpha-key-0001";
constexpr const char* KEY_B = "bravo-key-0002";

const std::string PROGRAM = testing::tool_program("tarvik_reference_server");
using testing::ServerProcess;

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
      // Codes outside the curated table come from the map's airport table.
      {"airport of the map's table", a.get(url + "/api/airport", {{"icao_code", "nzaa"}}), 200,
       "{\"icao_code\":\"NZAA\",\"name\":\"Auckland International Airport\",\"latitude\":-37.01199,\"longitude\":174.786331,\"elevation_ft\":23.0}"},
      {"airport by its ICAO code, not its ident", a.get(url + "/api/airport", {{"icao_code", "ZLYA"}}), 200, "\"Yan'an Nanniwan Airport\""},
      {"airport without an elevation", a.get(url + "/api/airport", {{"icao_code", "ZLYA"}}), 200, "\"longitude\":109.464083}"},
      {"plan to an airport of the map's table", a.put_json(url + "/api/flightplan", {{"departure_airport", "NZAA"}, {"arrival_airport", "NZWN"}}), 200,
       "\"message\""},
      {"unknown airport", a.get(url + "/api/airport", {{"icao_code", "ZZZZ"}}), 404, "detail"},
      {"wrong method on a known path", a.request("POST", url + "/api/health", {}, std::string("{}")), 405, "Method Not Allowed"},
      {"reading a position", a.get(url + "/api/position"), 405, "Method Not Allowed"},
      {"unknown path", a.get(url + "/api/nothing"), 404, "\"detail\""},
      {"writing the map", a.request("POST", url + "/api/map/coastlines", {}, std::string("{}")), 405, "Method Not Allowed"},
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
  ASSERT_TRUE(a.put_json(url + "/api/flightplan", {{"callsign", "TVK1"}, {"airplane_model", "c172 Skyhawk"},
                                                   {"departure_airport", "LOWI"}, {"arrival_airport", "EDDM"}})
                  .ok());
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
  // The plan's details ride along, as the plan gave them; squawk from the position.
  EXPECT_EQ(near_list[0]["airplane_model"], "c172 Skyhawk");
  EXPECT_EQ(near_list[0]["departure_airport"], "LOWI");
  EXPECT_EQ(near_list[0]["arrival_airport"], "EDDM");
  EXPECT_EQ(near_list[0]["squawk_code"], "1200");
  ASSERT_EQ(far_list.size(), 2u);
  for (const auto& entry : far_list) {
    if (entry["icao_address"] == *compute_own_icao(KEY_B)) {
      EXPECT_EQ(entry["callsign"], "TVK" + compute_own_icao(KEY_B)->substr(0, 4)) << "assigned when the plan names none";
      EXPECT_FALSE(entry.contains("airplane_model") || entry.contains("departure_airport")) << "no plan, no details";
    }
  }
  // A withdrawn aircraft is gone at once; one not heard from expires.
  ASSERT_TRUE(b.del(url + "/api/position").response);
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  const auto later = a.get(url + "/api/traffic", {{"lat", "47.26"}, {"lon", "11.34"}, {"radius_miles", "100.0"}});
  EXPECT_EQ(nlohmann::json::parse(later.response->body)["traffic"].size(), 0u);
}

TEST(ReferenceServerProgram, TakesKeysAsAListAndRepeated) {
  ServerProcess server({"--port", "0", "--key", "k-one, k-two", "--key", "k-three"});
  for (const auto& [key, status] : std::vector<std::pair<const char*, long>>{{"k-one", 200}, {"k-two", 200}, {"k-three", 200}, {"k-four", 401}}) {
    const auto r = session_for(key).get(server.url() + "/api/airport", {{"icao_code", "LOWI"}});
    ASSERT_TRUE(r.response) << r.error;
    EXPECT_EQ(r.response->status, status) << key;
  }
}

// The page itself runs in a browser; here only that it is the one that fits the map to the
// traffic and draws both layers of the map data behind it.
TEST_F(ReferenceServerTest, ServesThePageThatFitsTheMapToTheTraffic) {
  const auto page = session_for(nullptr).get(server->url() + "/");
  ASSERT_TRUE(page.ok()) << page.error;
  for (const char* part : {"function fitToTraffic(", "MIN_SPAN_DEG=0.5", "function drawAircraft(", "a.callsign", "p.track",
                           "function drawBackground(", "background.coastline", "background.border", "fetch('/api/map/coastlines?layer='",
                           "for(const layer of ['coastline','border'])", "function needsBackground(", "'&south='", "'&step='",
                           "drawGrid(map,view);drawBackground(map,view);", "setInterval(refresh,1000)"})
    EXPECT_THAT(page.response->body, ::testing::HasSubstr(part));
}

// The polylines of an answer, each point checked to lie within `box` give or take `slack` degrees.
nlohmann::json map_lines(const HttpResult& r, const char* layer, double south, double west, double north, double east,
                         double slack = 0.001) {
  EXPECT_TRUE(r.ok()) << r.error << (r.response ? r.response->body : "");
  if (!r.ok()) return nlohmann::json::array();
  const auto body = nlohmann::json::parse(r.response->body);
  EXPECT_EQ(body["layer"], layer);
  for (const auto& line : body["polylines"]) {
    EXPECT_GE(line.size(), 2u);
    for (const auto& p : line) {
      const double lat = p.at(0), lon = p.at(1);
      EXPECT_TRUE(lat >= south - slack && lat <= north + slack && lon >= west - slack && lon <= east + slack) << layer << ": " << p;
    }
  }
  return body["polylines"];
}

std::size_t point_count(const nlohmann::json& lines) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.size();
  return n;
}

TEST_F(ReferenceServerTest, ServesTheCoastlinesAndBordersWithinABox) {
  auto anonymous = session_for(nullptr);
  const std::string url = server->url() + "/api/map/coastlines";
  // The Alps: the borders of seven countries and the coast of the Gulf of Trieste.
  const HttpQuery alps = {{"south", "45.5"}, {"west", "5.5"}, {"north", "48.5"}, {"east", "16.5"}};
  const auto coast = anonymous.get(url, alps);
  auto with_layer = alps;
  with_layer.emplace_back("layer", "border");
  const auto borders = anonymous.get(url, with_layer);
  const auto coast_lines = map_lines(coast, "coastline", 45.5, 5.5, 48.5, 16.5);
  const auto border_lines = map_lines(borders, "border", 45.5, 5.5, 48.5, 16.5);
  EXPECT_FALSE(coast_lines.empty());
  EXPECT_GT(border_lines.size(), coast_lines.size());
  // Lines are cut at the box's edge, not dropped: the coast runs south out of the box.
  bool reaches_the_edge = false;
  for (const auto& line : coast_lines)
    for (const auto& p : line) reaches_the_edge = reaches_the_edge || p.at(0) == 45.5;
  EXPECT_TRUE(reaches_the_edge);
  for (const auto* r : {&coast, &borders}) {
    ASSERT_TRUE(r->ok());
    EXPECT_FALSE(std::regex_search(r->response->body, std::regex("[0-9]\\.[0-9]{5}"))) << "more than 4 decimals";
    EXPECT_THAT(r->response->body, ::testing::Not(::testing::HasSubstr(" "))) << "no blanks";
  }
  // Thinned to about a pixel of a wide view: fewer points, still where they were.
  with_layer.emplace_back("step", "0.25");
  const auto thinned = map_lines(anonymous.get(url, with_layer), "border", 45.5, 5.5, 48.5, 16.5);
  EXPECT_FALSE(thinned.empty());
  EXPECT_LT(point_count(thinned), point_count(border_lines) / 2);
  // The open South Pacific.
  for (const char* layer : {"coastline", "border"}) {
    const auto ocean = anonymous.get(url, {{"layer", layer}, {"south", "-40"}, {"west", "-130"}, {"north", "-30"}, {"east", "-120"}});
    ASSERT_TRUE(ocean.ok()) << ocean.error;
    EXPECT_EQ(ocean.response->body, std::string("{\"layer\":\"") + layer + "\",\"polylines\":[]}");
  }
}

TEST_F(ReferenceServerTest, RefusesABadMapBox) {
  auto anonymous = session_for(nullptr);
  const std::string url = server->url() + "/api/map/coastlines";
  const struct {
    HttpQuery query;
    const char* detail;
  } cases[] = {
      {{{"south", "48"}, {"west", "5"}, {"north", "45"}, {"east", "16"}}, "south must not be greater than north"},
      {{{"south", "45"}, {"west", "16"}, {"north", "48"}, {"east", "5"}}, "west must not be greater than east"},
      {{{"south", "45"}, {"west", "five"}, {"north", "48"}, {"east", "16"}}, "west must be a number"},
      {{{"south", "45"}, {"west", "5"}, {"north", "nan"}, {"east", "16"}}, "north must be a number"},
      {{{"south", "45"}, {"west", "5"}, {"north", "91"}, {"east", "16"}}, "within -90 and 90"},
      {{{"south", "45"}, {"west", "-180.5"}, {"north", "48"}, {"east", "16"}}, "within -180 and 180"},
      {{{"south", "45"}, {"north", "48"}}, "give all of south, west, north and east, or none"},
      {{{"layer", "rivers"}}, "layer must be coastline or border"},
      {{{"step", "-1"}}, "step must be a number"},
  };
  for (const auto& c : cases) {
    const auto r = anonymous.get(url, c.query);
    ASSERT_TRUE(r.response) << r.error;
    EXPECT_EQ(r.response->status, 400) << c.detail;
    const auto body = nlohmann::json::parse(r.response->body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("detail")) << r.response->body;
    EXPECT_THAT(body["detail"].get<std::string>(), ::testing::HasSubstr(c.detail));
  }
}

// Without its map data the server says so once and serves everything else.
TEST(ReferenceServerProgram, RunsWithoutItsMapData) {
  testing::TempDir folder;
  folder.write("not-map-data.bin", "TVWD but not really");
  for (const char* name : {"missing.bin", "not-map-data.bin"}) {
    ServerProcess server({"--port", "0", "--map-data", (folder.path() / name).string()});
    const auto notice = server.read_line();
    ASSERT_TRUE(notice);
    EXPECT_THAT(*notice, ::testing::StartsWith("the page has no coastlines: "));
    EXPECT_THAT(*notice, ::testing::HasSubstr(name));
    auto pilot = session_for(tools::DEMO_API_KEY);
    const auto map = pilot.get(server.url() + "/api/map/coastlines", {{"south", "45"}, {"west", "5"}, {"north", "48"}, {"east", "16"}});
    ASSERT_TRUE(map.response) << map.error;
    EXPECT_EQ(map.response->status, 404) << name;
    EXPECT_THAT(map.response->body, ::testing::StartsWith("{\"detail\":\"no map data: ")) << name;
    ASSERT_TRUE(pilot.put_json(server.url() + "/api/position", position(47.26, 11.34)).ok()) << name;
    const auto traffic = pilot.get(server.url() + "/api/traffic", {{"lat", "47.26"}, {"lon", "11.34"}, {"radius_miles", "50.0"}});
    ASSERT_TRUE(traffic.ok()) << name;
    EXPECT_EQ(nlohmann::json::parse(traffic.response->body)["traffic"].size(), 1u) << name;
  }
}

TEST_F(ReferenceServerTest, LogsEveryRequestWithoutTheWholeKey) {
  auto a = session_for(KEY_A);
  ASSERT_TRUE(a.get(server->url() + "/api/health").ok());
  ASSERT_TRUE(a.get(server->url() + "/").ok());
  const std::string log = server->rest_of_output();
  EXPECT_THAT(log, ::testing::HasSubstr("GET /api/health 200 key=alph"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(KEY_A)));
}

TEST_F(ReferenceServerTest, StoresOnlyWhatItCanServeAgain) {
  auto a = session_for(KEY_A);
  const std::string url = server->url();
  auto numeric_squawk = position(47.26, 11.34);
  numeric_squawk["squawk_code"] = 1200;
  auto off_the_globe = position(91.0, 11.34);
  const struct {
    const char* name;
    HttpResult result;
    const char* body_part;
  } refused[] = {
      {"latitude beyond the pole", a.put_json(url + "/api/position", off_the_globe), "latitude"},
      {"numeric squawk", a.put_json(url + "/api/position", numeric_squawk), "squawk_code"},
      {"numeric callsign", a.put_json(url + "/api/flightplan", {{"callsign", 7}}), "callsign"},
  };
  for (const auto& c : refused) {
    ASSERT_TRUE(c.result.response) << c.name << ": " << c.result.error;
    EXPECT_EQ(c.result.response->status, 422) << c.name;
    EXPECT_THAT(c.result.response->body, ::testing::HasSubstr(c.body_part)) << c.name;
  }
  // Nothing of the refused bodies is kept, so the traffic around them is still served.
  const auto traffic = a.get(url + "/api/traffic", {{"lat", "47.26"}, {"lon", "11.34"}, {"radius_miles", "50.0"}});
  ASSERT_TRUE(traffic.response) << traffic.error;
  EXPECT_EQ(traffic.response->status, 200) << traffic.response->body;
}

TEST_F(ReferenceServerTest, RefusesBodiesOverItsLimit) {
  auto a = session_for(KEY_A);
  const std::string url = server->url();
  auto padded = position(47.26, 11.34);
  padded["padding"] = std::string(60 * 1024, 'x');
  EXPECT_TRUE(a.put_json(url + "/api/position", padded).ok()) << "below the limit";
  padded["padding"] = std::string(100 * 1024, 'x');
  const auto big = a.put_json(url + "/api/position", padded);
  ASSERT_TRUE(big.response) << big.error;
  EXPECT_EQ(big.response->status, 413);
  EXPECT_THAT(big.response->body, ::testing::HasSubstr("\"detail\""));
  EXPECT_TRUE(a.get(url + "/api/health").ok());
}

// A body nested too deeply to quote back counts as no JSON; 30,000 levels stay under the size limit.
TEST_F(ReferenceServerTest, RefusesABodyNestedTooDeeplyLikeOneThatIsNoJson) {
  auto a = session_for(KEY_A);
  const std::string deep = std::string(30'000, '[') + std::string(30'000, ']');
  for (const std::string& body : {std::string("not json"), R"({"departure_airport": )" + deep + "}"}) {
    const auto plan = a.request("PUT", server->url() + "/api/flightplan", {}, body);
    ASSERT_TRUE(plan.response) << plan.error;
    EXPECT_EQ(plan.response->status, 422) << body.substr(0, 30);
    EXPECT_EQ(plan.response->body, R"({"detail":"body must be a JSON object"})");
  }
  EXPECT_TRUE(a.get(server->url() + "/api/health").ok());
}

// Connections that send a request a byte at a time, each from the moment it is connected.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, int count, double interval_s)
      : connecting_([this, port, count] {
          for (int i = 0; i < count && !stop_.signalled(); ++i) {
            auto s = net::connect_tcp("127.0.0.1", port, 5.0, &stop_);
            if (!s) return;
            net::send_all(*s, "G", 0.5, nullptr);
            const std::lock_guard lock(mutex_);
            sockets_.push_back(std::move(*s));
          }
        }),
        trickling_([this, interval_s] {
          const std::string request = "ET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
          for (std::size_t i = 0; !net::sleep_unless_woken(interval_s, &stop_); ++i) {
            const std::lock_guard lock(mutex_);
            for (auto& s : sockets_) {
              try {
                net::send_all(s, std::string(1, i < request.size() ? request[i] : 'x'), 0.5, nullptr);
              } catch (const net::SocketError&) {
              }
            }
          }
        }) {}
  ~Tricklers() {
    stop_.signal();
    connecting_.join();
    trickling_.join();
  }
  std::size_t connected() {
    const std::lock_guard lock(mutex_);
    return sockets_.size();
  }
  // Whether the server has closed the first connection within `timeout_s`.
  bool first_closed_by_server(double timeout_s) {
    const std::lock_guard lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    char buf[256];
    while (std::chrono::steady_clock::now() < until) {
      if (net::wait_readable(sockets_.at(0), 0.1, nullptr) != net::Wait::ready) continue;
      try {
        if (net::receive_some(sockets_.at(0), buf, sizeof buf) == 0) return true;
      } catch (const net::SocketError&) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;  // guards sockets_
  std::vector<net::Socket> sockets_;
  net::Waker stop_;
  std::thread connecting_;
  std::thread trickling_;
};

bool wait_for(const std::function<bool()>& condition, double timeout_s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(ReferenceServerTest, SlowClientsDoNotStarveTheOthers) {
  Tricklers slow(server->port(), 64, 0.5);
  ASSERT_TRUE(wait_for([&] { return slow.connected() == 64; }, 20.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto a = session_for(KEY_A);
  const auto health = a.get(server->url() + "/api/health", {}, 3.0);
  EXPECT_TRUE(health.ok()) << health.error;
}

TEST_F(ReferenceServerTest, DropsAClientThatDawdlesOverItsRequest) {
  Tricklers dawdler(server->port(), 1, 2.0);
  ASSERT_TRUE(wait_for([&] { return dawdler.connected() == 1; }, 5.0));
  EXPECT_TRUE(dawdler.first_closed_by_server(4.0));
}

TEST_F(ReferenceServerTest, LogsWhatAClientSendsOnItsOwnLine) {
  auto a = session_for(KEY_A);
  ASSERT_TRUE(a.get(server->url() + "/api/health%0AGET%20/forged%20200").response);
  const std::string log = server->rest_of_output();
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("\nGET /forged")));
  EXPECT_THAT(log, ::testing::HasSubstr("GET /api/health\\x0aGET /forged 200 404 key=alph"));
}

TEST_F(ReferenceServerTest, RefusesToStartOnATakenPort) {
  const std::string port = std::to_string(server->port());
  {
    testing::ChildProcess second({PROGRAM, "--port", port});
    EXPECT_EQ(second.read_line(), std::nullopt) << "a second server shares the port";
    if (HasFailure()) return;
  }
  // Now that it is known to end: its message and status.
  const auto second = testing::run_to_end(PROGRAM, {"--port", port}, folder);
  EXPECT_NE(second.status, 0);
  EXPECT_THAT(second.output, ::testing::HasSubstr("cannot bind 127.0.0.1:" + port));
  EXPECT_TRUE(session_for(KEY_A).get(server->url() + "/api/health").ok()) << "the first one still serves";
}

}  // namespace
}  // namespace tarvik
