#include "dpi_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace tarvik {

// Readable failures; internal linkage, so other test files may print these types their way.
static void PrintTo(const WindowSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }
static void PrintTo(const WindowGeometry& geometry, std::ostream* out) { *out << format_window_geometry(geometry); }

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr DpiSystem::DeviceContext SCREEN_DC = 0x5dc;

// Stands for the Windows entry points; every call that is made is logged with its arguments.
class FakeDpiSystem final : public DpiSystem {
 public:
  std::set<SystemLibrary> unloadable;
  std::set<DpiEntryPoint> missing;
  std::set<DpiEntryPoint> failing;  // present, but the call cannot be made

  std::int32_t awareness_result = 0;  // S_OK
  int dpi_aware_result = 1;
  std::uint32_t system_dpi = 96;
  DeviceContext screen_dc = SCREEN_DC;
  int device_caps_dpi = 96;
  int release_result = 1;

  std::vector<std::string> calls;

  bool load_library(SystemLibrary library) override {
    if (unloadable.count(library) != 0) return false;
    loaded_.insert(library);
    return true;
  }

  bool has_entry_point(DpiEntryPoint entry_point) override {
    return loaded_.count(entry_point_library(entry_point)) != 0 && missing.count(entry_point) == 0;
  }

  std::optional<std::int32_t> set_process_dpi_awareness(int awareness) override {
    return call(DpiEntryPoint::set_process_dpi_awareness, std::to_string(awareness), awareness_result);
  }
  std::optional<int> set_process_dpi_aware() override {
    return call(DpiEntryPoint::set_process_dpi_aware, "", dpi_aware_result);
  }
  std::optional<std::uint32_t> get_dpi_for_system() override {
    return call(DpiEntryPoint::get_dpi_for_system, "", system_dpi);
  }
  std::optional<DeviceContext> get_dc(DeviceContext window) override {
    return call(DpiEntryPoint::get_dc, name(window), screen_dc);
  }
  std::optional<int> get_device_caps(DeviceContext context, int index) override {
    return call(DpiEntryPoint::get_device_caps, name(context) + "," + std::to_string(index), device_caps_dpi);
  }
  std::optional<int> release_dc(DeviceContext window, DeviceContext context) override {
    return call(DpiEntryPoint::release_dc, name(window) + "," + name(context), release_result);
  }

 private:
  static std::string name(DeviceContext handle) { return handle == SCREEN_DC ? "dc" : std::to_string(handle); }

  template <typename T>
  std::optional<T> call(DpiEntryPoint entry_point, const std::string& arguments, T result) {
    // An entry point that was never looked up cannot be called: a fault of the algorithm.
    EXPECT_TRUE(has_entry_point(entry_point)) << entry_point_name(entry_point) << " called without a look-up";
    calls.push_back(std::string(entry_point_name(entry_point)) + "(" + arguments + ")");
    if (failing.count(entry_point) != 0) return std::nullopt;
    return result;
  }

  std::set<SystemLibrary> loaded_;
};

struct WindowsCase {
  const char* name;
  std::function<void(FakeDpiSystem&)> arrange;
  std::vector<std::string> expected_calls;
};

// --- DPI awareness ---

struct AwarenessCase : WindowsCase {
  bool expected;
};
// Test names come from the rows; print the row by its name too.
void PrintTo(const AwarenessCase& c, std::ostream* os) { *os << c.name; }


class DpiAwareness : public ::testing::TestWithParam<AwarenessCase> {};

TEST_P(DpiAwareness, CallsTheEntryPointsInOrder) {
  FakeDpiSystem system;
  GetParam().arrange(system);
  EXPECT_EQ(set_dpi_awareness(system), GetParam().expected);
  EXPECT_EQ(system.calls, GetParam().expected_calls);
}

constexpr std::int32_t E_ACCESSDENIED_CODE = static_cast<std::int32_t>(0x80070005u);
constexpr auto SHCORE_CALL = "SetProcessDpiAwareness(2)";
constexpr auto USER32_CALL = "SetProcessDPIAware()";

