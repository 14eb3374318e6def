// Window scaling against the real screen of a Qt window. Qt works in logical pixels and makes
// the process per-monitor DPI aware itself when the QApplication is created; the geometry
// here is physical pixels, like that of dpi_utils, and is divided by the screen's device
// pixel ratio only where it is applied.
#pragma once

#include "dpi_utils.h"

#include <QFont>
#include <QString>
#include <optional>
#include <string>

class QWidget;

namespace tarvik {

// The scale factor for the program's main window, to pass to get_safe_window_geometry.
double configure_tk_dpi(QWidget* root);

// The whole screen of `root` (the primary screen for nullptr) in physical pixels, after
// pending layout work has run; zero without a QGuiApplication.
ScreenSize get_screen_size(QWidget* root);

// get_screen_size less the taskbar reserve.
WindowSize get_screen_dimensions(QWidget* root);

WindowSize constrain_window_size(int width, int height, QWidget* root,
                                 double max_width_ratio = MAX_WIDTH_RATIO,
                                 double max_height_ratio = MAX_HEIGHT_RATIO);
std::string center_window_on_screen(QWidget* root, int width, int height);
std::string get_safe_window_geometry(QWidget* root, int base_width, int base_height,
                                     std::optional<double> scale_factor, bool center = true);

// Sets the size, and the frame's position when the text has one, of `window` from a
// physical geometry text; the position counts from the top-left corner of the window's
// screen. False, leaving the window alone, when the text is not a geometry.
bool apply_window_geometry(QWidget* window, const std::string& geometry);

// `size` counts pixels at 96 DPI: the points of a toolkit whose scaling is the scale factor
// in pixels per point. A Qt logical pixel is such a pixel, so `size` becomes the pixel size;
// as a Qt point size (1/72 inch) it would come out 96/72 too large.
QFont scaled_font(const QString& family, int size, bool bold = false);

}  // namespace tarvik
