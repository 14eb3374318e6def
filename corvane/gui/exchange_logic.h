// Decisions of the bridge window that need no widget: the change record of a SimAPI request,
// applying it to the radios and the transponder, the list text, the configuration entries'
// conversions and the texts of the status rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "radio_manager.h"
#include "aircraft_state.h"
#include "simapi_handler.h"
#include "simulator_telemetry.h"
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

// Change requests (is_change_request) read from the output file: applied, only listed (auto-apply
// off), or refused (a line set aside because it could not be read).
struct RequestCounts {
  std::uint64_t applied = 0;
  std::uint64_t refused = 0;
  std::uint64_t listed = 0;
  bool operator==(const RequestCounts&) const = default;
};

// Shown where no input file has been written yet.
inline constexpr const char* NOTHING_YET_TEXT = "\xE2\x80\x94";  // an em dash
// Shown there while the exchange runs but no fix has come yet.
inline constexpr const char* WAITING_FOR_FIX_TEXT = "\xE2\x80\x94 waiting for the first position fix from the simulator";

// "receiving from <host>", "no data for 12 s", "not connected: <reason>", "waiting for data
// from <host>" (no fix and no failure yet), "not connected: stopped" (no data source).
std::string feed_status_text(const FeedStatus& status,
                             double receive_timeout_s = SimulatorTelemetrySource::RECEIVE_TIMEOUT);
// "reconnecting to <host>": while Apply / Reconnect stops the old connection.
std::string reconnecting_text(const std::string& host);
// "<n> applied, <m> refused", then "; <k> listed, not applied" once auto-apply was off for some.
std::string requests_text(const RequestCounts& counts);
// "%Y-%m-%d %H:%M:%S" of a local calendar reading.
std::string local_time_text(const LocalCalendar& local);

}  // namespace tarvik::corvane
