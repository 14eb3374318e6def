#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exchange_logic.h"

namespace tarvik::corvane {
namespace {

SimAPIRequest request(std::string setvar, std::optional<std::string> radio, nlohmann::json value, bool standby = false) {
  return {std::move(setvar), std::move(radio), std::move(value), standby};
}

struct DescribeCase {
  const char* name;
  SimAPIRequest request;
  PendingChange expected;
};

class DescribeRequest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeRequest, GivesTheChangeRecord) {
  EXPECT_EQ(describe_request(GetParam().request), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DescribeRequest,
    ::testing::Values(
        DescribeCase{"ActiveCom1", request("COM_RADIO_SET_HZ", "1", 121500000),
                     {"radio", 1, 121.5, "Set COM1 active frequency to 121.500 MHz", false}},
        DescribeCase{"StandbyCom2", request("COM2_STBY_RADIO_SET_HZ", "2", 121500000, true),
                     {"radio", 2, 121.5, "Set COM2 standby frequency to 121.500 MHz", true}},
        DescribeCase{"FrequencyAsText", request("COM_RADIO_SET_HZ", "1", "118025000"),
                     {"radio", 1, 118.025, "Set COM1 active frequency to 118.025 MHz", false}},
        DescribeCase{"OtherRadioIsCom2", request("COM_RADIO_SET_HZ", "7", 120000000),
                     {"radio", 2, 120.0, "Set COM2 active frequency to 120.000 MHz", false}},
        DescribeCase{"Swap", request("COM2_RADIO_SWAP", "2", nullptr),
                     {"radio_swap", 2, {}, "Swap COM2 active and standby frequencies", false}},
        DescribeCase{"CodeWithLeadingZeros", request("XPNDR_SET", std::nullopt, 42),
                     {"transponder", std::nullopt, 42LL, "Set transponder code to 0042", false}},
        DescribeCase{"LongCodeStays", request("XPNDR_SET", std::nullopt, 12345),
                     {"transponder", std::nullopt, 12345LL, "Set transponder code to 12345", false}},
        DescribeCase{"Intercom", request("AUDIO_PANEL_VOLUME_SET", std::nullopt, 55),
                     {"volume", std::nullopt, 55LL, "Set intercom volume to 55%", false}},
        DescribeCase{"Com1Volume", request("COM1_VOLUME_SET", std::nullopt, 0),
                     {"volume", std::nullopt, 0LL, "Set COM1 volume to 0%", false}},
        DescribeCase{"Com2Volume", request("COM2_VOLUME_SET", std::nullopt, 80),
                     {"volume", std::nullopt, 80LL, "Set COM2 volume to 80%", false}}),
    [](const ::testing::TestParamInfo<DescribeCase>& row) { return std::string(row.param.name); });

TEST(DescribeRequestFailure, FrequencyThatIsNoNumberThrows) {
  EXPECT_THROW(describe_request(request("COM_RADIO_SET_HZ", "1", "abc")), SimAPIError);
}

TEST(ApplyChange, ActsOnRadiosAndTransponderWithoutChecks) {
  RadioManager radios;
  TransponderManager transponder;
  EXPECT_EQ(apply_change({"radio", 2, 150.0, "", true}, radios, transponder), ChangeTarget::radio);
  EXPECT_DOUBLE_EQ(radios.standby_freq_2, 150.0);  // unclamped
  EXPECT_DOUBLE_EQ(radios.active_freq_2, 118.0);
  EXPECT_EQ(apply_change({"radio", 1, 119.1, "", false}, radios, transponder), ChangeTarget::radio);
  EXPECT_DOUBLE_EQ(radios.active_freq_1, 119.1);
  EXPECT_EQ(apply_change({"radio_swap", 2, {}, "", false}, radios, transponder), ChangeTarget::radio);
  EXPECT_DOUBLE_EQ(radios.active_freq_2, 150.0);
  EXPECT_DOUBLE_EQ(radios.standby_freq_2, 118.0);
  EXPECT_EQ(apply_change({"transponder", std::nullopt, 99999LL, "", false}, radios, transponder),
            ChangeTarget::transponder);
  EXPECT_EQ(transponder.code, 99999);
  const RadioManager before = radios;
  EXPECT_EQ(apply_change({"volume", std::nullopt, 80LL, "", false}, radios, transponder), ChangeTarget::none);
  EXPECT_EQ(radios.get_radio_state(), before.get_radio_state());
}

TEST(ChangesText, ShowsTheLastThreeOldestFirst) {
  std::vector<PendingChange> changes;
  EXPECT_EQ(changes_text(changes), "");
  for (const char* d : {"a", "b"}) changes.push_back({.type = "volume", .description = d});
  EXPECT_EQ(changes_text(changes), "\xE2\x80\xA2 a\n\xE2\x80\xA2 b\n");
  for (const char* d : {"c", "d", "e"}) changes.push_back({.type = "volume", .description = d});
  EXPECT_EQ(changes_text(changes), "\xE2\x80\xA2 c\n\xE2\x80\xA2 d\n\xE2\x80\xA2 e\n");
}

struct EntryCase {
  const char* text;
  std::optional<int> whole;
  std::optional<int> pressure;
};

class EntryValue : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryValue, Converts) {
  EXPECT_EQ(whole_entry_value(GetParam().text), GetParam().whole) << GetParam().text;
  EXPECT_EQ(pressure_entry_value(GetParam().text), GetParam().pressure) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, EntryValue,
                         ::testing::Values(EntryCase{"200000", 200000, 20000000}, EntryCase{" -5 ", -5, -500},
                                           EntryCase{"+7", 7, 700}, EntryCase{"150000.5", std::nullopt, 15000050},
                                           EntryCase{"29.92", std::nullopt, 2992}, EntryCase{"30.5", std::nullopt, 3050},
                                           EntryCase{"27.999", std::nullopt, 2799}, EntryCase{"x", std::nullopt, std::nullopt},
                                           EntryCase{"", std::nullopt, std::nullopt},
                                           EntryCase{"1_000", std::nullopt, std::nullopt},
                                           EntryCase{"inf", std::nullopt, std::nullopt},
                                           EntryCase{"99999999999", std::nullopt, std::nullopt}));

struct FeedCase {
  const char* name;
  FeedStatus status;
  const char* text;
};

class FeedText : public ::testing::TestWithParam<FeedCase> {};

TEST_P(FeedText, SaysWhatTheFeedDoes) { EXPECT_EQ(feed_status_text(GetParam().status), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    States, FeedText,
    ::testing::Values(
        FeedCase{"NoDataSource", {}, "not connected: stopped"},
        FeedCase{"NothingYet", {.has_source = true, .host = "sim.local"}, "waiting for data from sim.local"},
        FeedCase{"Fresh", {.has_source = true, .host = "127.0.0.1", .fix_age_s = 0.0}, "receiving from 127.0.0.1"},
        FeedCase{"JustUnderTheTimeout", {.has_source = true, .host = "h", .fix_age_s = 4.999}, "receiving from h"},
        FeedCase{"AtTheTimeout", {.has_source = true, .host = "h", .fix_age_s = 5.0}, "no data for 5 s"},
        FeedCase{"WholeSecondsDown", {.has_source = true, .host = "h", .fix_age_s = 12.9}, "no data for 12 s"},
        FeedCase{"FailedBeforeAnyFix",
                 {.has_source = true, .host = "h", .failure = "Connection refused"},
                 "not connected: Connection refused"},
        // A connection lost a moment ago: its fix is still recent, but nothing more comes.
        FeedCase{"FailureOverARecentFix",
                 {.has_source = true, .host = "h", .fix_age_s = 1.0, .failure = "connection closed"},
                 "not connected: connection closed"}),
    [](const ::testing::TestParamInfo<FeedCase>& row) { return std::string(row.param.name); });

TEST(StatusTexts, RequestsAndReconnecting) {
  EXPECT_EQ(requests_text({}), "0 applied, 0 refused");
  EXPECT_EQ(requests_text({.applied = 3, .refused = 12}), "3 applied, 12 refused");
  EXPECT_EQ(reconnecting_text("10.0.0.5"), "reconnecting to 10.0.0.5");
}

TEST(StatusTexts, LocalTimeFromTheDayOfTheYear) {
  struct Case {
    LocalCalendar local;
    const char* text;
  };
  for (const Case& c : {Case{{2026, 1, 0, 0, 0}, "2026-01-01 00:00:00"},
                        Case{{2026, 32, 9, 5, 7}, "2026-02-01 09:05:07"},
                        Case{{2026, 59, 23, 59, 59}, "2026-02-28 23:59:59"},
                        Case{{2026, 60, 12, 0, 0}, "2026-03-01 12:00:00"},
                        Case{{2024, 60, 12, 0, 0}, "2024-02-29 12:00:00"},
                        Case{{2024, 366, 1, 2, 3}, "2024-12-31 01:02:03"},
                        Case{{2000, 60, 0, 0, 0}, "2000-02-29 00:00:00"},
                        Case{{1900, 60, 0, 0, 0}, "1900-03-01 00:00:00"}})
    EXPECT_EQ(local_time_text(c.local), c.text);
}

}  // namespace
}  // namespace tarvik::corvane
