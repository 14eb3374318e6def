#include "flight_log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
// The shell-folder headers need windows.h first.
#include <knownfolders.h>
#include <shlobj.h>
#endif

#include "path_text.h"
#include "system_error_text.h"
#include "terminal_debug.h"
#include "text_utils.h"

namespace tarvik {

namespace fs = std::filesystem;

// From atomic_file.h (not included whole: this file keeps a replace_file of its own).
bool flush_to_disk(std::FILE* file);

namespace {

constexpr std::string_view EMPTY_DURATION = "0:00";
constexpr std::string_view NO_AIRPORT_TOKEN = "XXXX";
constexpr std::size_t AIRPORT_TOKEN_LENGTH = 4;
constexpr std::size_t WORK_FILE_HEX_DIGITS = 8;
constexpr std::size_t COLLISION_HEX_DIGITS = 6;

bool is_blank(std::optional<std::string_view> s) { return !s || text::trim(*s).empty(); }

struct CivilTime {
  int year, month, day, hour, minute, second;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
long long days_from_civil(int year, int month, int day) {
  const long long y = year - (month <= 2 ? 1 : 0);
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long mp = (month + 9) % 12;
  const long long doy = (153 * mp + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

long long seconds_of(const CivilTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600LL + t.minute * 60LL + t.second;
}

// Exactly "YYYY-MM-DD HH:MM:SS", a real calendar date and time of day; blanks around it allowed.
std::optional<CivilTime> parse_ledger_datetime(std::string_view raw) {
  const std::string_view s = text::trim(raw);
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  bool ok = true;
  const auto number = [&](std::size_t pos, std::size_t len) {
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') ok = false;
      value = value * 10 + (s[i] - '0');
    }
    return value;
  };
  const CivilTime t{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
  if (!ok || t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  return t;
}

void append_padded(std::string& out, int value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  for (auto n = static_cast<int>(digits.size()); n < width; ++n) out += '0';
  out += digits;
}

std::string format_date(int year, int month, int day) {
  std::string out;
  append_padded(out, year, 4);
  out += '-';
  append_padded(out, month, 2);
  out += '-';
  append_padded(out, day, 2);
  return out;
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string quoted_or_none(const std::optional<std::string>& s) { return s ? in_quotes(*s) : std::string("None"); }

std::string py_bool(bool b) { return b ? "True" : "False"; }

// Rounded to the nearest whole number, ties to even, written without a fraction ("-0" as "0").
std::string whole(double value) { return text::format_fixed(std::nearbyint(value) + 0.0, 0); }

std::error_code last_errno() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// Writes the bytes to a new (replacing) or appended file, in binary mode.
std::error_code write_file(const fs::path& path, std::string_view bytes, bool append) {
  errno = 0;
  std::FILE* f = open_file(path, append ? "ab" : "wb");
  if (f == nullptr) return last_errno();
  // On the disk before we say it is written: a crash or power cut must not leave it short. The
  // flush is checked here, as the Windows C runtime's fclose says nothing of a failed one.
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && flush_to_disk(f);
  std::error_code ec = written ? std::error_code{} : last_errno();
  if (std::fclose(f) != 0 && !ec) ec = last_errno();
  return ec;
}

// A new file holding exactly `bytes`, or none: a file that a full disk left short or empty is
// deleted again rather than left behind.
std::error_code write_new_file(const fs::path& path, std::string_view bytes) {
  const std::error_code ec = write_file(path, bytes, false);
  if (ec) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return ec;
}

std::mutex documents_override_mutex;
std::optional<fs::path> documents_override;  // guarded by documents_override_mutex

#ifdef _WIN32

std::optional<fs::path> known_documents_dir() {
  PWSTR folder = nullptr;
  std::optional<fs::path> result;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &folder)) && folder != nullptr) {
    result = fs::path(folder);
  }
  ::CoTaskMemFree(folder);
  return result;
}
#endif

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// A rename that replaces an existing target.
std::error_code replace_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  return {};
#else
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
#endif
}

}  // namespace

std::optional<fs::path> documents_dir_from_env(const DocumentsEnv& env) {
#ifdef _WIN32
  if (const auto profile = env("USERPROFILE"); profile && !profile->empty()) {
    return path_from_utf8(*profile) / "Documents";
  }
#else
  if (const auto xdg = env("XDG_DOCUMENTS_DIR"); xdg && !xdg->empty()) {
    const fs::path dir = path_from_utf8(*xdg);
    if (dir.is_absolute()) return dir;
  }
  if (const auto home = env("HOME"); home && !home->empty()) return path_from_utf8(*home) / "Documents";
#endif
  return std::nullopt;
}

std::optional<fs::path> user_documents_dir() {
  {
    const std::lock_guard lock(documents_override_mutex);
    if (documents_override) return *documents_override;
  }
#ifdef _WIN32
  if (auto known = known_documents_dir()) return known;
#endif
  return documents_dir_from_env(environment_variable);
}

void set_documents_dir_for_testing(std::optional<fs::path> dir) {
  const std::lock_guard lock(documents_override_mutex);
  documents_override = std::move(dir);
}

std::optional<fs::path> flight_log_fallback_dir() {
  const auto documents = user_documents_dir();
  if (!documents) return std::nullopt;
  return *documents / "Tarvik" / "Flight logs";
}

std::vector<std::string> ledger_column_names() {
  return {"departure", "arrival", "aircraft", "duration", "date", "flight_number"};
}

std::string sanitize_aircraft_token(std::optional<std::string_view> model) {
  if (is_blank(model)) return {};
  return text::to_lower_ascii(text::trim(*model));
}

std::string ledger_duration_hh_mm(std::optional<std::string_view> departure_time,
                                  std::optional<std::string_view> arrival_time) {
  if (is_blank(departure_time) || is_blank(arrival_time)) return std::string(EMPTY_DURATION);
  const auto departure = parse_ledger_datetime(*departure_time);
  const auto arrival = parse_ledger_datetime(*arrival_time);
  if (!departure || !arrival) return std::string(EMPTY_DURATION);
  const long long seconds = seconds_of(*arrival) - seconds_of(*departure);
  const long long minutes = seconds < 0 ? 0 : seconds / 60;
  std::string out = std::to_string(minutes / 60) + ":";
  append_padded(out, static_cast<int>(minutes % 60), 2);
  return out;
}

std::string ledger_date_from_arrival(std::optional<std::string_view> arrival_time, std::optional<std::tm> today) {
  if (!is_blank(arrival_time)) {
    if (const auto arrival = parse_ledger_datetime(*arrival_time)) {
      return format_date(arrival->year, arrival->month, arrival->day);
    }
  }
  const std::tm now = today ? *today : local_time_now();
  return format_date(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
}

std::vector<std::string> build_ledger_csv_row(std::optional<std::string_view> departure_airport,
                                              std::optional<std::string_view> arrival_airport,
                                              std::optional<std::string_view> aircraft_token,
                                              std::optional<std::string_view> departure_time,
                                              std::optional<std::string_view> arrival_time,
                                              std::optional<std::string_view> flight_number,
                                              std::optional<std::tm> today) {
  const auto text_of = [](std::optional<std::string_view> s) { return std::string(s.value_or("")); };
  return {text_of(departure_airport),
          text_of(arrival_airport),
          text_of(aircraft_token),
          ledger_duration_hh_mm(departure_time, arrival_time),
          ledger_date_from_arrival(arrival_time, today),
          text_of(flight_number)};
}

std::string sanitize_ledger_filename_token(std::optional<std::string_view> code) {
  if (!code || code->empty()) return std::string(NO_AIRPORT_TOKEN);
  std::string token;
  for (const char c : text::to_upper_ascii(text::trim(*code))) {
    if (token.size() == AIRPORT_TOKEN_LENGTH) break;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) token += c;
  }
  return token.empty() ? std::string(NO_AIRPORT_TOKEN) : token;
}

std::string ledger_final_basename(std::optional<std::string_view> departure_icao,
                                  std::optional<std::string_view> arrival_icao, const std::tm& land_utc) {
  std::string name = "Ferrolog_" + sanitize_ledger_filename_token(departure_icao) + "_" +
                     sanitize_ledger_filename_token(arrival_icao) + "_" +
                     format_date(land_utc.tm_year + 1900, land_utc.tm_mon + 1, land_utc.tm_mday) + "_";
  append_padded(name, land_utc.tm_hour, 2);
  append_padded(name, land_utc.tm_min, 2);
  append_padded(name, land_utc.tm_sec, 2);
  return name + ".csv";
}

std::string ledger_csv_line(const std::vector<std::string>& columns) {
  std::string line;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) line += ',';
    const std::string& field = columns[i];
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
      line += field;
      continue;
    }
    line += '"';
    for (const char c : field) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  line += '\n';
  return line;
}

