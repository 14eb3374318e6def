#include <gtest/gtest.h>

#include <string>

#include "radio_manager.h"
#include "transponder_manager.h"

namespace tarvik::corvane {
namespace {

TEST(RadioManager, FineStepsKeepTheirRoundingNoise) {
  RadioManager r;
  EXPECT_EQ(r.adjust_frequency(1, "fine", +1), 121.505);
  EXPECT_EQ(frequency_text(r.standby_freq_1), "121.505");
  EXPECT_EQ(r.adjust_frequency(1, "fine", +1), 121.50999999999999);
  EXPECT_EQ(frequency_text(r.standby_freq_1), "121.510");

  // Swapped to active, the noise reaches the record's variables as written.
  r.swap_frequencies(1);
  EXPECT_EQ(r.get_radio_state().dump(), R"({"COM ACTIVE FREQUENCY:1":121.50999999999999,"COM ACTIVE FREQUENCY:2":118.0,)"
                                        R"("COM RECEIVE:1":1,"COM RECEIVE:2":1,"COM TRANSMIT:1":1,"COM TRANSMIT:2":0})");
  // The old active 118.7 is now standby.
  EXPECT_EQ(r.adjust_frequency(1, "fine", -1), 118.69500000000001);
  EXPECT_EQ(frequency_text(r.standby_freq_1), "118.695");
}

TEST(RadioManager, StepsAreClampedToTheBand) {
  struct Case {
    const char* name;
    double start;
    const char* type;
    int direction;
    double expected;
  };
  for (const Case& c : {Case{"fine down at the bottom", 118.0, "fine", -1, 118.0},
                        Case{"fine up at the top", 136.975, "fine", +1, 136.975},
                        Case{"coarse up past the top", 136.5, "coarse", +1, 136.975},
                        Case{"coarse down past the bottom", 118.3, "coarse", -1, 118.0},
                        Case{"coarse inside the band", 121.5, "coarse", +1, 122.5},
                        Case{"any other text is fine", 121.5, "COARSE", +1, 121.505},
                        Case{"empty text is fine", 121.5, "", -1, 121.495},
                        // Stored frequencies outside the band come back in with the next step.
                        Case{"from below the band", 100.0, "fine", +1, 118.0}}) {
    RadioManager r;
    r.standby_freq_2 = c.start;
    EXPECT_EQ(r.adjust_frequency(2, c.type, c.direction), c.expected) << c.name;
    EXPECT_EQ(r.standby_freq_2, c.expected) << c.name;
  }
}

TEST(RadioManager, AnyRadioNumberButOneIsCom2) {
  for (int radio_num : {0, 2, 3, -1}) {
    RadioManager r;
    r.adjust_frequency(radio_num, "coarse", +1);
    r.set_active_frequency(radio_num, 119.1);
    EXPECT_EQ(r.standby_freq_2, 122.0) << radio_num;
    EXPECT_EQ(r.active_freq_2, 119.1) << radio_num;
    EXPECT_EQ(r.standby_freq_1, 121.5) << radio_num;
    EXPECT_EQ(r.active_freq_1, 118.7) << radio_num;
  }
}

TEST(RadioManager, SwapsExchangeAndTwoSwapsRestore) {
  RadioManager r;
  EXPECT_EQ(r.swap_frequencies(2), std::make_pair(121.0, 118.0));
  EXPECT_EQ(r.active_freq_1, 118.7);  // COM 1 untouched
  EXPECT_EQ(r.swap_frequencies(2), std::make_pair(118.0, 121.0));
  EXPECT_EQ(r.swap_frequencies(1), std::make_pair(121.5, 118.7));
  EXPECT_EQ(r.swap_frequencies(1), std::make_pair(118.7, 121.5));
}

TEST(RadioManager, ActiveAndStandbyAreSetUnclampedAndOnlyActiveIsInTheState) {
  RadioManager r;
  EXPECT_EQ(r.get_radio_state().dump(), R"({"COM ACTIVE FREQUENCY:1":118.7,"COM ACTIVE FREQUENCY:2":118.0,)"
                                        R"("COM RECEIVE:1":1,"COM RECEIVE:2":1,"COM TRANSMIT:1":1,"COM TRANSMIT:2":0})");
  r.set_active_frequency(1, 119.1);
  r.set_standby_frequency(2, 150.0);
  r.set_active_frequency(2, 99.0);
  EXPECT_EQ(r.standby_freq_1, 121.5);
  EXPECT_EQ(r.standby_freq_2, 150.0);
  const auto state = r.get_radio_state();
  EXPECT_EQ(state["COM ACTIVE FREQUENCY:1"].get<double>(), 119.1);
  EXPECT_EQ(state["COM ACTIVE FREQUENCY:2"].get<double>(), 99.0);
  EXPECT_EQ(state.size(), 6U);
}

TEST(TransponderManager, ModesZeroToFiveAreAcceptedAndEndAnIdent) {
  for (int mode = 0; mode <= 5; ++mode) {
    TransponderManager t;
    EXPECT_TRUE(t.toggle_ident());
    t.set_mode(mode);
    EXPECT_EQ(t.mode, mode);
    EXPECT_FALSE(t.ident) << mode;
  }
  for (int mode : {6, -1, 100}) {
    TransponderManager t;
    t.toggle_ident();
    t.set_mode(mode);
    EXPECT_EQ(t.mode, 3) << mode;
    EXPECT_TRUE(t.ident) << mode;
  }
}

TEST(TransponderManager, StateInOrderWithTheCodeAsANumber) {
  TransponderManager t;
  EXPECT_EQ(t.get_transponder_state().dump(), R"({"TRANSPONDER CODE:1":1200,"TRANSPONDER STATE:1":3,"TRANSPONDER IDENT":0})");
  t.code = 42;
  t.set_mode(4);
  EXPECT_TRUE(t.toggle_ident());
  EXPECT_EQ(t.get_transponder_state().dump(), R"({"TRANSPONDER CODE:1":42,"TRANSPONDER STATE:1":4,"TRANSPONDER IDENT":1})");
  EXPECT_FALSE(t.toggle_ident());
}

TEST(TransponderManager, SquawkTextHasAtLeastFourDigits) {
  struct Case {
    long long code;
    const char* text;
  };
  for (const Case& c : {Case{42, "0042"}, Case{0, "0000"}, Case{7700, "7700"}, Case{1200, "1200"},
                        Case{12345, "12345"}, Case{-5, "-005"}, Case{-12345, "-12345"}})
    EXPECT_EQ(squawk_text(c.code), c.text) << c.code;
}

TEST(TransponderManager, KeypadDigitsShiftIn) {
  TransponderManager t;
  std::string shown;
  for (int digit : {7, 7, 0, 0}) shown += squawk_text(t.enter_digit(digit)) + " ";
  EXPECT_EQ(shown, "2007 0077 0770 7700 ");
  // A requested code outside the four digits, even a negative one, comes back into them.
  EXPECT_EQ(keypad_code(123456, 7), 4567);
  EXPECT_EQ(keypad_code(-5, 3), 9953);
  EXPECT_EQ(keypad_code(9223372036854775807LL, 1), 8071);
}

}  // namespace
}  // namespace tarvik::corvane
