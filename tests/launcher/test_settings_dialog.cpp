#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config_utils.h"
#include "fake_mp_server.h"
#include "launcher_window.h"
#include "qt_platform.h"
#include "read_only_folder.h"
#include "reference_server.h"
#include "settings_dialog.h"
#include "temp_dir.h"

namespace tarvik::settings {
namespace {

using ::testing::HasSubstr;

class SettingsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_base_dir_for_testing(dir.path()); }
  void TearDown() override { set_base_dir_for_testing(std::nullopt); }

  static QLineEdit* entry(QWidget& d, const char* name) { return d.findChild<QLineEdit*>(name); }
  static QCheckBox* box(QWidget& d, const char* name) { return d.findChild<QCheckBox*>(name); }
  static QPushButton* button(QWidget& d, const char* name) { return d.findChild<QPushButton*>(name); }
  static QString result(QWidget& d) { return d.findChild<QLabel*>("settings_result_label")->text(); }
  static void type_into(QLineEdit* e, const QString& text) {
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClicks(e, text);
  }
  std::string tarvik() const { return testing::read_file(dir.path() / TARVIK_CONFIG_FILE); }

  testing::TempDir dir;
};

TEST_F(SettingsDialogTest, SavesTheFileKeepingOtherKeysAndReadsItBack) {
  // As Notepad saves it: with a byte-order mark.
  dir.write("tarvik.json", "\xEF\xBB\xBF{\"ferrolog_export\": true, \"terminal_debug\": \"ledger\", \"x\": {\"y\": [1]}}");
  const std::string grisom = R"({"callsign_note": "kept"})";
  dir.write("grisom.json", grisom);
  int saved = 0;
  SettingsDialog d({.test = {}, .ca_file = {}, .on_saved = [&] { ++saved; }});
  d.show();
  EXPECT_EQ(d.windowTitle(), "Settings");
  EXPECT_EQ(entry(d, "api_key_entry")->text(), "");
  EXPECT_EQ(entry(d, "server_url_entry")->text().toStdString(), DEFAULT_SERVER_URL) << "the default shown";
  EXPECT_FALSE(box(d, "debug_api_requests_checkbox")->isChecked());
  EXPECT_FALSE(box(d, "channel_atc_checkbox")->isChecked());
  EXPECT_TRUE(box(d, "channel_ledger_checkbox")->isChecked());
  EXPECT_FALSE(box(d, "channel_quillon_checkbox")->isChecked());
  EXPECT_EQ(entry(d, "api_key_entry")->echoMode(), QLineEdit::Normal) << "a new key is seen while typed";

  type_into(entry(d, "api_key_entry"), " my-key-123 ");
  box(d, "debug_api_requests_checkbox")->click();
  box(d, "channel_atc_checkbox")->click();
  QTest::mouseClick(button(d, "save_button"), Qt::LeftButton);
  EXPECT_EQ(saved, 1);
  EXPECT_THAT(result(d).toStdString(), HasSubstr("Saved in "));
  EXPECT_EQ(entry(d, "api_key_entry")->echoMode(), QLineEdit::Password) << "masked once saved";
  EXPECT_EQ(entry(d, "api_key_entry")->text(), "my-key-123");

  const std::string written = tarvik();
  EXPECT_NE(written.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(nlohmann::ordered_json::parse(written).dump(),
            R"({"ferrolog_export":true,"terminal_debug":["atc","ledger"],"x":{"y":[1]},"api_key":"my-key-123",)"
            R"("debug_api_requests":true})")
      << "the default server is not written";
  EXPECT_EQ(testing::read_file(dir.path() / GRISOM_CONFIG_FILE), grisom);
  // The programs read what was saved.
  EXPECT_EQ(get_grisom_api_key(), "my-key-123");
  // grisom.json gives a configuration, so it decides the switch; the dialog says so.
  EXPECT_FALSE(get_debug_api_requests());
  EXPECT_THAT(d.findChild<QLabel*>("settings_note_label")->text().toStdString(),
              HasSubstr("grisom.json beside it is read first and decides \"debug_api_requests\""));

  // A second dialog shows it; a server, all channels and a cleared key are saved.
  SettingsDialog again;
  EXPECT_EQ(entry(again, "api_key_entry")->text(), "my-key-123");
  EXPECT_EQ(entry(again, "api_key_entry")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(box(again, "channel_atc_checkbox")->isChecked());
  EXPECT_FALSE(box(again, "channel_quillon_checkbox")->isChecked());
  type_into(entry(again, "server_url_entry"), "127.0.0.1:8765");
  box(again, "channel_quillon_checkbox")->click();
  type_into(entry(again, "api_key_entry"), "");
  ASSERT_TRUE(again.save());
  const auto third = nlohmann::ordered_json::parse(tarvik());
  EXPECT_FALSE(third.contains("api_key"));
  EXPECT_EQ(third.at("server"), "127.0.0.1:8765");
  EXPECT_EQ(third.at("terminal_debug"), "all");
  EXPECT_EQ(third.at("ferrolog_export"), true);
}

TEST_F(SettingsDialogTest, ConflictThresholdsAreShownSavedAndABadStoredOneIsReplaced) {
  dir.write("tarvik.json", R"({"api_key": "k", "conflict_lateral_nm": 4.5, "conflict_vertical_ft": 99999})");
  SettingsDialog d;
  auto* lateral = d.findChild<QDoubleSpinBox*>("conflict_lateral_spin");
  auto* vertical = d.findChild<QSpinBox*>("conflict_vertical_spin");
  ASSERT_TRUE(lateral && vertical);
  EXPECT_EQ(lateral->value(), 4.5);
  EXPECT_EQ(vertical->value(), 1000) << "the default in place of a value that cannot be used";
  EXPECT_EQ(lateral->minimum(), 0.5);
  EXPECT_EQ(lateral->maximum(), 20.0);
  EXPECT_EQ(vertical->minimum(), 100);
  EXPECT_EQ(vertical->maximum(), 5000);
  EXPECT_THAT(result(d).toStdString(), HasSubstr("\"conflict_vertical_ft\" value is above the largest that makes "
                                                 "sense, 5000 feet"));
  EXPECT_THAT(result(d).toStdString(), HasSubstr("The default shown takes its place when you save."));
  d.show();
  std::filesystem::create_directories(std::filesystem::path(TARVIK_SCREENSHOT_DIR));
  d.grab().save(QString(TARVIK_SCREENSHOT_DIR) + "/settings_bad_threshold.png");

  // Saved untouched, the bad value goes and the good one stays as it was.
  ASSERT_TRUE(d.save());
  auto saved = nlohmann::json::parse(tarvik());
  EXPECT_EQ(saved.at("conflict_lateral_nm"), 4.5);
  EXPECT_EQ(saved.at("conflict_vertical_ft"), 1000);
  EXPECT_EQ(saved.at("api_key"), "k");

  lateral->setValue(7.25);
  vertical->setValue(2500);
  ASSERT_TRUE(d.save());
  saved = nlohmann::json::parse(tarvik());
  EXPECT_EQ(saved.at("conflict_lateral_nm"), 7.25);
  EXPECT_EQ(saved.at("conflict_vertical_ft"), 2500);
  EXPECT_EQ(get_conflict_separation(), (ConflictSeparation{7.25, 2500.0})) << "what the maps read at their start";

  // A threshold grisom.json holds wins; the dialog says so.
  dir.write("grisom.json", R"({"conflict_lateral_nm": 2})");
  SettingsDialog again;
  EXPECT_THAT(again.findChild<QLabel*>("settings_note_label")->text().toStdString(),
              HasSubstr("\"conflict_lateral_nm\": change those there"));
}

TEST_F(SettingsDialogTest, UntouchedThresholdsAreNotWritten) {
  // A value the spin box can only show rounded stays as the file has it.
  dir.write("tarvik.json", R"({"conflict_lateral_nm": 2.345})");
  SettingsDialog d;
  type_into(entry(d, "api_key_entry"), "k");
  ASSERT_TRUE(d.save());
  EXPECT_EQ(nlohmann::ordered_json::parse(tarvik()).dump(), R"({"conflict_lateral_nm":2.345,"api_key":"k"})");
}

TEST_F(SettingsDialogTest, AFolderThatCannotBeWrittenIsSaidPlainlyAndTheFileStays) {
  dir.write("tarvik.json", R"({"api_key": "old-key"})");
  SettingsDialog d;
  type_into(entry(d, "api_key_entry"), "new-key");
  {
    const testing::ReadOnlyFolder read_only(dir.path());
    if (!read_only.active()) GTEST_SKIP() << "no way to deny writing a folder here";
    EXPECT_FALSE(d.save());
  }
  const std::string text = result(d).toStdString();
  EXPECT_THAT(text, HasSubstr("The settings were not saved"));
  EXPECT_THAT(text, HasSubstr("cannot be written"));
  EXPECT_THAT(text, HasSubstr("\"Program Files\""));
  EXPECT_THAT(text, HasSubstr("Move the Tarvik folder"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("new-key")));
  EXPECT_EQ(nlohmann::json::parse(tarvik()).at("api_key"), "old-key");
  EXPECT_EQ(entry(d, "api_key_entry")->text(), "new-key") << "what was typed stays for another try";
}

TEST_F(SettingsDialogTest, AnUnusableFileIsNotOverwritten) {
  const std::string broken = R"({"api_key": "secret" "server": 1})";
  dir.write("tarvik.json", broken);
  SettingsDialog d;
  EXPECT_THAT(result(d).toStdString(), HasSubstr("not valid JSON"));
  type_into(entry(d, "api_key_entry"), "k");
  EXPECT_FALSE(d.save());
  EXPECT_THAT(result(d).toStdString(), HasSubstr("rename or delete it"));
  EXPECT_THAT(result(d).toStdString(), ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(tarvik(), broken);
}

TEST_F(SettingsDialogTest, TestChecksTheKeyAgainstTheServerAndSaysSoInWords) {
  tools::ReferenceServer server({.port = 0, .api_keys = {"good-key"}, .log = [](const std::string&) {}});
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  SettingsDialog d;
  d.show();
  type_into(entry(d, "server_url_entry"), QString::fromStdString(url));
  const auto run_test = [&] {
    QTest::mouseClick(button(d, "test_button"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return button(d, "test_button")->isEnabled(); }, 15000));
    return result(d).toStdString();
  };
  EXPECT_THAT(run_test(), HasSubstr("Enter the API key first")) << "nothing to test";

  type_into(entry(d, "api_key_entry"), "good-key");
  d.test_key();
  EXPECT_FALSE(button(d, "test_button")->isEnabled()) << "one test at a time";
  EXPECT_TRUE(QTest::qWaitFor([&] { return button(d, "test_button")->isEnabled(); }, 15000));
  EXPECT_EQ(run_test(), "The key works: " + url + " is online and accepted the API key.");
  type_into(entry(d, "api_key_entry"), "wrong-key");
  const std::string refused = run_test();
  EXPECT_THAT(refused, HasSubstr("refused this API key (HTTP 401)"));
  EXPECT_THAT(refused, ::testing::Not(HasSubstr("wrong-key")));
  server.stop();
  EXPECT_THAT(run_test(), HasSubstr("The server could not be reached"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / TARVIK_CONFIG_FILE)) << "Test saves nothing";
}

TEST_F(SettingsDialogTest, ClosingDuringATestCancelsItWithinItsBound) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  auto* d = new SettingsDialog({.test = [&](const std::string&, const std::string&, const std::atomic<bool>* cancel) {
    {
      const std::lock_guard lock(m);
      started = true;
    }
    cv.notify_all();
    while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return gui::StartupProbeResult{};
  }});
  entry(*d, "api_key_entry")->setText("k");
  d->test_key();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
  }
  EXPECT_TRUE(d->testing());
  const auto t0 = std::chrono::steady_clock::now();
  delete d;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  QTest::qWait(50);  // a late post would land here and must find nothing
}