std::tm local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

std::string format_ledger_datetime(const std::tm& time) {
  std::string out = format_date(time.tm_year + 1900, time.tm_mon + 1, time.tm_mday) + " ";
  append_padded(out, time.tm_hour, 2);
  out += ':';
  append_padded(out, time.tm_min, 2);
  out += ':';
  append_padded(out, time.tm_sec, 2);
  return out;
}

FerrologExport::FerrologExport(bool export_on, std::filesystem::path dir, Options options)
    : ferrolog_export(export_on),
      directory(std::move(dir)),
      airplane_model(std::move(options.airplane_model)),
      sink(options.sink ? std::move(options.sink) : LineSink(terminal_debug_print)),
      clock(options.clock ? std::move(options.clock) : LocalClock(local_time_now)),
      random_hex(std::move(options.random_hex)),
      saved(std::move(options.saved)),
      engine(std::random_device{}()) {}

void FerrologExport::print(const std::string& msg, bool critical) const { sink(CHANNEL_LEDGER, msg, critical); }

std::string FerrologExport::random_hex_locked(std::size_t digits) {
  if (random_hex) return random_hex(digits);
  static constexpr char HEX[] = "0123456789abcdef";
  std::uniform_int_distribution<int> pick(0, 15);
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out += HEX[pick(engine)];
  return out;
}

