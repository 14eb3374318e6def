#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <functional>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "config_utils.h"
#include "fake_mp_server.h"
#include "launcher_logic.h"
#include "launcher_window.h"
#include "temp_dir.h"

namespace tarvik::launcher {
namespace {

struct RecordingDialogs : Dialogs {
  std::vector<std::string> shown;
  void error(const std::string& title, const std::string& text) override { shown.push_back(title + "|" + text); }
  void info(const std::string& title, const std::string& text) override { shown.push_back(title + "|" + text); }
  bool ask_yes_no(const std::string& title, const std::string&) override {
    shown.push_back(title);
    return false;
  }
  void open_url(const std::string& url) override { shown.push_back("open " + url); }
};

class LauncherWindowTest : public ::testing::Test {
 protected:
  LauncherWindow::Options options() {
    return {.launcher_dir = dir.path(), .website_host = "www.tarvik.example", .dialogs = dialogs, .fetch_latest = {},
            .has_glyph = {}};
  }
  QPushButton* button(LauncherWindow& w, const char* name) { return w.findChild<QPushButton*>(name); }

  testing::TempDir dir;
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
};

TEST_F(LauncherWindowTest, ShowsTheProgramsTheCheckAndTheWebSite) {
  auto with_icons = options();
  with_icons.has_glyph = [](char32_t) { return true; };
  LauncherWindow w(with_icons);
  w.show();
  EXPECT_EQ(w.windowTitle(), "Tarvik Launcher");
  EXPECT_EQ(w.findChild<QLabel*>("title_label")->text(), "Tarvik");
  EXPECT_EQ(w.findChild<QLabel*>("prompt_label")->text(), "Choose which component to launch:");
  EXPECT_EQ(w.findChild<QLabel*>("footer_label")->text(), "www.tarvik.example");
  EXPECT_EQ(button(w, "launch_omnivue")->text(), "Tarvik (Unified - Connect + Map)");
  EXPECT_EQ(button(w, "launch_tarvik_gui")->text(), "Tarvik Client (Position Sharing)");
  EXPECT_EQ(button(w, "launch_corvane")->text(), "Corvane (SayIntentions)");
  EXPECT_EQ(button(w, "update_button")->text(), QString::fromUtf8("\xf0\x9f\x94\x84 Check for Updates"));
  EXPECT_EQ(button(w, "launch_quillon")->text(), QString::fromUtf8("\xf0\x9f\x97\xba\xef\xb8\x8f Quillon (Map Visualization)"));
  EXPECT_TRUE(w.findChild<QPlainTextEdit*>("config_problems_view")->isHidden()) << "no configuration file, nothing to say";
  // Buttons stacked in the table's order.
  const char* order[] = {"launch_omnivue", "launch_tarvik_gui", "launch_quillon", "launch_corvane", "update_button"};
  for (int i = 1; i < 5; ++i) EXPECT_LT(button(w, order[i - 1])->y(), button(w, order[i])->y());
  // The picture as this machine's fonts draw it.
  LauncherWindow shown(options());
  shown.resize(350, 450);
  shown.show();
  std::filesystem::create_directories(std::filesystem::path(TARVIK_SCREENSHOT_DIR));
  shown.grab().save(QString(TARVIK_SCREENSHOT_DIR) + "/launcher.png");
}

TEST_F(LauncherWindowTest, AButtonDropsAnIconNoFontCanDraw) {
  const QString map = QString::fromUtf8("\xf0\x9f\x97\xba\xef\xb8\x8f Quillon (Map Visualization)");
  const QString update = QString::fromUtf8("\xf0\x9f\x94\x84 Check for Updates");
  struct Case {
    const char* fonts;
    std::function<bool(char32_t)> has_glyph;
    QString quillon, check;
  } cases[] = {
      {"every glyph", [](char32_t) { return true; }, map, update},
      {"no icon", [](char32_t c) { return c < 0x2000; }, "Quillon (Map Visualization)", "Check for Updates"},
      {"only the arrows", [](char32_t c) { return c != 0x1F5FA; }, "Quillon (Map Visualization)", update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fonts);
    auto o = options();
    o.has_glyph = c.has_glyph;
    LauncherWindow w(o);
    EXPECT_EQ(button(w, "launch_quillon")->text(), c.quillon);
    EXPECT_EQ(button(w, "update_button")->text(), c.check);
    EXPECT_EQ(button(w, "launch_omnivue")->text(), "Tarvik (Unified - Connect + Map)");
    EXPECT_EQ(button(w, "launch_corvane")->text(), "Corvane (SayIntentions)");
  }
}

TEST(FontHasGlyph, FollowsTheFontFallbacksAndFindsAbsentGlyphs) {
  EXPECT_TRUE(font_has_glyph(U'A'));
  EXPECT_TRUE(font_has_glyph(U'\u00E9'));
  // A private-use code point no installed font draws.
  EXPECT_FALSE(font_has_glyph(U'\U0010FFFD'));
  // The default window agrees with the check: a box is never shown.
  testing::TempDir dir;
  set_base_dir_for_testing(dir.path());
  LauncherWindow w({.launcher_dir = dir.path(), .website_host = "h", .dialogs = std::make_shared<RecordingDialogs>(),
                    .fetch_latest = {}, .has_glyph = {}});
  set_base_dir_for_testing(std::nullopt);
  EXPECT_EQ(w.findChild<QPushButton*>("update_button")->text().startsWith(QString::fromUtf8("\xf0\x9f\x94\x84")),
            font_has_glyph(U'\U0001F504'));
}

TEST_F(LauncherWindowTest, ShowsUnusableConfigurationFilesInTheWindow) {
  // Both files there, neither usable: one line each, in the order they are read.
  dir.write("tarvik.json", "[{\"server\": \"http://127.0.0.1:1\"}]");
  dir.write("grisom.json", "{\"api_key\": ");
  set_base_dir_for_testing(dir.path());
  const auto problems = config_file_problems();
  LauncherWindow w(options());
  set_base_dir_for_testing(std::nullopt);
  w.resize(350, 450);  // the window's size at start
  w.show();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_THAT(problems[0].message, ::testing::HasSubstr("grisom.json"));
  EXPECT_THAT(problems[1].message, ::testing::HasSubstr("tarvik.json"));
  auto* view = w.findChild<QPlainTextEdit*>("config_problems_view");
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isVisible());
  EXPECT_TRUE(view->isReadOnly());
  EXPECT_EQ(view->lineWrapMode(), QPlainTextEdit::WidgetWidth) << "long lines wrap inside the window";
  EXPECT_EQ(view->toPlainText(), QString::fromStdString(problems[0].message + "\n" + problems[1].message));
  // The buttons keep their height beside it, the lowest one too.
  auto* lowest = button(w, "settings_button");
  EXPECT_GE(lowest->height(), lowest->sizeHint().height());
  EXPECT_LE(lowest->mapTo(&w, QPoint(0, lowest->height())).y(), view->y());
  w.grab().save(QString(TARVIK_SCREENSHOT_DIR) + "/launcher_config_problems.png");
}

TEST_F(LauncherWindowTest, AMissingProgramIsNamedAndNothingStarts) {
  LauncherWindow w(options());
  QTest::mouseClick(button(w, "launch_quillon"), Qt::LeftButton);
  EXPECT_THAT(dialogs->shown, ::testing::ElementsAre("Error|Not found: " + executable_file_name("quillon") +
                                                     "\n\nRun the launcher from the Tarvik folder."));
}

TEST_F(LauncherWindowTest, AProgramStartsInTheLaunchersFolderInASessionOfItsOwn) {
  // A small program that notes where it runs and in which session.
  const auto program = dir.path() / executable_file_name("corvane");
  std::filesystem::copy_file(TARVIK_LAUNCH_PROBE, program);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path("/");
  LauncherWindow w(options());
  QTest::mouseClick(button(w, "launch_corvane"), Qt::LeftButton);
  std::filesystem::current_path(before);
  const auto started = dir.path() / "started.txt";
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(started); }, 10000));
  std::ifstream in(started);
  std::string cwd, session;
  std::getline(in, cwd);
  std::getline(in, session);
  EXPECT_EQ(std::filesystem::path(cwd), dir.path());