TEST_F(SettingsDialogTest, AControlCharacterInAnEntryIsRefused) {
  SettingsDialog d;
  entry(d, "api_key_entry")->setText(QString::fromUtf8("abc\u0007def"));
  EXPECT_FALSE(d.save());
  EXPECT_THAT(result(d).toStdString(), HasSubstr("invisible control character (U+0007)"));
  EXPECT_THAT(result(d).toStdString(), ::testing::Not(HasSubstr("abc")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / TARVIK_CONFIG_FILE));
}

}  // namespace
}  // namespace tarvik::settings

namespace tarvik::launcher {
namespace {

using ::testing::HasSubstr;

struct QuietDialogs : Dialogs {
  std::vector<std::string> shown;
  void error(const std::string& t, const std::string&) override { shown.push_back(t); }
  void info(const std::string& t, const std::string&) override { shown.push_back(t); }
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
  void open_url(const std::string&) override {}
};

class LauncherSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_base_dir_for_testing(dir.path()); }
  void TearDown() override { set_base_dir_for_testing(std::nullopt); }
  LauncherWindow::Options options() {
    return {.launcher_dir = dir.path(), .website_host = "www.tarvik.example", .dialogs = dialogs, .fetch_latest = {},
            .has_glyph = {}, .settings = {}};
  }
  testing::TempDir dir;
  std::shared_ptr<QuietDialogs> dialogs = std::make_shared<QuietDialogs>();
};

