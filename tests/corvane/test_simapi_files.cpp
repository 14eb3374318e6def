#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge_clock_fixture.h"
#include "line_recorder.h"
#include "radio_manager.h"
#include "simapi_handler.h"
#include "temp_dir.h"
#include "transponder_manager.h"

namespace fs = std::filesystem;

namespace tarvik::corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeClock;
using tarvik::testing::LineRecorder;
using tarvik::testing::read_file;
using tarvik::testing::TempDir;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Appends like the service: open, write, close.
void append(const fs::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.string().c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

SimAPIRequest request(std::string setvar, std::optional<std::string> radio, std::optional<nlohmann::json> value,
                      bool is_standby = false) {
  return {std::move(setvar), std::move(radio), std::move(value), is_standby};
}

TEST(SimAPIFolder, LocalAppDataFirstThenTheHomeFolder) {
  EXPECT_EQ(default_simapi_base_path(env_of({{"LOCALAPPDATA", "/l/app"}, {"HOME", "/h"}, {"USERPROFILE", "/h"}})),
            fs::path("/l/app") / "SayIntentionsAI");
  EXPECT_EQ(default_simapi_base_path(env_of({{"LOCALAPPDATA", ""}, {"HOME", "/h"}, {"USERPROFILE", "/h"}})),
            fs::path("/h") / "SayIntentionsAI");
  EXPECT_EQ(default_simapi_base_path(env_of({{"HOME", "/h"}, {"USERPROFILE", "/h"}})), fs::path("/h") / "SayIntentionsAI");
}

TEST(SimAPIFolder, TheHandlerCreatesTheDefaultFolderWithItsParents) {
  TempDir dir;
  const fs::path local = dir.path() / "Users" / "pilot" / "AppData" / "Local";
  SimAPIHandler handler(std::nullopt, true, SimAPIHandler::Options{.env = env_of({{"LOCALAPPDATA", local.string()}})});
  EXPECT_EQ(handler.base_path(), local / "SayIntentionsAI");
  EXPECT_TRUE(fs::is_directory(handler.base_path()));
  EXPECT_EQ(handler.input_path(), local / "SayIntentionsAI" / "simAPI_input.json");
  EXPECT_EQ(handler.output_path(), local / "SayIntentionsAI" / "simAPI_output.jsonl");
  EXPECT_TRUE(handler.clear_output_after_read());
  EXPECT_FALSE(fs::exists(handler.input_path()));
  EXPECT_FALSE(fs::exists(handler.output_path()));
}

TEST(SimAPIFolder, AFolderThatCannotBeCreatedFailsTheConstructor) {
  TempDir dir;
  const fs::path blocker = dir.write("blocker", "a file, not a folder");
  EXPECT_THROW(SimAPIHandler(blocker / "SayIntentionsAI"), fs::filesystem_error);
}

class SimAPIFiles : public ::testing::Test {
 protected:
  FakeClock clock;
  TempDir dir;
  LineRecorder console;
  SimAPIHandler handler{dir.path(), true, SimAPIHandler::Options{.clock = clock.clock(), .console = console.sink()}};

  void write_output(const std::string& content) const { append(handler.output_path(), content); }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  nlohmann::ordered_json record(long long code) const {
    AircraftState s;
    s.altitude = "6399.0 ft";
    s.heading = "321.0\xC2\xB0";
    TransponderManager t;
    t.code = code;
    return handler.create_simapi_data(s, RadioManager{}.get_radio_state(), t.get_transponder_state());
  }
};

TEST_F(SimAPIFiles, TheInputFileIsTheIndentedRecordWithoutAFinalLineEnd) {
  const auto r = record(1200);
  ASSERT_TRUE(handler.write_input_data(r));
  const std::string text = read_file(handler.input_path());
  EXPECT_EQ(text, r.dump(2));
  EXPECT_TRUE(text.starts_with("{\n  \"sim\": {\n    \"variables\": {\n      \"AIRSPEED INDICATED\": 0,\n"));
  EXPECT_THAT(text, HasSubstr("\n      \"COM ACTIVE FREQUENCY:2\": 118.0,\n"));
  EXPECT_TRUE(text.ends_with("\n    \"adapter_version\": \"1.0\"\n  }\n}"));

  // Replaced whole; no temporary file stays behind.
  ASSERT_TRUE(handler.write_input_data(record(7700)));
  EXPECT_EQ(nlohmann::json::parse(read_file(handler.input_path()))["sim"]["variables"]["TRANSPONDER CODE:1"], 7700);
  EXPECT_THAT(folder(), ElementsAre("simAPI_input.json"));
  EXPECT_EQ(console.size(), 0U);
}

TEST_F(SimAPIFiles, NonAsciiTextIsEscaped) {
  nlohmann::ordered_json r = record(1200);
  r["sim"]["name"] = "A\xC3\xA9ro";
  ASSERT_TRUE(handler.write_input_data(r));
  EXPECT_THAT(read_file(handler.input_path()), HasSubstr(R"("name": "A\u00e9ro")"));
}

TEST_F(SimAPIFiles, AFailedWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(handler.write_input_data(record(1200)));
  const std::string before = read_file(handler.input_path());

  // The record cannot be written (invalid UTF-8)...
  nlohmann::ordered_json bad = record(7700);
  bad["sim"]["name"] = "\xFF";
  EXPECT_FALSE(handler.write_input_data(bad));
  // ...or the temporary file cannot be made.
  fs::create_directory(dir.path() / "simAPI_input.json.tmp");
  EXPECT_FALSE(handler.write_input_data(record(7700)));

  EXPECT_EQ(read_file(handler.input_path()), before);
  ASSERT_EQ(console.size(), 2U);
  for (const auto& line : console.lines()) EXPECT_THAT(line, ::testing::StartsWith("Error writing SimAPI input: "));
}

TEST_F(SimAPIFiles, AMissingOutputFileIsAbsentAndStaysMissing) {
  EXPECT_FALSE(handler.read_output_data());
  EXPECT_FALSE(fs::exists(handler.output_path()));
  EXPECT_EQ(console.size(), 0U);
}

TEST_F(SimAPIFiles, OnlyAcceptedRequestsAreReturnedAndTheFileIsEmptiedAfter) {
  write_output("\n"
               "plain words\n"
               R"({"setvar": "XPNDR_SET", "value": "7700"})" "\n"
               R"({"setvar": "LIGHTS_ON", "value": 1})" "\n");
  const auto requests = handler.read_output_data();
  ASSERT_TRUE(requests);
  EXPECT_THAT(*requests, ElementsAre(request("XPNDR_SET", std::nullopt, 7700)));
  EXPECT_EQ((*requests)[0].whole_value(), 7700);
  EXPECT_TRUE(fs::exists(handler.output_path()));
  EXPECT_EQ(fs::file_size(handler.output_path()), 0U);
  EXPECT_FALSE(handler.read_output_data());  // nothing handled twice
  EXPECT_EQ(console.size(), 0U);
}

TEST_F(SimAPIFiles, OnlyUnknownNamesGiveAbsentAndStillEmptyTheFile) {
  write_output(R"({"setvar": "LIGHTS_ON"})" "\n" R"({"value": 5})" "\n");
  EXPECT_FALSE(handler.read_output_data());
  EXPECT_EQ(fs::file_size(handler.output_path()), 0U);
}

TEST_F(SimAPIFiles, RequestsComeInLineOrderWhateverTheLineEnds) {
  write_output(R"({"setvar":"COM_RADIO_SWAP"})" "\r\n"
               R"({"setvar":"COM2_STBY_RADIO_SET_HZ","value":121500000})" "\r"
               R"(  {"setvar":"COM1_VOLUME_SET","value":80}  )");  // the last line has no line end
  const auto requests = handler.read_output_data();
  ASSERT_TRUE(requests);
  EXPECT_THAT(*requests, ElementsAre(request("COM_RADIO_SWAP", "1", std::nullopt),
                                     request("COM2_STBY_RADIO_SET_HZ", "2", 121500000, true),
                                     request("COM1_VOLUME_SET", std::nullopt, 80)));
}

TEST_F(SimAPIFiles, AFailedReadLosesNothingAndIsRepeated) {
  write_output(R"({"setvar": "XPNDR_SET", "value": 7000})" "\n" R"({"setvar": "COM_RADIO_SET_HZ"})" "\n");
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_FALSE(handler.read_output_data());
    ASSERT_EQ(console.size(), static_cast<std::size_t>(attempt + 1));
    EXPECT_THAT(console.lines().back(), ::testing::StartsWith("Error reading SimAPI output: "));
  }
  // The failing content is kept aside whole; the service's new lines wait in the output file.
  ASSERT_EQ(handler.taken_files().size(), 1U);
  EXPECT_EQ(read_file(handler.taken_files()[0]),
            R"({"setvar": "XPNDR_SET", "value": 7000})" "\n" R"({"setvar": "COM_RADIO_SET_HZ"})" "\n");
  write_output(R"({"setvar": "XPNDR_SET", "value": 1234})" "\n");
  EXPECT_FALSE(handler.read_output_data());
  EXPECT_EQ(read_file(handler.output_path()), R"({"setvar": "XPNDR_SET", "value": 1234})" "\n");
}

