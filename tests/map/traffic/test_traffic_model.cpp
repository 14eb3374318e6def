#include "traffic_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "config_utils.h"

namespace tarvik::map {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TrafficReport report(std::string icao, double lat, double lon, std::optional<double> alt = std::nullopt) {
  TrafficReport r;
  r.icao_address = std::move(icao);
  r.callsign = "C" + r.icao_address;
  r.latitude = lat;
  r.longitude = lon;
  r.altitude_ft = alt;
  return r;
}

// The answer's text as the reader reads it; a failure to read it fails the test.
ParsedTraffic read(std::string text) {
  auto parsed = parse_traffic_text(text);
  if (const auto* failure = std::get_if<JsonParseFailure>(&parsed)) {
    ADD_FAILURE() << "not read, at byte " << failure->byte << ": " << text.substr(0, 200);
    return {};
  }
  return std::get<ParsedTraffic>(std::move(parsed));
}

ParsedTraffic read_json(const nlohmann::json& body) { return read(body.dump()); }

std::vector<std::string> keys(const std::vector<TrafficAircraft>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.key);
  return out;
}

TEST(TrafficAnswer, ReadsUsableEntriesAndCountsTheRest) {
  const ParsedTraffic parsed = read(R"({"traffic": [
    {"icao_address": "ABC123", "callsign": "DLH4", "latitude": 47.26, "longitude": 11.39, "altitude": 35000.0,
     "track": 270.0, "ground_speed": 450.0, "vertical_speed": -500.0, "squawk_code": "1000", "last_update": 17.5,
     "airplane_model": "A320"},
    {"callsign": "NOICAO", "latitude": 1, "longitude": 2, "heading": 90, "altitude": "high"},
    {"icao_address": "ABC123", "callsign": "AGAIN", "latitude": 0, "longitude": 0},
    {"icao_address": "", "callsign": "", "latitude": 0, "longitude": 0},
    {"icao_address": "NOPOS1", "latitude": null, "longitude": 3},
    {"icao_address": "BADLAT", "latitude": 91.0, "longitude": 3},
    "not an object"
  ], "count": 7})");
  EXPECT_EQ(parsed.skipped, 5u);
  ASSERT_EQ(parsed.aircraft.size(), 2u);
  const TrafficReport& a = parsed.aircraft[0];
  EXPECT_EQ(a.key(), "ABC123");
  EXPECT_EQ(a.callsign, "DLH4");
  EXPECT_DOUBLE_EQ(a.latitude, 47.26);
  EXPECT_EQ(a.altitude_ft, 35000.0);
  EXPECT_EQ(a.track_deg, 270.0);
  EXPECT_EQ(a.ground_speed_kt, 450.0);
  EXPECT_EQ(a.vertical_speed_fpm, -500.0);
  EXPECT_EQ(a.squawk_code, "1000");
  EXPECT_EQ(a.last_update, 17.5);
  EXPECT_EQ(a.aircraft_model, "A320");
  EXPECT_FALSE(a.departure);
  EXPECT_TRUE(a.extra.empty());
  const TrafficReport& b = parsed.aircraft[1];
  EXPECT_EQ(b.key(), "CS:NOICAO");
  EXPECT_EQ(b.heading_deg, 90.0);
  EXPECT_FALSE(b.altitude_ft);  // a text is no altitude
  EXPECT_FALSE(b.track_deg);

  EXPECT_TRUE(read("{}").aircraft.empty());
  for (const char* wrong : {"[]", R"({"traffic": "none"})", R"({"traffic": {"a": 1}})", "null", R"({"traffic": [], "traffic": []})"}) {
    std::string text = wrong;
    EXPECT_THROW(parse_traffic_text(text), std::runtime_error) << wrong;
  }
}