TEST_F(LauncherSettingsTest, SettingsOpensOverTheWindowAndASaveClearsTheProblemShown) {
  dir.write("tarvik.json", R"({"api_key": "a\r\nX-Injected: yes"})");
  EXPECT_TRUE(settings_needed_at_start()) << "a key with a line break is no key";
  LauncherWindow w(options());
  w.resize(350, 450);
  w.show();
  auto* problems = w.findChild<QPlainTextEdit*>("config_problems_view");
  EXPECT_TRUE(problems->isVisible());
  EXPECT_THAT(problems->toPlainText().toStdString(), HasSubstr("a line break"));
  EXPECT_THAT(problems->toPlainText().toStdString(), ::testing::Not(HasSubstr("Injected")));

  QTest::mouseClick(w.findChild<QPushButton*>("settings_button"), Qt::LeftButton);
  settings::SettingsDialog* d = w.settings_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(d->windowModality(), Qt::WindowModal);
  EXPECT_EQ(w.open_settings(), d) << "one dialog at a time";
  d->findChild<QLineEdit*>("api_key_entry")->setText("clean-key");
  ASSERT_TRUE(d->save());
  EXPECT_TRUE(problems->isHidden());
  EXPECT_FALSE(settings_needed_at_start());

  // The picture: the launcher and its settings at 1366 x 768.
  QPixmap screen(1366, 768);
  screen.fill(QColor(0x3a, 0x6e, 0xa5));
  {
    QPainter p(&screen);
    p.drawPixmap(60, 60, w.grab());
    d->adjustSize();
    p.drawPixmap(460, 60, d->grab());
  }
  std::filesystem::create_directories(std::filesystem::path(TARVIK_SCREENSHOT_DIR));
  screen.save(QString(TARVIK_SCREENSHOT_DIR) + "/launcher_settings_1366x768.png");
  d->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.settings_dialog() == nullptr; }, 5000)) << "deleted when closed";
}

