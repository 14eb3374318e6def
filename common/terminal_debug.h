// Console debug channels: diagnostic lines on standard output, filtered by channel. The
// setting comes from the environment variable TARVIK_TERMINAL_DEBUG, else from the
// "terminal_debug" key of the configuration files, else it lets every channel through.
// The state is process-wide, guarded by one mutex; every operation may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvik {

inline constexpr std::string_view CHANNEL_ATC = "atc";
inline constexpr std::string_view CHANNEL_LEDGER = "ledger";
inline constexpr std::string_view CHANNEL_QUILLON = "quillon";

inline constexpr const char* TERMINAL_DEBUG_ENV_VAR = "TARVIK_TERMINAL_DEBUG";
inline constexpr std::string_view CONFIG_KEY_TERMINAL_DEBUG = "terminal_debug";

// Which channels a setting lets through. Critical lines pass whatever it says.
struct AllowedChannels {
  bool all = true;
  std::set<std::string, std::less<>> names;  // only when not all; empty lets no channel through

  bool allows(std::string_view channel) const { return all || names.contains(channel); }
  bool operator==(const AllowedChannels&) const = default;
};

// Parses a setting: a keyword for all or for none, else a list of channel names separated by
// "," or ";" ("client" meaning "atc"). Unknown names are ignored; a list with no known name
// lets all channels through.
AllowedChannels parse_terminal_debug_spec(std::string_view spec);

// Writes `msg` and a line break to standard output as one write, and flushes, if `channel`
// (any ASCII case, blanks around it ignored) passes the current setting or `always` is set.
// A line identical to the one written before it, within 5 s of that one, is counted instead;
// the count comes out as "<msg> (repeated N times in S s)" with the next print once the 5 s
// have passed, before the next different line, or at exit.
void terminal_debug_print(std::string_view channel, std::string_view msg, bool always = false);

// Writes a count of repeated lines that is still held back.
void flush_terminal_debug_repeats();

// Reads the configuration files now and keeps their setting for every later print; the
// files are otherwise read only once, at the first print that needs them.
void load_config_terminal_debug_spec();

// Forgets the parsed setting, so the next print parses it again.
void invalidate_terminal_debug_cache();

// The "terminal_debug" setting of the first configuration file that has the key with a
// non-null value: a text, a list joined by "," without blanks, absent if that is blank.
std::optional<std::string> _scan_config_terminal_debug_spec();
// The setting one "terminal_debug" value gives, as that scan reads it (a list joined with ","):
// absent for null or a blank value.
std::optional<std::string> terminal_debug_spec_of(const nlohmann::json& value);

// Test hook: back to the state at program start (configuration not yet read, nothing parsed,
// no line held back, repeats counted for 5 s).
void reset_terminal_debug_for_testing();

// Test hook: how long repeats of a line are counted before their summary is due.
void set_terminal_debug_repeat_window_for_testing(double seconds);

}  // namespace tarvik
