// The bridge's side of the SimAPI file exchange: builds the input record from the aircraft,
// radio and transponder state, writes it atomically over the input file, and reads and
// translates the requests that the service appends to the output file, losing none.
// No lock of its own: callers hold the bridge state lock.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "aircraft_state.h"

namespace tarvik::corvane {

inline constexpr const char* SIMAPI_FOLDER_NAME = "SayIntentionsAI";
inline constexpr const char* SIMAPI_INPUT_FILE = "simAPI_input.json";
inline constexpr const char* SIMAPI_OUTPUT_FILE = "simAPI_output.jsonl";

// Reads an environment variable; absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// "SayIntentionsAI" in LOCALAPPDATA when that is set and not empty, else in the home folder.
// Throws std::runtime_error when neither can be found.
std::filesystem::path default_simapi_base_path(const EnvLookup& env = process_env);

// The record building fails (the heading text is no number).
class SimAPIError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One accepted line of the output file.
struct SimAPIRequest {
  std::string setvar;
  std::optional<std::string> radio;    // "1" or "2": frequency and swap requests
  std::optional<nlohmann::json> value; // frequencies as written (Hz); a whole number otherwise
  bool is_standby = false;             // standby frequency requests

  // The whole-number value of a code or volume request.
  std::optional<long long> whole_value() const;
  // The value of a frequency request read as a decimal number of Hz, in MHz. Throws SimAPIError
  // when it is no number (a number, a text spelling one, or true/false).
  double frequency_mhz() const;

  bool operator==(const SimAPIRequest&) const = default;
};

// One line: absent for a line that does not parse or names no accepted request; throws
// SimAPIError for a line that must stop the read (not an object, a missing or unusable value).
std::optional<SimAPIRequest> parse_simapi_output_line(std::string_view line);

// A "value" as a whole number: numbers truncated toward zero, texts spelling a whole decimal
// number (blanks, sign and leading zeros allowed), true and false as 1 and 0. Throws SimAPIError.
long long simapi_whole_number(const nlohmann::json& value);

struct SimAPIHandlerOptions {
  BridgeClock clock{};  // the day of the year of the record
  std::function<void(const std::string&)> console{};  // error lines; standard output by default
  EnvLookup env{};      // for the default folder; the process environment by default
  // How long a writer that opened the output file just before it was taken may still append
  // to it. The taken file is re-read for such late lines on every read within this time; no
  // read waits for it.
  double late_write_grace_s = 2.0;
};

class SimAPIHandler {
 public:
  using Options = SimAPIHandlerOptions;

  // Creates the folder (and its parents) when missing; throws std::filesystem::filesystem_error
  // when it cannot.
  explicit SimAPIHandler(std::optional<std::filesystem::path> base_path = std::nullopt,
                         bool clear_output_after_read = true, Options options = Options{});

  const std::filesystem::path& base_path() const noexcept { return base_path_; }
  const std::filesystem::path& input_path() const noexcept { return input_path_; }
  const std::filesystem::path& output_path() const noexcept { return output_path_; }
  bool clear_output_after_read() const noexcept { return clear_output_after_read_; }

  // Throws SimAPIError when the state's heading text is no number (no fix taken yet).
  nlohmann::ordered_json create_simapi_data(const AircraftState& aircraft_state,
                                            const nlohmann::ordered_json& radio_state,
                                            const nlohmann::ordered_json& transponder_state) const;

  // Replaces the input file at once (through a temporary file in the same folder), so a reader
  // never sees a partial file and a failed write leaves the old file whole. False on failure,
  // after "Error writing SimAPI input: ..." on the console.
  bool write_input_data(const nlohmann::ordered_json& record);

  // The accepted requests in line order; absent when the file is missing, holds none, or the
  // read fails ("Error reading SimAPI output: ..."; the failed lines are read again next time).
  std::optional<std::vector<SimAPIRequest>> read_output_data();

  // The first blank-separated word of the altitude text, truncated; 0 when it is no number.
  static long long _parse_altitude_ft(std::string_view text);

  // Files taken from the output path and still kept (for late lines or a failed read).
  std::vector<std::filesystem::path> taken_files() const;

 private:
  // The output file renamed aside: read up to `consumed` bytes so far.
  struct Taken {
    std::filesystem::path path;
    std::uintmax_t consumed = 0;
    double taken_at = 0.0;
  };

  void print(const std::string& line) const;
  void _take_output_file();
  void set_aside_after_failures(std::size_t index);
  std::optional<std::vector<SimAPIRequest>> _read_in_place();

  std::filesystem::path base_path_;
  std::filesystem::path input_path_;
  std::filesystem::path output_path_;
  std::filesystem::path temp_input_path_;
  bool clear_output_after_read_;
  Options options_;
  std::deque<Taken> taken_;   // oldest first
  std::uint64_t next_taken_ = 0;
  bool read_failed_ = false;  // the last read failed: retry the taken files before taking more
  std::filesystem::path failing_path_;  // the taken file that made the last reads fail
  int failing_reads_ = 0;               // how many reads in a row it failed
};

// A taken file that fails this many reads in a row is set aside (kept, renamed to ".failed"),
// so that one bad line cannot block every later request.
inline constexpr int MAX_FAILED_READS = 5;

}  // namespace tarvik::corvane