INSTANTIATE_TEST_SUITE_P(
    Windows, DpiAwareness,
    ::testing::Values(
        AwarenessCase{{"PerMonitorAwarenessIsSet", [](FakeDpiSystem&) {}, {SHCORE_CALL}}, true},
        AwarenessCase{{"AlreadySetGivesFalseWithoutFallback",
                       [](FakeDpiSystem& s) { s.awareness_result = E_ACCESSDENIED_CODE; }, {SHCORE_CALL}},
                      false},
        AwarenessCase{{"AnyOtherCodeGivesFalse", [](FakeDpiSystem& s) { s.awareness_result = 1; }, {SHCORE_CALL}},
                      false},
        AwarenessCase{{"MissingShcoreEntryFallsBack",
                       [](FakeDpiSystem& s) { s.missing = {DpiEntryPoint::set_process_dpi_awareness}; },
                       {USER32_CALL}},
                      true},
        AwarenessCase{{"FailingShcoreCallFallsBack",
                       [](FakeDpiSystem& s) { s.failing = {DpiEntryPoint::set_process_dpi_awareness}; },
                       {SHCORE_CALL, USER32_CALL}},
                      true},
        AwarenessCase{{"FallbackReturningZeroGivesFalse",
                       [](FakeDpiSystem& s) {
                         s.missing = {DpiEntryPoint::set_process_dpi_awareness};
                         s.dpi_aware_result = 0;
                       },
                       {USER32_CALL}},
                      false},
        AwarenessCase{{"FallbackFailingGivesFalse",
                       [](FakeDpiSystem& s) {
                         s.failing = {DpiEntryPoint::set_process_dpi_awareness, DpiEntryPoint::set_process_dpi_aware};
                       },
                       {SHCORE_CALL, USER32_CALL}},
                      false},
        AwarenessCase{{"NoEntryPointGivesFalse",
                       [](FakeDpiSystem& s) {
                         s.missing = {DpiEntryPoint::set_process_dpi_awareness, DpiEntryPoint::set_process_dpi_aware};
                       },
                       {}},
                      false},
        AwarenessCase{{"ShcoreNotLoadable", [](FakeDpiSystem& s) { s.unloadable = {SystemLibrary::shcore}; }, {}},
                      false},
        AwarenessCase{{"User32NotLoadable", [](FakeDpiSystem& s) { s.unloadable = {SystemLibrary::user32}; }, {}},
                      false}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Scale factor ---

struct FactorCase : WindowsCase {
  double expected;
};
// Test names come from the rows; print the row by its name too.
void PrintTo(const FactorCase& c, std::ostream* os) { *os << c.name; }


class DpiScaleFactor : public ::testing::TestWithParam<FactorCase> {};

TEST_P(DpiScaleFactor, QueriesTheSystemDpi) {
  FakeDpiSystem system;
  GetParam().arrange(system);
  EXPECT_EQ(get_dpi_scale_factor(system), GetParam().expected);
  EXPECT_EQ(system.calls, GetParam().expected_calls);
}

constexpr auto SYSTEM_DPI_CALL = "GetDpiForSystem()";
const std::vector<std::string> CONTEXT_CALLS = {"GetDC(0)", "GetDeviceCaps(dc,88)", "ReleaseDC(0,dc)"};

void without_system_dpi(FakeDpiSystem& s) { s.missing.insert(DpiEntryPoint::get_dpi_for_system); }

INSTANTIATE_TEST_SUITE_P(
    Windows, DpiScaleFactor,
    ::testing::Values(
        FactorCase{{"SystemDpi", [](FakeDpiSystem& s) { s.system_dpi = 144; }, {SYSTEM_DPI_CALL}}, 1.5},
        FactorCase{{"FailingSystemDpiDoesNotFallBack",
                    [](FakeDpiSystem& s) { s.failing = {DpiEntryPoint::get_dpi_for_system}; },
                    {SYSTEM_DPI_CALL}},
                   1.0},
        FactorCase{{"ZeroSystemDpi", [](FakeDpiSystem& s) { s.system_dpi = 0; }, {SYSTEM_DPI_CALL}}, 1.0},
        FactorCase{{"MissingSystemDpiReadsTheScreenContext",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.device_caps_dpi = 120;
                    },
                    CONTEXT_CALLS},
                   1.25},
        FactorCase{{"FailingDeviceCapsStillReleasesTheContext",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.failing = {DpiEntryPoint::get_device_caps};
                    },
                    CONTEXT_CALLS},
                   1.0},
        FactorCase{{"ZeroDeviceCapsStillReleasesTheContext",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.device_caps_dpi = 0;
                    },
                    CONTEXT_CALLS},
                   1.0},
        FactorCase{{"FailingReleaseDC",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.device_caps_dpi = 144;
                      s.failing = {DpiEntryPoint::release_dc};
                    },
                    CONTEXT_CALLS},
                   1.0},
        FactorCase{{"ReleaseDCReturningZero",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.device_caps_dpi = 144;
                      s.release_result = 0;
                    },
                    CONTEXT_CALLS},
                   1.0},
        FactorCase{{"NullContext",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.screen_dc = 0;
                    },
                    {"GetDC(0)"}},
                   1.0},
        FactorCase{{"FailingGetDC",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.failing = {DpiEntryPoint::get_dc};
                    },
                    {"GetDC(0)"}},
                   1.0},
        // No context is taken that could not be read or given back.
        FactorCase{{"Gdi32NotLoadable",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.unloadable = {SystemLibrary::gdi32};
                    },
                    {}},
                   1.0},
        FactorCase{{"MissingGetDeviceCaps",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.missing.insert(DpiEntryPoint::get_device_caps);
                    },
                    {}},
                   1.0},
        FactorCase{{"MissingReleaseDC",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.missing.insert(DpiEntryPoint::release_dc);
                    },
                    {}},
                   1.0},
        FactorCase{{"MissingGetDC",
                    [](FakeDpiSystem& s) {
                      without_system_dpi(s);
                      s.missing.insert(DpiEntryPoint::get_dc);
                    },
                    {}},
                   1.0},
        FactorCase{{"User32NotLoadable", [](FakeDpiSystem& s) { s.unloadable = {SystemLibrary::user32}; }, {}},
                   1.0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DpiScaleFactorValues, CommonDpisThroughBothQueries) {
  const std::vector<std::pair<int, double>> dpis = {{96, 1.0}, {120, 1.25}, {144, 1.5}, {168, 1.75}, {192, 2.0}};
  for (const auto& [dpi, factor] : dpis) {
    SCOPED_TRACE(dpi);
    FakeDpiSystem system_dpi;
    system_dpi.system_dpi = static_cast<std::uint32_t>(dpi);
    EXPECT_EQ(get_dpi_scale_factor(system_dpi), factor);

    FakeDpiSystem screen_context;
    without_system_dpi(screen_context);
    screen_context.device_caps_dpi = dpi;
    EXPECT_EQ(get_dpi_scale_factor(screen_context), factor);
  }
}

