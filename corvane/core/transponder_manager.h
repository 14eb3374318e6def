// The transponder: squawk code, mode and ident. No lock of its own: callers hold the bridge
// state lock.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarvik::corvane {

// At least four digits with leading zeros, as %04d writes them: 42 is "0042", 12345 stays.
std::string squawk_text(long long code);

// A keypad digit: the digits move one place left, the oldest drops out, `digit` comes last:
// (code * 10 + digit) modulo 10000, floor modulo.
long long keypad_code(long long code, int digit) noexcept;

class TransponderManager {
 public:
  // 0 to 5 is stored and ends an ident; anything else is ignored.
  void set_mode(int new_mode);
  // Returns the new ident state.
  bool toggle_ident();
  // Applies a keypad digit to `code` and returns the new code.
  long long enter_digit(int digit) noexcept;

  // "TRANSPONDER CODE:1", "TRANSPONDER STATE:1", "TRANSPONDER IDENT", in that order.
  nlohmann::ordered_json get_transponder_state() const;

  long long code = 1200;  // the four digits read as a decimal number; written without a range check
  int mode = 3;           // 0 OFF, 1 STBY, 3 ON, 4 ALT, 5 GND (2 is accepted, never offered)
  bool ident = false;
};

}  // namespace tarvik::corvane
