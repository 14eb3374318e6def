#include "dpi_utils.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarvik {

namespace {

// Toward zero, saturating at the ends of int; not-a-number gives 0.
int truncate_to_int(double value) noexcept {
  constexpr double lowest = std::numeric_limits<int>::min();
  constexpr double highest = std::numeric_limits<int>::max();
  if (std::isnan(value)) return 0;
  if (value <= lowest) return std::numeric_limits<int>::min();
  if (value >= highest) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::optional<int> take_number(std::string_view& rest) noexcept {
  if (rest.empty() || !is_ascii_digit(rest.front())) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc{}) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return value;
}

bool take_char(std::string_view& rest, char c) noexcept {
  if (rest.empty() || rest.front() != c) return false;
  rest.remove_prefix(1);
  return true;
}

int centred_offset(int screen, int window) noexcept {
  const long long room = static_cast<long long>(screen) - window;
  // Negative room ends at the minimum offset, so truncating division rounds down wherever
  // the result survives.
  return static_cast<int>(std::max<long long>(room / 2, MIN_WINDOW_OFFSET));
}

std::optional<double> query_system_dpi(DpiSystem& system) {
  if (!system.load_library(SystemLibrary::user32)) return std::nullopt;
  if (system.has_entry_point(DpiEntryPoint::get_dpi_for_system)) {
    const auto dpi = system.get_dpi_for_system();
    if (!dpi || *dpi == 0) return std::nullopt;
    return static_cast<double>(*dpi);
  }
  // Take the screen's context only when it can be both read and given back.
  if (!system.load_library(SystemLibrary::gdi32) ||
      !system.has_entry_point(DpiEntryPoint::get_dc) ||
      !system.has_entry_point(DpiEntryPoint::get_device_caps) ||
      !system.has_entry_point(DpiEntryPoint::release_dc)) {
    return std::nullopt;
  }
  const auto context = system.get_dc(0);
  if (!context || *context == 0) return std::nullopt;
  const auto dpi = system.get_device_caps(*context, DEVICE_CAPS_LOGPIXELSX);
  const auto released = system.release_dc(0, *context);
  if (!dpi || *dpi <= 0 || !released || *released == 0) return std::nullopt;
  return static_cast<double>(*dpi);
}

#ifdef _WIN32

// Our own declarations of the entry points, so that neither shellscalingapi.h nor a recent
// Windows SDK target is needed; a missing entry point is found at run time instead.
using SetProcessDpiAwarenessFn = HRESULT(WINAPI*)(int);
using SetProcessDPIAwareFn = BOOL(WINAPI*)();
using GetDpiForSystemFn = UINT(WINAPI*)();
using GetDCFn = HDC(WINAPI*)(HWND);
using ReleaseDCFn = int(WINAPI*)(HWND, HDC);
using GetDeviceCapsFn = int(WINAPI*)(HDC, int);

const wchar_t* library_file(SystemLibrary library) noexcept {
  switch (library) {
    case SystemLibrary::shcore: return L"shcore.dll";
    case SystemLibrary::user32: return L"user32.dll";
    case SystemLibrary::gdi32: return L"gdi32.dll";
  }
  return L"";
}

HDC to_hdc(DpiSystem::DeviceContext context) noexcept { return reinterpret_cast<HDC>(context); }
HWND to_hwnd(DpiSystem::DeviceContext window) noexcept { return reinterpret_cast<HWND>(window); }

class WindowsDpiSystem final : public DpiSystem {
 public:
  WindowsDpiSystem() = default;
  WindowsDpiSystem(const WindowsDpiSystem&) = delete;
  WindowsDpiSystem& operator=(const WindowsDpiSystem&) = delete;
  ~WindowsDpiSystem() override {
    for (HMODULE module : modules_) {
      if (module != nullptr) FreeLibrary(module);
    }
  }

