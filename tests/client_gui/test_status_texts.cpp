// The window's words: the server's own, ours for failures, the indicator and the status strip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "json_limits.h"
#include "status_texts.h"

namespace tarvik::gui {
namespace {

TEST(ServerWords, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> text;  // absent: the answer says nothing
    bool from_detail;
  };
  const std::string long_text = std::string(150, 'a') + " " + std::string(150, 'b');
  const Case cases[] = {
      {"detail text", R"({"detail": "invalid airport code"})", "invalid airport code", true},
      {"list of fields",
       R"({"detail": [{"loc": ["body", "departure_airport"], "msg": "field required", "type": "missing"},
                      {"loc": ["body", "arrival_airport"], "msg": "field required"}]})",
       "departure_airport: field required; arrival_airport: field required", true},
      {"location outside the body", R"({"detail": [{"loc": ["query", "lat"], "msg": "not a number"}]})",
       "query.lat: not a number", true},
      {"list item without a location", R"({"detail": [{"msg": "too many requests"}, "later"]})",
       "too many requests; later", true},
      {"detail of another kind", R"({"detail": {"code": 7}})", R"({"code":7})", true},
      {"no detail: the text", R"({"error": "nope"})", R"({"error": "nope"})", false},
      {"plain text, lines made one", "down for\n  maintenance\r\n", "down for maintenance", false},
      {"long text cut at 200", long_text, std::string(150, 'a') + " " + std::string(49, 'b') + "\u2026", false},
      {"empty", "", std::nullopt, false},
      {"only blanks", " \n\t", std::nullopt, false},
      {"null detail: the text", R"({"detail": null})", R"({"detail": null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = server_words(c.body);
    ASSERT_EQ(w.has_value(), c.text.has_value());
    if (!w) continue;
    EXPECT_EQ(w->text, *c.text);
    EXPECT_EQ(w->from_detail, c.from_detail);
  }
  EXPECT_EQ(server_words(long_text)->full, long_text) << "the whole text, for the tooltip";
  EXPECT_EQ(status_with_words(503, R"({"detail": "down for maintenance"})").text, "HTTP 503: down for maintenance");
  EXPECT_EQ(status_with_words(500, "").text, "HTTP 500");
}

TEST(OurWords, JsonFailures) {
  const auto words_of = [](std::string_view body) {
    try {
      (void)parse_json_bounded(body);
    } catch (const std::exception& e) {
      return failure_in_our_words(e);
    }
    return std::string("parsed");
  };
  EXPECT_EQ(words_of("<html>"), "the server's answer is not JSON (line 1, column 1)");
  EXPECT_EQ(words_of("{\"a\": 1,\n  ]"), "the server's answer is not JSON (line 2, column 3)");
  EXPECT_EQ(words_of(""), "the server's answer is empty");
  EXPECT_EQ(words_of("{\"a\":"), "the server's answer ends early (line 1, column 6)");
  EXPECT_EQ(words_of(std::string(100, '[')), "the server's answer is nested too deeply");
  try {
    (void)nlohmann::json::parse("\"x\"").get<int>();
  } catch (const std::exception& e) {
    EXPECT_EQ(failure_in_our_words(e), "the server's answer is not in the expected form");
  }
  EXPECT_EQ(failure_in_our_words(std::runtime_error("disk full")), "disk full");
}

TEST(OurWords, TransportFailures) {
  EXPECT_EQ(failure_reason("GET http://127.0.0.1:9/api/health: Connection refused"), "Connection refused");
  EXPECT_EQ(failure_reason("PUT https://h.example/api/position: no complete answer within 10 s"),
            "no complete answer within 10 s");
  EXPECT_EQ(failure_reason("Connection refused"), "Connection refused");
  EXPECT_EQ(failure_reason("Position rejected: maybe"), "Position rejected: maybe") << "no method first";
  for (const char* cap : {"GET http://h/api/health: answer larger than 1 MiB",
                          "GET http://h/api/health: the server's answer is larger than 1 MiB"})
    EXPECT_TRUE(answer_too_large(cap)) << cap;
  EXPECT_FALSE(answer_too_large("GET http://larger than/: Connection refused"));
  EXPECT_EQ(unreachable_reason("GET http://h/api/health: Connection refused"), "server unreachable: Connection refused");
  EXPECT_EQ(unreachable_reason("GET http://h/api/health: answer larger than 1 MiB"),
            "server answer too large (over 1 MiB)");
  EXPECT_EQ(failed_connect_reason("server error 503"), "server error (HTTP 503)");
  EXPECT_EQ(failed_connect_reason("server unreachable"), "server unreachable");
}

