#include "transponder_manager.h"

namespace tarvik::corvane {

std::string squawk_text(long long code) {
  const bool negative = code < 0;
  // Through unsigned, so the most negative value has a magnitude too.
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(code) : static_cast<unsigned long long>(code);
  std::string digits = std::to_string(magnitude);
  const std::size_t width = negative ? 3 : 4;  // the sign counts toward the four
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

long long keypad_code(long long code, int digit) noexcept {
  // Reduced first, so no code can overflow the multiplication.
  const long long shifted = (code % 10000) * 10 + digit;
  return (shifted % 10000 + 10000) % 10000;
}

long long TransponderManager::enter_digit(int digit) noexcept {
  code = keypad_code(code, digit);
  return code;
}

void TransponderManager::set_mode(int new_mode) {
  if (new_mode < 0 || new_mode > 5) return;
  mode = new_mode;
  ident = false;
}

bool TransponderManager::toggle_ident() {
  ident = !ident;
  return ident;
}

nlohmann::ordered_json TransponderManager::get_transponder_state() const {
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["TRANSPONDER CODE:1"] = code;
  state["TRANSPONDER STATE:1"] = mode;
  state["TRANSPONDER IDENT"] = ident ? 1 : 0;
  return state;
}

}  // namespace tarvik::corvane