  bool load_library(SystemLibrary library) override {
    HMODULE& module = modules_[static_cast<std::size_t>(library)];
    // System32 only: a DLL of the same name beside the executable is never loaded.
    if (module == nullptr) module = LoadLibraryExW(library_file(library), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module != nullptr;
  }

  bool has_entry_point(DpiEntryPoint entry_point) override { return procedure(entry_point) != nullptr; }

  std::optional<std::int32_t> set_process_dpi_awareness(int awareness) override {
    const auto fn = function<SetProcessDpiAwarenessFn>(DpiEntryPoint::set_process_dpi_awareness);
    if (fn == nullptr) return std::nullopt;
    return static_cast<std::int32_t>(fn(awareness));
  }

  std::optional<int> set_process_dpi_aware() override {
    const auto fn = function<SetProcessDPIAwareFn>(DpiEntryPoint::set_process_dpi_aware);
    if (fn == nullptr) return std::nullopt;
    return static_cast<int>(fn());
  }

  std::optional<std::uint32_t> get_dpi_for_system() override {
    const auto fn = function<GetDpiForSystemFn>(DpiEntryPoint::get_dpi_for_system);
    if (fn == nullptr) return std::nullopt;
    return static_cast<std::uint32_t>(fn());
  }

  std::optional<DeviceContext> get_dc(DeviceContext window) override {
    const auto fn = function<GetDCFn>(DpiEntryPoint::get_dc);
    if (fn == nullptr) return std::nullopt;
    return reinterpret_cast<DeviceContext>(fn(to_hwnd(window)));
  }

  std::optional<int> get_device_caps(DeviceContext context, int index) override {
    const auto fn = function<GetDeviceCapsFn>(DpiEntryPoint::get_device_caps);
    if (fn == nullptr) return std::nullopt;
    return fn(to_hdc(context), index);
  }

  std::optional<int> release_dc(DeviceContext window, DeviceContext context) override {
    const auto fn = function<ReleaseDCFn>(DpiEntryPoint::release_dc);
    if (fn == nullptr) return std::nullopt;
    return fn(to_hwnd(window), to_hdc(context));
  }

 private:
  FARPROC procedure(DpiEntryPoint entry_point) const noexcept {
    HMODULE module = modules_[static_cast<std::size_t>(entry_point_library(entry_point))];
    return module == nullptr ? nullptr : GetProcAddress(module, entry_point_name(entry_point));
  }

  template <typename Fn>
  Fn function(DpiEntryPoint entry_point) const noexcept {
    const FARPROC p = procedure(entry_point);
    // Through void (*)(), which GCC's -Wcast-function-type accepts as the generic function type.
    return p == nullptr ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
  }

  std::array<HMODULE, 3> modules_{};  // indexed by SystemLibrary
};

#endif  // _WIN32

}  // namespace

std::string format_window_geometry(const WindowGeometry& geometry) {
  std::string text = std::to_string(geometry.size.width) + "x" + std::to_string(geometry.size.height);
  if (geometry.position) {
    text += "+" + std::to_string(geometry.position->x) + "+" + std::to_string(geometry.position->y);
  }
  return text;
}

std::optional<WindowGeometry> parse_window_geometry(std::string_view text) noexcept {
  const auto width = take_number(text);
  if (!width || !take_char(text, 'x')) return std::nullopt;
  const auto height = take_number(text);
  if (!height) return std::nullopt;
  WindowGeometry geometry{{*width, *height}, std::nullopt};
  if (text.empty()) return geometry;
  if (!take_char(text, '+')) return std::nullopt;
  const auto x = take_number(text);
  if (!x || !take_char(text, '+')) return std::nullopt;
  const auto y = take_number(text);
  if (!y || !text.empty()) return std::nullopt;
  geometry.position = WindowPosition{*x, *y};
  return geometry;
}

const char* entry_point_name(DpiEntryPoint entry_point) noexcept {
  switch (entry_point) {
    case DpiEntryPoint::set_process_dpi_awareness: return "SetProcessDpiAwareness";
    case DpiEntryPoint::set_process_dpi_aware: return "SetProcessDPIAware";
    case DpiEntryPoint::get_dpi_for_system: return "GetDpiForSystem";
    case DpiEntryPoint::get_dc: return "GetDC";
    case DpiEntryPoint::release_dc: return "ReleaseDC";
    case DpiEntryPoint::get_device_caps: return "GetDeviceCaps";
  }
  return "";
}

SystemLibrary entry_point_library(DpiEntryPoint entry_point) noexcept {
  switch (entry_point) {
    case DpiEntryPoint::set_process_dpi_awareness: return SystemLibrary::shcore;
    case DpiEntryPoint::get_device_caps: return SystemLibrary::gdi32;
    case DpiEntryPoint::set_process_dpi_aware:
    case DpiEntryPoint::get_dpi_for_system:
    case DpiEntryPoint::get_dc:
    case DpiEntryPoint::release_dc:
      return SystemLibrary::user32;
  }
  return SystemLibrary::user32;
}

bool set_dpi_awareness(DpiSystem& system) {
  if (!system.load_library(SystemLibrary::shcore) || !system.load_library(SystemLibrary::user32)) {
    return false;
  }
  if (system.has_entry_point(DpiEntryPoint::set_process_dpi_awareness)) {
    // Any answer is final: a failure code usually means the awareness is set already (by the
    // manifest, say), and the older call must not override it.
    if (const auto result = system.set_process_dpi_awareness(PROCESS_PER_MONITOR_DPI_AWARE)) {
      return *result == 0;
    }
  }
  if (system.has_entry_point(DpiEntryPoint::set_process_dpi_aware)) {
    if (const auto result = system.set_process_dpi_aware()) return *result != 0;
  }
  return false;
}

bool set_dpi_awareness() {
#ifdef _WIN32
  WindowsDpiSystem system;
  return set_dpi_awareness(system);
#else
  return false;
#endif
}

double get_dpi_scale_factor(DpiSystem& system) {
  const auto dpi = query_system_dpi(system);
  return dpi ? *dpi / BASE_DPI : 1.0;
}

double get_dpi_scale_factor() {
#ifdef _WIN32
  WindowsDpiSystem system;
  return get_dpi_scale_factor(system);
#else
  return 1.0;
#endif
}

int scale_size(int size, std::optional<double> scale_factor) {
  const double factor = scale_factor ? *scale_factor : get_dpi_scale_factor();
  return truncate_to_int(size * factor);
}

WindowSize available_screen_size(ScreenSize screen) noexcept {
  return {std::max(0, screen.width), std::max(0, screen.height - TASKBAR_RESERVE)};
}

WindowSize constrain_window_size(int width, int height, ScreenSize screen, double max_width_ratio,
                                 double max_height_ratio) {
  const WindowSize available = available_screen_size(screen);
  const int max_width = truncate_to_int(available.width * max_width_ratio);
  const int max_height = truncate_to_int(available.height * max_height_ratio);
  return {std::max(0, std::min(width, max_width)), std::max(0, std::min(height, max_height))};
}

std::string center_window_on_screen(ScreenSize screen, int width, int height) {
  const WindowPosition position{centred_offset(screen.width, width), centred_offset(screen.height, height)};
  return format_window_geometry({{width, height}, position});
}

std::string get_safe_window_geometry(ScreenSize screen, int base_width, int base_height,
                                     std::optional<double> scale_factor, bool center) {
  const double factor = scale_factor ? *scale_factor : get_dpi_scale_factor();
  const WindowSize size = constrain_window_size(scale_size(base_width, factor),
                                                scale_size(base_height, factor), screen);
  if (!center) return format_window_geometry({size, std::nullopt});
  return center_window_on_screen(screen, size.width, size.height);
}

}  // namespace tarvik
