#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gdl90.h"
#include "xtraffic.h"

using namespace tarvik::efb;

namespace {

// Undoes the framing: strips the flags, unescapes, splits off the check (low byte first).
struct Unframed {
  Bytes message;
  std::uint16_t check = 0;
};
Unframed unframe(const Bytes& frame) {
  EXPECT_GE(frame.size(), 4u);
  EXPECT_EQ(frame.front(), 0x7E);
  EXPECT_EQ(frame.back(), 0x7E);
  Bytes raw;
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
    EXPECT_NE(frame[i], 0x7E) << "flag byte inside the frame at " << i;
    if (frame[i] == 0x7D) raw.push_back(static_cast<std::uint8_t>(frame[++i] ^ 0x20));
    else raw.push_back(frame[i]);
  }
  Unframed u;
  u.check = static_cast<std::uint16_t>(raw[raw.size() - 2] | (raw[raw.size() - 1] << 8));
  raw.resize(raw.size() - 2);
  u.message = raw;
  return u;
}

}  // namespace

TEST(Gdl90Frame, TheHeartbeatOfTheWorkedExample) {
  const Bytes heartbeat{0x00, 0x81, 0x41, 0xDB, 0xD0, 0x08, 0x02};
  EXPECT_EQ(gdl90_crc(heartbeat), 0x8BB3);  // the XMODEM form would give 0x50DA
  EXPECT_EQ(gdl90_frame(heartbeat), (Bytes{0x7E, 0x00, 0x81, 0x41, 0xDB, 0xD0, 0x08, 0x02, 0xB3, 0x8B, 0x7E}));
}

TEST(Gdl90Frame, FlagAndEscapeBytesAreStuffedWhereverTheyFall) {
  const Bytes special{0x7E, 0x7D, 0x00};
  const std::uint16_t c = gdl90_crc(special);
  Bytes expected{0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x00};
  for (std::uint8_t b : {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>(c >> 8)}) {
    if (b == 0x7D || b == 0x7E) expected.push_back(0x7D), expected.push_back(static_cast<std::uint8_t>(b ^ 0x20));
    else expected.push_back(b);
  }
  expected.push_back(0x7E);
  EXPECT_EQ(gdl90_frame(special), expected);
  // Every message from 0 to 0x3FF and the special bytes: the frame holds no inner flag and reads
  // back to the message and its check, including checks that fall on 0x7D or 0x7E.
  int checks_stuffed = 0;
  for (unsigned n = 0; n < 0x400; ++n) {
    const Bytes m{static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8), 0x7D, 0x7E};
    const Bytes frame = gdl90_frame(m);
    const Unframed u = unframe(frame);
    EXPECT_EQ(u.message, m);
    EXPECT_EQ(u.check, gdl90_crc(m));
    const auto lo = static_cast<std::uint8_t>(u.check & 0xFF), hi = static_cast<std::uint8_t>(u.check >> 8);
    if (lo == 0x7D || lo == 0x7E || hi == 0x7D || hi == 0x7E) ++checks_stuffed;
  }
  EXPECT_GT(checks_stuffed, 0);
}

// The worked example's position as its bytes hold it (its text rounds to 44.90708, -122.99488).
constexpr double DEG_PER_UNIT = 180.0 / 8388608.0;

TEST(Gdl90Fields, AnglesAsSignedFractionsOfAHalfCircle) {
  struct Case {
    double degrees;
    std::uint32_t expected;
  } cases[] = {
      {0.0, 0x000000},   {45.0, 0x200000},  {-45.0, 0xE00000},    {90.0, 0x400000},
      {-90.0, 0xC00000}, {180.0, 0x800000}, {-180.0, 0x800000},   {540.0, 0x800000},
      {2092821 * DEG_PER_UNIT, 0x1FEF15}, {-5731976 * DEG_PER_UNIT, 0xA88978}, {179.9999999, 0x800000},  // rounds to +180, which is -180
  };
  for (const Case& c : cases) EXPECT_EQ(gdl90_angle24(c.degrees), c.expected) << c.degrees;
}

