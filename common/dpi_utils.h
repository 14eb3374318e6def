// Window scaling without a toolkit: the display's scale factor, DPI awareness, and window
// geometry that is scaled, kept within the screen and centred. Sizes are physical pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

inline constexpr double BASE_DPI = 96.0;
inline constexpr int PROCESS_PER_MONITOR_DPI_AWARE = 2;  // argument of SetProcessDpiAwareness
inline constexpr int DEVICE_CAPS_LOGPIXELSX = 88;                    // index of GetDeviceCaps
inline constexpr int TASKBAR_RESERVE = 100;              // pixels kept free below a window
inline constexpr double MAX_WIDTH_RATIO = 0.95;
inline constexpr double MAX_HEIGHT_RATIO = 0.9;
inline constexpr int MIN_WINDOW_OFFSET = 10;

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The whole screen, taskbar included.
struct ScreenSize {
  int width = 0;
  int height = 0;
  bool operator==(const ScreenSize&) const = default;
};

struct WindowPosition {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// "{w}x{h}+{x}+{y}", or "{w}x{h}" without a position.
struct WindowGeometry {
  WindowSize size;
  std::optional<WindowPosition> position;
  bool operator==(const WindowGeometry&) const = default;
};

std::string format_window_geometry(const WindowGeometry& geometry);
// Accepts exactly what format_window_geometry writes for non-negative numbers: ASCII digits,
// no signs or blanks. Anything else, or a number beyond int, gives nullopt.
std::optional<WindowGeometry> parse_window_geometry(std::string_view text) noexcept;

// The Windows entry points that DPI awareness and the scale factor need. The real binding
// exists on Windows only; tests drive the algorithms through a fake.
enum class SystemLibrary { shcore, user32, gdi32 };

enum class DpiEntryPoint {
  set_process_dpi_awareness,  // shcore
  set_process_dpi_aware,      // user32
  get_dpi_for_system,         // user32
  get_dc,                     // user32
  release_dc,                 // user32
  get_device_caps,            // gdi32
};

// The name that GetProcAddress looks up ("SetProcessDpiAwareness").
const char* entry_point_name(DpiEntryPoint entry_point) noexcept;
SystemLibrary entry_point_library(DpiEntryPoint entry_point) noexcept;

class DpiSystem {
 public:
  using DeviceContext = std::uintptr_t;  // an HDC; 0 is none

  virtual ~DpiSystem() = default;

  virtual bool load_library(SystemLibrary library) = 0;
  // False also while the entry point's library is not loaded.
  virtual bool has_entry_point(DpiEntryPoint entry_point) = 0;

  // Each call gives the entry point's own return value, or nullopt when the call could not
  // be made at all.
  virtual std::optional<std::int32_t> set_process_dpi_awareness(int awareness) = 0;  // HRESULT
  virtual std::optional<int> set_process_dpi_aware() = 0;                            // BOOL
  virtual std::optional<std::uint32_t> get_dpi_for_system() = 0;
  virtual std::optional<DeviceContext> get_dc(DeviceContext window) = 0;
  virtual std::optional<int> get_device_caps(DeviceContext context, int index) = 0;
  virtual std::optional<int> release_dc(DeviceContext window, DeviceContext context) = 0;
};

// Declares the process per-monitor DPI aware. False where that is not done: on other
// systems, when the awareness was already set, or when no entry point serves.
bool set_dpi_awareness(DpiSystem& system);
bool set_dpi_awareness();

// The system's DPI over 96; 1.0 on other systems and whenever the query fails. Never cached.
double get_dpi_scale_factor(DpiSystem& system);
double get_dpi_scale_factor();

// size × factor truncated toward zero (saturating at the ends of int); an absent factor is
// queried.
int scale_size(int size, std::optional<double> scale_factor);

// The screen less the taskbar reserve at the bottom.
WindowSize available_screen_size(ScreenSize screen) noexcept;

// At most the ratios of the available size, never negative.
WindowSize constrain_window_size(int width, int height, ScreenSize screen,
                                 double max_width_ratio = MAX_WIDTH_RATIO,
                                 double max_height_ratio = MAX_HEIGHT_RATIO);

// Centred on the whole screen (the taskbar reserve does not move it), never left of or above
// (MIN_WINDOW_OFFSET, MIN_WINDOW_OFFSET).
std::string center_window_on_screen(ScreenSize screen, int width, int height);

// Base sizes are pixels at 96 DPI: scaled, constrained at the default ratios, and centred
// unless `center` is false.
std::string get_safe_window_geometry(ScreenSize screen, int base_width, int base_height,
                                     std::optional<double> scale_factor, bool center = true);

}  // namespace tarvik
