// The flight-log CSV export: one small CSV file per completed flight, as an import file for
// a flight log. Stateless formatting functions, the fallback folder in the user's documents,
// and FerrologExport, the part of the uplink client that creates the work file at departure,
// finalizes it at landing and removes an unfinished one at stop. A finished flight's record is
// kept in memory until it is on disk, in the CSV folder or else in the fallback folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "phase_tracker.h"

namespace tarvik {

// The form of the tracker's departure_time and arrival_time (local time).
inline constexpr std::string_view LEDGER_DT_FORMAT = "%Y-%m-%d %H:%M:%S";

// The six header names, in column order.
std::vector<std::string> ledger_column_names();

// Empty for an absent or blank model, else the model trimmed and in lower case.
std::string sanitize_aircraft_token(std::optional<std::string_view> model);

// Flight time as hours:minutes ("0:00", "25:01"): whole minutes, rounded down, never negative.
// "0:00" when either time is absent, blank or not in LEDGER_DT_FORMAT. The two times are
// taken as calendar times, with no daylight-saving correction.
std::string ledger_duration_hh_mm(std::optional<std::string_view> departure_time,
                                  std::optional<std::string_view> arrival_time);

// The arrival's date as "%Y-%m-%d"; `today`'s (the local date now when absent) when the
// arrival time is absent, blank or not in LEDGER_DT_FORMAT.
std::string ledger_date_from_arrival(std::optional<std::string_view> arrival_time,
                                     std::optional<std::tm> today = std::nullopt);

// The six values in column order; an absent text becomes empty. `today` as above.
std::vector<std::string> build_ledger_csv_row(std::optional<std::string_view> departure_airport,
                                              std::optional<std::string_view> arrival_airport,
                                              std::optional<std::string_view> aircraft_token,
                                              std::optional<std::string_view> departure_time,
                                              std::optional<std::string_view> arrival_time,
                                              std::optional<std::string_view> flight_number,
                                              std::optional<std::tm> today = std::nullopt);

// Airport token of a file name: upper case, A-Z and 0-9 only, at most 4; "XXXX" when none remain.
std::string sanitize_ledger_filename_token(std::optional<std::string_view> code);

// "Ferrolog_DEP_ARR_%Y-%m-%d_%H%M%S.csv"; `land_utc` is a local time despite its name.
std::string ledger_final_basename(std::optional<std::string_view> departure_icao,
                                  std::optional<std::string_view> arrival_icao, const std::tm& land_utc);

// One CSV line ending in "\n"; a field holding a comma, double quote, CR or LF is quoted.
std::string ledger_csv_line(const std::vector<std::string>& columns);

// Local time now, and a broken-down time written in LEDGER_DT_FORMAT (for the tracker's stamps).
std::tm local_time_now();
std::string format_ledger_datetime(const std::tm& time);

// An environment variable as UTF-8, absent when unset.
using DocumentsEnv = std::function<std::optional<std::string>(const char*)>;

// The documents folder the environment names: on Windows %USERPROFILE%\Documents; elsewhere
// $XDG_DOCUMENTS_DIR when it is an absolute path, else $HOME/Documents. Absent when neither is set.
std::optional<std::filesystem::path> documents_dir_from_env(const DocumentsEnv& env);

// The user's documents folder, or the test redirect while one is set. On Windows the Documents
// known folder, else as documents_dir_from_env with the process environment.
std::optional<std::filesystem::path> user_documents_dir();

// Test hook: makes user_documents_dir() answer `dir` until it is called again with nullopt, so
// tests never write in a real profile. Not a user setting.
void set_documents_dir_for_testing(std::optional<std::filesystem::path> dir);

// <documents>/Tarvik/Flight logs: where the CSV files go when their own folder takes none (a
// read-only or full disk, an installation under Program Files). Absent without a documents folder.
std::optional<std::filesystem::path> flight_log_fallback_dir();

// What FerrologExport prints through, and where its local time and randomness come from.
struct FerrologExportOptions {
  using LineSink = std::function<void(std::string_view channel, std::string_view msg, bool always)>;
  using LocalClock = std::function<std::tm()>;
  // Returns that many random lower-case hexadecimal digits.
  using HexSource = std::function<std::string(std::size_t digits)>;
  // Told each final file once it is on disk, on the thread that wrote it, with the export's
  // lock held: it must not call back into the export.
  using SavedSink = std::function<void(const std::filesystem::path& final_path)>;

