#include "flight_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "path_text.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

std::string csv(const std::vector<std::string>& columns) { return ledger_csv_line(columns); }

const std::string HEADER = "departure,arrival,aircraft,duration,date,flight_number\n";

// ---------------------------------------------------------------------------------------------
// Formatting functions

TEST(LedgerFormat, ColumnNamesInOrder) {
  EXPECT_THAT(ledger_column_names(), ElementsAre("departure", "arrival", "aircraft", "duration", "date",
                                                 "flight_number"));
  EXPECT_EQ(LEDGER_DT_FORMAT, "%Y-%m-%d %H:%M:%S");
}

TEST(LedgerFormat, AircraftTokenIsTrimmedLowerCase) {
  EXPECT_EQ(sanitize_aircraft_token(std::nullopt), "");
  EXPECT_EQ(sanitize_aircraft_token(" \t "), "");
  EXPECT_EQ(sanitize_aircraft_token("  C172 "), "c172");
  EXPECT_EQ(sanitize_aircraft_token("Boeing 737-800"), "boeing 737-800");
  EXPECT_EQ(sanitize_aircraft_token("\xc3\x89" "COLE"), "\xc3\x89" "cole");  // ASCII-only casing
}

struct DurationCase {
  const char* name;
  std::optional<std::string> departure, arrival;
  std::string expected;
};
void PrintTo(const DurationCase& row, std::ostream* os) { *os << row.name; }

class LedgerDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(LedgerDuration, IsWholeMinutesAsHoursColonMinutes) {
  const auto& row = GetParam();
  EXPECT_EQ(ledger_duration_hh_mm(row.departure, row.arrival), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerDuration,
    ::testing::Values(
        DurationCase{"FiftyNineSeconds", "2024-05-01 10:00:00", "2024-05-01 10:00:59", "0:00"},
        DurationCase{"OneHour", "2024-05-01 10:00:00", "2024-05-01 11:00:00", "1:00"},
        DurationCase{"MinutesRoundDown", "2024-05-01 10:00:00", "2024-05-01 11:05:59", "1:05"},
        DurationCase{"PastOneDay", "2024-05-01 10:00:00", "2024-05-02 11:01:01", "25:01"},
        DurationCase{"OverYearEnd", "2023-12-31 23:30:00", "2024-01-01 00:45:00", "1:15"},
        DurationCase{"OverLeapDay", "2024-02-28 23:00:00", "2024-03-01 01:00:00", "26:00"},
        DurationCase{"OverNonLeapFebruaryEnd", "2023-02-28 23:00:00", "2023-03-01 01:00:00", "2:00"},
        DurationCase{"ArrivalBeforeDeparture", "2024-05-01 11:00:00", "2024-05-01 10:00:00", "0:00"},
        DurationCase{"BlanksAroundAreTrimmed", " 2024-05-01 10:00:00\t", "2024-05-01 12:30:00 ", "2:30"},
        DurationCase{"DepartureAbsent", std::nullopt, "2024-05-01 10:00:00", "0:00"},
        DurationCase{"ArrivalBlank", "2024-05-01 10:00:00", "   ", "0:00"},
        DurationCase{"IsoSeparator", "2024-05-01T10:00:00", "2024-05-01 12:00:00", "0:00"},
        DurationCase{"SingleDigitMonth", "2024-5-01 10:00:00", "2024-05-01 12:00:00", "0:00"},
        DurationCase{"NoSuchDay", "2024-02-30 10:00:00", "2024-03-01 12:00:00", "0:00"},
        DurationCase{"NoLeapDayIn2023", "2023-02-29 10:00:00", "2023-03-01 12:00:00", "0:00"},
        DurationCase{"Hour24", "2024-05-01 10:00:00", "2024-05-01 24:00:00", "0:00"},
        DurationCase{"Second60", "2024-05-01 10:00:00", "2024-05-01 11:00:60", "0:00"},
        DurationCase{"FractionalSeconds", "2024-05-01 10:00:00", "2024-05-01 11:00:00.5", "0:00"},
        DurationCase{"SignInField", "2024-05-01 10:00:00", "2024-05-01 +1:00:00", "0:00"}),
    [](const auto& row) { return std::string(row.param.name); });

#ifndef _WIN32
// Restores TZ when the test ends, so the rest of the run sees the machine's zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(LedgerDurationWallClock, IgnoresDaylightSavingChanges) {
  // Central European rules: clocks go from 02:00 to 03:00 on 2024-03-31.
  const ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(ledger_duration_hh_mm("2024-03-31 01:30:00", "2024-03-31 03:30:00"), "2:00");
  EXPECT_EQ(ledger_duration_hh_mm("2024-10-27 01:30:00", "2024-10-27 03:30:00"), "2:00");
}
#endif

TEST(LedgerFormat, DateIsTheArrivalsElseToday) {
  const std::tm today = at(2025, 1, 9, 8, 0, 0);
  EXPECT_EQ(ledger_date_from_arrival("2024-05-01 14:03:09", today), "2024-05-01");
  EXPECT_EQ(ledger_date_from_arrival(" 2023-12-31 23:59:59 ", today), "2023-12-31");
  EXPECT_EQ(ledger_date_from_arrival(std::nullopt, today), "2025-01-09");
  EXPECT_EQ(ledger_date_from_arrival("  ", today), "2025-01-09");
  EXPECT_EQ(ledger_date_from_arrival("2024-05-01", today), "2025-01-09");
}

TEST(LedgerFormat, RowHasSixValuesAndAbsentBecomesEmpty) {
  const std::tm today = at(2024, 6, 2, 0, 10, 0);
  EXPECT_THAT(build_ledger_csv_row("eddf", "LOWW", "c172", "2024-05-01 12:00:00", "2024-05-01 14:03:09", "DLH4X",
                                   today),
              ElementsAre("eddf", "LOWW", "c172", "2:03", "2024-05-01", "DLH4X"));
  EXPECT_THAT(build_ledger_csv_row(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "not a time",
                                   std::nullopt, today),
              ElementsAre("", "", "", "0:00", "2024-06-02", ""));
}

