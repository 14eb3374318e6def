#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "uplink_client.h"

namespace tarvik {
namespace {

TEST(ServerUrl, GetsASchemeAndLosesTrailingSlashes) {
  const struct {
    const char* url;
    bool https;
    const char* base;
  } cases[] = {
      {"mp.example.org:8443/", true, "https://mp.example.org:8443"},
      {"mp.example.org", false, "http://mp.example.org"},
      {"http://mp.example.org", true, "http://mp.example.org"},
      {"https://mp.example.org//", false, "https://mp.example.org"},
      {"HTTP://mp.example.org", false, "http://HTTP://mp.example.org"},  // the scheme test is case-sensitive
      {"127.0.0.1:8080/prefix/", false, "http://127.0.0.1:8080/prefix"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server_url(c.url, c.https), c.base) << c.url;
}

TEST(Route, IsCutFilteredAndTrimmed) {
  const struct {
    std::optional<std::string> route;
    std::string sanitized;
  } cases[] = {
      {std::nullopt, "NO DATA"},
      {"", "NO DATA"},
      {"####", "NO DATA"},
      {"   \t ", "NO DATA"},
      {std::string(600, 'A'), std::string(500, 'A')},
      {std::string(400, ' ') + std::string(200, 'B'), std::string(100, 'B')},
      {"EDDF DCT ANEKI L603 LOWW", "EDDF DCT ANEKI L603 LOWW"},
      {"EDDF\nN0450F350 DCT/LOWW.", "EDDF\nN0450F350 DCT/LOWW."},
      {"EDDF -> (LOWW)!", "EDDF  LOWW"},
      {"Zürich ЛЕД 東京 ٣", "Zürich ЛЕД 東京 ٣"},  // letters and digits of every script
      {"e\xcc\x81t\xc3\xa9", "et\xc3\xa9"},      // a combining accent is no letter
      {"A\xe3\x80\x80" "B", "A\xe3\x80\x80" "B"},  // ideographic space stays
  };
  for (const auto& c : cases) EXPECT_EQ(TarvikClient::sanitize_flightplan_route(c.route), c.sanitized);
  // The limit counts characters, not bytes.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  std::string expected = std::string(300, 'a');
  for (int i = 0; i < 200; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(TarvikClient::sanitize_flightplan_route(std::string(300, 'a') + accents), expected);
}

TEST(Squawk, IsPaddedOrZeroed) {
  const struct {
    std::optional<std::string> in;
    const char* out;
  } cases[] = {{std::nullopt, "0000"}, {"", "0000"}, {"   ", "0000"}, {"7", "0007"},   {"12", "0012"},
               {"+7", "0007"},         {"7700", "7700"}, {"9999", "9999"}, {"0", "0000"}, {" 1200 ", "1200"},
               {"-1", "0000"},         {"10000", "0000"}, {"12345", "0000"}, {"12a", "0000"}, {"1_2", "0000"},
               {"1.0", "0000"},        {"\xd9\xa1\xd9\xa2", "0000"}};
  for (const auto& c : cases) EXPECT_EQ(TarvikClient::validate_and_pad_squawk_code(c.in), c.out) << c.in.value_or("<absent>");
}

TEST(FlightPlan, CarriesOnlyTheMembersWithAValueInOrder) {
  EXPECT_EQ(build_flight_plan({.callsign = "DLH4AB"}).dump(), R"({"callsign":"DLH4AB"})");
  EXPECT_TRUE(build_flight_plan({}).empty());
  EXPECT_EQ(build_flight_plan({.departure_airport = "eddf", .arrival_airport = "", .airplane_model = "c172",
                               .airplane_livery = "", .callsign = "", .flightplan_route = "NO DATA"})
                .dump(),
            R"({"departure_airport":"EDDF","airplane_model":"c172","flightplan_route":"NO DATA"})");
}

TEST(FlightPlan, AtcModeUsesAnAirportCodeModelForBothAirports) {
  EXPECT_EQ(build_flight_plan({.departure_airport = "EDDM", .arrival_airport = "EDDK", .airplane_model = "lowi",
                               .atc_mode_enabled = true})
                .dump(),
            R"({"departure_airport":"LOWI","arrival_airport":"LOWI","airplane_model":"lowi"})");
  EXPECT_EQ(build_flight_plan({.departure_airport = "EDDM", .arrival_airport = "EDDK", .airplane_model = "Tower Ctl",
                               .atc_mode_enabled = true})
                .dump(),
            R"({"airplane_model":"Tower Ctl"})");
  EXPECT_EQ(build_flight_plan({.departure_airport = "eddm", .arrival_airport = "eddk", .atc_mode_enabled = true}).dump(),
            R"({"departure_airport":"EDDM","arrival_airport":"EDDK"})");
  for (const char* code : {"ABC", "k1x2", "9999"}) EXPECT_TRUE(is_atc_airport_code(code)) << code;
  for (const char* code : {"AB", "ABCDE", "K-SF", "AB C", "\xc3\x84" "BC"}) EXPECT_FALSE(is_atc_airport_code(code)) << code;
}

TEST(Position, HasItsMembersInOrder) {
  const GPSData fix(47.26, 11.34, 1900, 75, 72, 90, -500, 120.5, "raw", DataSourceType::FSWIDGET);
  EXPECT_EQ(build_position(fix, 1766000000.25, "7000").dump(),
            R"({"latitude":47.26,"longitude":11.34,"altitude":1900.0,"track":75.0,"ground_speed":120.5,)"
            R"("vertical_speed":-500.0,"timestamp":1766000000.25,"squawk_code":"7000"})");
}

}  // namespace
}  // namespace tarvik

// ---- against the fake multiplayer server ----

#include <thread>

#include "uplink_fixture.h"

namespace tarvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Reply;
using testing::XgpsSender;

TEST_F(UplinkTest, StartsSendsAndStops) {
  auto o = options();
  o.callsign = "DLH4AB";
  o.squawk_code = "7";
  TarvikClient client(o);
  EXPECT_THAT(lines.plain_lines(), ElementsAre("Server URL: " + server.base_url(), "Departure Airport: None",
                                               "Arrival Airport: None"));
  EXPECT_TRUE(server.requests().empty()) << "the constructor sends nothing";
  client.start();
  EXPECT_TRUE(client.running());
  // Health, flight plan, zero position: in that order, each with the key and JSON type.
  const auto first = server.requests();
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0].method + " " + first[0].path, "GET /api/health");
  EXPECT_EQ(first[1].method + " " + first[1].path, "PUT /api/flightplan");
  EXPECT_EQ(first[1].body, R"({"callsign":"DLH4AB"})");
  EXPECT_EQ(first[2].method + " " + first[2].path, "PUT /api/position");
  EXPECT_EQ((*first[2].json)["latitude"], 0.0);
  EXPECT_EQ((*first[2].json)["squawk_code"], "0007");
  for (const auto& r : first) {
    EXPECT_EQ(r.header("X-API-Key"), KEY);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_TRUE(lines.has("Server health check: OK"));

  const XgpsSender sim(udp_port);
  sim.send_fix(11.34, 47.26, 600.0, 75.0, 0.0);
  ASSERT_TRUE(wait_for_position_with_latitude(47.26));
  client.update_squawk_code("7700");
  ASSERT_TRUE(server.wait_until(
      [](const auto& all) {
        for (const auto& r : all)
          if (r.json && r.json->contains("squawk_code") && (*r.json)["squawk_code"] == "7700") return true;
        return false;
      },
      10));
  client.stop();
  EXPECT_FALSE(client.running());
  EXPECT_FALSE(client.data_source()->running()) << "an owned feed is stopped";
  const auto all = server.requests();
  EXPECT_EQ(all.back().method + " " + all.back().path, "DELETE /api/position");
  EXPECT_TRUE(lines.has("Sent disconnect to server"));
  const auto sent = positions();
  const auto& fix = *sent[1].json;
  EXPECT_EQ(fix["altitude"], 600.0 * 3.28084);
  EXPECT_EQ(fix["vertical_speed"], 0.0);
  EXPECT_GE(client.messages_sent(), 1);
  for (const auto& l : lines.all()) EXPECT_THAT(l, ::testing::Not(HasSubstr(KEY))) << "the key never reaches the console";
  // Nothing after the disconnect.
  const auto count = server.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.requests().size(), count);
}