TEST_F(LauncherSettingsTest, TheUpdateCheckAsksAServerSavedInTheSettings) {
  testing::FakeMultiplayerServer server;
  server.set_reply("GET", "/api/client/version", testing::Reply{.status = 200, .body = R"({"latest_version":"3.1.1"})"});
  LauncherWindow w(options());
  settings::SettingsDialog* d = w.open_settings();
  d->findChild<QLineEdit*>("server_url_entry")->setText(QString::fromStdString(server.base_url()));
  ASSERT_TRUE(d->save());
  d->close();
  w.check_for_updates(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty(); }, 10000));
  EXPECT_THAT(dialogs->shown, ::testing::ElementsAre("Up to Date"));
  EXPECT_EQ(server.requests_for("GET", "/api/client/version").size(), 1u);
}

TEST_F(LauncherSettingsTest, EveryButtonHasAnIconWhateverTheFonts) {
  for (const bool fonts_have_icons : {true, false}) {
    SCOPED_TRACE(fonts_have_icons ? "fonts draw the icons" : "no font draws them");
    auto o = options();
    o.has_glyph = [fonts_have_icons](char32_t c) { return fonts_have_icons || c < 0x2000; };
    LauncherWindow w(o);
    for (const char* name : {"launch_omnivue", "launch_tarvik_gui", "launch_quillon", "launch_corvane", "update_button",
                             "settings_button"}) {
      auto* b = w.findChild<QPushButton*>(name);
      ASSERT_NE(b, nullptr) << name;
      const QString first = b->text().left(2);
      const bool glyph_icon = first.toUcs4().value(0) >= 0x2600;
      EXPECT_NE(glyph_icon, !b->icon().isNull()) << name << ": exactly one icon, drawn or from a font";
    }
    EXPECT_EQ(w.findChild<QPushButton*>("settings_button")->text(), QString::fromUtf8("Settings\u2026"));
  }
  // Each drawn icon has something on it.
  for (auto kind : {DrawnIcon::combined, DrawnIcon::client, DrawnIcon::map, DrawnIcon::bridge, DrawnIcon::update,
                    DrawnIcon::settings}) {
    const QImage image = drawn_icon(kind, Qt::black, 16).pixmap(16, 16).toImage();
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    }
    EXPECT_GT(inked, 20) << static_cast<int>(kind);
  }
}