TEST_F(SimAPIFiles, ABadLineIsSetAsideAfterRepeatedFailuresAndLaterRequestsGoThrough) {
  write_output(R"({"setvar": "COM_RADIO_SET_HZ"})" "\n");
  for (int attempt = 0; attempt < MAX_FAILED_READS; ++attempt) EXPECT_FALSE(handler.read_output_data());
  EXPECT_THAT(console.lines().back(), ::testing::HasSubstr("after 5 failed reads; its requests are not applied"));
  EXPECT_TRUE(handler.taken_files().empty());
  // Kept on disk for a person to look at.
  EXPECT_THAT(folder(), ::testing::Contains(::testing::EndsWith(".failed")));
  write_output(R"({"setvar": "XPNDR_SET", "value": 1234})" "\n");
  const auto requests = handler.read_output_data();
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 1U);
  EXPECT_EQ((*requests)[0].whole_value(), 1234);
}

TEST_F(SimAPIFiles, InPlaceReadingWhenTheFileIsKept) {
  SimAPIHandler keeping(dir.path(), false, SimAPIHandler::Options{.console = console.sink()});
  write_output(R"({"setvar":"COM2_RADIO_SWAP"})" "\n");
  for (int i = 0; i < 2; ++i) {
    const auto requests = keeping.read_output_data();
    ASSERT_TRUE(requests);
    EXPECT_THAT(*requests, ElementsAre(request("COM2_RADIO_SWAP", "2", std::nullopt)));
  }
  EXPECT_EQ(read_file(keeping.output_path()), R"({"setvar":"COM2_RADIO_SWAP"})" "\n");
  EXPECT_THAT(folder(), ElementsAre("simAPI_output.jsonl"));
}

