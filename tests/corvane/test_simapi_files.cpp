#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/deep_json.h"
#include "bridge_clock_fixture.h"
#include "line_recorder.h"
#include "atomic_file.h"
#include "path_text.h"
#include "radio_manager.h"
#include "simapi_handler.h"
#include "temp_dir.h"
#include "transponder_manager.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tarvik::corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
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

// Appends like the service: open, write, close, no retry. False when any step fails.
bool service_append(const fs::path& path, const std::string& text) {
  std::FILE* f = open_file(path, "ab");
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

#ifdef _WIN32
// The same through the Windows API, as a native service would append.
bool service_append_win32(const fs::path& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool written = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  return CloseHandle(h) && written;
}
#endif

void append(const fs::path& path, const std::string& text) { ASSERT_TRUE(service_append(path, text)); }

// Puts a folder that is not empty where the input file goes, so no file can be renamed over it.
void block_input_file(const SimAPIHandler& handler) {
  fs::remove(handler.input_path());
  fs::create_directories(handler.input_path() / "blocker");
}

void unblock_input_file(const SimAPIHandler& handler) { fs::remove_all(handler.input_path()); }

std::string xpndr(long long code) { return R"({"setvar":"XPNDR_SET","value":)" + std::to_string(code) + "}\n"; }

SimAPIRequest request(std::string setvar, std::optional<std::string> radio, std::optional<nlohmann::json> value,
                      bool is_standby = false) {
  return {std::move(setvar), std::move(radio), std::move(value), is_standby};
}

std::vector<long long> codes(const std::optional<std::vector<SimAPIRequest>>& requests) {
  std::vector<long long> out;
  if (requests)
    for (const auto& r : *requests) out.push_back(r.whole_value().value_or(-1));
  return out;
}

nlohmann::ordered_json record_with_code(const SimAPIHandler& handler, long long code) {
  AircraftState s;
  s.altitude = "6399.0 ft";
  s.heading = "321.0\xC2\xB0";
  TransponderManager t;
  t.code = code;
  return handler.create_simapi_data(s, RadioManager{}.get_radio_state(), t.get_transponder_state());
}

long long code_in(const std::string& input_file_text) {
  return nlohmann::json::parse(input_file_text)["sim"]["variables"]["TRANSPONDER CODE:1"].get<long long>();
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

// A user folder outside the ANSI code page: both files work, and messages name it in UTF-8.
TEST(SimAPIFolder, ANonAsciiFolderWorksAndIsNamedInUtf8) {
  TempDir dir;
  const std::u8string name = u8"Zo\u00eb \u98db\u884c";
  LineRecorder console;
  SimAPIHandler handler(dir.path() / name, true, SimAPIHandler::Options{.console = console.sink()});
  ASSERT_TRUE(handler.write_input_data(record_with_code(handler, 4321)));
  EXPECT_EQ(code_in(read_file(handler.input_path())), 4321);
  append(handler.output_path(), xpndr(7));
  EXPECT_THAT(codes(handler.read_output_data()), ElementsAre(7));

  block_input_file(handler);
  EXPECT_FALSE(handler.write_input_data(record_with_code(handler, 1)));
  ASSERT_EQ(console.size(), 1U);
  EXPECT_THAT(console.lines()[0], HasSubstr(std::string(name.begin(), name.end())));
}

class SimAPIFiles : public ::testing::Test {
 public:
  FakeClock clock;
  TempDir dir;
  LineRecorder console;
  SimAPIHandler handler{dir.path(), true, SimAPIHandler::Options{.clock = clock.clock(), .console = console.sink()}};

  void write_output(const std::string& content) const { append(handler.output_path(), content); }
  // What the service does when it starts the file again: truncate and write.
  void rewrite_output(const std::string& content) const {
    std::FILE* f = open_file(handler.output_path(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  nlohmann::ordered_json record(long long code) const { return record_with_code(handler, code); }
  void read_output_data_for_test() { EXPECT_FALSE(handler.read_output_data()); }
  SimAPIHandler next_run() {
    return SimAPIHandler(dir.path(), true, SimAPIHandler::Options{.clock = clock.clock(), .console = console.sink()});
  }
};

TEST_F(SimAPIFiles, TheInputFileIsTheIndentedRecordWithoutAFinalLineEnd) {
  const auto r = record(1200);
  ASSERT_TRUE(handler.write_input_data(r));
  const std::string text = read_file(handler.input_path());
#ifdef _WIN32
  std::string expected;  // text mode: CR LF line ends
  for (const char c : r.dump(2)) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(text, expected);
#else
  EXPECT_EQ(text, r.dump(2));
  EXPECT_TRUE(text.starts_with("{\n  \"sim\": {\n    \"variables\": {\n      \"AIRSPEED INDICATED\": 0,\n"));
  EXPECT_THAT(text, HasSubstr("\n      \"COM ACTIVE FREQUENCY:2\": 118.0,\n"));
  EXPECT_TRUE(text.ends_with("\n    \"adapter_version\": \"1.0\"\n  }\n}"));
#endif

  // Replaced whole; no temporary file stays behind.
  ASSERT_TRUE(handler.write_input_data(record(7700)));
  EXPECT_EQ(code_in(read_file(handler.input_path())), 7700);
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

  // The record cannot be written (invalid UTF-8).
  nlohmann::ordered_json bad = record(7700);
  bad["sim"]["name"] = "\xFF";
  EXPECT_FALSE(handler.write_input_data(bad));
  EXPECT_EQ(read_file(handler.input_path()), before);
  EXPECT_THAT(folder(), ElementsAre("simAPI_input.json"));
  // A different failure is said too.
  block_input_file(handler);
  EXPECT_FALSE(handler.write_input_data(record(7700)));
  EXPECT_THAT(folder(), ElementsAre("simAPI_input.json"));  // no temporary file left
  ASSERT_EQ(console.size(), 2U);
  for (const auto& line : console.lines()) EXPECT_THAT(line, StartsWith("Error writing SimAPI input: "));
}

// The writes of every cycle fail alike while the cause lasts: said once, tried every time.
TEST_F(SimAPIFiles, ARepeatedWriteFailureIsSaidOnceAndEveryWriteTriesAgain) {
  ASSERT_TRUE(handler.write_input_data(record(1200)));
  block_input_file(handler);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(handler.write_input_data(record(7700)));
  ASSERT_EQ(console.size(), 1U);
  EXPECT_THAT(console.lines()[0], StartsWith("Error writing SimAPI input: "));
  unblock_input_file(handler);
  ASSERT_TRUE(handler.write_input_data(record(7000)));
  EXPECT_EQ(code_in(read_file(handler.input_path())), 7000);
  EXPECT_THAT(console.lines(), ElementsAre(StartsWith("Error writing SimAPI input: "),
                                           "SimAPI input written again after 3 failed writes"));
  // A later failure is said again.
  block_input_file(handler);
  EXPECT_FALSE(handler.write_input_data(record(7700)));
  EXPECT_EQ(console.size(), 3U);
}

TEST_F(SimAPIFiles, AMissingOutputFileIsAbsentAndStaysMissing) {
  EXPECT_FALSE(handler.read_output_data());
  EXPECT_TRUE(folder().empty());
  EXPECT_EQ(console.size(), 0U);
}

TEST_F(SimAPIFiles, OnlyAcceptedRequestsAreReturnedEachLineOnceAndTheFileStaysAsTheServiceWroteIt) {
  const std::string content = "\n"
                              "plain words\n"
                              R"({"setvar": "XPNDR_SET", "value": "7700"})" "\n"
                              R"({"setvar": "LIGHTS_ON", "value": 1})" "\n";
  write_output(content);
  const auto requests = handler.read_output_data();
  ASSERT_TRUE(requests);
  EXPECT_THAT(*requests, ElementsAre(request("XPNDR_SET", std::nullopt, 7700)));
  EXPECT_EQ((*requests)[0].whole_value(), 7700);
  EXPECT_FALSE(handler.read_output_data());  // nothing handled twice
  EXPECT_EQ(read_file(handler.output_path()), content);
  EXPECT_EQ(handler.read_offset(), content.size());
  write_output(xpndr(1234));
  EXPECT_THAT(codes(handler.read_output_data()), ElementsAre(1234));
  EXPECT_EQ(console.size(), 0U);
}

TEST_F(SimAPIFiles, OnlyUnknownNamesGiveAbsentAndAreConsumed) {
  write_output(R"({"setvar": "LIGHTS_ON"})" "\n" R"({"value": 5})" "\n");
  EXPECT_FALSE(handler.read_output_data());
  EXPECT_EQ(handler.read_offset(), fs::file_size(handler.output_path()));
}

TEST_F(SimAPIFiles, RequestsComeInLineOrderWhateverTheLineEnds) {
  write_output(R"({"setvar":"COM_RADIO_SWAP"})" "\r\n"
               R"({"setvar":"COM2_STBY_RADIO_SET_HZ","value":121500000})" "\r"
               R"(  {"setvar":"COM1_VOLUME_SET","value":80}  )");  // whole, but its line end has not come
  const auto requests = handler.read_output_data();
  ASSERT_TRUE(requests);
  EXPECT_THAT(*requests, ElementsAre(request("COM_RADIO_SWAP", "1", std::nullopt),
                                     request("COM2_STBY_RADIO_SET_HZ", "2", 121500000, true)));
  // Once its line end comes, it is handled, once.
  write_output("\n" + xpndr(5));
  const auto later = handler.read_output_data();
  ASSERT_TRUE(later);
  EXPECT_THAT(*later, ElementsAre(request("COM1_VOLUME_SET", std::nullopt, 80), request("XPNDR_SET", std::nullopt, 5)));
}

// A line that cannot be handled never changes: it is set aside at once, and the lines around
// it, later ones too, go through in order.
TEST_F(SimAPIFiles, ABadLineIsSetAsideAtOnceAndTheOthersGoThrough) {
  const std::string bad = R"({"setvar": "COM_RADIO_SET_HZ"})";
  write_output(xpndr(7000) + bad + "\n" + xpndr(1234));
  EXPECT_THAT(codes(handler.read_output_data()), ElementsAre(7000, 1234));
  ASSERT_EQ(console.size(), 1U);
  EXPECT_THAT(console.lines()[0], StartsWith("Error reading SimAPI output: set aside the line '" + bad + "' ("));
  EXPECT_THAT(console.lines()[0], HasSubstr("; kept in "));
  EXPECT_EQ(read_file(handler.failed_lines_path()), bad + "\n");
  // Read once only: nothing more later.
  EXPECT_FALSE(handler.read_output_data());
  EXPECT_EQ(console.size(), 1U);
  write_output(xpndr(4321));
  EXPECT_THAT(codes(handler.read_output_data()), ElementsAre(4321));
}

// Only lines that named a radio or transponder change count as refused requests: not a line
// that is no object, nor a volume request, which changes nothing anyway.
TEST_F(SimAPIFiles, SetAsideChangeRequestsAreCounted) {
  EXPECT_EQ(handler.rejected_change_requests(), 0U);
  write_output(R"({"setvar": "XPNDR_SET", "value": "77x"})" "\n"
               R"({"setvar": "COM2_STBY_RADIO_SET_HZ"})" "\n"
               R"({"setvar": "COM1_VOLUME_SET", "value": "loud"})" "\n"
               "[1, 2]\n" + xpndr(1234));
  EXPECT_THAT(codes(handler.read_output_data()), ElementsAre(1234));
  EXPECT_EQ(handler.rejected_change_requests(), 2U);
  EXPECT_FALSE(handler.read_output_data());  // each line once
  EXPECT_EQ(handler.rejected_change_requests(), 2U);
}

TEST(SimAPIChangeRequest, RadiosAndTransponderOnly) {
  for (const char* name : {"COM_RADIO_SET_HZ", "COM2_RADIO_SET_HZ", "COM_STBY_RADIO_SET_HZ", "COM2_STBY_RADIO_SET_HZ",
                           "COM_RADIO_SWAP", "COM2_RADIO_SWAP", "XPNDR_SET"})
    EXPECT_TRUE(is_change_request(name)) << name;
  for (const char* name : {"AUDIO_PANEL_VOLUME_SET", "COM1_VOLUME_SET", "COM2_VOLUME_SET", "xpndr_set", ""})
    EXPECT_FALSE(is_change_request(name)) << name;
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

// A writer that has written part of a line: nothing partial is handled, nothing twice, and a
// line is whole when its line end comes, however late.
TEST_F(SimAPIFiles, AnUnfinishedLineWaitsForItsLineEndHoweverLate) {
  write_output(xpndr(1));
  std::FILE* service = open_file(handler.output_path(), "ab");
  ASSERT_NE(service, nullptr);
  std::fputs(R"({"setvar":"XPNDR_SET",)", service);
  std::fflush(service);
  EXPECT_THAT(codes(handler.read_output_data()), ElementsAre(1));
  clock.advance(60.0);
  EXPECT_FALSE(handler.read_output_data());
  std::fputs(R"("value":2})", service);  // parses already, but its line end is still missing
  std::fflush(service);
  clock.advance(60.0);
  EXPECT_FALSE(handler.read_output_data());
  std::fputs("\n", service);
  std::fclose(service);
  EXPECT_THAT(codes(handler.read_output_data()), ElementsAre(2));
  EXPECT_EQ(console.size(), 0U);
}

// The service may start its file again at any time; its new lines are all handled, once.
TEST_F(SimAPIFiles, AFileTheServiceRewroteIsReadFromItsStart) {
  struct Case {
    const char* name;
    std::function<void()> rewrite;
    std::vector<long long> expected;
  };
  const std::vector<Case> cases{
      {"truncated, shorter", [&] { rewrite_output(xpndr(7)); }, {7}},
      {"truncated, same length", [&] { rewrite_output(xpndr(1003) + xpndr(1004)); }, {1003, 1004}},
      {"truncated, longer", [&] { rewrite_output(xpndr(9) + xpndr(10) + xpndr(11) + xpndr(12)); }, {9, 10, 11, 12}},
      {"deleted and made again", [&] { fs::remove(handler.output_path()); write_output(xpndr(3) + xpndr(4) + xpndr(5)); }, {3, 4, 5}},
      {"emptied", [&] { rewrite_output(""); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite_output(xpndr(1001) + xpndr(1002));
    handler.read_output_data();
    EXPECT_FALSE(handler.read_output_data());
    c.rewrite();
    EXPECT_EQ(codes(handler.read_output_data()), c.expected);
    EXPECT_FALSE(handler.read_output_data());
    write_output(xpndr(99));
    EXPECT_THAT(codes(handler.read_output_data()), ElementsAre(99));
  }
  // Missing: absent, and a file made later is new from its first line.
  fs::remove(handler.output_path());
  EXPECT_FALSE(handler.read_output_data());
  write_output(xpndr(8));
  EXPECT_THAT(codes(handler.read_output_data()), ElementsAre(8));
  EXPECT_EQ(console.size(), 0U);
}

TEST_F(SimAPIFiles, ANewRunGoesOnWhereTheLastStopped) {
  write_output(xpndr(1) + xpndr(2));
  ASSERT_THAT(codes(handler.read_output_data()), ElementsAre(1, 2));
  handler.confirm_handled();
  write_output(xpndr(3));
  {
    SimAPIHandler second = next_run();
    EXPECT_THAT(codes(second.read_output_data()), ElementsAre(3));
    second.confirm_handled();
  }
  // The service started the file again while the bridge was not running.
  const std::string rewritten = xpndr(4) + xpndr(5) + xpndr(6) + xpndr(7);
  rewrite_output(rewritten);
  EXPECT_THAT(codes(next_run().read_output_data()), ElementsAre(4, 5, 6, 7));
  // That run stopped before it confirmed them: they may have been applied, so they are not
  // handled again, and that is said once.
  write_output(xpndr(8));
  SimAPIHandler fourth = next_run();
  EXPECT_THAT(console.lines(), ElementsAre(StartsWith("Error reading SimAPI output: " + std::to_string(rewritten.size()) +
                                                      " bytes of requests were being handled when the bridge last stopped")));
  EXPECT_EQ(fourth.unaccounted_bytes(), rewritten.size());
  EXPECT_THAT(codes(fourth.read_output_data()), ElementsAre(8));
  EXPECT_EQ(console.size(), 1U);
  EXPECT_THAT(folder(), ElementsAre(SIMAPI_POSITION_FILE, "simAPI_output.jsonl"));
}

// What may happen to the position file and the output file between two reads or two runs:
// no request is handled twice; a request is lost only where it cannot be known whether it was
// handled, and then the bytes are counted and said once.
struct PositionCase {
  const char* name;
  // Run after 1001, 1002 and 1003 were read and confirmed; true: the next read is a new run.
  std::function<bool(SimAPIFiles&)> change;
  std::vector<long long> expected;  // of the read after the change, and of one more line (99) then
  bool unaccounted;                 // some bytes could not be accounted for (and it is said)
};

class SimAPIPosition : public SimAPIFiles, public ::testing::WithParamInterface<PositionCase> {
 public:
  nlohmann::json position() const { return nlohmann::json::parse(read_file(handler.position_path())); }
  void write_position(const nlohmann::json& j) const { dir.write(SIMAPI_POSITION_FILE, j.dump()); }
  void truncate_output(std::uintmax_t size) const { fs::resize_file(handler.output_path(), size); }
};
void PrintTo(const PositionCase& row, std::ostream* os) { *os << row.name; }

TEST_P(SimAPIPosition, NothingIsHandledTwiceAndWhatCannotBeKnownIsSaid) {
  write_output(xpndr(1001) + xpndr(1002) + xpndr(1003));
  ASSERT_THAT(codes(handler.read_output_data()), ElementsAre(1001, 1002, 1003));
  handler.confirm_handled();
  std::optional<SimAPIHandler> next;
  SimAPIHandler* reader = &handler;
  if (GetParam().change(*this)) reader = &next.emplace(next_run());
  std::vector<long long> got = codes(reader->read_output_data());
  write_output(xpndr(99));
  for (long long c : codes(reader->read_output_data())) got.push_back(c);
  EXPECT_EQ(got, GetParam().expected);
  EXPECT_EQ(reader->unaccounted_bytes() > 0, GetParam().unaccounted);
  // Said once, on the console only when something could not be accounted for or was cut.
  if (GetParam().unaccounted) {
    const auto lines = console.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("cannot be") != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);
  }
  EXPECT_FALSE(reader->read_output_data());
}

const std::string LINE = xpndr(1001);  // every line of the three is this long
const auto L = LINE.size();

INSTANTIATE_TEST_SUITE_P(
    Cases, SimAPIPosition,
    ::testing::Values(
        PositionCase{"check_length_below_its_size",
                     [](SimAPIFiles& f) {
                       auto& pos = static_cast<SimAPIPosition&>(f);
                       auto j = pos.position();
                       j["check_length"] = 3;
                       pos.write_position(j);
                       pos.write_output(xpndr(4));
                       return true;
                     },
                     {99}, true},
        PositionCase{"negative_offset",
                     [](SimAPIFiles& f) {
                       auto& pos = static_cast<SimAPIPosition&>(f);
                       auto j = pos.position();
                       j["offset"] = -5;
                       pos.write_position(j);
                       return true;
                     },
                     {99}, true},
        PositionCase{"offset_past_the_end",
                     [](SimAPIFiles& f) {
                       auto& pos = static_cast<SimAPIPosition&>(f);
                       auto j = pos.position();
                       j["offset"] = j["offset"].get<std::uint64_t>() + 500;
                       pos.write_position(j);
                       pos.write_output(xpndr(4));
                       return true;
                     },
                     {99}, true},
        PositionCase{"a_line_written_slowly",
                     [](SimAPIFiles& f) {
                       f.write_output(R"({"setvar":"XPNDR_SET",)");
                       f.read_output_data_for_test();
                       f.clock.advance(30.0);
                       f.read_output_data_for_test();
                       f.write_output(R"("value":5})" "\n");
                       return false;
                     },
                     {5, 99}, false},
        PositionCase{"position_file_unfinished_json",
                     [](SimAPIFiles& f) {
                       f.dir.write(SIMAPI_POSITION_FILE, "{");
                       return true;
                     },
                     {99}, true},
        PositionCase{"position_file_empty",
                     [](SimAPIFiles& f) {
                       f.dir.write(SIMAPI_POSITION_FILE, "");
                       return true;
                     },
                     {99}, true},
        PositionCase{"position_file_truncated",
                     [](SimAPIFiles& f) {
                       const std::string text = read_file(f.dir.path() / SIMAPI_POSITION_FILE);
                       f.dir.write(SIMAPI_POSITION_FILE, text.substr(0, text.size() / 2));
                       return true;
                     },
                     {99}, true},
        PositionCase{"position_file_too_deep",
                     [](SimAPIFiles& f) {
                       f.dir.write(SIMAPI_POSITION_FILE, tarvik::testing::deep_json_list());
                       return true;
                     },
                     {99}, true},
        PositionCase{"position_file_a_folder",
                     [](SimAPIFiles& f) {
                       fs::remove(f.dir.path() / SIMAPI_POSITION_FILE);
                       fs::create_directories(f.dir.path() / SIMAPI_POSITION_FILE / "x");
                       return true;
                     },
                     {99}, true},
        PositionCase{"truncated_at_a_line_end",
                     [](SimAPIFiles& f) {
                       static_cast<SimAPIPosition&>(f).truncate_output(L);
                       f.read_output_data_for_test();
                       f.write_output(xpndr(4));
                       return false;
                     },
                     {4, 99}, false},
        PositionCase{"truncated_inside_a_line_seen",
                     [](SimAPIFiles& f) {
                       static_cast<SimAPIPosition&>(f).truncate_output(L + 10);
                       f.read_output_data_for_test();
                       f.write_output(xpndr(4));
                       return false;
                     },
                     {4, 99}, false},
        PositionCase{"truncated_inside_a_line_unseen",
                     [](SimAPIFiles& f) {
                       static_cast<SimAPIPosition&>(f).truncate_output(L + 10);
                       f.write_output(xpndr(4));
                       return false;
                     },
                     {4, 99}, false},
        PositionCase{"truncated_while_stopped",
                     [](SimAPIFiles& f) {
                       static_cast<SimAPIPosition&>(f).truncate_output(2 * L);
                       f.write_output(xpndr(4) + xpndr(5));
                       return true;
                     },
                     {4, 5, 99}, false},
        PositionCase{"rewritten_from_scratch",
                     [](SimAPIFiles& f) {
                       f.rewrite_output(xpndr(7));
                       return false;
                     },
                     {7, 99}, false},
        PositionCase{"rewritten_same_leading_bytes_seen_empty",
                     [](SimAPIFiles& f) {
                       f.rewrite_output("");
                       f.read_output_data_for_test();
                       f.rewrite_output(xpndr(1001) + xpndr(1002) + xpndr(1003) + xpndr(4321));
                       return false;
                     },
                     {1001, 1002, 1003, 4321, 99}, false},
        PositionCase{"rewritten_same_leading_bytes_replaced",
                     [](SimAPIFiles& f) {
                       const fs::path temp = f.dir.path() / "new.jsonl";
                       append(temp, xpndr(1001) + xpndr(1002) + xpndr(1003) + xpndr(4321));
                       fs::rename(temp, f.handler.output_path());
                       return false;
                     },
                     {1001, 1002, 1003, 4321, 99}, false},
        PositionCase{"deleted_and_made_again",
                     [](SimAPIFiles& f) {
                       fs::remove(f.handler.output_path());
                       f.read_output_data_for_test();
                       f.write_output(xpndr(1001));
                       return false;
                     },
                     {1001, 99}, false}),
    [](const auto& row) { return std::string(row.param.name); });

// A bridge killed at any step of an exchange (the window's own exchange_files): after a
// restart no request is applied twice, and requests are lost only within the bytes the restart
// says it could not account for. A real kill -9 of a child process on POSIX; on Windows the run
// stops at the step and its handler is dropped, which writes nothing, as a killed process would
// not.
struct Killed {};

TEST(SimAPIKill, AKillAtAnyStepOfAnExchangeRepeatsNothingAndLosesNothingUnsaid) {
  const std::vector<std::pair<std::optional<ExchangeStep>, const char*>> steps{
      {ExchangeStep::first_write, "first_write"},     {ExchangeStep::read, "read"},
      {ExchangeStep::applied_first, "applied_first"}, {ExchangeStep::applied_all, "applied_all"},
      {ExchangeStep::second_write, "second_write"},   {ExchangeStep::confirmed, "confirmed"},
      {std::nullopt, "no_kill"}};
  for (const auto& [kill_step, name] : steps) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path applied = dir.path() / "applied.log";
    const fs::path folder = dir.path() / "SayIntentionsAI";
    fs::create_directories(folder);
    append(folder / SIMAPI_OUTPUT_FILE, xpndr(1) + xpndr(2) + xpndr(3));
    // The effect of applying a request, as it would be seen from outside: kept on disk.
    const auto apply = [&](const SimAPIRequest& r) {
      std::FILE* f = open_file(applied, "ab");
      if (!f) std::abort();
      std::fprintf(f, "%lld\n", r.whole_value().value_or(-1));
      flush_to_disk(f);
      std::fclose(f);
    };
    const auto exchange = [&, kill_step = kill_step] {
      SimAPIHandler h(folder, true, SimAPIHandler::Options{.console = [](const std::string&) {}});
      std::mutex state_lock;
      exchange_files(h, state_lock,
                     {.record = [&] { return record_with_code(h, 1200); },
                      .apply = apply,
                      .step = [&](ExchangeStep here) {
                        if (here != kill_step) return;
#ifdef _WIN32
                        throw Killed{};
#else
                        raise(SIGKILL);
#endif
                      }});
    };
#ifdef _WIN32
    try {
      exchange();
      EXPECT_FALSE(kill_step);
    } catch (const Killed&) {
      EXPECT_TRUE(kill_step);
    }
#else
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      exchange();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!kill_step)
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    else
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
#endif

    // The service writes on; the bridge starts again and handles what it finds.
    append(folder / SIMAPI_OUTPUT_FILE, xpndr(4));
    LineRecorder console;
    SimAPIHandler restarted(folder, true, SimAPIHandler::Options{.console = console.sink()});
    std::mutex state_lock;
    exchange_files(restarted, state_lock, {.record = [&] { return record_with_code(restarted, 1200); }, .apply = apply});

    std::map<long long, int> times;
    std::istringstream log(fs::exists(applied) ? read_file(applied) : std::string());
    for (long long code; log >> code;) ++times[code];
    std::uint64_t lost_bytes = 0;
    for (long long code = 1; code <= 4; ++code) {
      EXPECT_LE(times[code], 1) << code << " applied twice";
      if (times[code] == 0) lost_bytes += xpndr(code).size();
    }
    EXPECT_EQ(times[4], 1);
    EXPECT_LE(lost_bytes, restarted.unaccounted_bytes());
    // Only a stop between handing out and confirming leaves bytes that cannot be known.
    const bool clean = !kill_step || kill_step == ExchangeStep::first_write || kill_step == ExchangeStep::confirmed;
    EXPECT_EQ(restarted.unaccounted_bytes() == 0, clean);
    EXPECT_EQ(console.size(), clean ? 0U : 1U);
  }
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

// Nested too deeply to name in an error: such a line counts as no JSON, like plain words.
TEST(SimAPIOutputLine, ALineNestedTooDeeplyIsNoJson) {
  const std::string deep = tarvik::testing::deep_json_list();
  EXPECT_EQ(parse_simapi_output_line(deep), std::nullopt);
  EXPECT_EQ(parse_simapi_output_line(R"({"setvar":"XPNDR_SET","value":)" + deep + "}"), std::nullopt);
}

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

// The service appends whenever it likes and never retries: none of its opens or appends may
// fail because of the bridge, and every line it writes is handled exactly once.
void every_line_once_and_no_append_fails(bool (*service)(const fs::path&, const std::string&)) {
  constexpr int LINES = 10000;
  TempDir dir;
  LineRecorder console;
  SimAPIHandler handler(dir.path(), true, SimAPIHandler::Options{.console = console.sink()});
  std::atomic<bool> written{false};
  int failed_appends = 0;
  std::thread writer([&] {
    for (int i = 0; i < LINES; ++i)
      if (!service(handler.output_path(), xpndr(i))) ++failed_appends;
    written = true;
  });
  std::vector<int> seen(LINES, 0);
  int reads = 0;
  auto read = [&] {
    ++reads;
    if (auto requests = handler.read_output_data())
      for (const auto& r : *requests) ++seen.at(static_cast<std::size_t>(r.whole_value().value()));
  };
  while (!written.load()) read();
  writer.join();
  read();  // whatever the last cycles left
  const auto lost = std::count(seen.begin(), seen.end(), 0);
  const auto twice = std::count_if(seen.begin(), seen.end(), [](int n) { return n > 1; });
  ::testing::Test::RecordProperty("reads", reads);
  ::testing::Test::RecordProperty("failed_appends", failed_appends);
  ::testing::Test::RecordProperty("lost", static_cast<int>(lost));
  ::testing::Test::RecordProperty("read_twice", static_cast<int>(twice));
  EXPECT_EQ(failed_appends, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(console.size(), 0U);
  EXPECT_EQ(handler.read_offset(), fs::file_size(handler.output_path()));
}

TEST(SimAPIConcurrency, EveryLineAppendedThroughTheCRuntimeIsReadOnceAndNoAppendFails) {
  every_line_once_and_no_append_fails(service_append);
}

#ifdef _WIN32
TEST(SimAPIConcurrency, EveryLineAppendedThroughTheWindowsApiIsReadOnceAndNoAppendFails) {
  every_line_once_and_no_append_fails(service_append_win32);
}
#endif

// The service reads the input file whenever it likes: it never sees a partial file. On Windows
// its open handle refuses some replacements; those writes fail and later ones try again.
TEST(SimAPIConcurrency, AReaderNeverSeesAPartialInputFile) {
#ifdef _WIN32
  constexpr int WRITES = 500;  // each replacement costs wine a few milliseconds
#else
  constexpr int WRITES = 2000;
#endif
  TempDir dir;
  LineRecorder console;
  SimAPIHandler handler(dir.path(), true, SimAPIHandler::Options{.console = console.sink()});
  ASSERT_TRUE(handler.write_input_data(record_with_code(handler, 0)));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0}, failed_opens{0};
  std::atomic<long long> newest_seen{0};  // the newest code the reader found in the file
  std::thread reader([&] {
    while (!done.load() || reads.load() == 0) {
      std::FILE* f = open_file(handler.input_path(), "rb");
      if (!f) {
        ++failed_opens;
        continue;
      }
      std::string content;
      char buf[4096];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
      std::fclose(f);
      const auto parsed = nlohmann::json::parse(content, nullptr, false);
      if (parsed.is_discarded() || !parsed["sim"]["variables"]["TRANSPONDER CODE:1"].is_number_integer()) {
        ++bad;
      } else {
        const long long code = parsed["sim"]["variables"]["TRANSPONDER CODE:1"].get<long long>();
        if (code > newest_seen.load()) newest_seen = code;
      }
      ++reads;
    }
  });
  int refused = 0;
  int i = 1;
  // Until the reader has read back a record of this loop too (bounded, for a slow reader).
  for (; i <= WRITES || (newest_seen.load() == 0 && i <= 10 * WRITES); ++i)
    if (!handler.write_input_data(record_with_code(handler, i))) ++refused;
  done = true;
  reader.join();
  ASSERT_TRUE(handler.write_input_data(record_with_code(handler, i)));
  EXPECT_EQ(code_in(read_file(handler.input_path())), i);
  RecordProperty("reads", reads.load());
  RecordProperty("refused_writes", refused);
  RecordProperty("newest_seen", static_cast<int>(newest_seen.load()));
  EXPECT_GT(reads.load(), 0);
  // Writes went through while the reader read, and the reader read them back whole: a run that
  // refused every write would fail here.
  EXPECT_LT(refused, i - 1);
  EXPECT_GT(newest_seen.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  RecordProperty("failed_opens", failed_opens.load());
#ifndef _WIN32
  EXPECT_EQ(failed_opens.load(), 0);
  EXPECT_EQ(refused, 0);
#endif
  // On Windows the rename's handle on the new file has delete access until it closes, and a
  // reader that does not share deleting is refused for that instant: a missed poll of the
  // record, never a partial one.
  for (const auto& line : console.lines())
    EXPECT_THAT(line, ::testing::AnyOf(StartsWith("Error writing SimAPI input: cannot replace "),
                                       StartsWith("SimAPI input written again after ")));
}

// Two bridges on one folder (a second start by mistake): their temporary files never meet, so
// neither write fails for the other and the file is always one whole record.
TEST(SimAPIConcurrency, TwoBridgesOnOneFolderNeverShareATemporaryFile) {
  TempDir dir;
  LineRecorder console;
  SimAPIHandler first(dir.path(), true, SimAPIHandler::Options{.console = console.sink()});
  SimAPIHandler second(dir.path(), true, SimAPIHandler::Options{.console = console.sink()});
  std::atomic<int> failed{0};
  const auto writer = [&](SimAPIHandler& h, long long base) {
    for (long long i = 0; i < 200; ++i)
      if (!h.write_input_data(record_with_code(h, base + i))) ++failed;
  };
  std::thread a(writer, std::ref(first), 1000);
  std::thread b(writer, std::ref(second), 5000);
  a.join();
  b.join();
  const long long last = code_in(read_file(first.input_path()));
  EXPECT_TRUE(last == 1199 || last == 5199) << last;
#ifndef _WIN32
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(console.size(), 0U);
#endif
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A reader that keeps the input file open (as an ordinary runtime opens it: no delete sharing).
TEST(SimAPIConcurrency, AReaderHoldingTheInputFileGetsNoPartialFileAndTheNextWriteTriesAgain) {
  TempDir dir;
  LineRecorder console;
  SimAPIHandler handler(dir.path(), true, SimAPIHandler::Options{.console = console.sink()});
  ASSERT_TRUE(handler.write_input_data(record_with_code(handler, 1)));
  const std::string first = read_file(handler.input_path());
  std::FILE* held = open_file(handler.input_path(), "rb");
  ASSERT_NE(held, nullptr);
  for (long long code = 2; code <= 4; ++code) {
#ifdef _WIN32
    EXPECT_FALSE(handler.write_input_data(record_with_code(handler, code)));
    EXPECT_EQ(read_file(handler.input_path()), first);  // the old record, whole
#else
    // POSIX replaces a file that is open; the reader keeps the record it opened.
    EXPECT_TRUE(handler.write_input_data(record_with_code(handler, code)));
    EXPECT_EQ(code_in(read_file(handler.input_path())), code);
#endif
  }
  std::fclose(held);
  ASSERT_TRUE(handler.write_input_data(record_with_code(handler, 5)));
  EXPECT_EQ(code_in(read_file(handler.input_path())), 5);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
#ifdef _WIN32
  EXPECT_THAT(console.lines(), ElementsAre(StartsWith("Error writing SimAPI input: cannot replace "),
                                           "SimAPI input written again after 3 failed writes"));
#else
  EXPECT_EQ(console.size(), 0U);
#endif
}

}  // namespace
}  // namespace tarvik::corvane