std::optional<std::filesystem::path> FerrologExport::get_ledger_csv_temp_path() const {
  const std::lock_guard lock(file_mutex);
  return _ledger_csv_temp_path;
}

void FerrologExport::startup_line() {
  if (!ferrolog_export) return;
  print("[DEBUG LEDGER] Ferrolog export enabled; CSV directory: " + path_utf8(directory));
}

void FerrologExport::warn_missing_airports_once() {
  if (!ferrolog_export || _ledger_warned_missing_airports.exchange(true)) return;
  print(
      "[DEBUG LEDGER] Ledger enabled but departure/arrival airports missing in flight plan; "
      "no internal state machine / CSV hooks running.");
}

void FerrologExport::run_triggers(const aircraft& tracker, const std::optional<std::string>& result,
                                  const std::string& phase_before, double speed_kts) {
  if (!ferrolog_export) return;

  std::string wip_name = "None";
  bool wip_open = false;
  {
    const std::lock_guard lock(file_mutex);
    if (_ledger_csv_temp_path) {
      wip_open = true;
      wip_name = in_quotes(path_utf8(_ledger_csv_temp_path->filename()));
    }
  }
  print("[DEBUG LEDGER] sm_ret=" + quoted_or_none(result) + " sm_state_before_tick=" + in_quotes(phase_before) +
        " internal_now=" + in_quotes(tracker.get_state()) + " spd_kts=" + text::format_fixed(speed_kts, 1) +
        " alt_ft=" + whole(tracker.get_altitude()) + " arr_elev_ft=" + whole(tracker.arrival_airport.get_altitude()) +
        " land_band_top_msl_<=" + whole(tracker._arrival_landing_ceiling_msl()) +
        " airborne_bridge_need_alt_below_cruise_floor=" +
        whole(tracker.cruise_altitude - CRUISE_CLEARANCE_BELOW_FT) + " sent_dep_csv=" +
        py_bool(sent_departure_message) + " sent_land_csv=" + py_bool(sent_arrival_message) +
        " wip_file=" + wip_name + " dep_t=" + in_quotes(tracker.departure_time) + " arr_t=" +
        in_quotes(tracker.arrival_time));

  if (result == PHASE_DEPARTING && !sent_departure_message) {
    sent_departure_message = true;
    sent_arrival_message = false;
    print("[DEBUG LEDGER] Trigger: first departing tick → write CSV header (WIP).");
    _ferrolog_on_departing();
  } else if (result == PHASE_LANDED && !sent_arrival_message) {
    sent_arrival_message = true;
    sent_departure_message = false;
    print("[DEBUG LEDGER] Trigger: first landed tick → append row and rename CSV.");
    _ferrolog_on_landed(tracker, airplane_model);
  } else if (wip_open && result == PHASE_GROUND && phase_before != PHASE_GROUND &&
             !_ledger_warned_wip_cleared_by_ground) {
    _ledger_warned_wip_cleared_by_ground = true;
    print("[DEBUG LEDGER] Warning: WIP CSV still open but state went to ground (prev=" + in_quotes(phase_before) +
          "). Landing may never have produced a 'landed' tick (state machine requires descending → landed "
          "when altitude ≤ arrival_elev×1.2 before speed hits 0). Check arr_elev_ft vs simulated altitude in "
          "lines above.");
  }
}

