#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "../common/deep_json.h"
#include "fake_mp_server.h"
#include "launcher_logic.h"
#include "temp_dir.h"
#include "xgps_sender.h"

namespace tarvik::launcher {
namespace {

using ::testing::ElementsAre;
using testing::FakeMultiplayerServer;
using testing::Reply;

TEST(Version, TextsGiveTuples) {
  const struct {
    const char* text;
    std::vector<long long> tuple;
  } cases[] = {{"3.1.1", {3, 1, 1}}, {"3.10", {3, 10}},      {"3.1.1-beta", {0, 0, 0}}, {"", {0, 0, 0}},
               {" 3 . +1 ", {3, 1}}, {"-1.2", {-1, 2}},      {"3..1", {0, 0, 0}},      {"3.1_0", {0, 0, 0}},
               {"4", {4}},           {"\xd9\xa3.1", {0, 0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.tuple) << c.text;
  EXPECT_EQ(parse_version_value(nlohmann::json(3.2)), (std::vector<long long>{0, 0, 0})) << "not a text";
  EXPECT_EQ(parse_version_value(nlohmann::json("3.2")), (std::vector<long long>{3, 2}));
}

TEST(Version, ComparesFromTheLeft) {
  EXPECT_EQ(compare_versions({3, 1}, {3, 1, 0}), -1);
  EXPECT_EQ(compare_versions({3, 1, 0}, {3, 1}), 1);
  EXPECT_EQ(compare_versions({3, 1, 1}, {3, 1, 1}), 0);
  EXPECT_EQ(compare_versions({3, 1, 1}, {3, 10}), -1);
  EXPECT_EQ(compare_versions({3, 2}, {3, 1, 9}), 1);
  EXPECT_EQ(compare_versions({}, {}), 0);
}

// Records every box; answers the question as told.
struct RecordingDialogs : Dialogs {
  bool answer = true;
  std::vector<std::string> shown;
  void error(const std::string& title, const std::string& text) override { shown.push_back("error|" + title + "|" + text); }
  void info(const std::string& title, const std::string& text) override { shown.push_back("info|" + title + "|" + text); }
  bool ask_yes_no(const std::string& title, const std::string& text) override {
    shown.push_back("ask|" + title + "|" + text);
    return answer;
  }
  void open_url(const std::string& url) override { shown.push_back("open|" + url); }
};

struct OutcomeCase {
  const char* name;
  std::optional<nlohmann::json> answer;
  bool yes;
  std::vector<std::string> shown;
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class UpdateOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(UpdateOutcome, ShowsTheBoxes) {
  RecordingDialogs dialogs;
  dialogs.answer = GetParam().yes;
  show_update_result(GetParam().answer, "3.1.1", true, "www.tarvik.example", dialogs);
  EXPECT_EQ(dialogs.shown, GetParam().shown);
}

const std::string ASK_320 =
    "ask|Update Available|Update Available!\n\nCurrent version: 3.1.1\nLatest version: 3.2.0\n\nWould you like to download the update?";
const std::string VISIT_320 =
    "info|Update Available|Latest version: 3.2.0\n\nPlease visit www.tarvik.example to download the update.";

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateOutcome,
    ::testing::Values(
        OutcomeCase{"up_to_date", nlohmann::json{{"latest_version", "3.1.1"}}, true,
                    {"info|Up to Date|You're running the latest version (3.1.1).\n\nNo updates available."}},
        OutcomeCase{"newer_yes_with_url", nlohmann::json{{"latest_version", "3.2.0"}, {"download_url", "https://dl.example/t.zip"}}, true,
                    {ASK_320, "open|https://dl.example/t.zip",
                     "info|Download|Opening download page in your browser.\n\nAfter downloading, extract the zip file\nand replace your current files."}},
        OutcomeCase{"newer_yes_without_url", nlohmann::json{{"latest_version", "3.2.0"}}, true, {ASK_320, VISIT_320}},
        OutcomeCase{"newer_no", nlohmann::json{{"latest_version", "3.2.0"}, {"download_url", "https://dl.example/t.zip"}}, false, {ASK_320}},
        OutcomeCase{"a_local_file_is_never_opened", nlohmann::json{{"latest_version", "3.2.0"}, {"download_url", "file:///etc/passwd"}}, true,
                    {ASK_320, VISIT_320}},
        OutcomeCase{"one_more_part_is_newer", nlohmann::json{{"latest_version", "3.1.1.1"}}, false,
                    {"ask|Update Available|Update Available!\n\nCurrent version: 3.1.1\nLatest version: 3.1.1.1\n\nWould you like to download the update?"}},
        OutcomeCase{"older_server", nlohmann::json{{"latest_version", "3.1.0"}}, true,
                    {"info|Version Check|Local version: 3.1.1\nServer version: 3.1.0\n\nYour version appears to be newer than the server version."}},
        OutcomeCase{"suffixed_version_counts_as_zero", nlohmann::json{{"latest_version", "3.1.2-beta"}}, true,
                    {"info|Version Check|Local version: 3.1.1\nServer version: 3.1.2-beta\n\nYour version appears to be newer than the server version."}},
        OutcomeCase{"no_latest_version", nlohmann::json{{"download_url", "https://dl.example"}}, true,
                    {"error|Update Check Failed|Invalid response from server."}},
        OutcomeCase{"not_an_object", nlohmann::json::array({"3.2.0"}), true, {"error|Update Check Failed|Invalid response from server."}},
        OutcomeCase{"no_answer", std::nullopt, true,
                    {"error|Update Check Failed|Could not check for updates.\n\nPlease check your internet connection\nand try again later."}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(UpdateOutcome, WithoutShowNoUpdateTheEqualAndOlderCasesStaySilent) {
  RecordingDialogs dialogs;
  show_update_result(nlohmann::json{{"latest_version", "3.1.1"}}, "3.1.1", false, "h", dialogs);
  show_update_result(nlohmann::json{{"latest_version", "3.0"}}, "3.1.1", false, "h", dialogs);
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(LatestVersion, AsksTheServerWithoutTheProgramsHeaders) {
  FakeMultiplayerServer server;
  server.set_client_version({{"latest_version", "3.2.0"}, {"download_url", "https://dl.example"}});
  const auto info = get_latest_version(server.base_url() + "//");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["latest_version"], "3.2.0");
  const auto requests = server.requests_for("GET", "/api/client/version");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query_value("variant"), "beta");
  EXPECT_FALSE(requests[0].header("X-API-Key"));
  EXPECT_FALSE(requests[0].header("Content-Type"));
}

TEST(LatestVersion, AnythingButA200WithJsonIsNoAnswer) {
  FakeMultiplayerServer server;
  server.enqueue("GET", "/api/client/version", Reply::json(404, {{"detail", "Not Found"}}));
  server.enqueue("GET", "/api/client/version", Reply::text(200, "<html/>"));
  server.enqueue("GET", "/api/client/version", Reply::json(201, {{"latest_version", "9"}}));
  // Nested too deeply to show as text.
  server.enqueue("GET", "/api/client/version",
                 Reply::text(200, R"({"latest_version": )" + testing::deep_json_list() + "}"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(get_latest_version(server.base_url())) << i;
  EXPECT_FALSE(get_latest_version("http://127.0.0.1:" + std::to_string(testing::free_tcp_port())));
}

TEST(Programs, AreTheFourInButtonOrder) {
  std::vector<std::string> names;
  for (const auto& p : programs()) names.push_back(p.base_name);
  EXPECT_THAT(names, ElementsAre("omnivue", "tarvik_gui", "quillon", "corvane"));
  EXPECT_EQ(programs()[2].button_text, "\xf0\x9f\x97\xba\xef\xb8\x8f Quillon (Map Visualization)");
}

TEST(Programs, AMissingOneIsNamed) {
  testing::TempDir dir;
  dir.write("corvane", "#!/bin/sh\n");
  EXPECT_FALSE(missing_program_message(dir.path(), "corvane"));
  EXPECT_EQ(missing_program_message(dir.path(), "quillon"), "Not found: quillon\n\nRun the launcher from the Tarvik folder.");
  std::filesystem::create_directory(dir.path() / "omnivue");
  EXPECT_TRUE(missing_program_message(dir.path(), "omnivue")) << "a folder is no program";
  EXPECT_EQ(failed_launch_message("Client", "Permission denied"), "Failed to launch Client:\nPermission denied");
}

TEST(WebUrl, OnlyHttpAndHttps) {
  for (const char* yes : {"http://x", "https://x/y", "HTTPS://X"}) EXPECT_TRUE(is_web_url(yes)) << yes;
  for (const char* no : {"", "file:///etc/passwd", "javascript:alert(1)", "C:\\evil.exe", "ftp://x", "httpx://"})
    EXPECT_FALSE(is_web_url(no)) << no;
}

}  // namespace
}  // namespace tarvik::launcher
