// The client window's decisions, without widgets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui_logic.h"

namespace tarvik::gui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct CruiseCase {
  const char* name;
  const char* entry;
  std::optional<int> feet;
  std::optional<std::string> error;
  std::optional<std::string> corrected;
};

TEST(CruiseAltitude, Table) {
  const CruiseCase cases[] = {
      {"flight_level", "FL350", 35000, {}, {}},
      {"lower_case_with_blank", "fl 350", 35000, {}, {}},
      {"plain_feet", "35000", 35000, {}, {}},
      {"blanks_around", "  35000 ", 35000, {}, {}},
      {"plus_sign", "+1200", 1200, {}, {}},
      {"flight_level_zero", "FL0", 0, {}, {}},
      {"empty", "", {}, {}, {}},
      {"blank", "   ", {}, {}, {}},
      {"negative_flight_level", "FL-350", {},
       "Error: Invalid FL notation 'FL-350'. Must be positive. Corrected to FL350", "FL350"},
      {"flight_level_fraction", "FL350.5", {}, "Error: Invalid FL notation 'FL350.5'. Use format FL### (e.g., FL300)", {}},
      {"flight_level_empty", "FL", {}, "Error: Invalid FL notation 'FL'. Use format FL### (e.g., FL300)", {}},
      {"negative_feet", "-5000", {},
       "Error: Invalid cruise altitude '-5000'. Must be a positive number. Corrected to 5000", "5000"},
      {"unit_suffix", "35000ft", {},
       "Error: Invalid cruise altitude '35000ft'. Must be a number or FL notation (e.g., 30000 or FL300)", {}},
      {"quotes_trimmed_text", "  abc ", {},
       "Error: Invalid cruise altitude 'abc'. Must be a number or FL notation (e.g., 30000 or FL300)", {}},
      {"too_large_for_feet", "FL99999999", {}, "Error: Invalid FL notation 'FL99999999'. Use format FL### (e.g., FL300)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CruiseAltitude r = parse_cruise_altitude(c.entry);
    EXPECT_EQ(r.feet, c.feet);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.corrected_text, c.corrected);
  }
}

struct AtcCase {
  const char* name;
  AtcInputs in;
  std::optional<std::string> error;  // absent: valid
};

TEST(AtcValidation, Table) {
  const AtcCase cases[] = {
      {"north_pole_date_line", {"90", "180", "", "0", "0"}, {}},
      {"south_pole_west", {"-90", "-180", "", "360", ""}, {}},
      {"all_optional_empty", {"47.26", "11.34", "", "", ""}, {}},
      {"latitude_past_pole", {"90.0001", "0", "", "", ""}, "Latitude must be between -90.0 and 90.0"},
      {"latitude_first", {"", "abc", "", "", ""}, "Latitude is required"},
      {"longitude_missing", {"1", " ", "", "", ""}, "Longitude is required"},
      {"longitude_range", {"1", "-180.5", "", "", ""}, "Longitude must be between -180.0 and 180.0"},
      {"heading_range", {"1", "1", "", "360.5", ""}, "Heading must be between 0.0 and 360.0"},
      {"heading_negative", {"1", "1", "", "-1", ""}, "Heading must be between 0.0 and 360.0"},
      {"speed_negative", {"1", "1", "", "", "-0.1"}, "Ground speed must be >= 0.0"},
      {"any_altitude", {"1", "1", "-1500", "", ""}, {}},
      {"infinity_is_no_number", {"1", "1", "inf", "", ""}, "Invalid number format: could not read a decimal number from 'inf'"},
      {"bad_number_before_range", {"1", "1", "", "x360", ""},
       "Invalid number format: could not read a decimal number from 'x360'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AtcValidation v = validate_atc_position(true, c.in);
    EXPECT_EQ(v.valid, !c.error);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.position.has_value(), !c.error);
  }
}

TEST(AtcValidation, DecimalCommaQuotesTheInput) {
  const AtcValidation v = validate_atc_position(true, {"12,5", "1", "", "", ""});
  ASSERT_TRUE(v.error);
  EXPECT_THAT(*v.error, StartsWith("Invalid number format: "));
  EXPECT_THAT(*v.error, HasSubstr("'12,5'"));
}

TEST(AtcValidation, StoresTheValuesAndZeroVerticalSpeed) {
  const AtcValidation v = validate_atc_position(true, {" 47.26 ", "11.34", "1900", "75", "3"});
  ASSERT_TRUE(v.position);
  EXPECT_DOUBLE_EQ(v.position->latitude, 47.26);
  EXPECT_DOUBLE_EQ(v.position->longitude, 11.34);
  EXPECT_DOUBLE_EQ(v.position->altitude, 1900);
  EXPECT_DOUBLE_EQ(v.position->heading, 75);
  EXPECT_DOUBLE_EQ(v.position->ground_speed, 3);
  EXPECT_DOUBLE_EQ(v.position->vertical_speed, 0);
}

