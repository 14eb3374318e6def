// The bridge's side of the SimAPI file exchange: builds the input record from the aircraft,
// radio and transponder state, writes it atomically over the input file, and reads and
// translates the requests that the service appends to the output file, each line once.
// No lock of its own: callers hold the bridge state lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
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

// A request that changes a radio or the transponder (the frequency, swap and code requests);
// the volume requests change nothing.
bool is_change_request(std::string_view setvar) noexcept;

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
  // What a user should see beside the console: a line of the output file set aside (quoted in
  // the text), or bytes whose handling could not be accounted for. Called on the reading
  // thread (or in the constructor), after the same console line.
  std::function<void(const std::string&)> notice{};
};

inline constexpr const char* SIMAPI_POSITION_FILE = "corvane_output_position.json";
inline constexpr const char* SIMAPI_FAILED_LINES_FILE = "corvane_output_failed.jsonl";

class SimAPIHandler {
 public:
  using Options = SimAPIHandlerOptions;

  // Creates the folder (and its parents) when missing; throws std::filesystem::filesystem_error
  // when it cannot. With `clear_output_after_read`, the read position of an earlier run is
  // taken up, so nothing it handled is handled again.
  explicit SimAPIHandler(std::optional<std::filesystem::path> base_path = std::nullopt,
                         bool clear_output_after_read = true, Options options = Options{});

  const std::filesystem::path& base_path() const noexcept { return base_path_; }
  const std::filesystem::path& input_path() const noexcept { return input_path_; }
  const std::filesystem::path& output_path() const noexcept { return output_path_; }
  // Where the read position is kept between runs, and where lines set aside are kept.
  const std::filesystem::path& position_path() const noexcept { return position_path_; }
  const std::filesystem::path& failed_lines_path() const noexcept { return failed_lines_path_; }
  // True: every line of the output file is handled once (the file itself is never changed).
  // False: every read returns all requests of the file.
  bool clear_output_after_read() const noexcept { return clear_output_after_read_; }

  // Throws SimAPIError when the state's heading text is no number (no fix taken yet).
  nlohmann::ordered_json create_simapi_data(const AircraftState& aircraft_state,
                                            const nlohmann::ordered_json& radio_state,
                                            const nlohmann::ordered_json& transponder_state) const;

  // Replaces the input file at once (through a temporary file of its own in the same folder,
  // flushed to the disk), so a reader never sees a partial file and a failed write leaves the old file whole; a replacement
  // refused because the service has the file open is tried again by the next write. False on
  // failure. "Error writing SimAPI input: ..." goes to the console once per kind of failure in
  // a row, and one line when a write succeeds again.
  bool write_input_data(const nlohmann::ordered_json& record);

  // The accepted requests of the complete lines added since the last read, in line order;
  // absent when the file is missing, there are none, or the read fails ("Error reading SimAPI
  // output: ..."; nothing is consumed then). Requests handed out stay unconfirmed on disk until
  // confirm_handled(): a bridge stopped before that does not handle them again, and says how
  // many bytes it could not account for.
  std::optional<std::vector<SimAPIRequest>> read_output_data();
  // The requests handed out so far were applied and the input file that carries them written.
  void confirm_handled();

  // The first blank-separated word of the altitude text, truncated; 0 when it is no number.
  static long long _parse_altitude_ft(std::string_view text);

  // Bytes of the output file handled so far.
  std::uint64_t read_offset() const noexcept { return position_.offset; }
  // Bytes of the output file skipped because whether they had been handled could not be known.
  std::uint64_t unaccounted_bytes() const noexcept { return unaccounted_bytes_; }
  // Lines set aside so far that named a change request (is_change_request) but could not be
  // read, so the request was refused.
  std::uint64_t rejected_change_requests() const noexcept { return rejected_change_requests_; }

 private:
  static constexpr std::uint64_t NO_BYTES_HASH = 14695981039346656037ULL;  // FNV-1a of nothing
  // The hash of the file's bytes [0, end): a line end that was handled.
  struct Checkpoint {
    std::uint64_t end = 0;
    std::uint64_t hash = 0;
    bool operator==(const Checkpoint&) const = default;
  };
  // How far the output file has been handled (always at a line end), with what tells a file
  // the service changed from the one that was read: a hash of the bytes just before `offset`
  // (checked at every read), the prefix hashes of the first and of the latest line ends (to find
  // how much of a truncated or rewritten file is still the old one) and the file's identity.
  struct ReadPosition {
    std::uint64_t offset = 0;
    std::uint64_t check_length = 0;  // min(offset, CHECK_BYTES)
    std::uint64_t check_hash = NO_BYTES_HASH;
    std::optional<Checkpoint> first_line;
    Checkpoint base{0, NO_BYTES_HASH};  // where `recent` begins
    std::vector<Checkpoint> recent;   // every line end after `base`, the last one at `offset`
    bool cut_line = false;            // the line at `offset` may begin with what a truncation left
    std::string identity;             // of the file read; empty when unknown
    std::uint64_t unconfirmed = 0;    // bytes handed out as requests, not yet confirmed
    bool operator==(const ReadPosition&) const = default;
  };
  void print(const std::string& line) const;
  void notify(const std::string& line) const;
  void write_failed(const std::string& reason);
  std::optional<std::vector<SimAPIRequest>> _read_in_place();
  void load_position();
  void save_position();
  void resolve_changed_file(std::string_view content, bool replaced);
  void record_line_end(std::uint64_t end, std::uint64_t hash);
  std::string set_aside(std::string_view line);

  std::filesystem::path base_path_;
  std::filesystem::path input_path_;
  std::filesystem::path output_path_;
  std::filesystem::path position_path_;
  std::filesystem::path failed_lines_path_;
  bool clear_output_after_read_;
  Options options_;
  ReadPosition position_;
  ReadPosition saved_;                              // as the position file holds it
  bool position_unusable_ = false;                  // until the first read skips the old lines
  std::string position_problem_;
  std::uint64_t unaccounted_bytes_ = 0;
  bool position_save_failed_ = false;              // said once until a save works again
  std::optional<std::string> write_failure_;       // the write failure said last, until a write works
  int failed_writes_ = 0;                          // writes failed since the last that worked
  std::uint64_t rejected_change_requests_ = 0;
};

// The steps of one exchange of the files, for a watcher (a test that stops the process there).
enum class ExchangeStep { first_write, read, applied_first, applied_all, second_write, confirmed };

struct ExchangeActions {
  // The input record from the current state; called under the state lock. Throws SimAPIError
  // when none can be built (no fix yet).
  std::function<nlohmann::ordered_json()> record;
  // After each input file that was written; under the state lock.
  std::function<void()> written{};
  // Applies one request; called without the state lock, which it takes itself.
  std::function<void(const SimAPIRequest&)> apply;
  std::function<void(ExchangeStep)> step{};
};

// One exchange, in the order that handles every request once even when the process dies at
// any point: write the input file (which carries what earlier exchanges applied, so they are
// confirmed), read the new requests, apply each, write the input file again and confirm them.
void exchange_files(SimAPIHandler& handler, std::mutex& state_lock, const ExchangeActions& actions);

}  // namespace tarvik::corvane
