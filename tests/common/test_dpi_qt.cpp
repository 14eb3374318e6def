#include "dpi_qt.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFont>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QDeadlineTimer>
#include <QWidget>
#include <QWindow>

#include <ostream>
#include <string>

namespace tarvik {

// Readable failures; internal linkage, so other test files may print these types their way.
static void PrintTo(const WindowSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }
static void PrintTo(const ScreenSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }

namespace {

// Where the window's frame is and how large its inside is, as "{w}x{h}+{x}+{y}".
std::string placement(const QWidget& window) {
  return format_window_geometry({{window.width(), window.height()}, WindowPosition{window.x(), window.y()}});
}

constexpr char CHILD_MARKER[] = "TARVIK_TEST_CONFIGURED_SCREENS";

// Two screens side by side as Windows arranges them: 800 × 600 at 96 DPI, and to its right
// 1920 × 1080 physical pixels at 144 DPI, which Qt shows as 1280 × 720 at device pixel
// ratio 1.5 with its corner kept at (800, 0).
constexpr char SCREENS_JSON[] = R"({"screens": [
  {"name": "A", "x": 0, "y": 0, "width": 800, "height": 600, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
  {"name": "B", "x": 800, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 144, "logicalBaseDpi": 96, "dpr": 1}
]})";

// The platform is chosen once per process, so a test that needs known screens runs itself
// again in a child whose offscreen platform reads SCREENS_JSON. True inside that child; in the
// parent, reports the child's outcome and gives false.
bool on_configured_screens() {
  if (qEnvironmentVariableIsSet(CHILD_MARKER)) return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const testing::TempDir dir;
  const auto config = dir.write("screens.json", SCREENS_JSON);

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(CHILD_MARKER, "1");
  // Relative to the child's folder: the platform text is split at colons, a drive letter's too.
  environment.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + QString::fromStdU16String(config.filename().u16string()));
  QProcess child;
  child.setWorkingDirectory(QString::fromStdU16String(dir.path().u16string()));
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
  EXPECT_TRUE(child.waitForFinished(-1)) << "the child did not run";
  const QString output = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  // A filter that matched nothing would pass as well.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
  return false;
}

// Shows the window and lets the platform take its geometry; false if it never appears.
bool show_and_wait_until_exposed(QWidget& window) {
  window.show();
  const QDeadlineTimer deadline(10000);
  while (!window.windowHandle()->isExposed() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return window.windowHandle()->isExposed();
}

TEST(DpiQtScreens, GeometryOfTheWindowsScreen) {
  if (!on_configured_screens()) return;
  QWidget window;
  ASSERT_EQ(window.screen()->name(), "A");

  EXPECT_EQ(get_screen_size(&window), (ScreenSize{800, 600}));
  EXPECT_EQ(get_screen_dimensions(&window), (WindowSize{800, 500}));
  EXPECT_EQ(get_screen_dimensions(nullptr), (WindowSize{800, 500})) << "the primary screen";
  EXPECT_EQ(constrain_window_size(1000, 900, &window), (WindowSize{760, 450}));
  EXPECT_EQ(constrain_window_size(1000, 900, &window, 0.5, 0.5), (WindowSize{400, 250}));
  EXPECT_EQ(center_window_on_screen(&window, 760, 450), "760x450+20+75");
  EXPECT_EQ(get_safe_window_geometry(&window, 1000, 900, 1.0, false), "760x450");

  const double factor = configure_tk_dpi(&window);
#ifndef _WIN32
  EXPECT_EQ(factor, 1.0);
#endif
  const std::string geometry = get_safe_window_geometry(&window, 1000, 900, factor);
  EXPECT_EQ(geometry, "760x450+20+75");
  ASSERT_TRUE(apply_window_geometry(&window, geometry));
  ASSERT_TRUE(show_and_wait_until_exposed(window));
  EXPECT_EQ(placement(window), "760x450+20+75");
}

TEST(DpiQtScreens, PhysicalPixelsOnAScaledScreen) {
  if (!on_configured_screens()) return;
  QWidget window;
  window.move(900, 50);
  ASSERT_EQ(window.screen()->name(), "B");
  ASSERT_EQ(window.screen()->devicePixelRatio(), 1.5);

  EXPECT_EQ(get_screen_size(&window), (ScreenSize{1920, 1080}));
  EXPECT_EQ(get_screen_dimensions(&window), (WindowSize{1920, 980}));
  const std::string geometry = get_safe_window_geometry(&window, 1000, 900, 1.5);
  EXPECT_EQ(geometry, "1500x882+210+99");

  ASSERT_TRUE(apply_window_geometry(&window, geometry));
  ASSERT_TRUE(show_and_wait_until_exposed(window));
  EXPECT_EQ(window.screen()->name(), "B");
  // 1500 × 882 at (210, 99) of the screen, over 1.5, from the screen's corner at (800, 0).
  EXPECT_EQ(placement(window), "1000x588+940+66");
}

TEST(DpiQtScreens, SizeOnlyGeometryKeepsThePosition) {
  if (!on_configured_screens()) return;
  QWidget first;
  first.move(30, 40);
  ASSERT_TRUE(apply_window_geometry(&first, "400x300"));
  EXPECT_EQ(placement(first), "400x300+30+40");

  QWidget second;
  second.move(900, 50);
  ASSERT_TRUE(apply_window_geometry(&second, "600x300"));
  EXPECT_EQ(placement(second), "400x200+900+50");
}

TEST(DpiQtApply, TextThatIsNoGeometryLeavesTheWindowAlone) {
  QWidget window;
  window.move(30, 40);
  window.resize(300, 200);
  for (const char* text : {"", "760x450+20", "760x450-20-75", "wide"}) {
    EXPECT_FALSE(apply_window_geometry(&window, text)) << '"' << text << '"';
  }
  EXPECT_FALSE(apply_window_geometry(nullptr, "760x450+20+75"));
  EXPECT_EQ(placement(window), "300x200+30+40");
}

TEST(DpiQtFont, SizeIsLogicalPixelsNotPoints) {
  const QFont bold = scaled_font("Arial", 12, true);
  EXPECT_EQ(bold.pixelSize(), 12);
  EXPECT_EQ(bold.family(), "Arial");
  EXPECT_TRUE(bold.bold());
  EXPECT_FALSE(scaled_font("Arial", 10).bold());
}

}  // namespace
}  // namespace tarvik