TEST(AtcValidation, OffModeIsValidAndStoresNothing) {
  const AtcValidation v = validate_atc_position(false, {"", "nonsense", "", "", ""});
  EXPECT_TRUE(v.valid);
  EXPECT_FALSE(v.position);
}

TEST(ControlStates, Table) {
  using S = ConnectionState;
  // Not connected with ATC off, ATC on; connecting; detecting; connected with ATC on.
  const ControlStates off = control_states(S::not_connected, false, true, false);
  EXPECT_EQ(off.connect_text, "Connect");
  EXPECT_TRUE(off.connect_enabled && off.entries && off.route && off.ferrolog && off.source_controls && off.ip_entry &&
              off.squawk);
  EXPECT_FALSE(off.atc_entries);

  const ControlStates on = control_states(S::not_connected, true, true, false);
  EXPECT_TRUE(on.connect_enabled && on.entries && on.route && on.atc_entries && on.ip_entry);
  EXPECT_FALSE(on.ferrolog || on.source_controls || on.squawk);

  const ControlStates connecting = control_states(S::connecting, false, true, false);
  EXPECT_EQ(connecting.connect_text, "Connecting...");
  EXPECT_FALSE(connecting.connect_enabled || connecting.entries || connecting.route || connecting.ferrolog ||
               connecting.source_controls || connecting.ip_entry || connecting.atc_entries);
  EXPECT_TRUE(connecting.squawk);

  EXPECT_EQ(control_states(S::detecting, false, true, true).connect_text, "Detecting sim...");

  const ControlStates connected = control_states(S::connected, true, true, false);
  EXPECT_EQ(connected.connect_text, "Disconnect");
  EXPECT_TRUE(connected.connect_enabled);
  EXPECT_FALSE(connected.squawk || connected.atc_entries || connected.entries);
}

TEST(ControlStates, SimulatorIpRule) {
  EXPECT_TRUE(simulator_ip_enabled(true, false));
  EXPECT_FALSE(simulator_ip_enabled(true, true));
  EXPECT_FALSE(simulator_ip_enabled(false, false));
  EXPECT_FALSE(simulator_ip_enabled(false, true));
}

TEST(Wheel, UnitsTruncateTowardZero) {
  EXPECT_EQ(wheel_scroll_units(240), -2);
  EXPECT_EQ(wheel_scroll_units(-120), 1);
  EXPECT_EQ(wheel_scroll_units(60), 0);
  EXPECT_EQ(wheel_scroll_units(-200), 1);
}