// A writer that opened the file before the read and appends after it.
TEST_F(SimAPIFiles, ALateAppendToTheTakenFileIsReadOnceWithinTheGraceTime) {
  write_output(R"({"setvar":"XPNDR_SET","value":1})" "\n");
  std::FILE* late = std::fopen(handler.output_path().string().c_str(), "ab");
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(handler.read_output_data());

  // Half a line, then the rest: read when whole, exactly once.
  std::fputs(R"({"setvar":"XPNDR_SET",)", late);
  std::fflush(late);
  EXPECT_FALSE(handler.read_output_data());
  std::fputs(R"("value":2})" "\n", late);
  std::fclose(late);
  write_output(R"({"setvar":"XPNDR_SET","value":3})" "\n");
  const auto requests = handler.read_output_data();
  ASSERT_TRUE(requests);
  EXPECT_THAT(*requests, ElementsAre(request("XPNDR_SET", std::nullopt, 2), request("XPNDR_SET", std::nullopt, 3)));

  // Past the grace time the taken files are removed.
  clock.advance(2.0);
  EXPECT_FALSE(handler.read_output_data());
  EXPECT_TRUE(handler.taken_files().empty());
  EXPECT_THAT(folder(), ElementsAre("simAPI_output.jsonl"));
  EXPECT_EQ(console.size(), 0U);
}

TEST_F(SimAPIFiles, FilesTakenByAnEarlierRunAreReadFirst) {
  dir.write("simAPI_output.jsonl.7.taken", R"({"setvar":"XPNDR_SET","value":1})" "\n");
  dir.write("simAPI_output.jsonl.12.taken", R"({"setvar":"XPNDR_SET","value":2})" "\n");
  write_output(R"({"setvar":"XPNDR_SET","value":3})" "\n");
  SimAPIHandler next_run(dir.path(), true, SimAPIHandler::Options{.clock = clock.clock(), .console = console.sink()});
  const auto requests = next_run.read_output_data();
  ASSERT_TRUE(requests);
  EXPECT_THAT(*requests, ElementsAre(request("XPNDR_SET", std::nullopt, 1), request("XPNDR_SET", std::nullopt, 2),
                                     request("XPNDR_SET", std::nullopt, 3)));
  EXPECT_FALSE(fs::exists(dir.path() / "simAPI_output.jsonl.7.taken"));
  EXPECT_TRUE(fs::exists(dir.path() / "simAPI_output.jsonl.13.taken"));  // the new one, within its grace
}

