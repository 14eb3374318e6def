#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <string>

#include "gps_data.h"

namespace tarvik {
namespace {

struct Expected {
  double latitude, longitude, altitude, track, ground_speed;
};

struct XgpsCase {
  const char* name;
  std::string message;
  std::optional<Expected> fix;  // absent: no fix
};
// Test names come from the rows; print the row by its name too.
void PrintTo(const XgpsCase& c, std::ostream* os) { *os << c.name; }


class XgpsParse : public ::testing::TestWithParam<XgpsCase> {};

TEST_P(XgpsParse, GivesTheExpectedFixOrNone) {
  const auto& c = GetParam();
  const auto fix = parse_udp_gps_data(c.message);
  ASSERT_EQ(fix.has_value(), c.fix.has_value()) << c.message;
  if (!fix) return;
  EXPECT_DOUBLE_EQ(fix->latitude(), c.fix->latitude);
  EXPECT_DOUBLE_EQ(fix->longitude(), c.fix->longitude);
  EXPECT_DOUBLE_EQ(fix->altitude(), c.fix->altitude);
  EXPECT_DOUBLE_EQ(fix->track(), c.fix->track);
  EXPECT_DOUBLE_EQ(fix->ground_speed(), c.fix->ground_speed);
  EXPECT_EQ(fix->magnetic_track(), 0.0);
  EXPECT_EQ(fix->indicated_air_speed(), 0.0);
  EXPECT_EQ(fix->vertical_speed(), 0.0);
  EXPECT_EQ(fix->source_type(), DataSourceType::UDP);
}

INSTANTIATE_TEST_SUITE_P(
    Table, XgpsParse,
    ::testing::Values(
        XgpsCase{"worked_example", "XGPSsim,-122.375,37.619,100.0,284.5,10.0",
                 Expected{37.619, -122.375, 100.0 * 3.28084, 284.5, 10.0 * 1.944}},
        XgpsCase{"empty_simulator_name", "XGPS,1,2,3,4,5", Expected{2, 1, 3 * 3.28084, 4, 5 * 1.944}},
        XgpsCase{"track_90_alone_is_no_null_fix", "XGPSsim,8.5,47.3,500,90,0", Expected{47.3, 8.5, 500 * 3.28084, 90, 0}},
        XgpsCase{"null_fix", "XGPS,0,0,0,90,0", std::nullopt},
        XgpsCase{"null_fix_with_fractions", "XGPS,0.0,0.0,0.0,90.0,0.0", std::nullopt},
        XgpsCase{"null_fix_named_with_blanks", "XGPSAerofly FS 4,0,0,0,90,0", std::nullopt},
        XgpsCase{"null_fix_negative_zero", "XGPS,-0,0,-0.0,90,0", std::nullopt},
        XgpsCase{"moving_is_no_null_fix", "XGPS,0,0,0,90,0.1", Expected{0, 0, 0, 90, 0.1 * 1.944}},
        XgpsCase{"other_track_is_no_null_fix", "XGPS,0,0,0,0,0", Expected{0, 0, 0, 0, 0}},
        XgpsCase{"exponent_in_field", "XGPS,1e5,2,3,4,5", std::nullopt},
        XgpsCase{"plus_sign", "XGPS,+1,2,3,4,5", std::nullopt},
        XgpsCase{"blank_in_field", "XGPS,1, 2,3,4,5", std::nullopt},
        XgpsCase{"empty_field", "XGPS,1,,3,4,5", std::nullopt},
        XgpsCase{"four_numbers", "XGPS,1,2,3,4", std::nullopt},
        XgpsCase{"extra_fields_ignored", "XGPS,1,2,3,4,5,6,7", Expected{2, 1, 3 * 3.28084, 4, 5 * 1.944}},
        XgpsCase{"tail_after_fifth_ignored", "XGPS,1,2,3,4,5e3", Expected{2, 1, 3 * 3.28084, 4, 5 * 1.944}},
        XgpsCase{"words_after_fifth_ignored", "XGPS,1,2,3,4,5 extra", Expected{2, 1, 3 * 3.28084, 4, 5 * 1.944}},
        XgpsCase{"leading_blank", " XGPS,1,2,3,4,5", std::nullopt},
        XgpsCase{"lower_case", "xgps,1,2,3,4,5", std::nullopt},
        XgpsCase{"attitude_message", "XATTsim,90.0,2.0,-1.5", std::nullopt},
        XgpsCase{"bare_prefix", "XGPS", std::nullopt},
        XgpsCase{"unicode_digit", "XGPS,\xd9\xa1,2,3,4,5", std::nullopt},
        XgpsCase{"points_without_digits_on_one_side", "XGPS,.5,5.,-.5,0,1", Expected{5, 0.5, -0.5 * 3.28084, 0, 1.944}},
        XgpsCase{"no_range_check", "XGPS,500,123,-10,720,-3", Expected{123, 500, -10 * 3.28084, 720, -3 * 1.944}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(XgpsParse, RawMessageIsTheTrimmedMessage) {
  const auto fix = parse_udp_gps_data("XGPS,1,2,3,4,5 \r\n");
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->raw_message(), "XGPS,1,2,3,4,5");
}

TEST(XgpsParse, NumberCharactersThatAreNoNumberRaiseTheConversionError) {
  for (const std::string field : {"1.2.3", "-", "--5", "5-", ".", "1-2"}) {
    const std::string message = "XGPS," + field + ",2,3,4,5";
    try {
      parse_udp_gps_data(message);
      ADD_FAILURE() << message << " did not raise";
    } catch (const ConversionError& e) {
      EXPECT_EQ(std::string(e.what()), "could not convert string to float: '" + field + "'");
    }
  }
  EXPECT_THROW(parse_udp_gps_data("XGPS,1,2,3,4,1.2.3"), ConversionError);
  // A value past the range of a double is no number either.
  EXPECT_THROW(parse_udp_gps_data("XGPS,1,2," + std::string(400, '9') + ",4,5"), ConversionError);
}

struct FsCase {
  const char* name;
  std::string reply;
  bool gives_fix;
};
// Test names come from the rows; print the row by its name too.
void PrintTo(const FsCase& c, std::ostream* os) { *os << c.name; }


class FswidgetParse : public ::testing::TestWithParam<FsCase> {};

TEST_P(FswidgetParse, GivesAFixOrNone) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_fswidget_data(c.reply).has_value(), c.gives_fix) << c.reply;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FswidgetParse,
    ::testing::Values(FsCase{"standing_aircraft", "47.26|11.34|1900|75|72|0|0|0", true},
                      FsCase{"null_fix", "0|0|0|0|12|0|5|0", false},
                      FsCase{"null_fix_moving", "0|0|0|0|0|0|250|0", false},
                      FsCase{"nine_fields", "1|2|3|4|5|6|7|8|junk", true},
                      FsCase{"seven_fields", "1|2|3|4|5|6|7", false},
                      FsCase{"sixth_field_empty", "1|2|3|4|5||7|8", false},
                      FsCase{"word_field", "1|2|abc|4|5|6|7|8", false},
                      FsCase{"infinity", "1|2|inf|4|5|6|7|8", false},
                      FsCase{"not_a_number", "1|2|3|nan|5|6|7|8", false},
                      FsCase{"overflow", "1|2|1e999|4|5|6|7|8", false},
                      FsCase{"underscore", "1|2|1_000|4|5|6|7|8", false},
                      FsCase{"hexadecimal", "1|2|0x10|4|5|6|7|8", false},
                      FsCase{"blanks_around_fields", " 1 |\t2| 3 |4 | 5|6|7|8 ", true},
                      FsCase{"signs", "+1|-2|+3|4|5|6|7|-8", true},
                      FsCase{"empty", "", false},
                      FsCase{"only_bars", "|||||||", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FswidgetParse, FieldsGoToTheirPlaces) {
  const auto fix = parse_fswidget_data("1|2|3|4|5|6|7|8");
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->latitude(), 1);
  EXPECT_EQ(fix->longitude(), 2);
  EXPECT_EQ(fix->altitude(), 3);
  EXPECT_EQ(fix->track(), 4);
  EXPECT_EQ(fix->magnetic_track(), 5);
  EXPECT_EQ(fix->indicated_air_speed(), 6);
  EXPECT_EQ(fix->ground_speed(), 7);
  EXPECT_EQ(fix->vertical_speed(), 8);
  EXPECT_EQ(fix->source_type(), DataSourceType::FSWIDGET);
}

TEST(FswidgetParse, LineEndsAndInnerLineBreaksAreRemoved) {
  const auto plain = parse_fswidget_data("47.26|11.34|1900|75|72|0|0|0");
  const auto crlf = parse_fswidget_data("47.26|11.34|1900|75|72|0|0|0\r\n");
  const auto inner = parse_fswidget_data("47.26|11.34|19\r00|75|72|0|0\n|0");
  ASSERT_TRUE(plain && crlf && inner);
  EXPECT_EQ(*plain, *crlf);
  EXPECT_EQ(*plain, *inner);
  EXPECT_EQ(crlf->raw_message(), "47.26|11.34|1900|75|72|0|0|0");
}

TEST(FswidgetParse, ExponentsAndUnicodeBlanksAreRead) {
  const auto fix = parse_fswidget_data("\xc2\xa0" "47.26|11.34|1.9e3|75|72|.5|5.|0");
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->altitude(), 1900);
  EXPECT_EQ(fix->indicated_air_speed(), 0.5);
  EXPECT_EQ(fix->ground_speed(), 5);
}

TEST(DataSourceType, HasItsTextValues) {
  EXPECT_EQ(to_text(DataSourceType::UDP), "udp");
  EXPECT_EQ(to_text(DataSourceType::FSWIDGET), "fswidget");
  EXPECT_EQ(data_source_type_from_text("fswidget"), DataSourceType::FSWIDGET);
  EXPECT_EQ(data_source_type_from_text("tcp"), std::nullopt);
  EXPECT_EQ(FSWIDGET_REQUEST.size(), 13u);
}

}  // namespace
}  // namespace tarvik