TEST(SimIndicator, Cases) {
  const double now = 1000.0;
  const SourceReading fresh{.receiving = true, .last_gps_time = 998.0};
  const SourceReading receiving_no_fix{.receiving = true, .last_gps_time = std::nullopt};
  const SourceReading silent{.receiving = false, .last_gps_time = std::nullopt};
  struct Case {
    const char* name;
    StatusInputs in;
    SimCase kind;
    std::string text;
  };
  const Case cases[] = {
      {"atc_while_connected", {.connected_with_client = true, .atc_mode = true, .client_source = fresh, .now = now},
       SimCase::atc, "ATC Mode: Fixed Position"},
      {"client_fresh", {.connected_with_client = true, .client_source = fresh, .now = now}, SimCase::fresh,
       "Receiving (last: 2.0s ago)"},
      {"client_without_fix", {.connected_with_client = true, .client_source = receiving_no_fix, .now = now},
       SimCase::no_data, "No data received"},
      {"connected_ignores_monitor", {.connected_with_client = true, .client_source = silent, .last_udp_time = 999.5, .now = now},
       SimCase::no_data, "No data received"},
      {"atc_off_not_connected_shared", {.shared_source = fresh, .last_udp_time = 900.0, .now = now}, SimCase::fresh,
       "Receiving (last: 2.0s ago)"},
      {"silent_shared_falls_to_monitor", {.shared_source = silent, .last_udp_time = 994.8, .now = now}, SimCase::stale,
       "Stale data (5.2s old)"},
      {"monitor_just_now", {.last_udp_time = 1000.0, .now = now}, SimCase::fresh, "Receiving (last: 0.0s ago)"},
      {"monitor_exactly_five", {.last_udp_time = 995.0, .now = now}, SimCase::stale, "Stale data (5.0s old)"},
      {"nothing_ever", {.now = now}, SimCase::not_ready, "Sim Not Ready \u2014 please spawn somewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SimStatus s = choose_sim_status(c.in);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.text(), c.text);
  }
}

TEST(Health, Outcomes) {
  const auto answer = [](long status, std::string body) {
    return HttpResult{.response = HttpResponse{.status = status, .body = std::move(body)}, .error = {}};
  };
  struct Case {
    const char* name;
    HttpResult result;
    bool online;
    std::string text_prefix;
    bool logs;
  };
  const Case cases[] = {
      {"uptime_rounded", answer(200, R"({"uptime_seconds": 12345.6})"), true, "OK (uptime: 12346s)", false},
      {"uptime_tie_to_even", answer(200, R"({"uptime_seconds": 2.5})"), true, "OK (uptime: 2s)", false},
      {"no_uptime", answer(200, R"({"status": "ok"})"), true, "OK (uptime: 0s)", false},
      {"unavailable", answer(503, "down"), false, "Health check error: 503", false},
      {"server_log_body", answer(200, "INFO: started\n"), false, "Server unreachable: ", true},
      {"unreachable", HttpResult{.response = std::nullopt, .error = "GET http://127.0.0.1:9/api/health: Connection refused"},
       false, "Server unreachable: Connection refused", false},
      {"not_json", answer(200, "<html>"), false, "Server unreachable: the server's answer is not JSON (line 1, column 1)",
       false},
      {"too_large", HttpResult{.response = std::nullopt, .error = "GET http://127.0.0.1:9/api/health: answer larger than 1 MiB"},
       false, "Server answer too large (over 1 MiB)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HealthOutcome h = interpret_health(c.result);
    EXPECT_EQ(h.online, c.online);
    EXPECT_THAT(h.status_text, StartsWith(c.text_prefix));
    EXPECT_EQ(h.server_logs_in_response, c.logs);
  }
  // The reason without the request's name is still cut at 50 characters.
  const HttpResult long_reason{.response = std::nullopt, .error = "GET http://h/api/health: " + std::string(80, 'x')};
  EXPECT_EQ(interpret_health(long_reason).status_text, "Server unreachable: " + std::string(50, 'x'));
}

TEST(Probe, RequestNaming) {
  EXPECT_EQ(name_failed_request("GET http://127.0.0.1:9/api/health: Connection refused"), "GET /api/health");
  EXPECT_EQ(name_failed_request("HEALTH check"), "GET /api/health");
  EXPECT_EQ(name_failed_request("PUT http://127.0.0.1:9/api/position: Connection refused"), "PUT /api/position");
  EXPECT_EQ(name_failed_request("Position rejected"), "PUT /api/position");
  EXPECT_EQ(name_failed_request("timed out"), "unknown request");
}

TEST(Probe, BodyMembersInOrder) {
  const auto zero = build_probe_body(std::nullopt, 1700000000.5);
  EXPECT_EQ(zero.dump(), R"({"latitude":0.0,"longitude":0.0,"altitude":0.0,"track":0.0,"ground_speed":0.0,)"
                         R"("vertical_speed":0.0,"timestamp":1700000000.5})");
  const GPSData fix(47.26, 11.34, 1900, 75, 72, 90, -300, 120, "", DataSourceType::UDP);
  const auto with_fix = build_probe_body(fix, 1.0);
  EXPECT_EQ(with_fix["track"], 75.0);
  EXPECT_EQ(with_fix["ground_speed"], 120.0);
  EXPECT_EQ(with_fix["vertical_speed"], -300.0);
}

TEST(Traffic, QueryUsesTheShortestForm) {
  const HttpQuery q = traffic_query(47.26, 0.0);
  ASSERT_EQ(q.size(), 3U);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"lat", "47.26"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"lon", "0.0"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"radius_miles", "50.0"}));
}

TEST(Traffic, FindsTheFirstOwnEntry) {
  const auto body = nlohmann::json::parse(R"({"traffic": [
      {"icao_address": "ABCDEF", "callsign": "OTHER1"},
      {"icao_address": "123ABC", "callsign": "MINE1"},
      {"icao_address": "123ABC", "callsign": "MINE2"}]})");
  EXPECT_EQ(find_own_callsign(body, std::string("123ABC")), std::optional<std::string>("MINE1"));
  EXPECT_EQ(find_own_callsign(body, std::string("123abc")), std::nullopt) << "the comparison is exact";
  EXPECT_EQ(find_own_callsign(body, std::nullopt), std::nullopt);
  EXPECT_EQ(find_own_callsign(nlohmann::json::parse(R"({"other": 1})"), std::string("123ABC")), std::nullopt);
  EXPECT_EQ(find_own_callsign(nlohmann::json::parse(R"({"traffic": [{"icao_address": "123ABC"}]})"), std::string("123ABC")),
            std::optional<std::string>(""));
  EXPECT_THROW(find_own_callsign(nlohmann::json::parse("[1]"), std::string("123ABC")), std::runtime_error);
  EXPECT_THROW(find_own_callsign(nlohmann::json::parse(R"({"traffic": 3})"), std::string("123ABC")), std::runtime_error);
}

}  // namespace
}  // namespace tarvik::gui