std::size_t FerrologExport::get_unsaved_flight_count() const {
  const std::lock_guard lock(file_mutex);
  return unsaved.size();
}

fs::path FerrologExport::work_path_locked(const fs::path& folder) {
  return folder / ("Ferrolog_WIP_" + random_hex_locked(WORK_FILE_HEX_DIGITS) + ".csv");
}

fs::path FerrologExport::final_path_locked(const fs::path& folder, const std::string& base) {
  fs::path final_path = folder / base;
  std::error_code exists_ec;
  if (fs::exists(final_path, exists_ec)) {
    const std::string stem = base.substr(0, base.size() - std::string_view(".csv").size());
    final_path = folder / (stem + "_" + random_hex_locked(COLLISION_HEX_DIGITS) + ".csv");
  }
  return final_path;
}

std::optional<fs::path> FerrologExport::fallback_folder_locked() {
  const auto folder = flight_log_fallback_dir();
  if (!folder) {
    print("[DEBUG LEDGER] ERROR: no fallback folder for the CSV (no documents folder found).", true);
    return std::nullopt;
  }
  if (same_folder(*folder, directory)) return std::nullopt;  // the folder that just failed
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) {
    print("[DEBUG LEDGER] ERROR: could not create fallback folder (" + path_utf8(*folder) + "): " + error_text(ec),
          true);
    return std::nullopt;
  }
  return folder;
}

bool FerrologExport::create_work_file_locked(const fs::path& folder, bool fallback) {
  const fs::path path = work_path_locked(folder);
  if (const std::error_code ec = write_new_file(path, ledger_csv_line(ledger_column_names()))) {
    if (fallback) {
      print("[DEBUG LEDGER] ERROR: could not create temp CSV in fallback folder (" + path_utf8(folder) +
                "): " + error_text(ec),
            true);
    } else {
      print("[DEBUG LEDGER] ERROR: could not create temp CSV: " + error_text(ec), true);
    }
    return false;
  }
  _ledger_csv_temp_path = path;
  _ledger_warned_wip_cleared_by_ground = false;
  if (fallback) print("[DEBUG LEDGER] CSV folder not writable; using fallback folder: " + path_utf8(folder), true);
  print("[DEBUG LEDGER] WIP CSV created (header only): " + path_utf8(path));
  return true;
}

// Through a work file of its own, so that a final name only ever holds a whole file.
std::error_code FerrologExport::write_final_locked(const fs::path& folder, const FinishedFlight& flight,
                                                   fs::path& final_path) {
  const fs::path work = work_path_locked(folder);
  if (const std::error_code ec = write_new_file(work, flight.content)) return ec;
  final_path = final_path_locked(folder, flight.base);
  if (const std::error_code ec = replace_file(work, final_path)) {
    std::error_code ignored;
    fs::remove(work, ignored);
    return ec;
  }
  return {};
}