TEST(TrafficAnswer, KeepsTheFlightPlanMembersAndBoundsEveryText) {
  const std::string huge(300000, 'X');
  nlohmann::json body = nlohmann::json::parse(R"({"traffic": [
    {"icao_address": "AAA111", "callsign": "SAS12", "latitude": 1, "longitude": 2, "squawk_code": "7000",
     "airplane_model": "Boeing 737-800", "departure_airport": "EKCH", "arrival_airport": "LOWI",
     "airplane_livery": "SAS", "route": ["A", "B"], "note": null},
    {"icao_address": "BBB222", "callsign": "X", "latitude": 1, "longitude": 2,
     "aircraft_type": "C172", "departure": "LOWI", "arrival": "  ", "airplane_model": ""}
  ]})");
  body["traffic"].push_back({{"icao_address", "CCC333"}, {"callsign", huge}, {"latitude", 0}, {"longitude", 0},
                             {"airplane_model", huge}, {"squawk_code", "12\n34"}, {"departure_airport", "ED\tDF"}});
  const ParsedTraffic parsed = read_json(body);
  ASSERT_EQ(parsed.aircraft.size(), 3u);
  const TrafficReport& a = parsed.aircraft[0];
  EXPECT_EQ(a.squawk_code, "7000");
  EXPECT_EQ(a.aircraft_model, "Boeing 737-800");
  EXPECT_EQ(a.departure, "EKCH");
  EXPECT_EQ(a.arrival, "LOWI");
  EXPECT_EQ(a.extra, nlohmann::json({{"airplane_livery", "SAS"}}));  // no lists, no nulls
  const TrafficReport& b = parsed.aircraft[1];
  EXPECT_EQ(b.aircraft_model, "C172");  // an empty model gives way to the next name
  EXPECT_EQ(b.departure, "LOWI");
  EXPECT_FALSE(b.arrival);  // blank is absent
  const TrafficReport& c = parsed.aircraft[2];
  EXPECT_EQ(c.callsign, std::string(MAX_CALLSIGN_CHARS, 'X'));
  EXPECT_EQ(c.aircraft_model, std::string(MAX_MODEL_CHARS, 'X'));
  EXPECT_EQ(c.squawk_code, "1234");  // control characters left out
  EXPECT_EQ(c.departure, "EDDF");
}

TEST(TrafficAnswer, ControlCharactersLeaveTexts) {
  nlohmann::json body = {{"traffic", nlohmann::json::array()}};
  body["traffic"].push_back({{"icao_address", "AAA111"}, {"callsign", "DLH\n4\u0007"}, {"latitude", 0}, {"longitude", 0}});
  const ParsedTraffic parsed = read_json(body);
  ASSERT_EQ(parsed.aircraft.size(), 1u);
  EXPECT_EQ(parsed.aircraft[0].callsign, "DLH4");
}

TEST(TrafficAnswer, ReadsMembersAsAJsonObjectKeepsThem) {
  const ParsedTraffic parsed = read(R"({"count": 3, "traffic": [
    {"icao_address": "AAA111", "latitude": 1, "longitude": 2, "latitude": "north", "callsign": "LOST"},
    {"icao_address": "BBB222", "callsign": "X", "latitude": 5, "longitude": 6, "altitude": 100, "altitude": 200,
     "route": {"latitude": 99, "longitude": [1, {"callsign": "DEEP"}], "icao_address": "INNER"}, "callsign": "KEPT",
     "e1": 1, "e2": -2, "e3": 1.5, "e4": true, "e5": "t", "e6": 6, "e7": 7, "e8": 8, "e9": 9, "e2": 22, "e5": null},
    [{"icao_address": "INLIST", "latitude": 1, "longitude": 1}],
    {"icao_address": "CCC333", "latitude": 7, "longitude": 8, "track": {"deg": 90}, "squawk_code": 7000}
  ], "after": {"traffic": [1]}})");
  // Within an entry the last of a name counts.
  EXPECT_EQ(parsed.skipped, 2u);  // AAA111's latitude is a text at last; the list in the list
  ASSERT_EQ(parsed.aircraft.size(), 2u);
  const TrafficReport& b = parsed.aircraft[0];
  EXPECT_EQ(b.key(), "BBB222");
  EXPECT_EQ(b.callsign, "KEPT");  // nothing inside "route" reaches the entry
  EXPECT_EQ(b.latitude, 5.0);
  EXPECT_EQ(b.altitude_ft, 200.0);
  // The first eight other members in the answer's order, a repeated one with its last value,
  // and a null one gone; numbers keep their kind.
  EXPECT_EQ(b.extra, nlohmann::json({{"e1", 1}, {"e2", 22}, {"e3", 1.5}, {"e4", true}, {"e6", 6}, {"e7", 7}, {"e8", 8}}));
  EXPECT_TRUE(b.extra["e2"].is_number_integer());
  const TrafficReport& c = parsed.aircraft[1];
  EXPECT_EQ(c.key(), "CCC333");
  EXPECT_FALSE(c.track_deg);
  EXPECT_FALSE(c.squawk_code);  // a number is no squawk text
}