TEST(LedgerFormat, FilenameTokenIsUpperAlphanumericAtMostFour) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"eddf", "EDDF"},     {"K-SFO", "KSFO"}, {"LFPG2X", "LFPG"}, {"---", "XXXX"},
      {"", "XXXX"},         {std::nullopt, "XXXX"}, {"  loWw  ", "LOWW"}, {"\xc3\xa9" "12", "12"},
      {"a b.c", "ABC"},
  };
  for (const auto& [code, token] : cases) {
    EXPECT_EQ(sanitize_ledger_filename_token(code), token) << (code ? *code : "(absent)");
  }
}

TEST(LedgerFormat, FinalBasenameUsesTokensAndLocalLandingTime) {
  EXPECT_EQ(ledger_final_basename("eddf", "LOWW", at(2024, 5, 1, 14, 3, 9)), "Ferrolog_EDDF_LOWW_2024-05-01_140309.csv");
  EXPECT_EQ(ledger_final_basename("K-SFO", "---", at(2025, 1, 2, 3, 4, 5)), "Ferrolog_KSFO_XXXX_2025-01-02_030405.csv");
  EXPECT_EQ(format_ledger_datetime(at(2025, 1, 2, 3, 4, 5)), "2025-01-02 03:04:05");
}

TEST(LedgerFormat, CsvLineQuotesOnlyWhereNeeded) {
  EXPECT_EQ(csv({"eddf", "LOWW", "", "0:00"}), "eddf,LOWW,,0:00\n");
  EXPECT_EQ(csv({"a,b", "say \"hi\"", "two\nlines", "cr\r", "caf\xc3\xa9 'x'"}),
            "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\",caf\xc3\xa9 'x'\n");
  EXPECT_EQ(csv({}), "\n");
}

// ---------------------------------------------------------------------------------------------
// The export, in a temporary folder

struct Line {
  std::string channel;
  std::string msg;
  bool always;
};

