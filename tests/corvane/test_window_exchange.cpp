#include <QTextEdit>
#include <atomic>
#include <memory>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "test_window_fixture.h"

namespace tarvik::corvane::testing {
namespace {

namespace fs = std::filesystem;

class Exchange : public WindowTest {
 protected:
  std::string changes() const { return find<QTextEdit>("pending_changes")->toPlainText().toStdString(); }

  // The variables of the next input file written after this call.
  nlohmann::json next_variables() {
    fs::remove(input_path());
    nlohmann::json variables;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          if (!fs::exists(input_path())) return false;
          try {
            variables = nlohmann::json::parse(input_text())["sim"]["variables"];
            return true;
          } catch (const nlohmann::json::exception&) {
            return false;
          }
        },
        5000));
    return variables;
  }
};

TEST_F(Exchange, RequestsChangeLabelsListAndNextInputFile) {
  open();
  ASSERT_TRUE(run_until_first_record());
  EXPECT_EQ(find<QPushButton>("start_button")->text().toStdString(), "Stop SimAPI");
  EXPECT_EQ(line("position_entry"), "47.2600, 11.3400");
  EXPECT_FALSE(line("altitude_entry").empty());
  EXPECT_FALSE(line("heading_entry").empty());

  append_output(R"({"setvar": "COM_RADIO_SET_HZ", "value": 118025000})" "\n"
                R"({"setvar": "COM2_STBY_RADIO_SET_HZ", "value": 121500000})" "\n"
                R"({"setvar": "XPNDR_SET", "value": 7700})" "\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return label("code_label") == "7700"; }, 5000));
  EXPECT_EQ(label("com1_active_label"), "118.025");
  EXPECT_EQ(label("com2_standby_label"), "121.500");
  const std::string listed = "\u2022 Set COM1 active frequency to 118.025 MHz\n"
                             "\u2022 Set COM2 standby frequency to 121.500 MHz\n"
                             "\u2022 Set transponder code to 7700\n";
  // The list is refreshed by a post of its own, after the labels'.
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes() == listed; }, 5000)) << changes();
  const nlohmann::json v = next_variables();
  EXPECT_DOUBLE_EQ(v["COM ACTIVE FREQUENCY:1"].get<double>(), 118.025);
  EXPECT_DOUBLE_EQ(v["COM ACTIVE FREQUENCY:2"].get<double>(), 118.0);
  EXPECT_EQ(v["TRANSPONDER CODE:1"], 7700);
  EXPECT_EQ(window->pending_changes_snapshot().size(), 3u);
}

TEST_F(Exchange, DefaultCycleHandlesARequest) {
  cycle_wait_s = RadioDisplayOptions{}.cycle_wait_s;
  open();
  ASSERT_TRUE(run_until_first_record());
  append_output(R"({"setvar": "COM_RADIO_SET_HZ", "value": 118025000})" "\n");
  EXPECT_TRUE(QTest::qWaitFor([&] { return label("com1_active_label") == "118.025"; }, 10000));
  EXPECT_DOUBLE_EQ(next_variables()["COM ACTIVE FREQUENCY:1"].get<double>(), 118.025);
}

TEST_F(Exchange, ListShowsTheLastThreeOfFive) {
  open();
  ASSERT_TRUE(run_until_first_record());
  append_output(R"({"setvar": "COM1_VOLUME_SET", "value": 10})" "\n"
                R"({"setvar": "COM2_VOLUME_SET", "value": 20})" "\n"
                R"({"setvar": "AUDIO_PANEL_VOLUME_SET", "value": 30})" "\n"
                R"({"setvar": "XPNDR_SET", "value": 42})" "\n"
                R"({"setvar": "COM2_RADIO_SWAP"})" "\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->pending_changes_snapshot().size() == 5; }, 5000));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return changes() ==
               "\u2022 Set intercom volume to 30%\n"
               "\u2022 Set transponder code to 0042\n"
               "\u2022 Swap COM2 active and standby frequencies\n";
      },
      5000))
      << changes();
  // The swap acts like the SWAP button of COM 2.
  EXPECT_EQ(label("com2_active_label"), "121.000");
  EXPECT_EQ(label("com2_standby_label"), "118.000");
  const nlohmann::json v = next_variables();
  EXPECT_EQ(v["COM VOLUME:2"], 81);  // volume requests change nothing
  EXPECT_DOUBLE_EQ(v["COM ACTIVE FREQUENCY:2"].get<double>(), 121.0);
}