TEST(TrafficAnswer, TextThatIsNotJsonGivesNoAircraftAndSaysWhereAJsonReaderStops) {
  const std::string entry = R"({"icao_address": "AAA111", "latitude": 1, "longitude": 2})";
  const std::vector<std::string> texts = {
      "INFO: Started server process",
      "",
      // Cut off after a good entry: nothing of it is handed on.
      "{\"traffic\": [" + entry + ",\n  {\"icao",
      "{\"traffic\": [" + entry + "]} x",
      // No object, and broken: the break is what it says.
      "[1, 2",
      "{\"traffic\": [" + entry + ", \"caf\xc3\xa9\", tru]}",
      "{\"traffic\": [" + entry + ", " + std::string(70, '[') + std::string(70, ']') + "]}",
  };
  for (const std::string& text : texts) {
    std::string readable = text;
    const auto parsed = parse_traffic_text(readable);
    const auto* failure = std::get_if<JsonParseFailure>(&parsed);
    ASSERT_NE(failure, nullptr) << text;
    const auto reference = parse_json_bounded_or_failure(text);
    ASSERT_TRUE(std::holds_alternative<JsonParseFailure>(reference)) << text;
    const JsonParseFailure& expected = std::get<JsonParseFailure>(reference);
    EXPECT_EQ(failure->kind, expected.kind) << text;
    EXPECT_EQ(failure->byte, expected.byte) << text;
    EXPECT_EQ(failure->position, expected.position) << text;
  }
  std::string cut = "{\"traffic\": [" + entry + ",\n  {\"icao";
  EXPECT_EQ(std::get<JsonParseFailure>(parse_traffic_text(cut)).position, (TextPosition{2, 9}));
}

TEST(TrafficAnswer, ControllersAreStations) {
  struct Row {
    const char* callsign;
    bool station;
  };
  const Row rows[] = {
      {"ATC_EDDF_GROUND", true}, {"atc_lowi_twr", true}, {"EDDF_TWR", true},  {"EDDF_N_APP", true},
      {"EDGG_CTR", true},        {" LOWW_ATIS ", true},  {"KJFK_DEL", true},  {"DLH4", false},
      {"", false},               {"ATC", false},         {"ATC_EDDF", false}, {"TWR", false},
      {"EDDF__TWR", false},      {"EDDFX_TWR", false},   {"N123_GND", true},  {"ED_TWR", false},
      {"EDDF_TWR_X", false},     {"EDDF-TWR", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_station_callsign(row.callsign), row.station) << row.callsign;
  TrafficModel model;
  auto r = report("AAA111", 50.0, 8.5);
  r.callsign = "EDDF_TWR";
  r.station = true;
  model.update({r}, 10.0);
  ASSERT_NE(model.find("AAA111"), nullptr);
  EXPECT_TRUE(model.find("AAA111")->station);
}

TEST(TrafficAnswer, NumbersPastTheRangeOfADoubleBecomeNull) {
  struct Row {
    const char* text;
    const char* blanked;
    std::size_t count;
  };
  const Row rows[] = {
      {R"({"a": 1e999})", R"({"a": null })", 1},
      {R"({"a": -4E+400, "b": 2})", R"({"a": null   , "b": 2})", 1},
      {R"({"a": 1.7976931348623157e308})", R"({"a": 1.7976931348623157e308})", 0},  // the largest double
      {R"({"a": 1.8e308})", R"({"a": null   })", 1},
      {R"({"a": 0.000001e313})", R"({"a": 0.000001e313})", 0},  // 1e307
      {R"({"a": 1e-999})", R"({"a": 1e-999})", 0},              // too small is zero
      {R"({"a": 0e999})", R"({"a": 0e999})", 0},
      {R"({"a": "1e999", "b\"1e999": [1e999, 5]})", R"({"a": "1e999", "b\"1e999": [null , 5]})", 1},
  };
  for (const Row& row : rows) {
    std::string text = row.text;
    EXPECT_EQ(blank_numbers_out_of_range(text), row.count) << row.text;
    EXPECT_EQ(text, row.blanked) << row.text;
  }
  // A 400-digit integer is past the range too.
  std::string digits = "[" + std::string(400, '9') + "]";
  EXPECT_EQ(blank_numbers_out_of_range(digits), 1u);
  EXPECT_EQ(nlohmann::json::parse(digits), nlohmann::json::parse("[null]"));
}