TEST_F(UplinkTest, AnUnreachableServerStillStartsTheSendThread) {
  auto o = options();
  o.server_url = "127.0.0.1:" + std::to_string(testing::free_tcp_port());
  o.departure_airport = "EDDF";
  TarvikClient client(o);
  client.start();
  EXPECT_TRUE(client.running());
  EXPECT_EQ(client.flight_plan_result().outcome, FlightPlanResult::Outcome::no_answer);
  EXPECT_NE(client.flight_plan_result().error, "");
  EXPECT_TRUE(lines.has("⚠ Warning: Could not reach server health endpoint: GET http://127.0.0.1:"));
  EXPECT_TRUE(lines.has("  Continuing anyway - will retry on first position update..."));
  EXPECT_TRUE(lines.has("atc!|[DEBUG ATC] ⚠ Warning: Could not register initial position: "));
  EXPECT_TRUE(lines.has("atc!|[DEBUG ATC]   Continuing anyway - will retry on first position update..."));
  EXPECT_TRUE(lines.has("atc!|[DEBUG ATC] ⚠ Warning: Flight plan registration failed, continuing anyway...") ||
              lines.has("No flight plan data"));
  client.stop();
  EXPECT_FALSE(lines.has("Sent disconnect to server"));
}

struct PlanCase {
  const char* name;
  Reply reply;
  bool registered;
  std::vector<std::string> critical_lines;
  // What flight_plan_result() gives the window afterwards.
  FlightPlanResult::Outcome outcome = FlightPlanResult::Outcome::registered;
  long status = 0;
  std::optional<std::string> detail{};
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class FlightPlanAnswers : public UplinkTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(FlightPlanAnswers, AreReportedLineByLine) {
  server.set_reply("PUT", "/api/flightplan", GetParam().reply);
  auto o = options();
  o.departure_airport = "eddf";
  o.arrival_airport = "XXXX";
  TarvikClient client(o);
  EXPECT_EQ(client.flight_plan_result().outcome, FlightPlanResult::Outcome::pending);
  EXPECT_EQ(client.register_flight_plan(), GetParam().registered);
  const FlightPlanResult result = client.flight_plan_result();
  EXPECT_EQ(result.outcome, GetParam().outcome);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.detail, GetParam().detail);
  std::vector<std::string> critical;
  for (const auto& l : lines.debug_lines())
    if (l.starts_with("atc!|")) critical.push_back(l.substr(5));
  std::vector<std::string> expected;
  for (std::string l : GetParam().critical_lines) {
    if (const auto at = l.find("{URL}"); at != std::string::npos) l.replace(at, 5, server.base_url());
    expected.push_back(l);
  }
  EXPECT_EQ(critical, expected);
  EXPECT_EQ(server.requests_for("PUT", "/api/flightplan").at(0).body, R"({"departure_airport":"EDDF","arrival_airport":"XXXX"})");
}