TEST(DpiScaleFactorValues, IsQueriedAgainAtEveryCall) {
  FakeDpiSystem system;
  system.system_dpi = 120;
  EXPECT_EQ(get_dpi_scale_factor(system), 1.25);
  system.system_dpi = 192;
  EXPECT_EQ(get_dpi_scale_factor(system), 2.0);
  EXPECT_THAT(system.calls, ElementsAre(SYSTEM_DPI_CALL, SYSTEM_DPI_CALL));
}

#ifndef _WIN32
TEST(DpiOtherSystems, NoAwarenessAndFactorOne) {
  EXPECT_FALSE(set_dpi_awareness());
  EXPECT_EQ(get_dpi_scale_factor(), 1.0);
  // An absent factor is the queried one.
  EXPECT_EQ(scale_size(350, std::nullopt), 350);
  EXPECT_EQ(get_safe_window_geometry({1920, 1080}, 1000, 900, std::nullopt), "1000x882+460+99");
}
#endif

// --- Scaling and geometry ---

TEST(ScaleSize, TruncatesTowardZero) {
  struct Row {
    int size;
    double factor;
    int expected;
  };
  const Row rows[] = {
      {350, 1.25, 437}, {350, 1.75, 612}, {1000, 1.5, 1500}, {450, 1.0, 450}, {3, 0.5, 1},
      {-350, 1.25, -437},  // not -438
      {INT_MAX, 2.0, INT_MAX}, {INT_MIN, 2.0, INT_MIN},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(scale_size(row.size, row.factor), row.expected) << row.size << " x " << row.factor;
  }
}

TEST(GeometryText, FormatsAndParsesBack) {
  const WindowGeometry placed{{760, 450}, WindowPosition{20, 75}};
  const WindowGeometry unplaced{{437, 562}, std::nullopt};
  EXPECT_EQ(format_window_geometry(placed), "760x450+20+75");
  EXPECT_EQ(format_window_geometry(unplaced), "437x562");
  EXPECT_EQ(parse_window_geometry("760x450+20+75"), placed);
  EXPECT_EQ(parse_window_geometry("437x562"), unplaced);
  EXPECT_EQ(parse_window_geometry("2147483647x0+0+10"),
            (WindowGeometry{{INT_MAX, 0}, WindowPosition{0, 10}}));
}