TEST(Gdl90Fields, AltitudeIn25FootStepsFromMinus1000) {
  EXPECT_EQ(gdl90_altitude12(std::nullopt), 0xFFF);
  EXPECT_EQ(gdl90_altitude12(-1000.0), 0x000);
  EXPECT_EQ(gdl90_altitude12(-1500.0), 0x000);
  EXPECT_EQ(gdl90_altitude12(0.0), 0x028);
  EXPECT_EQ(gdl90_altitude12(5000.0), 0x0F0);
  EXPECT_EQ(gdl90_altitude12(101350.0), 0xFFE);  // the top valid value, never "invalid"
  EXPECT_EQ(gdl90_altitude12(500000.0), 0xFFE);
}

TEST(Gdl90Report, TheTrafficReportOfTheWorkedExampleWithOurAccuracy) {
  Target t;
  t.address = 0xAB4549;
  t.latitude = 2092821 * DEG_PER_UNIT;
  t.longitude = -5731976 * DEG_PER_UNIT;
  t.altitude_ft = 5000.0;
  t.airborne = true;
  t.track_deg = 45.0;
  t.ground_speed_kt = 123.0;
  t.vertical_speed_fpm = 64.0;
  t.emitter = Emitter::light;
  t.callsign = "N825V";
  // The example's bytes, with our NIC 8 / NACp 8 in place of its 0xA9.
  const Bytes expected{0x14, 0x00, 0xAB, 0x45, 0x49, 0x1F, 0xEF, 0x15, 0xA8, 0x89, 0x78, 0x0F, 0x09, 0x88,
                       0x07, 0xB0, 0x01, 0x20, 0x01, 0x4E, 0x38, 0x32, 0x35, 0x56, 0x20, 0x20, 0x20, 0x00};
  EXPECT_EQ(gdl90_report(GDL90_TRAFFIC_REPORT, t), expected);
}

TEST(Gdl90Report, UnknownValuesOnTheGroundAndAnAlert) {
  Target t;
  t.address = 0x3C6586;
  t.latitude = -33.9;
  t.longitude = 151.2;
  t.airborne = false;
  t.alert = true;
  t.emitter = Emitter::heavy;
  t.callsign = "qfa1,x";
  t.vertical_speed_fpm = -213.0;  // -3.3 steps of 64 fpm → -3
  const Bytes m = gdl90_report(GDL90_OWNSHIP_REPORT, t);
  ASSERT_EQ(m.size(), 28u);
  EXPECT_EQ(m[0], 10);
  EXPECT_EQ(m[1], 0x10);                        // alert, ADS-B with ICAO address
  EXPECT_EQ(m[11], 0xFF);                       // altitude unknown …
  EXPECT_EQ(m[12], 0xF0);                       // … on the ground, no track
  EXPECT_EQ(m[14], 0xFF);                       // speed unknown (0xFFF) …
  EXPECT_EQ(m[15], 0xFF);                       // … and vertical speed 0xFFD
  EXPECT_EQ(m[16], 0xFD);
  EXPECT_EQ(m[17], 0x00);                       // no track
  EXPECT_EQ(m[18], 5);                          // heavy
  EXPECT_EQ(std::string(m.begin() + 19, m.begin() + 27), "QFA1X   ");
  EXPECT_EQ(gdl90_callsign("LUFTHANSA123"), "LUFTHANS");
  EXPECT_EQ(gdl90_callsign(""), "        ");
}

TEST(Gdl90Report, TrackAndSpeedFields) {
  Target t;
  t.track_deg = 359.9;  // rounds up to 256/256 of a turn: 0
  t.ground_speed_kt = 5000.0;
  t.vertical_speed_fpm = 99999.0;
  Bytes m = gdl90_report(GDL90_TRAFFIC_REPORT, t);
  EXPECT_EQ(m[17], 0x00);
  EXPECT_EQ((m[14] << 4) | (m[15] >> 4), 0xFFE);                 // the largest speed
  EXPECT_EQ(((m[15] & 0xF) << 8) | m[16], 0x1FE);                // +510 steps
  t.track_deg = -90.0;
  t.vertical_speed_fpm = -99999.0;
  m = gdl90_report(GDL90_TRAFFIC_REPORT, t);
  EXPECT_EQ(m[17], 192);
  EXPECT_EQ(((m[15] & 0xF) << 8) | m[16], 0xE02);                // -510 steps
}