const char* const ERROR_LINE = "[DEBUG ATC] ERROR registering flight plan: HTTP ";
const std::string FOR_URL = " for PUT {URL}/api/flightplan";

INSTANTIATE_TEST_SUITE_P(
    Table, FlightPlanAnswers,
    ::testing::Values(
        PlanCase{"accepted", Reply::json(200, {{"message", "Plan stored"}}), true, {}},
        PlanCase{"accepted_without_message", Reply::json(201, nlohmann::ordered_json::array()), true, {}},
        PlanCase{"empty_2xx_body", Reply::text(200, ""), false,
                 {"[DEBUG ATC] ERROR registering flight plan: the answer to PUT {URL}/api/flightplan is not JSON",
                  "[DEBUG ATC]   No response object available"},
                 FlightPlanResult::Outcome::no_answer},
        PlanCase{"invalid_airport", Reply::json(400, {{"detail", "Invalid airport code: XXXX"}}), false,
                 {ERROR_LINE + std::string("400") + FOR_URL, "[DEBUG ATC]   Response status: 400",
                  R"([DEBUG ATC]   Response JSON: {"detail":"Invalid airport code: XXXX"})",
                  "[DEBUG ATC] Error (400 Bad Request): Invalid airport code: XXXX",
                  "[DEBUG ATC]   One or more airport codes are invalid"},
                 FlightPlanResult::Outcome::refused, 400, "Invalid airport code: XXXX"},
        PlanCase{"unprocessable", Reply::json(422, {{"detail", "field required"}}), false,
                 {ERROR_LINE + std::string("422") + FOR_URL, "[DEBUG ATC]   Response status: 422",
                  R"([DEBUG ATC]   Response JSON: {"detail":"field required"})",
                  "[DEBUG ATC] Error (422 Unprocessable Entity): field required"},
                 FlightPlanResult::Outcome::refused, 422, "field required"},
        PlanCase{"server_error_text", Reply::text(500, "<html>oops</html>"), false,
                 {ERROR_LINE + std::string("500") + FOR_URL, "[DEBUG ATC]   Response status: 500",
                  "[DEBUG ATC]   Response text: <html>oops</html>"},
                 FlightPlanResult::Outcome::refused, 500},
        PlanCase{"detail_not_text", Reply::json(400, {{"detail", {1, 2}}}), false,
                 {ERROR_LINE + std::string("400") + FOR_URL, "[DEBUG ATC]   Response status: 400",
                  R"([DEBUG ATC]   Response JSON: {"detail":[1,2]})", "[DEBUG ATC] Error (400 Bad Request): [1,2]",
                  R"([DEBUG ATC]   Response text: {"detail":[1,2]})"},
                 FlightPlanResult::Outcome::refused, 400},
        PlanCase{"other_status_without_detail", Reply::json(503, {{"error", "busy"}}), false,
                 {ERROR_LINE + std::string("503") + FOR_URL, "[DEBUG ATC]   Response status: 503",
                  R"([DEBUG ATC]   Response JSON: {"error":"busy"})", "[DEBUG ATC] Error (503): Unknown error"},
                 FlightPlanResult::Outcome::refused, 503}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tarvik