void FerrologExport::report_saved_locked(const fs::path& final_path, const FinishedFlight& flight) {
  print("[DEBUG LEDGER] Final CSV written: " + path_utf8(final_path));
  print("[DEBUG LEDGER] Row data: " + flight.listed);
  if (saved) saved(final_path);
}

void FerrologExport::save_unsaved_locked(const std::optional<fs::path>& failed_folder, bool at_stop) {
  // A folder that failed once is not tried again in the same pass.
  std::vector<fs::path> failed;
  if (failed_folder) failed.push_back(*failed_folder);
  const auto has_failed = [&](const fs::path& folder) {
    return std::any_of(failed.begin(), failed.end(), [&](const fs::path& f) { return same_folder(f, folder); });
  };
  std::optional<std::optional<fs::path>> fallback;  // looked up at the first need only
  for (auto it = unsaved.begin(); it != unsaved.end();) {
    bool done = false;
    fs::path final_path;
    if (!has_failed(directory)) {
      if (const std::error_code ec = write_final_locked(directory, *it, final_path)) {
        print("[DEBUG LEDGER] ERROR: could not write CSV in " + path_utf8(directory) + ": " + error_text(ec), true);
        failed.push_back(directory);
      } else {
        report_saved_locked(final_path, *it);
        done = true;
      }
    }
    if (!done) {
      if (!fallback) fallback = fallback_folder_locked();
      if (*fallback && !has_failed(**fallback)) {
        if (const std::error_code ec = write_final_locked(**fallback, *it, final_path)) {
          print("[DEBUG LEDGER] ERROR: could not write CSV in fallback folder (" + path_utf8(**fallback) +
                    "): " + error_text(ec),
                true);
          failed.push_back(**fallback);
        } else {
          print("[DEBUG LEDGER] CSV folder not writable; using fallback folder: " + path_utf8(**fallback), true);
          report_saved_locked(final_path, *it);
          done = true;
        }
      }
    }
    it = done ? unsaved.erase(it) : std::next(it);
  }
  if (!unsaved.empty() && !at_stop) {
    print("[DEBUG LEDGER] Flight CSV kept in memory (" + std::to_string(unsaved.size()) +
              " unsaved); retrying at the next trigger and at stop.",
          true);
  }
}

void FerrologExport::remove_leftovers_locked(bool at_stop) {
  if (!unsaved.empty()) return;  // a leftover may hold an unsaved row
  for (auto it = leftover_work.begin(); it != leftover_work.end();) {
    std::error_code ec;
    const bool removed = fs::remove(*it, ec);
    if (ec) {
      if (at_stop) {
        print("[DEBUG LEDGER] Could not remove WIP on stop (" + path_utf8(*it) + "): " + error_text(ec), true);
      } else {
        print("[DEBUG LEDGER] Could not remove leftover WIP (" + path_utf8(*it) + "): " + error_text(ec) +
                  "; retrying at the next trigger and at stop.",
              true);
      }
      ++it;
      continue;
    }
    if (removed) print("[DEBUG LEDGER] Removed leftover WIP: " + path_utf8(*it));
    it = leftover_work.erase(it);
  }
}

void FerrologExport::retry_locked() {
  if (!unsaved.empty()) {
    print("[DEBUG LEDGER] Retrying " + std::to_string(unsaved.size()) + " unsaved flight CSV file(s).");
    save_unsaved_locked(std::nullopt, false);
  }
  remove_leftovers_locked(false);
}

void FerrologExport::_ferrolog_on_departing() {
  const std::lock_guard lock(file_mutex);
  if (stopped) return;
  retry_locked();
  // A path stored earlier is overwritten, and its file is left where it is.
  _ledger_csv_temp_path.reset();
  flight_open = true;
  if (create_work_file_locked(directory, false)) return;
  if (const auto fallback = fallback_folder_locked(); fallback && create_work_file_locked(*fallback, true)) return;
  print("[DEBUG LEDGER] Flight kept in memory; its CSV will be written at landing.", true);
}

