#include <QGroupBox>
#include <QPlainTextEdit>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gmock/gmock.h>

#include "config_utils.h"
#include "path_text.h"
#include "test_window_fixture.h"

namespace tarvik::corvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr double T0 = 1767225600.0;  // 2026-01-01 00:00:00 on the fake clock's calendar
const char* const FIX = "47.26|11.34|1900|75|72|0|0|0\n";

class StatusRows : public WindowTest {
 protected:
  StatusRows() { use_fake_clock = true; }

  // Waits for `n` more complete exchange cycles (each writes the input file once).
  void wait_cycles(int n) {
    for (int i = 0; i < n; ++i) {
      fs::remove(input_path());
      ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(input_path()); }, 5000));
    }
    QTest::qWait(60);  // the refresh posted after the cycle, and a timer run
  }
};

TEST_F(StatusRows, StartWithTheFolderNothingWrittenAndNoRequests) {
  open(FakeFswidgetServer::Mode::silent);
  EXPECT_TRUE(QTest::qWaitFor([&] { return status("feed_status_label") == "waiting for data from 127.0.0.1"; }, 5000))
      << status("feed_status_label");
  EXPECT_EQ(status("simapi_folder_label"), path_utf8(dir.path() / SIMAPI_FOLDER_NAME));
  EXPECT_EQ(status("last_input_label"), "\u2014");
  EXPECT_EQ(status("requests_label"), "0 applied, 0 refused");

  // Unusable configuration files beside the program are listed once, and the area shows only then.
  std::string expected;
  for (const ConfigFileProblem& p : config_file_problems()) expected += (expected.empty() ? "" : "\n") + p.message;
  EXPECT_EQ(find<QPlainTextEdit>("message_log")->toPlainText().toStdString(), expected);
  EXPECT_TRUE(find<QPlainTextEdit>("message_log")->isReadOnly());
  EXPECT_EQ(find<QGroupBox>("messages_box")->isVisible(), !expected.empty());
}

TEST_F(StatusRows, FeedRowFollowsTheFeed) {
  auto gate = std::make_shared<std::atomic<bool>>(true);
  open(FakeFswidgetServer::Mode::reply, 18000, [gate](int) -> std::optional<std::string> {
    return gate->load() ? std::string(FIX) : std::string();  // an empty answer: nothing is sent
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return status("feed_status_label") == "receiving from 127.0.0.1"; }, 5000))
      << status("feed_status_label");

  // Apply / Reconnect says so until the new connection is up.
  find<QLineEdit>("host_entry")->setText(QStringLiteral(" 127.0.0.1 "));
  click("apply_button");
  EXPECT_EQ(status("feed_status_label"), "reconnecting to 127.0.0.1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return status("feed_status_label") == "receiving from 127.0.0.1"; }, 10000))
      << status("feed_status_label");

  // Gone silent: once the server has taken two requests unanswered, no fix is on its way.
  gate->store(false);
  const int requests = server->requests();
  ASSERT_TRUE(server->wait_for_requests(requests + 2, 10.0));
  clock.advance(12.4);
  EXPECT_TRUE(QTest::qWaitFor([&] { return status("feed_status_label") == "no data for 12 s"; }, 5000))
      << status("feed_status_label");

  // Gone: the connection ends and every new one is refused.
  server->stop();
  EXPECT_TRUE(QTest::qWaitFor([&] { return status("feed_status_label").rfind("not connected: ", 0) == 0; }, 10000))
      << status("feed_status_label");
  const std::string gone = status("feed_status_label");
  EXPECT_GT(gone.size(), std::string("not connected: ").size());
  EXPECT_EQ(gone.find("retrying"), std::string::npos) << gone;
}

TEST_F(StatusRows, LastInputFileIsTheLocalTimeOfTheLastWrite) {
  clock.set(T0 + 3723);
  open();
  EXPECT_EQ(status("last_input_label"), "\u2014");
  ASSERT_TRUE(run_until_first_record());
  EXPECT_TRUE(QTest::qWaitFor([&] { return status("last_input_label") == "2026-01-01 01:02:03"; }, 5000))
      << status("last_input_label");
  EXPECT_EQ(window->last_input_write(), T0 + 3723);

  // The keypad's own write counts too.
  window->stop_reception();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->exchange_worker_alive(); }, 5000));
  clock.advance(60);
  click("key_4");
  EXPECT_EQ(status("last_input_label"), "2026-01-01 01:03:03");
}

// The entries follow the feed before the exchange starts; the state, and so the input file,
// take a fix only in an exchange cycle.
TEST_F(StatusRows, PositionAltitudeAndHeadingShowAsSoonAsFixesArrive) {
  open();
  EXPECT_TRUE(QTest::qWaitFor([&] { return line("position_entry") == "47.2600, 11.3400"; }, 5000))
      << line("position_entry");
  EXPECT_EQ(line("altitude_entry"), "1900.0 ft");
  EXPECT_EQ(line("heading_entry"), "75.0\u00B0");
  EXPECT_TRUE(find<QLineEdit>("position_entry")->isReadOnly());
  EXPECT_FALSE(window->running());
  EXPECT_TRUE(window->state_snapshot().position.empty());
  EXPECT_FALSE(fs::exists(input_path()));
}