TEST(Gdl90Messages, HeartbeatOwnshipAltitudeAndId) {
  // 23:59:59 is past bit 16 of the time stamp.
  EXPECT_EQ(gdl90_heartbeat(86399, true), (Bytes{0x00, 0x81, 0x81, 0x7F, 0x51, 0x00, 0x00}));
  EXPECT_EQ(gdl90_heartbeat(0, false), (Bytes{0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(gdl90_ownship_geometric_altitude(5000.0), (Bytes{0x0B, 0x03, 0xE8, 0x00, 0x0A}));
  EXPECT_EQ(gdl90_ownship_geometric_altitude(-100.0), (Bytes{0x0B, 0xFF, 0xEC, 0x00, 0x0A}));
  const Bytes id = gdl90_foreflight_id("Tarvik", "Tarvik network");
  ASSERT_EQ(id.size(), 39u);
  EXPECT_EQ(id[0], 0x65);
  EXPECT_EQ(id[1], 0x00);
  EXPECT_EQ(id[2], 0x01);
  EXPECT_EQ(Bytes(id.begin() + 3, id.begin() + 11), Bytes(8, 0xFF));
  EXPECT_EQ(std::string(id.begin() + 11, id.begin() + 19), std::string("Tarvik\0\0", 8));
  EXPECT_EQ(std::string(id.begin() + 19, id.begin() + 35), std::string("Tarvik network\0\0", 16));
  EXPECT_EQ(Bytes(id.begin() + 35, id.end()), (Bytes{0, 0, 0, 1}));
}

TEST(Gdl90Messages, EmitterCategoryFromTheModel) {
  EXPECT_EQ(emitter_for_model("B738"), Emitter::large);
  EXPECT_EQ(emitter_for_model("a320"), Emitter::large);
  EXPECT_EQ(emitter_for_model("B77W"), Emitter::heavy);
  EXPECT_EQ(emitter_for_model("R44"), Emitter::rotorcraft);
  EXPECT_EQ(emitter_for_model("C172"), Emitter::light);
  EXPECT_EQ(emitter_for_model(""), Emitter::light);
}

TEST(Xtraffic, TheFormatsOwnExampleAndOurs) {
  Target t;
  t.address = 168;
  t.latitude = 33.85397339;
  t.longitude = -118.32486725;
  t.altitude_ft = 3749.9;
  t.vertical_speed_fpm = -213.0;
  t.airborne = true;
  t.track_deg = 68.2;
  t.ground_speed_kt = 126.0;
  t.callsign = "KS6";
  EXPECT_EQ(xtraffic_text(t, "My Sim"), "XTRAFFICMy Sim,168,33.85397339,-118.32486725,3749.9,-213.0,1,68.2,126.0,KS6");

  Target empty;
  empty.address = 0x3C6586;
  empty.latitude = -0.5;
  empty.longitude = -179.999;
  empty.airborne = false;
  empty.track_deg = -10.0;
  EXPECT_EQ(xtraffic_text(empty), "XTRAFFICTarvik,3958150,-0.50000000,-179.99900000,0.0,0.0,0,350.0,0.0,");
  empty.callsign = "A,B\nC";
  EXPECT_EQ(xtraffic_text(empty).substr(xtraffic_text(empty).rfind(',') + 1), "ABC");
}

TEST(Xtraffic, AddressesAndWhatOurListenerIgnores) {
  EXPECT_EQ(icao_address_from_hex("3C6586"), 0x3C6586u);
  EXPECT_EQ(icao_address_from_hex("abcdef"), 0xABCDEFu);
  EXPECT_FALSE(icao_address_from_hex("3C658"));
  EXPECT_FALSE(icao_address_from_hex("3C658G"));
  EXPECT_FALSE(icao_address_from_hex("+3C658"));
  EXPECT_TRUE(is_foreign_tablet_message("XTRAFFICTarvik,1,2,3,4,5,1,0,0,X"));
  EXPECT_TRUE(is_foreign_tablet_message("XATTSim,180.0,1.0,-2.0"));
  EXPECT_FALSE(is_foreign_tablet_message("XGPSAerofly FS 4,11.35,47.26,580.0,81.0,0.0"));
  EXPECT_FALSE(is_foreign_tablet_message(""));
}