void FerrologExport::_ferrolog_on_landed(const aircraft& tracker, std::optional<std::string> model) {
  const std::lock_guard lock(file_mutex);
  if (stopped) return;
  retry_locked();
  if (!flight_open) {
    print("[DEBUG LEDGER] Skip finalize: no WIP path (nothing to finalize)");
    return;
  }
  flight_open = false;

  const std::string token = sanitize_aircraft_token(model);
  if (token.empty()) print("[DEBUG LEDGER] WARNING: airplane_model empty → CSV aircraft column will be blank.");
  // One reading of the clock serves the date fallback and the landing time, so both agree.
  const std::tm landing = clock();
  const auto row = build_ledger_csv_row(tracker.get_departure_airport_name(), tracker.get_arrival_airport_name(),
                                        token, tracker.departure_time, tracker.arrival_time,
                                        tracker.aircraft_number, landing);
  std::string listed = "[";
  for (std::size_t i = 0; i < row.size(); ++i) listed += (i > 0 ? ", " : "") + in_quotes(row[i]);
  FinishedFlight flight{
      ledger_final_basename(tracker.get_departure_airport_name(), tracker.get_arrival_airport_name(), landing),
      ledger_csv_line(ledger_column_names()) + ledger_csv_line(row), listed + "]"};

  std::optional<fs::path> failed_folder;
  if (_ledger_csv_temp_path) {
    const fs::path work = *std::exchange(_ledger_csv_temp_path, std::nullopt);
    std::error_code ec = write_file(work, ledger_csv_line(row), true);
    fs::path final_path;
    if (!ec) {
      final_path = final_path_locked(work.parent_path(), flight.base);
      ec = replace_file(work, final_path);
    }
    if (!ec) {
      report_saved_locked(final_path, flight);
      return;
    }
    print("[DEBUG LEDGER] ERROR: could not finalize CSV (" + path_utf8(work) + " → disk): " + error_text(ec), true);
    // The record in memory is whole; this file may hold only part of it.
    leftover_work.push_back(work);
    failed_folder = work.parent_path();
  } else {
    print("[DEBUG LEDGER] No WIP file for this flight; writing its CSV now.");
  }
  unsaved.push_back(std::move(flight));
  save_unsaved_locked(failed_folder, false);
  remove_leftovers_locked(false);
}

void FerrologExport::remove_unfinished_at_stop() {
  const std::lock_guard lock(file_mutex);
  if (stopped) return;
  stopped = true;
  flight_open = false;
  if (!unsaved.empty()) {
    print("[DEBUG LEDGER] Retrying " + std::to_string(unsaved.size()) + " unsaved flight CSV file(s) at stop.");
    save_unsaved_locked(std::nullopt, true);
  }
  if (_ledger_csv_temp_path) {
    const fs::path work = *std::exchange(_ledger_csv_temp_path, std::nullopt);
    std::error_code ec;
    if (!fs::exists(work, ec)) {
      print("[DEBUG LEDGER] WIP path was set but file missing on stop: " + path_utf8(work));
    } else if (fs::remove(work, ec)) {
      print("[DEBUG LEDGER] Removed unfinished WIP on disconnect/stop: " + path_utf8(work));
    } else if (ec) {
      print("[DEBUG LEDGER] Could not remove WIP on stop (" + path_utf8(work) + "): " + error_text(ec), true);
    } else {
      print("[DEBUG LEDGER] WIP path was set but file missing on stop: " + path_utf8(work));
    }
  }
  for (const auto& flight : unsaved) {
    print("[DEBUG LEDGER] ERROR: flight CSV " + flight.base + " could not be saved; row: " + flight.listed, true);
  }
  if (unsaved.empty()) {
    remove_leftovers_locked(true);
  } else {
    for (const auto& work : leftover_work) {
      print("[DEBUG LEDGER] WIP kept, it may hold an unsaved row: " + path_utf8(work), true);
    }
  }
  unsaved.clear();
  leftover_work.clear();
}

}  // namespace tarvik