struct LineCase {
  const char* name;
  const char* line;
  std::optional<SimAPIRequest> expected;
};

class SimAPIOutputLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SimAPIOutputLine, Translates) { EXPECT_EQ(parse_simapi_output_line(GetParam().line), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SimAPIOutputLine,
    ::testing::Values(
        LineCase{"com1_active", R"({"setvar":"COM_RADIO_SET_HZ","value":118025000})",
                 request("COM_RADIO_SET_HZ", "1", 118025000)},
        LineCase{"com2_active_text_kept", R"({"setvar":"COM2_RADIO_SET_HZ","value":"121.5"})",
                 request("COM2_RADIO_SET_HZ", "2", "121.5")},
        LineCase{"com1_standby_float_kept", R"({"setvar":"COM_STBY_RADIO_SET_HZ","value":1.215e8})",
                 request("COM_STBY_RADIO_SET_HZ", "1", 1.215e8, true)},
        LineCase{"com2_standby", R"({"setvar":"COM2_STBY_RADIO_SET_HZ","value":121500000})",
                 request("COM2_STBY_RADIO_SET_HZ", "2", 121500000, true)},
        LineCase{"com1_swap_value_ignored", R"({"setvar":"COM_RADIO_SWAP","value":"x"})",
                 request("COM_RADIO_SWAP", "1", std::nullopt)},
        LineCase{"com2_swap", R"({"setvar":"COM2_RADIO_SWAP"})", request("COM2_RADIO_SWAP", "2", std::nullopt)},
        LineCase{"code_truncated", R"({"setvar":"XPNDR_SET","value":7700.9})", request("XPNDR_SET", std::nullopt, 7700)},
        LineCase{"code_negative_truncated", R"({"setvar":"XPNDR_SET","value":-3.7})", request("XPNDR_SET", std::nullopt, -3)},
        LineCase{"code_text_sign_blanks", R"({"setvar":"XPNDR_SET","value":" +7 "})", request("XPNDR_SET", std::nullopt, 7)},
        LineCase{"code_text_leading_zeros", R"({"setvar":"XPNDR_SET","value":"0042"})", request("XPNDR_SET", std::nullopt, 42)},
        LineCase{"volume_true", R"({"setvar":"AUDIO_PANEL_VOLUME_SET","value":true})",
                 request("AUDIO_PANEL_VOLUME_SET", std::nullopt, 1)},
        LineCase{"volume_false", R"({"setvar":"COM2_VOLUME_SET","value":false})",
                 request("COM2_VOLUME_SET", std::nullopt, 0)},
        LineCase{"blanks_around", "  \t{\"setvar\":\"COM1_VOLUME_SET\",\"value\":80}\t ",
                 request("COM1_VOLUME_SET", std::nullopt, 80)},
        LineCase{"empty", "", std::nullopt}, LineCase{"blank", "   ", std::nullopt},
        LineCase{"words", "plain words", std::nullopt},
        LineCase{"trailing_garbage", R"({"setvar":"XPNDR_SET","value":1} x)", std::nullopt},
        LineCase{"nan_is_no_json", R"({"setvar":"XPNDR_SET","value":NaN})", std::nullopt},
        LineCase{"unknown_name", R"({"setvar":"LIGHTS_ON","value":1})", std::nullopt},
        LineCase{"names_are_case_sensitive", R"({"setvar":"xpndr_set","value":1})", std::nullopt},
        LineCase{"setvar_not_text", R"({"setvar":5,"value":1})", std::nullopt},
        LineCase{"no_setvar", R"({"value":1})", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

class SimAPIOutputLineFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(SimAPIOutputLineFailure, StopsTheRead) { EXPECT_THROW(parse_simapi_output_line(GetParam()), SimAPIError); }

INSTANTIATE_TEST_SUITE_P(Cases, SimAPIOutputLineFailure,
                         ::testing::Values("[1,2]", R"("text")", "42", R"({"setvar":"COM_RADIO_SET_HZ"})",
                                           R"({"setvar":"COM2_STBY_RADIO_SET_HZ"})", R"({"setvar":"XPNDR_SET"})",
                                           R"({"setvar":"COM1_VOLUME_SET"})",
                                           R"({"setvar":"XPNDR_SET","value":"7700.0"})",
                                           R"({"setvar":"XPNDR_SET","value":"7_700"})",
                                           R"({"setvar":"XPNDR_SET","value":""})",
                                           R"({"setvar":"XPNDR_SET","value":"abc"})",
                                           R"({"setvar":"XPNDR_SET","value":null})",
                                           R"({"setvar":"XPNDR_SET","value":[7700]})",
                                           R"({"setvar":"XPNDR_SET","value":{"v":1}})",
                                           R"({"setvar":"XPNDR_SET","value":1e300})",
                                           R"({"setvar":"XPNDR_SET","value":18446744073709551615})"));

TEST(SimAPIRequestValue, FrequencyInMegahertz) {
  struct Case {
    nlohmann::json value;
    double mhz;
  };
  for (const Case& c : {Case{121500000, 121.5}, Case{"118025000", 118.025}, Case{" 1.215e8 ", 121.5},
                        Case{121500000.0, 121.5}, Case{true, 1e-6}})
    EXPECT_EQ(request("COM_RADIO_SET_HZ", "1", c.value).frequency_mhz(), c.mhz) << c.value.dump();
  for (const nlohmann::json& bad : {nlohmann::json("abc"), nlohmann::json(nullptr), nlohmann::json::array()})
    EXPECT_THROW(request("COM_RADIO_SET_HZ", "1", bad).frequency_mhz(), SimAPIError) << bad.dump();
  EXPECT_THROW(request("COM_RADIO_SET_HZ", "1", std::nullopt).frequency_mhz(), SimAPIError);
}

// ---- concurrency ----

// The service appends whenever it likes: every line it writes is handled exactly once.
TEST(SimAPIConcurrency, EveryAppendedLineIsReadExactlyOnce) {
  constexpr int LINES = 10000;
  TempDir dir;
  LineRecorder console;
  SimAPIHandler handler(dir.path(), true, SimAPIHandler::Options{.console = console.sink()});
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < LINES; ++i)
      append(handler.output_path(), R"({"setvar":"XPNDR_SET","value":)" + std::to_string(i) + "}\n");
    written = true;
  });
  std::vector<int> seen(LINES, 0);
  int total = 0;
  auto read = [&] {
    if (auto requests = handler.read_output_data()) {
      for (const auto& r : *requests) {
        ++seen.at(static_cast<std::size_t>(r.whole_value().value()));
        ++total;
      }
    }
  };
  while (!written.load()) read();
  writer.join();
  read();  // whatever the last cycles left: the output file and the taken files' tails
  EXPECT_EQ(total, LINES);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), LINES);
  EXPECT_EQ(console.size(), 0U);
}