TEST(TrafficModelUpdate, AddsUpdatesAndTakesTrackAsGivenOrDerived) {
  TrafficModel model;
  auto given = report("AAAAAA", 47.0, 11.0, 5000);
  given.track_deg = 123.0;
  auto heading_only = report("BBBBBB", 10.0, 10.0);
  heading_only.heading_deg = 45.0;
  auto none = report("CCCCCC", 0.0, 0.0);
  auto s = model.update({given, heading_only, none}, 100.0);
  EXPECT_EQ(s.added, 3u);
  EXPECT_EQ(s.updated, 0u);
  EXPECT_EQ(model.find("AAAAAA")->track_deg, 123.0);
  EXPECT_EQ(model.find("BBBBBB")->track_deg, 45.0);
  EXPECT_FALSE(model.find("CCCCCC")->track_deg);  // one position gives no direction

  none.longitude = 0.1;  // due east
  given.latitude = 47.1;
  given.altitude_ft = 6000;
  s = model.update({given, none}, 105.0);
  EXPECT_EQ(s.added, 0u);
  EXPECT_EQ(s.updated, 2u);
  const TrafficAircraft& c = *model.find("CCCCCC");
  ASSERT_TRUE(c.track_deg);
  EXPECT_NEAR(*c.track_deg, 90.0, 1e-6);
  EXPECT_TRUE(c.track_derived);
  const TrafficAircraft& a = *model.find("AAAAAA");
  EXPECT_EQ(a.altitude_ft, 6000.0);
  EXPECT_EQ(a.first_seen_t, 100.0);
  EXPECT_EQ(a.heard_t, 105.0);
  EXPECT_THAT(a.trail, ElementsAre(TrailPoint{47.0, 11.0, 5000.0, 100.0}, TrailPoint{47.1, 11.0, 6000.0, 105.0}));
  EXPECT_EQ(model.find("BBBBBB")->heard_t, 100.0);  // not listed: ages
}

TEST(TrafficModelUpdate, AnswerThatIsNotNewerChangesNoPositionOrAge) {
  TrafficModel model;
  auto r = report("AAAAAA", 1.0, 1.0);
  r.last_update = 50.0;
  model.update({r}, 100.0);
  // The server repeats the same report: nothing heard anew.
  r.latitude = 2.0;
  r.callsign = "RENAMED";
  model.update({r}, 110.0);
  EXPECT_EQ(model.find("AAAAAA")->heard_t, 100.0);
  EXPECT_EQ(model.find("AAAAAA")->latitude, 1.0);
  EXPECT_EQ(model.find("AAAAAA")->callsign, "RENAMED");
  // An answer older than what the model holds is ignored.
  r.last_update = 60.0;
  model.update({r}, 90.0);
  EXPECT_EQ(model.find("AAAAAA")->latitude, 1.0);
}