TEST(GeometryText, RejectsWhatItDoesNotWrite) {
  for (const char* text : {"", "760", "760x", "x450", "760X450", "760x450+", "760x450+20", "760x450+20+",
                           "760x450+20+75+1", "760x450-20-75", "760x450+-20+75", "-760x450", "+760x450",
                           " 760x450", "760x450 ", "760 x450", "7.5x450", "2147483648x450",
                           "\xd9\xa7x450"}) {
    EXPECT_EQ(parse_window_geometry(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(GeometryConstrain, KeepsWithinTheAvailableScreen) {
  struct Row {
    const char* name;
    int width, height;
    ScreenSize screen;
    double width_ratio, height_ratio;
    WindowSize expected;
  };
  const Row rows[] = {
      {"fits", 437, 562, {1920, 1080}, 0.95, 0.9, {437, 562}},
      {"at the limits", 1824, 882, {1920, 1080}, 0.95, 0.9, {1824, 882}},
      {"one past the limits", 1825, 883, {1920, 1080}, 0.95, 0.9, {1824, 882}},
      // 0.9 × (600 − 100), not 0.9 × 600 − 100
      {"larger than the screen", 1000, 900, {800, 600}, 0.95, 0.9, {760, 450}},
      {"limits truncated", 1000, 900, {1024, 768}, 0.95, 0.9, {972, 601}},
      {"own ratios", 1000, 900, {1000, 700}, 0.5, 0.25, {500, 150}},
      {"screen shorter than the reserve", 300, 300, {320, 80}, 0.95, 0.9, {300, 0}},
      {"negative request", -5, 10, {800, 600}, 0.95, 0.9, {0, 10}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(constrain_window_size(row.width, row.height, row.screen, row.width_ratio, row.height_ratio),
              row.expected)
        << row.name;
  }
  EXPECT_EQ(constrain_window_size(2000, 2000, ScreenSize{1920, 1080}), (WindowSize{1824, 882})) << "defaults";
  EXPECT_EQ(available_screen_size({1920, 1080}), (WindowSize{1920, 980}));
}

TEST(GeometryCenter, CentresOnTheWholeScreenNoCloserThanTheMinimumOffset) {
  struct Row {
    const char* name;
    ScreenSize screen;
    int width, height;
    const char* expected;
  };
  const Row rows[] = {
      // The taskbar reserve does not move the window: (600 − 450) / 2.
      {"taskbar ignored", {800, 600}, 760, 450, "760x450+20+75"},
      {"halves rounded down", {1920, 1080}, 437, 561, "437x561+741+259"},
      {"offset below the minimum", {800, 600}, 790, 585, "790x585+10+10"},
      {"exactly the minimum", {800, 600}, 780, 580, "780x580+10+10"},
      {"larger than the screen", {800, 600}, 1000, 900, "1000x900+10+10"},
      {"one pixel larger", {800, 600}, 801, 601, "801x601+10+10"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(center_window_on_screen(row.screen, row.width, row.height), row.expected) << row.name;
  }
}

TEST(GeometrySafe, ScalesConstrainsAndCentres) {
  struct Row {
    ScreenSize screen;
    int base_width, base_height;
    double factor;
    const char* expected;
  };
  const Row rows[] = {
      {{1920, 1080}, 350, 450, 1.25, "437x562+741+259"},  {{1920, 1080}, 1000, 900, 1.0, "1000x882+460+99"},
      {{1920, 1080}, 1000, 900, 1.5, "1500x882+210+99"},  {{1024, 768}, 1000, 900, 1.0, "972x601+26+83"},
      {{800, 600}, 1000, 900, 1.0, "760x450+20+75"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(get_safe_window_geometry(row.screen, row.base_width, row.base_height, row.factor), row.expected)
        << row.screen.width << "x" << row.screen.height << " " << row.base_width << "x" << row.base_height
        << " at " << row.factor;
  }
  EXPECT_EQ(get_safe_window_geometry({1920, 1080}, 350, 450, 1.25, false), "437x562");
  EXPECT_EQ(get_safe_window_geometry({800, 600}, 1000, 900, 1.5, false), "760x450");
}

}  // namespace
}  // namespace tarvik