// A run that stopped between handing out requests and confirming them: the next start says in
// the window how many bytes it could not account for.
TEST_F(StatusRows, UnaccountedRequestsOfTheLastRunAreSaidInTheWindow) {
  {
    SimAPIHandler last_run(dir.path() / SIMAPI_FOLDER_NAME, true,
                           SimAPIHandler::Options{.console = [](const std::string&) {}});
    std::ofstream(last_run.output_path(), std::ios::binary) << R"({"setvar": "XPNDR_SET", "value": 7700})" "\n";
    ASSERT_TRUE(last_run.read_output_data());
  }
  open();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return messages().find("39 bytes of requests were being handled when the bridge last stopped") !=
                   std::string::npos; },
      5000))
      << messages();
  ASSERT_TRUE(run_until_first_record());
  wait_cycles(2);
  EXPECT_EQ(label("code_label"), "1200");  // not applied again
}

// A broken configuration file beside the programs: the bridge says that only its diagnostic
// channels read it.
TEST_F(StatusRows, ABrokenConfigurationFileIsSaidAsTheBridgeUsesIt) {
  TempDir programs;
  programs.write("tarvik.json", "{\"api_key\": ");
  set_base_dir_for_testing(programs.path());
  open(FakeFswidgetServer::Mode::silent);
  set_base_dir_for_testing(std::nullopt);
  const std::string text = messages();
  EXPECT_NE(text.find("tarvik.json"), std::string::npos) << text;
  EXPECT_NE(text.find("Only the bridge's diagnostic channels read this file; the bridge itself works without it."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Until then the program runs without it"), std::string::npos) << text;
  EXPECT_TRUE(find<QGroupBox>("messages_box")->isVisible());
}

// The same failure every cycle: a few lines, then one summary per window, whatever the lines'
// varying part.
TEST_F(StatusRows, RepeatedConsoleLinesOfAKindAreSummedUp) {
  tweak = [](RadioDisplay::Options& o) {
    o.console_limit = 2;
    o.console_window_s = 0.4;
  };
  open();
  fs::create_directories(window->simapi_output_path() / "a folder, not a file");
  window->start_reception();
  const auto count = [&](const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& l : console.lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  };
  const std::string summary = "\u2026 ";
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(summary) >= 1; }, 5000)) << ::testing::PrintToString(console.lines());
  const std::size_t read_errors = count("Error reading SimAPI output: ");
  EXPECT_GE(read_errors, 2U);
  EXPECT_LE(read_errors, 6U);  // at most two per window, whatever the cycles did
  EXPECT_THAT(console.lines(), ::testing::Contains(::testing::AllOf(
                                   ::testing::StartsWith("\u2026 "),
                                   ::testing::HasSubstr(" more \"Error reading SimAPI output\" lines in "),
                                   ::testing::EndsWith(" s"))));
}

// A long run with two unreadable lines among 300, appended while the exchange runs: every
// other request is applied exactly once.
TEST_F(StatusRows, ThreeHundredRequestsWithTwoBadOnesAreAllCounted) {
  open();
  ASSERT_TRUE(run_until_first_record());
  for (int batch = 0; batch < 10; ++batch) {
    std::string lines;
    for (int i = 0; i < 30; ++i) {
      const int n = batch * 30 + i;
      if (n == 17 || n == 230)
        lines += R"({"setvar": "COM_RADIO_SET_HZ", "value": "abc"})" "\n";
      else
        lines += R"({"setvar": "XPNDR_SET", "value": )" + std::to_string(1000 + n) + "}\n";
    }
    append_output(lines);
    QTest::qWait(30);
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return status("requests_label") == "298 applied, 2 refused"; }, 10000))
      << status("requests_label");
  wait_cycles(2);
  EXPECT_EQ(status("requests_label"), "298 applied, 2 refused");
  EXPECT_EQ(window->transponder_snapshot().code, 1299);
  EXPECT_EQ(window->pending_changes_snapshot().size(), 298U);
}

struct RequestsCase {
  const char* name;
  bool auto_apply;
  std::string lines;
  const char* text;
};

class RequestsRow : public StatusRows, public ::testing::WithParamInterface<RequestsCase> {};