TEST(TrafficModelTrail, BoundedByCountAndAgeAndOnePointWhileStill) {
  TrafficModel model;
  for (int i = 0; i < 25; ++i) model.update({report("AAAAAA", 0.01 * i, 0.0)}, 100.0 + i);
  const auto& trail = model.find("AAAAAA")->trail;
  ASSERT_EQ(trail.size(), MAX_TRAIL_POINTS);
  EXPECT_DOUBLE_EQ(trail.front().latitude, 0.05);
  EXPECT_DOUBLE_EQ(trail.back().latitude, 0.24);

  TrafficModel slow;
  for (int i = 0; i < 6; ++i) slow.update({report("BBBBBB", 0.01 * i, 0.0)}, 100.0 + 50.0 * i);
  // At 350 only points of the last 120 s stay: 250, 300, 350.
  EXPECT_EQ(slow.find("BBBBBB")->trail.size(), 3u);
  EXPECT_EQ(slow.find("BBBBBB")->trail.front().t, 250.0);

  TrafficModel still;
  for (int i = 0; i < 5; ++i) still.update({report("CCCCCC", 3.0, 4.0)}, 100.0 + i);
  EXPECT_THAT(still.find("CCCCCC")->trail, ElementsAre(TrailPoint{3.0, 4.0, std::nullopt, 104.0}));
}

TEST(TrafficModelFade, OpacityFallsAfterFadeTimeAndAircraftGoAtGoneTime) {
  struct Row {
    double age;
    double opacity;
  };
  for (const Row& row : {Row{0.0, 1.0}, Row{FADE_AFTER_S, 1.0}, Row{(FADE_AFTER_S + GONE_AFTER_S) / 2, 0.5},
                         Row{GONE_AFTER_S, 0.0}, Row{GONE_AFTER_S + 100, 0.0}, Row{-5.0, 1.0}}) {
    EXPECT_DOUBLE_EQ(fade_opacity(row.age), row.opacity) << "age " << row.age;
  }

  TrafficModel model;
  model.update({report("AAAAAA", 1, 1), report("BBBBBB", 2, 2)}, 1000.0);
  model.update({report("BBBBBB", 2, 2.5)}, 1020.0);
  const auto& a = *model.find("AAAAAA");
  EXPECT_DOUBLE_EQ(model.opacity(a, 1000.0 + FADE_AFTER_S), 1.0);
  EXPECT_LT(model.opacity(a, 1000.0 + FADE_AFTER_S + 1), 1.0);
  EXPECT_EQ(model.expire(1000.0 + GONE_AFTER_S - 0.5), 0u);
  EXPECT_EQ(model.update({}, 1000.0 + GONE_AFTER_S).removed, 1u);
  EXPECT_EQ(model.find("AAAAAA"), nullptr);
  EXPECT_NE(model.find("BBBBBB"), nullptr);
  EXPECT_EQ(model.expire(1020.0 + GONE_AFTER_S), 1u);
  EXPECT_TRUE(model.empty());
}