class Recorder {
 public:
  FerrologExport::LineSink sink() {
    return [this](std::string_view channel, std::string_view msg, bool always) {
      const std::lock_guard lock(mutex_);
      lines_.push_back({std::string(channel), std::string(msg), always});
    };
  }
  std::vector<Line> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages, without the per-tick trace lines.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.msg.rfind("[DEBUG LEDGER] sm_ret=", 0) != 0) out.push_back(l.msg);
    }
    return out;
  }
  std::vector<std::string> traces() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.msg.rfind("[DEBUG LEDGER] sm_ret=", 0) == 0) out.push_back(l.msg);
    }
    return out;
  }
  std::size_t count(std::string_view prefix) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Line& l) { return l.msg.rfind(prefix, 0) == 0; }));
  }
  void mark(std::string msg) {
    const std::lock_guard lock(mutex_);
    lines_.push_back({"test", std::move(msg), false});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

aircraft make_tracker(std::string departure = "eddf", double departure_elevation_ft = 364.0,
                      std::string arrival = "LOWW", double arrival_elevation_ft = 600.0) {
  return aircraft("DLH4X", airport(std::move(departure), departure_elevation_ft, {}, {}),
                  airport(std::move(arrival), arrival_elevation_ft, {}, {}), "", "", "DLH4X");
}

class FerrologExportTest : public ::testing::Test {
 protected:
  // The fallback folder lies in a temporary folder, never in the user's documents.
  void SetUp() override { set_documents_dir_for_testing(docs.path()); }
  void TearDown() override { set_documents_dir_for_testing(std::nullopt); }

  std::unique_ptr<FerrologExport> make(bool on = true, std::optional<std::string> model = "  C172 ",
                                       std::optional<fs::path> where = std::nullopt) {
    FerrologExport::Options options;
    options.airplane_model = std::move(model);
    options.sink = recorder.sink();
    options.clock = [this] { return now; };
    // Counts up, so every name is predictable: 00000001, then 000002, ...
    options.random_hex = [this](std::size_t digits) {
      std::string hex;
      for (unsigned n = ++hex_draws; n != 0; n /= 16) hex.insert(hex.begin(), "0123456789abcdef"[n % 16]);
      return std::string(digits - std::min(digits, hex.size()), '0') + hex;
    };
    options.saved = [this](const fs::path& final_path) { saved.push_back(final_path); };
    return std::make_unique<FerrologExport>(on, where.value_or(dir.path()), std::move(options));
  }

  // One due pass of the send loop: feed the tracker, stamp the times, run the triggers.
  std::optional<std::string> tick(aircraft& tracker, FerrologExport& ledger, double speed_kts, double altitude_ft) {
    tracker.set_speed(speed_kts);
    tracker.set_altitude(altitude_ft);
    const std::string before = tracker.get_state();
    const auto result = tracker.aircraft_state_machine();
    if (result == "departing" && tracker.departure_time.empty()) tracker.departure_time = format_ledger_datetime(now);
    if (result == "landed" && tracker.arrival_time.empty()) tracker.arrival_time = format_ledger_datetime(now);
    ledger.run_triggers(tracker, result, before, speed_kts);
    return result;
  }

  std::string path_of(const std::string& name) const { return (dir.path() / name).string(); }

  tarvik::testing::TempDir dir;
  tarvik::testing::TempDir docs;
  Recorder recorder;
  std::tm now = at(2024, 5, 1, 12, 0, 0);
  std::atomic<unsigned> hex_draws{0};
  std::vector<fs::path> saved;  // written by the thread that runs the hooks
};

TEST_F(FerrologExportTest, FlightWritesOneFinalFileWithHeaderAndRow) {
  auto ledger = make();
  aircraft tracker = make_tracker();
  tick(tracker, *ledger, 15, 364);
  tick(tracker, *ledger, 80, 364);
  EXPECT_THAT(files_in(dir.path()), ElementsAre("Ferrolog_WIP_00000001.csv"));
  EXPECT_EQ(tarvik::testing::read_file(dir.path() / "Ferrolog_WIP_00000001.csv"), HEADER);
  now = at(2024, 5, 1, 12, 5, 0);
  tick(tracker, *ledger, 150, 1500);
  tick(tracker, *ledger, 450, 30000);
  tick(tracker, *ledger, 400, 20000);
  now = at(2024, 5, 1, 14, 3, 9);
  EXPECT_EQ(tick(tracker, *ledger, 140, 1100), "landed");
  tick(tracker, *ledger, 40, 600);
  tick(tracker, *ledger, 0, 600);

  const std::string final_name = "Ferrolog_EDDF_LOWW_2024-05-01_140309.csv";
  EXPECT_THAT(files_in(dir.path()), ElementsAre(final_name));
  EXPECT_EQ(tarvik::testing::read_file(dir.path() / final_name),
            HEADER + "eddf,LOWW,c172,2:03,2024-05-01,DLH4X\n");
  EXPECT_THAT(recorder.events(),
              ElementsAre("[DEBUG LEDGER] Trigger: first departing tick → write CSV header (WIP).",
                          "[DEBUG LEDGER] WIP CSV created (header only): " + path_of("Ferrolog_WIP_00000001.csv"),
                          "[DEBUG LEDGER] Trigger: first landed tick → append row and rename CSV.",
                          "[DEBUG LEDGER] Final CSV written: " + path_of(final_name),
                          "[DEBUG LEDGER] Row data: ['eddf', 'LOWW', 'c172', '2:03', '2024-05-01', 'DLH4X']"));
  for (const auto& line : recorder.lines()) {
    EXPECT_EQ(line.channel, "ledger");
    EXPECT_FALSE(line.always) << line.msg;
  }
  EXPECT_EQ(recorder.traces().size(), 8u);
  EXPECT_FALSE(ledger->get_ledger_csv_temp_path());
  EXPECT_TRUE(ledger->get_sent_arrival_message());
  EXPECT_FALSE(ledger->get_sent_departure_message());
}

TEST_F(FerrologExportTest, TraceLineShowsTheTickBeforeTheTriggerChangesFlags) {
  auto ledger = make();
  aircraft tracker("N1", airport("EDDF", 0, {}, {}), airport("LOWW", 364, {}, {}), "", "", "N1", 35000);
  tick(tracker, *ledger, -3, -0.4);
  tick(tracker, *ledger, 12.25, 2.5);
  tick(tracker, *ledger, 30, 3.5);
  tick(tracker, *ledger, 80, 10);
  tick(tracker, *ledger, 120, 500);
  const std::string fixed = " arr_elev_ft=364 land_band_top_msl_<=837 airborne_bridge_need_alt_below_cruise_floor=33000";
  EXPECT_THAT(
      recorder.traces(),
      ElementsAre(
          "[DEBUG LEDGER] sm_ret=None sm_state_before_tick='ground' internal_now='ground' spd_kts=-3.0 alt_ft=0" +
              fixed + " sent_dep_csv=False sent_land_csv=False wip_file=None dep_t='' arr_t=''",
          "[DEBUG LEDGER] sm_ret='taxiing' sm_state_before_tick='ground' internal_now='taxiing' spd_kts=12.2 "
          "alt_ft=2" + fixed + " sent_dep_csv=False sent_land_csv=False wip_file=None dep_t='' arr_t=''",
          "[DEBUG LEDGER] sm_ret='taxiing' sm_state_before_tick='taxiing' internal_now='taxiing' spd_kts=30.0 "
          "alt_ft=4" + fixed + " sent_dep_csv=False sent_land_csv=False wip_file=None dep_t='' arr_t=''",
          "[DEBUG LEDGER] sm_ret='departing' sm_state_before_tick='taxiing' internal_now='departing' spd_kts=80.0 "
          "alt_ft=10" + fixed +
              " sent_dep_csv=False sent_land_csv=False wip_file=None dep_t='2024-05-01 12:00:00' arr_t=''",
          "[DEBUG LEDGER] sm_ret='departing' sm_state_before_tick='departing' internal_now='departing' "
          "spd_kts=120.0 alt_ft=500" + fixed +
              " sent_dep_csv=True sent_land_csv=False wip_file='Ferrolog_WIP_00000001.csv' "
              "dep_t='2024-05-01 12:00:00' arr_t=''"));
}

struct FinalCase {
  const char* name;
  std::string departure, arrival;
  std::optional<std::string> model;
  std::string departure_time, arrival_time;
  std::string final_name;
  std::string row_line;
  bool warns_blank_model = false;
};
void PrintTo(const FinalCase& row, std::ostream* os) { *os << row.name; }

class FerrologFinalFile : public FerrologExportTest, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(FerrologFinalFile, HasTheNameAndRow) {
  const auto& row = GetParam();
  auto ledger = make(true, row.model);
  aircraft tracker = make_tracker(row.departure, 0, row.arrival, 0);
  tracker.departure_time = row.departure_time;
  tracker.arrival_time = row.arrival_time;
  ledger->_ferrolog_on_departing();
  now = at(2024, 5, 1, 14, 3, 9);
  ledger->_ferrolog_on_landed(tracker, row.model);
  EXPECT_THAT(files_in(dir.path()), ElementsAre(row.final_name));
  EXPECT_EQ(tarvik::testing::read_file(dir.path() / row.final_name), HEADER + row.row_line);
  EXPECT_EQ(recorder.count("[DEBUG LEDGER] WARNING: airplane_model empty → CSV aircraft column will be blank."),
            row.warns_blank_model ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FerrologFinalFile,
    ::testing::Values(
        FinalCase{"CodesAsReceivedInRowTokensInName", "eddf", "LOWW", " C172 ", "2024-05-01 12:00:00",
                  "2024-05-01 14:03:09", "Ferrolog_EDDF_LOWW_2024-05-01_140309.csv",
                  "eddf,LOWW,c172,2:03,2024-05-01,DLH4X\n"},
        FinalCase{"HyphenDroppedAndNoLettersGiveXXXX", "K-SFO", "---", "C172", "2024-05-01 12:00:00",
                  "2024-05-01 14:03:09", "Ferrolog_KSFO_XXXX_2024-05-01_140309.csv",
                  "K-SFO,---,c172,2:03,2024-05-01,DLH4X\n"},
        FinalCase{"CommasAreQuoted", "ED,DF", "LOWW", "Cessna 172, G1000", "2024-05-01 12:00:00",
                  "2024-05-01 14:03:09", "Ferrolog_EDDF_LOWW_2024-05-01_140309.csv",
                  "\"ED,DF\",LOWW,\"cessna 172, g1000\",2:03,2024-05-01,DLH4X\n"},
        FinalCase{"AbsentModelLeavesColumnBlank", "eddf", "LOWW", std::nullopt, "2024-05-01 12:00:00",
                  "2024-05-01 14:03:09", "Ferrolog_EDDF_LOWW_2024-05-01_140309.csv",
                  "eddf,LOWW,,2:03,2024-05-01,DLH4X\n", true},
        FinalCase{"BlankModelLeavesColumnBlank", "eddf", "LOWW", "   ", "2024-05-01 12:00:00",
                  "2024-05-01 14:03:09", "Ferrolog_EDDF_LOWW_2024-05-01_140309.csv",
                  "eddf,LOWW,,2:03,2024-05-01,DLH4X\n", true},
        FinalCase{"UnusableTimesGiveZeroAndLandingDate", "eddf", "LOWW", "C172", "", "garbage",
                  "Ferrolog_EDDF_LOWW_2024-05-01_140309.csv", "eddf,LOWW,c172,0:00,2024-05-01,DLH4X\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(FerrologExportTest, TakenFinalNameGetsSuffixAndOldFileIsUntouched) {
  const std::string taken = "Ferrolog_EDDF_LOWW_2024-05-01_140309.csv";
  dir.write(taken, "from an earlier run\n");
  auto ledger = make();
  aircraft tracker = make_tracker();
  tracker.departure_time = "2024-05-01 12:00:00";
  tracker.arrival_time = "2024-05-01 14:03:09";
  ledger->_ferrolog_on_departing();
  now = at(2024, 5, 1, 14, 3, 9);
  ledger->_ferrolog_on_landed(tracker, "C172");
  const std::string suffixed = "Ferrolog_EDDF_LOWW_2024-05-01_140309_000002.csv";
  EXPECT_THAT(files_in(dir.path()), ElementsAre(taken, suffixed));
  EXPECT_EQ(tarvik::testing::read_file(dir.path() / taken), "from an earlier run\n");
  EXPECT_EQ(tarvik::testing::read_file(dir.path() / suffixed), HEADER + "eddf,LOWW,c172,2:03,2024-05-01,DLH4X\n");
  EXPECT_EQ(recorder.count("[DEBUG LEDGER] Final CSV written: " + path_of(suffixed)), 1u);
}

TEST_F(FerrologExportTest, EachLandingAfterADepartureGivesItsOwnFile) {
  auto ledger = make();
  aircraft tracker = make_tracker("EDDF", 0, "EDDF", 0);
  const auto circuit = [&] {
    tick(tracker, *ledger, 80, 0);
    tick(tracker, *ledger, 100, 1500);
    tick(tracker, *ledger, 100, 350);
    tick(tracker, *ledger, 60, 0);
    tick(tracker, *ledger, 0, 0);
  };
  circuit();
  now = at(2024, 5, 1, 13, 0, 0);
  circuit();
  EXPECT_THAT(files_in(dir.path()),
              ElementsAre("Ferrolog_EDDF_EDDF_2024-05-01_120000.csv", "Ferrolog_EDDF_EDDF_2024-05-01_130000.csv"));
}

TEST_F(FerrologExportTest, StopRemovesTheWorkFileAndLaterHooksDoNothing) {
  auto ledger = make();
  aircraft tracker = make_tracker();
  tick(tracker, *ledger, 80, 364);
  const std::string work = path_of("Ferrolog_WIP_00000001.csv");
  ASSERT_EQ(ledger->get_ledger_csv_temp_path(), fs::path(work));

  ledger->remove_unfinished_at_stop();
  EXPECT_THAT(files_in(dir.path()), IsEmpty());
  EXPECT_FALSE(ledger->get_ledger_csv_temp_path());
  EXPECT_EQ(recorder.events().back(), "[DEBUG LEDGER] Removed unfinished WIP on disconnect/stop: " + work);

  const auto lines_at_stop = recorder.lines().size();
  ledger->_ferrolog_on_departing();
  ledger->_ferrolog_on_landed(tracker, "C172");
  ledger->remove_unfinished_at_stop();
  EXPECT_THAT(files_in(dir.path()), IsEmpty());
  EXPECT_EQ(recorder.lines().size(), lines_at_stop);
}

TEST_F(FerrologExportTest, StopWithWorkFileGoneSaysSo) {
  auto ledger = make();
  ledger->_ferrolog_on_departing();
  const std::string work = path_of("Ferrolog_WIP_00000001.csv");
  fs::remove(work);
  ledger->remove_unfinished_at_stop();
  EXPECT_EQ(recorder.events().back(), "[DEBUG LEDGER] WIP path was set but file missing on stop: " + work);
  EXPECT_FALSE(ledger->get_ledger_csv_temp_path());
}

TEST_F(FerrologExportTest, StopThatCannotDeleteIsCriticalAndForgetsThePath) {
  auto ledger = make();
  ledger->_ferrolog_on_departing();
  const fs::path work = dir.path() / "Ferrolog_WIP_00000001.csv";
  // A non-empty folder in its place cannot be deleted as a file.
  fs::remove(work);
  fs::create_directory(work);
  dir.write("Ferrolog_WIP_00000001.csv/keep", "x");
  ledger->remove_unfinished_at_stop();
  const Line last = recorder.lines().back();
#ifdef _WIN32
  // Windows refuses to delete a folder as a file: access denied.
  const std::string reason = std::error_code(5, std::system_category()).message();
#else
  const std::string reason = std::make_error_code(std::errc::directory_not_empty).message();
#endif
  EXPECT_EQ(last.msg, "[DEBUG LEDGER] Could not remove WIP on stop (" + work.string() + "): " + reason);
  EXPECT_TRUE(last.always);
  EXPECT_FALSE(ledger->get_ledger_csv_temp_path());
}

TEST_F(FerrologExportTest, ASecondDepartureReplacesThePathAndLeavesTheEarlierFile) {
  auto ledger = make();
  ledger->_ferrolog_on_departing();
  ledger->_ferrolog_on_departing();
  EXPECT_EQ(ledger->get_ledger_csv_temp_path(), dir.path() / "Ferrolog_WIP_00000002.csv");
  ledger->remove_unfinished_at_stop();
  EXPECT_THAT(files_in(dir.path()), ElementsAre("Ferrolog_WIP_00000001.csv"));
}

TEST_F(FerrologExportTest, GroundWithoutLandingWarnsOnceAndKeepsTheWorkFile) {
  auto ledger = make();
  // The arrival's elevation is unknown (0), but the airport lies at 1500 ft: never "landed".
  aircraft tracker = make_tracker("EDDF", 1500, "LOWI", 0);
  tick(tracker, *ledger, 80, 1500);
  tick(tracker, *ledger, 150, 3000);
  tick(tracker, *ledger, 400, 30000);
  tick(tracker, *ledger, 200, 5000);
  tick(tracker, *ledger, 120, 1500);
  EXPECT_EQ(tick(tracker, *ledger, 0, 1500), "ground");
  tick(tracker, *ledger, 10, 1500);
  tick(tracker, *ledger, 0, 1500);
  tick(tracker, *ledger, 80, 1500);  // a new take-off fires no new departure trigger

  EXPECT_THAT(recorder.events(),
              ElementsAre("[DEBUG LEDGER] Trigger: first departing tick → write CSV header (WIP).",
                          "[DEBUG LEDGER] WIP CSV created (header only): " + path_of("Ferrolog_WIP_00000001.csv"),
                          "[DEBUG LEDGER] Warning: WIP CSV still open but state went to ground (prev='descending'). "
                          "Landing may never have produced a 'landed' tick (state machine requires descending → "
                          "landed when altitude ≤ arrival_elev×1.2 before speed hits 0). Check arr_elev_ft vs "
                          "simulated altitude in lines above."));
  EXPECT_THAT(files_in(dir.path()), ElementsAre("Ferrolog_WIP_00000001.csv"));
  EXPECT_TRUE(ledger->get_ledger_warned_wip_cleared_by_ground());
  EXPECT_TRUE(ledger->get_sent_departure_message());
}

TEST_F(FerrologExportTest, MissingAirportsWarnOncePerLife) {
  auto ledger = make();
  ledger->warn_missing_airports_once();
  ledger->warn_missing_airports_once();
  EXPECT_THAT(recorder.events(),
              ElementsAre("[DEBUG LEDGER] Ledger enabled but departure/arrival airports missing in flight plan; no "
                          "internal state machine / CSV hooks running."));
  EXPECT_TRUE(ledger->get_ledger_warned_missing_airports());
}

TEST_F(FerrologExportTest, StartupLineNamesTheFolder) {
  make()->startup_line();
  EXPECT_THAT(recorder.events(),
              ElementsAre("[DEBUG LEDGER] Ferrolog export enabled; CSV directory: " + dir.path().string()));
}

TEST_F(FerrologExportTest, ExportOffPrintsAndWritesNothing) {
  auto ledger = make(false);
  aircraft tracker = make_tracker();
  ledger->startup_line();
  ledger->warn_missing_airports_once();
  tick(tracker, *ledger, 80, 364);
  tick(tracker, *ledger, 0, 364);
  EXPECT_THAT(recorder.lines(), IsEmpty());
  EXPECT_THAT(files_in(dir.path()), IsEmpty());
  EXPECT_FALSE(ledger->get_sent_departure_message());
  EXPECT_FALSE(ledger->get_ledger_warned_missing_airports());
}

// ---------------------------------------------------------------------------------------------
// Folders that take no file: the record stays in memory until it is on disk somewhere

const std::string FLIGHT_ROW = "eddf,LOWW,c172,2:03,2024-05-01,DLH4X\n";
const std::string FINAL_NAME = "Ferrolog_EDDF_LOWW_2024-05-01_140309.csv";

// The files of a folder, none when it is missing or not a folder.
std::vector<std::string> files_if_any(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec) ? files_in(folder) : std::vector<std::string>{};
}

// Makes a folder refuse new entries while it lives, by its mode or, where that does not hold
// (root ignores modes), by the immutable attribute. `limit` says why neither works here.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(fs::path folder) : folder_(std::move(folder)) {
#ifdef _WIN32
    limit = "a read-only attribute does not stop files being created in a Windows folder (wine ignores it too)";
#else
    ::chmod(folder_.c_str(), 0555);
    if (refuses_files()) return;
    ::chmod(folder_.c_str(), 0755);
    if (set_immutable(true) && refuses_files()) {
      immutable_ = true;
      return;
    }
    set_immutable(false);
    limit = "this user ignores folder modes and cannot set the immutable attribute";
#endif
  }
  ~UnwritableFolder() { restore(); }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  void restore() {
#ifndef _WIN32
    if (immutable_) set_immutable(false);
    immutable_ = false;
    ::chmod(folder_.c_str(), 0755);
#endif
  }

  const char* limit = nullptr;

 private:
#ifndef _WIN32
  bool refuses_files() const {
    const fs::path probe = folder_ / "probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }
  bool set_immutable(bool on) const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  bool immutable_ = false;
#endif
  fs::path folder_;
};

// A write that the kernel refuses with "no space left on device": the work file's name made a
// link to /dev/full, so that creating the file succeeds and its bytes fail, as on a full disk.
const char* point_at_full_device(const fs::path& file) {
#ifdef _WIN32
  (void)file;
  return "Windows has no device that fails every write as a full disk does";
#else
  std::error_code ec;
  fs::create_symlink("/dev/full", file, ec);
  return ec ? "cannot link to /dev/full here" : nullptr;
#endif
}

// Windows has no device that fails every write as a full disk does, so the Windows stage mounts a
// small file system (TARVIK_TEST_SMALL_DISK) that a test fills to the last byte. One test at a
// time holds it.
class SmallDisk {
 public:
  SmallDisk() {
#ifdef _WIN32
    const char* root = std::getenv("TARVIK_TEST_SMALL_DISK");
    if (root == nullptr || *root == '\0') {
      limit = "no small file system to fill (the Windows stage mounts one when run as root)";
      return;
    }
    mutex_ = CreateMutexW(nullptr, FALSE, L"Local\\TarvikTestSmallDisk");
    if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
    folder_ = fs::path(root) / ("test-" + std::to_string(GetCurrentProcessId()));
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::create_directories(folder_, ec);
    if (ec) limit = "the small file system cannot be written";
#else
    limit = "only the Windows stage has a small file system";
#endif
  }
  ~SmallDisk() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
#ifdef _WIN32
    if (mutex_ != nullptr) {
      ReleaseMutex(mutex_);
      CloseHandle(mutex_);
    }
#endif
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const fs::path& folder() const { return folder_; }
  // Writes until the file system takes no further byte.
  void fill() const {
    std::FILE* f = std::fopen(path_utf8(folder_ / "filler").c_str(), "wb");
    if (f == nullptr) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    static const char block[4096] = {};
    while (std::fwrite(block, 1, sizeof block, f) == sizeof block) {
    }
    while (std::fwrite(block, 1, 1, f) == 1) {
    }
    std::fclose(f);
  }

  const char* limit = nullptr;

 private:
  fs::path folder_;
#ifdef _WIN32
  HANDLE mutex_ = nullptr;
#endif
};

// The one a test of this process holds.
std::unique_ptr<SmallDisk>& small_disk() {
  static std::unique_ptr<SmallDisk> held;
  return held;
}

class FerrologFallbackTest : public FerrologExportTest {
 protected:
  fs::path fallback() const { return docs.path() / "Tarvik" / "Flight logs"; }
  aircraft landed_tracker() {
    aircraft tracker = make_tracker();
    tracker.departure_time = "2024-05-01 12:00:00";
    tracker.arrival_time = "2024-05-01 14:03:09";
    return tracker;
  }
  void land(FerrologExport& ledger) {
    now = at(2024, 5, 1, 14, 3, 9);
    const aircraft tracker = landed_tracker();
    ledger._ferrolog_on_landed(tracker, " C172 ");
  }
  bool has_critical(const std::string& prefix) const {
    const auto all = recorder.lines();
    return std::any_of(all.begin(), all.end(), [&](const Line& l) { return l.always && l.msg.rfind(prefix, 0) == 0; });
  }
};

TEST(LedgerFallbackFolder, DocumentsFolderFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<fs::path> expected;
  };
#ifdef _WIN32
  const std::vector<Case> cases = {
      {"Profile", {{"USERPROFILE", "C:\\Users\\ana"}}, fs::path("C:\\Users\\ana") / "Documents"},
      {"EmptyProfile", {{"USERPROFILE", ""}}, std::nullopt},
      {"Nothing", {}, std::nullopt},
  };
#else
  const std::vector<Case> cases = {
      {"XdgWins", {{"XDG_DOCUMENTS_DIR", "/data/Dokumente"}, {"HOME", "/home/ana"}}, fs::path("/data/Dokumente")},
      {"RelativeXdgIgnored", {{"XDG_DOCUMENTS_DIR", "Docs"}, {"HOME", "/home/ana"}}, fs::path("/home/ana/Documents")},
      {"EmptyXdgIgnored", {{"XDG_DOCUMENTS_DIR", ""}, {"HOME", "/home/ana"}}, fs::path("/home/ana/Documents")},
      {"NonAsciiHome", {{"HOME", "/home/J\xc3\xb6rg"}}, path_from_utf8("/home/J\xc3\xb6rg/Documents")},
      {"EmptyHome", {{"HOME", ""}}, std::nullopt},
      {"Nothing", {}, std::nullopt},
  };
#endif
  for (const auto& c : cases) {
    const auto env = [&](const char* name) -> std::optional<std::string> {
      for (const auto& [key, value] : c.env) {
        if (key == name) return value;
      }
      return std::nullopt;
    };
    EXPECT_EQ(documents_dir_from_env(env), c.expected) << c.name;
  }

  const tarvik::testing::TempDir docs;
  set_documents_dir_for_testing(docs.path());
  EXPECT_EQ(flight_log_fallback_dir(), docs.path() / "Tarvik" / "Flight logs");
  set_documents_dir_for_testing(std::nullopt);
}

const std::string FULL_DISK_TEXT = std::make_error_code(std::errc::no_space_on_device).message();

struct TakeOffCase {
  const char* name;
  // Makes the CSV folder under `root`; a reason to skip when this machine cannot.
  std::function<fs::path(const fs::path& root, const char*& limit)> make_folder;
  std::string error_prefix;  // of the critical line of the failed creation
};
void PrintTo(const TakeOffCase& row, std::ostream* os) { *os << row.name; }

class FerrologUnwritableAtTakeOff : public FerrologFallbackTest, public ::testing::WithParamInterface<TakeOffCase> {};

TEST_P(FerrologUnwritableAtTakeOff, FlightGoesToTheFallbackFolderWhole) {
  const char* limit = nullptr;
  fs::path folder = GetParam().make_folder(dir.path(), limit);
  std::unique_ptr<UnwritableFolder> read_only;
#ifdef _WIN32
  // wine ignores a folder's read-only attribute; the Windows stage mounts a read-only folder.
  const char* mounted = std::getenv("TARVIK_TEST_READ_ONLY_FOLDER");
  if (std::string(GetParam().name) == "ReadOnly" && mounted != nullptr && *mounted != '\0') {
    folder = mounted;
  } else
#endif
  if (std::string(GetParam().name) == "ReadOnly") {
    read_only = std::make_unique<UnwritableFolder>(folder);
    limit = read_only->limit;
  }
  if (limit != nullptr) GTEST_SKIP() << limit;

  auto ledger = make(true, "C172", folder);
  ledger->_ferrolog_on_departing();
  const fs::path work = fallback() / "Ferrolog_WIP_00000002.csv";
  ASSERT_EQ(ledger->get_ledger_csv_temp_path(), work);
  EXPECT_EQ(tarvik::testing::read_file(work), HEADER);
  land(*ledger);
  if (read_only) read_only->restore();
  ledger->remove_unfinished_at_stop();

  EXPECT_THAT(files_in(fallback()), ElementsAre(FINAL_NAME));
  EXPECT_EQ(tarvik::testing::read_file(fallback() / FINAL_NAME), HEADER + FLIGHT_ROW);
  EXPECT_THAT(files_if_any(folder), IsEmpty());
  EXPECT_TRUE(has_critical(GetParam().error_prefix));
  EXPECT_TRUE(has_critical("[DEBUG LEDGER] CSV folder not writable; using fallback folder: " + path_utf8(fallback())));
  EXPECT_EQ(recorder.count("[DEBUG LEDGER] Final CSV written: " + path_utf8(fallback() / FINAL_NAME)), 1u);
  EXPECT_THAT(saved, ElementsAre(fallback() / FINAL_NAME));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FerrologUnwritableAtTakeOff,
    ::testing::Values(
        TakeOffCase{"Missing", [](const fs::path& root, const char*&) { return root / "no-such-folder"; },
                    "[DEBUG LEDGER] ERROR: could not create temp CSV: " +
                        std::make_error_code(std::errc::no_such_file_or_directory).message()},
        TakeOffCase{"ParentIsAFile",
                    [](const fs::path& root, const char*&) {
                      std::ofstream(root / "a-file") << "x";
                      return root / "a-file" / "logs";
                    },
                    "[DEBUG LEDGER] ERROR: could not create temp CSV: "},
        TakeOffCase{"ReadOnly",
                    [](const fs::path& root, const char*&) {
                      fs::create_directory(root / "logs");
                      return root / "logs";
                    },
                    "[DEBUG LEDGER] ERROR: could not create temp CSV: "},
        TakeOffCase{"FullDisk",
                    [](const fs::path& root, const char*& limit) {
#ifdef _WIN32
                      small_disk() = std::make_unique<SmallDisk>();
                      if ((limit = small_disk()->limit) != nullptr) return root / "logs";
                      fs::create_directory(small_disk()->folder() / "logs");
                      small_disk()->fill();
                      return small_disk()->folder() / "logs";
#else
                      fs::create_directory(root / "logs");
                      limit = point_at_full_device(root / "logs" / "Ferrolog_WIP_00000001.csv");
                      return root / "logs";
#endif
                    },
                    "[DEBUG LEDGER] ERROR: could not create temp CSV: " + FULL_DISK_TEXT}),
    [](const auto& row) { return std::string(row.param.name); });

struct LandingCase {
  const char* name;
  // Spoils the CSV folder after take-off; a reason to skip when this machine cannot.
  std::function<const char*(const fs::path& folder, const fs::path& work, std::unique_ptr<UnwritableFolder>&)> spoil;
  std::string error_prefix;  // of the critical line of the failed finalize
};
void PrintTo(const LandingCase& row, std::ostream* os) { *os << row.name; }

class FerrologUnwritableAtLanding : public FerrologFallbackTest, public ::testing::WithParamInterface<LandingCase> {};

TEST_P(FerrologUnwritableAtLanding, FlightGoesToTheFallbackFolderAndNoWorkFileStays) {
  const fs::path folder = dir.path() / "logs";
#ifdef _WIN32
  // A file system fills by whole pages, and the landing's row fits into the work file's last one.
  if (std::string(GetParam().name) == "DiskFull") GTEST_SKIP() << "Windows has no device that fails every write";
#endif
  fs::create_directory(folder);
  auto ledger = make(true, "C172", folder);
  ledger->_ferrolog_on_departing();
  const fs::path work = folder / "Ferrolog_WIP_00000001.csv";
  ASSERT_EQ(ledger->get_ledger_csv_temp_path(), work);
  std::unique_ptr<UnwritableFolder> read_only;
  if (const char* limit = GetParam().spoil(folder, work, read_only)) GTEST_SKIP() << limit;

  land(*ledger);
  EXPECT_THAT(files_in(fallback()), ElementsAre(FINAL_NAME));
  EXPECT_EQ(tarvik::testing::read_file(fallback() / FINAL_NAME), HEADER + FLIGHT_ROW);
  EXPECT_FALSE(ledger->get_ledger_csv_temp_path());
  EXPECT_EQ(ledger->get_unsaved_flight_count(), 0u);
  EXPECT_TRUE(has_critical("[DEBUG LEDGER] ERROR: could not finalize CSV (" + path_utf8(work) + " → disk): " +
                           GetParam().error_prefix));
  EXPECT_TRUE(has_critical("[DEBUG LEDGER] CSV folder not writable; using fallback folder: " + path_utf8(fallback())));

  // A folder that cannot lose its work file now loses it once it can, at the latest at stop.
  if (read_only) read_only->restore();
  ledger->remove_unfinished_at_stop();
  EXPECT_THAT(files_if_any(folder), IsEmpty());
  EXPECT_THAT(files_in(fallback()), ElementsAre(FINAL_NAME));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FerrologUnwritableAtLanding,
    ::testing::Values(
        LandingCase{"FolderGone",
                    [](const fs::path& folder, const fs::path&, std::unique_ptr<UnwritableFolder>&) -> const char* {
                      fs::remove_all(folder);
                      return nullptr;
                    },
                    std::make_error_code(std::errc::no_such_file_or_directory).message()},
        LandingCase{"FolderReadOnly",
                    [](const fs::path& folder, const fs::path&, std::unique_ptr<UnwritableFolder>& read_only) {
                      read_only = std::make_unique<UnwritableFolder>(folder);
                      return read_only->limit;
                    },
                    ""},
        LandingCase{"DiskFull",
                    [](const fs::path&, const fs::path& work, std::unique_ptr<UnwritableFolder>&) {
                      fs::remove(work);
                      return point_at_full_device(work);
                    },
                    FULL_DISK_TEXT}),
    [](const auto& row) { return std::string(row.param.name); });

struct RetryCase {
  const char* name;
  bool folder_recovers;
  bool retry_by_departure;  // else at stop
};
void PrintTo(const RetryCase& row, std::ostream* os) { *os << row.name; }

class FerrologNowhereWritable : public FerrologFallbackTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FerrologNowhereWritable, KeepsTheFlightInMemoryAndRetries) {
  const auto& row = GetParam();
  // Both folders lie under a file, so nothing can be created in either.
  std::ofstream(dir.path() / "blocker") << "x";
  const fs::path folder = dir.path() / "blocker" / "logs";
  set_documents_dir_for_testing(dir.path() / "blocker" / "docs");
  auto ledger = make(true, "C172", folder);
  ledger->_ferrolog_on_departing();
  EXPECT_TRUE(has_critical("[DEBUG LEDGER] Flight kept in memory; its CSV will be written at landing."));
  land(*ledger);
  EXPECT_EQ(ledger->get_unsaved_flight_count(), 1u);
  EXPECT_TRUE(has_critical("[DEBUG LEDGER] Flight CSV kept in memory (1 unsaved); retrying at the next trigger and "
                           "at stop."));
  EXPECT_EQ(recorder.count("[DEBUG LEDGER] Skip finalize"), 0u);

