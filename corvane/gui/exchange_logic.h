// Decisions of the bridge window that need no widget: the change record of a SimAPI request,
// applying it to the radios and the transponder, the list text, and the configuration entries'
// conversions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "radio_manager.h"
#include "simapi_handler.h"
#include "transponder_manager.h"

namespace tarvik::corvane {

struct PendingChange {
  std::string type;  // "radio", "radio_swap", "transponder" or "volume"
  std::optional<int> radio;
  std::variant<std::monostate, double, long long> value;  // MHz, or a code or volume
  std::string description;
  bool is_standby = false;  // "radio" changes: which frequency

  bool operator==(const PendingChange&) const = default;
};

// Throws SimAPIError when a frequency, code or volume value is no number.
PendingChange describe_request(const SimAPIRequest& request);

// What the window must refresh after a change was applied.
enum class ChangeTarget { none, radio, transponder };

// Applies a change as the window's controls would: standby frequencies and codes unchecked.
ChangeTarget apply_change(const PendingChange& change, RadioManager& radios, TransponderManager& transponder);

// "• description\n" for each of the last three changes, oldest first.
std::string changes_text(const std::vector<PendingChange>& changes);

// An entry's text as a whole decimal number (blanks around allowed); absent when it is none or
// does not fit an int.
std::optional<int> whole_entry_value(std::string_view text);
// A pressure entry in inHg as hundredths, truncated toward zero; absent when it is no number.
std::optional<int> pressure_entry_value(std::string_view text);

}  // namespace tarvik::corvane