  std::optional<std::string> airplane_model{};  // for the aircraft column of the landing trigger
  LineSink sink{};                              // terminal_debug_print by default
  LocalClock clock{};                           // local_time_now by default
  HexSource random_hex{};                       // a random engine seeded from std::random_device by default
  SavedSink saved{};                            // nothing by default
};

// The export's side of the uplink client. The triggers and both hooks run on the send thread;
// remove_unfinished_at_stop may run on another thread at the same time.
class FerrologExport {
  using fs_path = std::filesystem::path;

 public:
  using Options = FerrologExportOptions;
  using LineSink = Options::LineSink;
  using LocalClock = Options::LocalClock;
  using HexSource = Options::HexSource;
  using SavedSink = Options::SavedSink;

  FerrologExport(bool ferrolog_export, std::filesystem::path directory, Options options = {});
  FerrologExport(const FerrologExport&) = delete;
  FerrologExport& operator=(const FerrologExport&) = delete;

  // The start-up line, when the export is on.
  void startup_line();
  // After a tracker tick (its time stamps set), when the export is on: the trace line, then
  // the departure trigger, the landing trigger or the ground warning.
  void run_triggers(const aircraft& tracker, const std::optional<std::string>& result,
                    const std::string& phase_before, double speed_kts);
  // When the export is on but an airport code is missing: one line per life.
  void warn_missing_airports_once();

  void _ferrolog_on_departing();
  void _ferrolog_on_landed(const aircraft& tracker, std::optional<std::string> airplane_model);
  // Saves finished flights still only in memory, deletes an unfinished work file and leftover
  // ones; afterwards every hook does nothing.
  void remove_unfinished_at_stop();

  bool get_ferrolog_export() const { return ferrolog_export; }
  const std::filesystem::path& get_directory() const { return directory; }
  std::optional<std::filesystem::path> get_ledger_csv_temp_path() const;
  bool get_ledger_warned_missing_airports() const { return _ledger_warned_missing_airports; }
  bool get_ledger_warned_wip_cleared_by_ground() const { return _ledger_warned_wip_cleared_by_ground; }
  bool get_sent_departure_message() const { return sent_departure_message; }
  bool get_sent_arrival_message() const { return sent_arrival_message; }
  // Finished flights whose CSV is not on disk yet.
  std::size_t get_unsaved_flight_count() const;

 private:
  // A finished flight: its final name without the collision suffix, the whole file, and the
  // row as the "Row data" line lists it.
  struct FinishedFlight {
    std::string base;
    std::string content;
    std::string listed;
  };

  void print(const std::string& msg, bool critical = false) const;
  std::string random_hex_locked(std::size_t digits);
  fs_path work_path_locked(const fs_path& folder);
  fs_path final_path_locked(const fs_path& folder, const std::string& base);
  std::optional<fs_path> fallback_folder_locked();
  bool create_work_file_locked(const fs_path& folder, bool fallback);
  std::error_code write_final_locked(const fs_path& folder, const FinishedFlight& flight, fs_path& final_path);
  void report_saved_locked(const fs_path& final_path, const FinishedFlight& flight);
  void save_unsaved_locked(const std::optional<fs_path>& failed_folder, bool at_stop);
  void remove_leftovers_locked(bool at_stop);
  void retry_locked();

  const bool ferrolog_export;
  const std::filesystem::path directory;
  const std::optional<std::string> airplane_model;
  const LineSink sink;
  const LocalClock clock;
  const HexSource random_hex;
  const SavedSink saved;

  // guarded by file_mutex: the work-file path, the flights and files below, every file
  // operation, the stop mark and the default random engine; the hooks run on the send thread,
  // the removal on the stopping one
  mutable std::mutex file_mutex;
  std::optional<std::filesystem::path> _ledger_csv_temp_path;
  bool flight_open = false;                          // departed, not yet landed; with or without a work file
  std::vector<FinishedFlight> unsaved;               // landed, not yet on disk: retried at each trigger and at stop
  std::vector<std::filesystem::path> leftover_work;  // work files to delete once no flight is unsaved
  bool stopped = false;
  std::mt19937_64 engine;

  // written by the send thread only; atomic so that other threads may read them
  std::atomic<bool> _ledger_warned_missing_airports{false};
  std::atomic<bool> _ledger_warned_wip_cleared_by_ground{false};
  std::atomic<bool> sent_departure_message{false};
  std::atomic<bool> sent_arrival_message{false};
};

}  // namespace tarvik