TEST(TrafficModelCopy, SharesAircraftUntilEitherSideChangesOne) {
  TrafficModel original(TrafficModel::Options{.max_trail_age_s = 6.0});
  original.update({report("AAAAAA", 1.0, 1.0), report("BBBBBB", 2.0, 2.0), report("CCCCCC", 3.0, 3.0)}, 100.0);
  const TrafficModel first = original;
  EXPECT_EQ(first.find("AAAAAA"), original.find("AAAAAA"));  // one aircraft, two indexes

  // The original moves on: the copy keeps what it had, and what did not change stays shared.
  original.update({report("AAAAAA", 1.5, 1.0)}, 105.0);
  EXPECT_EQ(first.find("AAAAAA")->latitude, 1.0);
  EXPECT_EQ(first.find("AAAAAA")->trail.size(), 1u);
  EXPECT_EQ(original.find("AAAAAA")->trail.size(), 2u);
  EXPECT_EQ(first.find("BBBBBB"), original.find("BBBBBB"));

  // A copy of a copy, changed on its own: its sources stay as they were.
  TrafficModel second = first;
  second.set_own_position(9.0, 9.0, 100.0, 50.0, 0.0, 106.0);
  second.update({report("CCCCCC", 3.5, 3.0)}, 107.0);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first.find("CCCCCC")->latitude, 3.0);
  EXPECT_EQ(original.find("CCCCCC")->latitude, 3.0);
  EXPECT_EQ(second.find("CCCCCC")->latitude, 3.5);
  EXPECT_EQ(original.own_aircraft(), nullptr);

  // Expiry in one leaves the others' aircraft and trails alone.
  TrafficModel third = original;
  const TrafficModel::Expired expired = third.expire_counting(107.0);
  EXPECT_EQ(expired.aircraft, 0u);
  EXPECT_EQ(expired.trail_points, 1u);  // AAAAAA's first point; the others keep their only one
  EXPECT_FALSE(expired.fading);
  EXPECT_EQ(third.find("AAAAAA")->trail.size(), 1u);
  EXPECT_EQ(original.find("AAAAAA")->trail.size(), 2u);
  EXPECT_EQ(third.find("BBBBBB"), original.find("BBBBBB"));  // nothing to drop: still shared
  EXPECT_TRUE(third.expire_counting(100.0 + FADE_AFTER_S + 1.0).fading);
  EXPECT_EQ(third.expire_counting(105.0 + GONE_AFTER_S).aircraft, 3u);
  EXPECT_EQ(original.size(), 3u);

  // Moved, a model keeps its aircraft and the one it leaves is empty.
  TrafficModel moved = std::move(third);
  EXPECT_TRUE(moved.empty());
  moved = std::move(original);
  EXPECT_EQ(moved.size(), 3u);
  moved.update({report("BBBBBB", 2.5, 2.0)}, 110.0);
  EXPECT_EQ(first.find("BBBBBB")->latitude, 2.0);
}

TEST(TrafficModelOwn, MarkedByTheAddressOfTheApiKey) {
  TrafficModel model;
  const auto icao = compute_own_icao("secret-key");
  ASSERT_TRUE(icao);
  model.set_own_api_key("  secret-key \n");
  EXPECT_EQ(model.own_icao(), icao);
  model.update({report("ABCDEF", 1, 1), report(*icao, 2, 2), report(*icao + "0", 3, 3)}, 100.0);
  ASSERT_NE(model.own_aircraft(), nullptr);
  EXPECT_EQ(model.own_aircraft()->key, *icao);
  EXPECT_TRUE(model.find(*icao)->own);
  EXPECT_FALSE(model.find("ABCDEF")->own);
  EXPECT_FALSE(model.find(*icao + "0")->own);  // compared exactly

  model.set_own_api_key("   ");
  EXPECT_FALSE(model.own_icao());
  EXPECT_FALSE(model.find(*icao)->own);
}

TEST(TrafficModelOwn, LocalFixComesFirstAndJoinsTheServerListing) {
  TrafficModel model;
  model.set_own_position(47.0, 11.0, 3000.0, 120.0, 270.0, 100.0);
  ASSERT_NE(model.own_aircraft(), nullptr);
  EXPECT_EQ(model.own_aircraft()->key, LOCAL_OWN_KEY);
  EXPECT_TRUE(model.own_aircraft()->own);

  model.set_own_icao("A1B2C3");
  EXPECT_EQ(model.find(std::string(LOCAL_OWN_KEY)), nullptr);
  const TrafficAircraft* own = model.own_aircraft();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->key, "A1B2C3");
  EXPECT_EQ(own->track_deg, 270.0);

  // The server's older report brings the callsign but does not move the fresh local fix.
  auto listed = report("A1B2C3", 46.9, 11.1, 2800.0);
  listed.callsign = "SRV123";
  model.update({listed}, 102.0);
  own = model.own_aircraft();
  EXPECT_EQ(own->callsign, "SRV123");
  EXPECT_EQ(own->latitude, 47.0);
  EXPECT_EQ(own->altitude_ft, 3000.0);
  EXPECT_EQ(model.size(), 1u);

  // With the simulator silent, the server's position counts again.
  model.update({listed}, 100.0 + OWN_FIX_PRECEDENCE_S + 1);
  EXPECT_EQ(model.own_aircraft()->latitude, 46.9);
  model.set_own_position(48.0, 11.0, 3100.0, 121.0, 271.0, 112.0);
  EXPECT_EQ(model.own_aircraft()->latitude, 48.0);
  EXPECT_EQ(model.own_aircraft()->ground_speed_kt, 121.0);
}