#ifndef _WIN32
  EXPECT_NE(std::stol(session), static_cast<long>(getsid(0)));
#endif
  EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(LauncherWindowTest, AProgramThatCannotStartIsReported) {
  dir.write(executable_file_name("tarvik_gui"), "not a program");  // not executable
  LauncherWindow w(options());
  QTest::mouseClick(button(w, "launch_tarvik_gui"), Qt::LeftButton);
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_THAT(dialogs->shown[0], ::testing::StartsWith("Error|Failed to launch Client:\n"));
}

TEST_F(LauncherWindowTest, TheUpdateCheckAsksTheConfiguredServerOffTheEventLoop) {
  testing::FakeMultiplayerServer server;
  server.set_reply("GET", "/api/client/version", testing::Reply{.status = 200, .body = R"({"latest_version":"3.1.1"})", .delay_s = 0.3});
  dir.write("tarvik.json", R"({"server": ")" + server.base_url() + R"("})");
  set_base_dir_for_testing(dir.path());
  LauncherWindow w(options());
  set_base_dir_for_testing(std::nullopt);
  QTest::mouseClick(button(w, "update_button"), Qt::LeftButton);
  EXPECT_FALSE(button(w, "update_button")->isEnabled()) << "disabled until the outcome shows";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty(); }, 10000));
  EXPECT_THAT(dialogs->shown, ::testing::ElementsAre("Up to Date|You're running the latest version (3.1.1).\n\nNo updates available."));
  EXPECT_TRUE(button(w, "update_button")->isEnabled());
  EXPECT_EQ(server.requests_for("GET", "/api/client/version").at(0).query_value("variant"), "beta");
}

TEST(QtDialogsSmoke, AModalBoxIsClosedFromATimer) {
  QWidget parent;
  QtDialogs dialogs(&parent);
  bool closed = false;
  QTimer::singleShot(100, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      EXPECT_EQ(box->windowTitle(), "Up to Date");
      closed = true;
      box->accept();
    }
  });
  dialogs.info("Up to Date", "text");
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tarvik::launcher