TEST_P(RequestsRow, CountsAppliedAndRefusedChangeRequests) {
  open();
  if (!GetParam().auto_apply) click("auto_apply_button");
  ASSERT_TRUE(run_until_first_record());
  append_output(GetParam().lines);
  EXPECT_TRUE(QTest::qWaitFor([&] { return status("requests_label") == GetParam().text; }, 5000))
      << status("requests_label");
  wait_cycles(2);  // and nothing more is counted later
  EXPECT_EQ(status("requests_label"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestsRow,
    ::testing::Values(
        // The service's invalid line is set aside by the file reader; a volume request is no change.
        RequestsCase{"ValidAndInvalid", true,
                     R"({"setvar": "XPNDR_SET", "value": 7700})" "\n"
                     R"({"setvar": "COM1_VOLUME_SET", "value": 50})" "\n"
                     R"({"setvar": "XPNDR_SET", "value": "77x"})" "\n",
                     "1 applied, 1 refused"},
        RequestsCase{"RadiosAndSwaps", true,
                     R"({"setvar": "COM_RADIO_SET_HZ", "value": 118025000})" "\n"
                     R"({"setvar": "COM2_STBY_RADIO_SET_HZ", "value": 121500000})" "\n"
                     R"({"setvar": "COM2_RADIO_SWAP"})" "\n",
                     "3 applied, 0 refused"},
        // A frequency that is no number is refused alone; the request after it is applied.
        RequestsCase{"BadFrequencyAlone", true,
                     R"({"setvar": "COM_STBY_RADIO_SET_HZ", "value": "abc"})" "\n"
                     R"({"setvar": "XPNDR_SET", "value": 1111})" "\n",
                     "1 applied, 1 refused"},
        RequestsCase{"AutoApplyOff", false,
                     R"({"setvar": "COM_RADIO_SET_HZ", "value": 118025000})" "\n"
                     R"({"setvar": "XPNDR_SET", "value": 7700})" "\n"
                     R"({"setvar": "AUDIO_PANEL_VOLUME_SET", "value": 30})" "\n",
                     "0 applied, 0 refused; 2 listed, not applied"}),
    [](const ::testing::TestParamInfo<RequestsCase>& row) { return std::string(row.param.name); });

TEST_F(StatusRows, LongTextsAreElidedWithTheWholeTextAsTooltip) {
  app_data_subfolder = std::string(100, 'p');  // long, yet within a Windows path's limit
  open(FakeFswidgetServer::Mode::silent);
  ElidedLabel* folder = status_label("simapi_folder_label");
  ASSERT_NE(folder, nullptr);
  const QString path = QString::fromStdString(path_utf8(dir.path() / app_data_subfolder / SIMAPI_FOLDER_NAME));
  ASSERT_EQ(folder->full_text(), path);

  window->resize(window->minimumSizeHint().width(), window->height());
  ASSERT_TRUE(QTest::qWaitFor([&] { return folder->elided(); }, 5000)) << folder->width();
  // The middle goes, so both ends of the path stay readable.
  EXPECT_TRUE(folder->text().contains(QStringLiteral("\u2026")));
  EXPECT_TRUE(folder->text().startsWith(path.left(3)));
  EXPECT_TRUE(folder->text().endsWith(QStringLiteral("SayIntentionsAI")));
  EXPECT_EQ(folder->toolTip(), path);
  EXPECT_LE(folder->fontMetrics().horizontalAdvance(folder->text()), folder->contentsRect().width());
  fs::create_directories(fs::path(TARVIK_SCREENSHOT_DIR));
  EXPECT_TRUE(window->grab().save(QString::fromLatin1(TARVIK_SCREENSHOT_DIR) + "/corvane_status_rows.png"));

  // Wide enough again: the whole text, and no tooltip to repeat it.
  window->resize(folder->fontMetrics().horizontalAdvance(path) + 400, window->height());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !folder->elided(); }, 5000)) << folder->width();
  EXPECT_EQ(folder->text(), path);
  EXPECT_TRUE(folder->toolTip().isEmpty());
}

// Texts other than paths lose their end.
TEST(ElidedLabelAlone, ElidesRightAndFollowsItsWidth) {
  ElidedLabel label({}, Qt::ElideRight, 60);
  const QString text = QStringLiteral("not connected: ") + QString(80, QLatin1Char('x')) + QStringLiteral(" END");
  label.set_full_text(text);
  label.resize(120, label.sizeHint().height());
  label.show();
  EXPECT_TRUE(label.elided());
  EXPECT_TRUE(label.text().startsWith(QStringLiteral("not conn")));
  EXPECT_TRUE(label.text().endsWith(QStringLiteral("\u2026")));
  EXPECT_EQ(label.toolTip(), text);
  label.resize(label.fontMetrics().horizontalAdvance(text) + 20, label.height());
  EXPECT_EQ(label.text(), text);
  EXPECT_TRUE(label.toolTip().isEmpty());
  // A new text is fitted to the width at once.
  label.set_full_text(text + text);
  EXPECT_TRUE(label.elided());
  EXPECT_EQ(label.toolTip(), text + text);
  EXPECT_LT(label.minimumSizeHint().width(), 40);
}

}  // namespace
}  // namespace tarvik::corvane::testing