TEST(TrafficModelList, SortsByEachKeyBothWaysWithMissingValuesLast) {
  TrafficModel model;
  auto a = report("AAAAAA", 0.0, 1.0, 9000);  // about 60 NM east of the centre
  a.callsign = "bravo";
  a.ground_speed_kt = 300;
  auto b = report("BBBBBB", 0.0, 0.5, 2000);
  b.callsign = "Alpha";
  b.ground_speed_kt = 120;
  auto c = report("CCCCCC", 0.0, 2.0);  // no altitude, no speed
  c.callsign = "";
  auto d = report("DDDDDD", 0.0, -0.1, 2000);  // same altitude as B: the key decides
  d.callsign = "charlie";
  d.ground_speed_kt = 300;
  model.update({a, b, c, d}, 100.0);
  const GeoCentre centre{0.0, 0.0};

  struct Row {
    const char* name;
    TrafficSort sort;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"callsign up", {TrafficSortKey::callsign, false}, {"BBBBBB", "AAAAAA", "DDDDDD", "CCCCCC"}},
      {"callsign down", {TrafficSortKey::callsign, true}, {"DDDDDD", "AAAAAA", "BBBBBB", "CCCCCC"}},
      {"altitude up", {TrafficSortKey::altitude, false}, {"BBBBBB", "DDDDDD", "AAAAAA", "CCCCCC"}},
      {"altitude down", {TrafficSortKey::altitude, true}, {"AAAAAA", "BBBBBB", "DDDDDD", "CCCCCC"}},
      {"distance up", {TrafficSortKey::distance, false}, {"DDDDDD", "BBBBBB", "AAAAAA", "CCCCCC"}},
      {"distance down", {TrafficSortKey::distance, true}, {"CCCCCC", "AAAAAA", "BBBBBB", "DDDDDD"}},
      {"speed up", {TrafficSortKey::ground_speed, false}, {"BBBBBB", "AAAAAA", "DDDDDD", "CCCCCC"}},
      {"speed down", {TrafficSortKey::ground_speed, true}, {"AAAAAA", "DDDDDD", "BBBBBB", "CCCCCC"}},
  };
  for (const Row& row : rows) EXPECT_THAT(keys(model.sorted(row.sort, centre)), ElementsAreArray(row.expected)) << row.name;
  // Without a centre there is no distance: key order.
  EXPECT_THAT(keys(model.sorted({TrafficSortKey::distance, true})),
              ElementsAre("AAAAAA", "BBBBBB", "CCCCCC", "DDDDDD"));
}

TEST(TrafficLabels, AltitudeInFeetBelowTransitionAndFlightLevelAbove) {
  struct Row {
    std::optional<double> altitude;
    const char* text;
  };
  for (const Row& row : {Row{4480.0, "4500 ft"}, Row{4449.0, "4400 ft"}, Row{40.0, "0 ft"}, Row{-240.0, "-200 ft"},
                         Row{17999.0, "18000 ft"}, Row{18000.0, "FL180"}, Row{34960.0, "FL350"},
                         Row{std::nullopt, "---"}, Row{std::nan(""), "---"}}) {
    EXPECT_EQ(altitude_label(row.altitude), row.text);
  }
  EXPECT_EQ(altitude_label(6000.0, 5000.0), "FL060");
  EXPECT_EQ(ground_speed_label(249.6), "250 kt");
  EXPECT_EQ(ground_speed_label(0.4), "0 kt");
  EXPECT_EQ(ground_speed_label(std::nullopt), "---");
}

}  // namespace
}  // namespace tarvik::map