// The service reads the input file whenever it likes: it never sees a partial file.
TEST(SimAPIConcurrency, AReaderNeverSeesAPartialInputFile) {
  constexpr int WRITES = 2000;
  TempDir dir;
  LineRecorder console;
  SimAPIHandler handler(dir.path(), true, SimAPIHandler::Options{.console = console.sink()});
  AircraftState s;
  s.altitude = "6399.0 ft";
  s.heading = "321.0\xC2\xB0";
  RadioManager radios;
  auto make = [&](long long code) {
    TransponderManager t;
    t.code = code;
    return handler.create_simapi_data(s, radios.get_radio_state(), t.get_transponder_state());
  };
  ASSERT_TRUE(handler.write_input_data(make(0)));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done.load() || reads.load() == 0) {
      std::FILE* f = std::fopen(handler.input_path().string().c_str(), "rb");
      if (!f) {
        ++bad;  // the input file must always exist once written
        continue;
      }
      std::string content;
      char buf[4096];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
      std::fclose(f);
      const auto parsed = nlohmann::json::parse(content, nullptr, false);
      if (parsed.is_discarded() || !parsed["sim"]["variables"]["TRANSPONDER CODE:1"].is_number_integer()) ++bad;
      ++reads;
    }
  });
  for (int i = 1; i <= WRITES; ++i) ASSERT_TRUE(handler.write_input_data(make(i)));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(console.size(), 0U);
}

}  // namespace
}  // namespace tarvik::corvane