TEST_F(LauncherSettingsTest, ClosingDuringAnUpdateCheckCancelsItWithinItsBound) {
  std::atomic<bool> entered{false};
  auto o = options();
  o.fetch_latest = [&](const std::atomic<bool>* cancel) -> std::optional<nlohmann::json> {
    entered = true;
    while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return nlohmann::json{{"latest_version", "9.9.9"}};
  };
  auto w = std::make_unique<LauncherWindow>(o);
  w->check_for_updates(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return entered.load(); }, 5000));
  const auto t0 = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  QTest::qWait(50);
  EXPECT_TRUE(dialogs->shown.empty()) << "no box for a window that is gone";
}

TEST(QtArguments, ChooseTheDirectWriteEngineOnWindowsUnlessAPlatformIsChosenAndLeaveArgvAlone) {
  char name[] = "launcher", flag[] = "-platform", value[] = "offscreen";
  char* plain[] = {name, nullptr};
  char* chosen[] = {name, flag, value, nullptr};
  QtArguments windows(1, plain, true, false);
  EXPECT_EQ(windows.platform_set(), "windows:fontengine=directwrite");
  EXPECT_EQ(windows.argv(), plain) << "Qt reads the wide command line only while argv is the runtime's own";
  EXPECT_EQ(windows.argc(), 1);
  QtArguments environment(1, plain, true, true);
  EXPECT_EQ(environment.platform_set(), "");
  QtArguments command_line(3, chosen, true, false);
  EXPECT_EQ(command_line.platform_set(), "");
  EXPECT_EQ(command_line.argv(), chosen);
  QtArguments elsewhere(1, plain, false, false);
  EXPECT_EQ(elsewhere.platform_set(), "");
}

}  // namespace
}  // namespace tarvik::launcher