TEST(ServerIndicatorText, Table) {
  struct Case {
    const char* name;
    ServerIndicatorInputs in;
    bool green;
    std::string text;
  };
  const Case cases[] = {
      {"connected", {.connected_with_client = true, .online = true, .health_status = "OK (uptime: 10s)"}, true,
       "OK (uptime: 10s)"},
      {"plan refused",
       {.connected_with_client = true, .online = true, .health_status = "OK (uptime: 10s)",
        .flight_plan_note = "flight plan refused"},
       true, "OK (uptime: 10s) \u2014 flight plan refused"},
      {"plan refused, server down",
       {.connected_with_client = true, .health_status = "Health check error: 503",
        .flight_plan_note = "flight plan not registered"},
       false, "Health check error: 503 \u2014 flight plan not registered"},
      {"not connected", {}, false, "Not connected"},
      {"after a failed connect", {.not_connected_reason = invalid_key_reason()}, false,
       "Not connected \u2014 invalid API key (HTTP 401)"},
      {"after a server error", {.not_connected_reason = server_error_reason(500)}, false,
       "Not connected \u2014 server error (HTTP 500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerIndicator i = server_indicator(c.in);
    EXPECT_EQ(i.green, c.green);
    EXPECT_EQ(i.text, c.text);
  }
}

// The strip's texts as the user guide quotes them.
TEST(StatusStrip, Table) {
  const double now = 1'700'000'000.0;
  const std::string at = local_clock_text(now - 30);
  const auto connected = [&](StripInputs in) {
    in.connected = true;
    in.client_running = true;
    in.now = now;
    return in;
  };
  struct Case {
    const char* name;
    StripInputs in;
    StripCell StripTexts::*cell;
    std::string text;
    Tone tone;
  };
  const Case cases[] = {
      {"sim receiving", connected({.sim = SimCase::fresh, .last_fix_time = now - 0.4}), &StripTexts::simulator,
       "receiving, last fix 0.4 s ago", Tone::good},
      {"sim silent", connected({.sim = SimCase::no_data, .last_fix_time = now - 12.3}), &StripTexts::simulator,
       "silent, last fix 12 s ago", Tone::warn},
      {"sim no fix yet", connected({.sim = SimCase::no_data}), &StripTexts::simulator, "no data", Tone::warn},
      {"sim not ready", {.sim = SimCase::not_ready}, &StripTexts::simulator, "not ready: spawn in the simulator",
       Tone::idle},
      {"sim atc", connected({.sim = SimCase::atc}), &StripTexts::simulator, "fixed position (ATC mode)", Tone::good},
      {"server failed connect", {.server = {false, "Not connected \u2014 invalid API key (HTTP 401)"}},
       &StripTexts::server, "Not connected \u2014 invalid API key (HTTP 401)", Tone::bad},
      {"server plainly off", {.server = {false, "Not connected"}}, &StripTexts::server, "Not connected", Tone::idle},
      {"uplink not connected", {}, &StripTexts::uplink, "not connected", Tone::idle},
      {"uplink starting", {.connected = true}, &StripTexts::uplink, "starting", Tone::idle},
      {"uplink waiting", connected({}), &StripTexts::uplink, "waiting for the first position", Tone::idle},
      {"uplink sending", connected({.last_send_ok = true, .last_send_at = now - 0.5}), &StripTexts::uplink, "sending",
       Tone::good},
      {"uplink withdrawn", connected({.withdrawn = true, .silent_since = now - 30}), &StripTexts::uplink,
       "withdrawn: simulator feed silent since " + at, Tone::warn},
      {"uplink failing",
       connected({.last_send_at = now, .failing_since = now - 30, .failure_reason = "HTTP 503: down for maintenance"}),
       &StripTexts::uplink, "failing since " + at + ": HTTP 503: down for maintenance", Tone::bad},
      {"phase", connected({.flight_phase = "cruising"}), &StripTexts::phase, "cruising", Tone::idle},
      {"altitude and speed", connected({.altitude_ft = 9000.4, .ground_speed_kt = 119.6}), &StripTexts::altitude_speed,
       "9000 ft, 120 kt", Tone::idle},
      {"no altitude while not connected", {.altitude_ft = 9000.0}, &StripTexts::altitude_speed, "\u2014", Tone::idle},
      {"squawk", {.squawk = "7000"}, &StripTexts::squawk, "7000", Tone::idle},
      {"log off", connected({}), &StripTexts::flight_log, "off", Tone::idle},
      {"log recording", connected({.flight_log_on = true}), &StripTexts::flight_log, "recording", Tone::idle},
      {"log ticked before connect", {.flight_log_on = true}, &StripTexts::flight_log, "on", Tone::idle},
      {"log written", {.flight_log_written = "C:\\Users\\p\\Documents\\Tarvik\\Flight logs\\Ferrolog_LOWI-EDDM.csv"},
       &StripTexts::flight_log, "written: Ferrolog_LOWI-EDDM.csv", Tone::good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StripCell cell = strip_texts(c.in).*(c.cell);
    EXPECT_EQ(cell.text, c.text);
    EXPECT_EQ(cell.tone, c.tone);
  }
  const StripInputs written{.flight_log_written = "/home/p/Ferrolog_A.csv"};
  EXPECT_EQ(strip_texts(written).flight_log.tooltip, "/home/p/Ferrolog_A.csv") << "the path as tooltip";
}

}  // namespace
}  // namespace tarvik::gui