TEST_F(Exchange, WithAutoApplyOffOnlyTheListChanges) {
  open();
  click("auto_apply_button");
  EXPECT_EQ(find<QPushButton>("auto_apply_button")->text().toStdString(), "Auto-Apply: OFF");
  EXPECT_FALSE(window->auto_apply());
  ASSERT_TRUE(run_until_first_record());
  append_output(R"({"setvar": "COM_RADIO_SET_HZ", "value": 118025000})" "\n"
                R"({"setvar": "XPNDR_SET", "value": 7700})" "\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return changes().find("7700") != std::string::npos; }, 5000));
  EXPECT_EQ(label("com1_active_label"), "118.700");
  EXPECT_EQ(label("code_label"), "1200");
  EXPECT_EQ(window->transponder_snapshot().code, 1200);
  // Switching it on again does not replay them.
  click("auto_apply_button");
  EXPECT_EQ(find<QPushButton>("auto_apply_button")->text().toStdString(), "Auto-Apply: ON");
  const nlohmann::json v = next_variables();
  EXPECT_EQ(v["TRANSPONDER CODE:1"], 1200);
  EXPECT_DOUBLE_EQ(v["COM ACTIVE FREQUENCY:1"].get<double>(), 118.7);
}

TEST_F(Exchange, BeforeAnyFixTheWindowSaysThatItWaitsAndRequestsWaitForTheFirstRecord) {
  // The feed closes every connection unanswered until the gate opens.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  open(FakeFswidgetServer::Mode::reply, 18000, [gate](int) -> std::optional<std::string> {
    if (!gate->load()) return std::nullopt;
    return "47.26|11.34|1900|75|72|0|0|0\n";
  });
  append_output(R"({"setvar": "XPNDR_SET", "value": 7700})" "\n");
  const std::string waiting = "\u2014 waiting for the first position fix from the simulator";
  window->start_reception();
  ASSERT_TRUE(QTest::qWaitFor([&] { return status("last_input_label") == waiting; }, 5000))
      << status("last_input_label");
  QTest::qWait(300);  // several cycles: no error for each, one console line in all
  EXPECT_EQ(console.lines(), std::vector<std::string>{"SimAPI: waiting for the first position fix from the simulator; "
                                                      "the files are exchanged once it arrives"});
  EXPECT_EQ(status("last_input_label"), waiting);
  EXPECT_FALSE(fs::exists(input_path()));
  EXPECT_EQ(label("code_label"), "1200");
  gate->store(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return label("code_label") == "7700"; }, 10000));
  EXPECT_TRUE(fs::exists(input_path()));
  EXPECT_NE(status("last_input_label"), waiting);
}

// A request that cannot be read goes aside alone; the requests around it in the same read are
// applied, and the window says which line it was.
TEST_F(Exchange, ABadFrequencyIsSetAsideAloneAndTheOthersAreApplied) {
  open();
  ASSERT_TRUE(run_until_first_record());
  const std::string bad = R"({"setvar": "COM_RADIO_SET_HZ", "value": "abc"})";
  append_output(R"({"setvar": "XPNDR_SET", "value": 3333})" "\n" + bad + "\n"
                R"({"setvar": "XPNDR_SET", "value": 4444})" "\n"
                R"({"setvar": "COM_RADIO_SWAP"})" "\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return label("com1_active_label") == "121.500"; }, 5000));
  EXPECT_EQ(label("code_label"), "4444");
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes() == "\u2022 Set transponder code to 3333\n"
                                                       "\u2022 Set transponder code to 4444\n"
                                                       "\u2022 Swap COM1 active and standby frequencies\n"; },
                              5000))
      << changes();
  EXPECT_TRUE(QTest::qWaitFor([&] { return messages().find("set aside the line '" + bad + "'") != std::string::npos; },
                              5000))
      << messages();
  EXPECT_EQ(tarvik::testing::read_file(input_path().parent_path() / SIMAPI_FAILED_LINES_FILE), bad + "\n");
  window->resize(1366, 768);
  QTest::qWait(100);
  fs::create_directories(fs::path(TARVIK_SCREENSHOT_DIR));
  EXPECT_TRUE(window->grab().save(QString::fromLatin1(TARVIK_SCREENSHOT_DIR) + "/corvane_set_aside.png"));
  const nlohmann::json v = next_variables();
  EXPECT_EQ(v["TRANSPONDER CODE:1"], 4444);
  EXPECT_DOUBLE_EQ(v["COM ACTIVE FREQUENCY:1"].get<double>(), 121.5);
}

TEST_F(Exchange, StopAndStartKeepOneWorkerAndStopEndsTheWrites) {
  open();
  ASSERT_TRUE(run_until_first_record());
  window->stop_reception();
  EXPECT_EQ(find<QPushButton>("start_button")->text().toStdString(), "Start SimAPI");
  click("start_button");  // within the same cycle
  EXPECT_TRUE(window->running());
  EXPECT_TRUE(window->exchange_worker_alive());
  next_variables();  // cycles go on
  click("start_button");
  EXPECT_FALSE(window->running());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->exchange_worker_alive(); }, 5000));
  fs::remove(input_path());
  QTest::qWait(300);  // several cycles' time
  EXPECT_FALSE(fs::exists(input_path()));
  // A start after the worker ended starts a fresh one.
  window->start_reception();
  next_variables();
}

}  // namespace
}  // namespace tarvik::corvane::testing