  if (row.folder_recovers) {
    fs::remove(dir.path() / "blocker");
    fs::create_directories(folder);
  }
  if (row.retry_by_departure) ledger->_ferrolog_on_departing();
  ledger->remove_unfinished_at_stop();

  EXPECT_EQ(ledger->get_unsaved_flight_count(), 0u);
  if (row.folder_recovers) {
    EXPECT_THAT(files_in(folder), ElementsAre(FINAL_NAME));
    EXPECT_EQ(tarvik::testing::read_file(folder / FINAL_NAME), HEADER + FLIGHT_ROW);
  } else {
    EXPECT_TRUE(has_critical("[DEBUG LEDGER] ERROR: flight CSV " + FINAL_NAME +
                             " could not be saved; row: ['eddf', 'LOWW', 'c172', '2:03', '2024-05-01', 'DLH4X']"));
  }
  EXPECT_THAT(files_in(dir.path()), ElementsAre("blocker"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FerrologNowhereWritable,
                         ::testing::Values(RetryCase{"SavedAtTheNextDeparture", true, true},
                                           RetryCase{"SavedAtStop", true, false},
                                           RetryCase{"LostAtStopButPrinted", false, false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(FerrologExportTest, StopWhileTheSendThreadRunsHooksLeavesNoStrayFile) {
  auto ledger = make();
  aircraft tracker = make_tracker();
  tracker.departure_time = "2024-05-01 12:00:00";
  tracker.arrival_time = "2024-05-01 14:03:09";
  std::latch hooks_running(1);
  std::thread send_thread([&] {
    for (int i = 0; i < 300; ++i) {
      if (i == 20) hooks_running.count_down();
      ledger->_ferrolog_on_departing();
      ledger->_ferrolog_on_landed(tracker, "C172");
    }
  });
  hooks_running.wait();
  ledger->remove_unfinished_at_stop();
  recorder.mark("stop returned");
  send_thread.join();

  EXPECT_FALSE(ledger->get_ledger_csv_temp_path());
  const auto lines = recorder.lines();
  const auto stop = std::find_if(lines.begin(), lines.end(), [](const Line& l) { return l.msg == "stop returned"; });
  ASSERT_NE(stop, lines.end());
  EXPECT_TRUE(std::none_of(std::next(stop), lines.end(), [](const Line& l) { return l.channel == "ledger"; }));

  // No work file survives, and every final file is whole.
  const auto names = files_in(dir.path());
  for (const auto& name : names) {
    EXPECT_EQ(name.rfind("Ferrolog_WIP_", 0), std::string::npos) << name;
    EXPECT_EQ(tarvik::testing::read_file(dir.path() / name), HEADER + "eddf,LOWW,c172,2:03,2024-05-01,DLH4X\n")
        << name;
  }
  EXPECT_EQ(names.size(), recorder.count("[DEBUG LEDGER] Final CSV written: "));
  EXPECT_GE(names.size(), 20u);
}

}  // namespace
}  // namespace tarvik
