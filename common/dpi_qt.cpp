#include "dpi_qt.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <QtGlobal>

namespace tarvik {

namespace {

QScreen* screen_of(QWidget* root) {
  return root != nullptr ? root->screen() : QGuiApplication::primaryScreen();
}

// Runs pending layout requests only: user input must not be handled behind the caller's back.
void flush_layout() {
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
}

int to_logical(int physical, double ratio) { return qRound(physical / ratio); }

}  // namespace

double configure_tk_dpi(QWidget* root) {
  // Nothing to set on the window: Qt scales by the screen's device pixel ratio itself, and
  // scaled_font gives the sizes that the factor calls for.
  Q_UNUSED(root);
  return get_dpi_scale_factor();
}

ScreenSize get_screen_size(QWidget* root) {
  flush_layout();
  const QScreen* screen = screen_of(root);
  if (screen == nullptr) return {};
  const QRect logical = screen->geometry();
  const double ratio = screen->devicePixelRatio();
  return {qRound(logical.width() * ratio), qRound(logical.height() * ratio)};
}

WindowSize get_screen_dimensions(QWidget* root) { return available_screen_size(get_screen_size(root)); }

WindowSize constrain_window_size(int width, int height, QWidget* root, double max_width_ratio,
                                 double max_height_ratio) {
  return constrain_window_size(width, height, get_screen_size(root), max_width_ratio, max_height_ratio);
}

std::string center_window_on_screen(QWidget* root, int width, int height) {
  return center_window_on_screen(get_screen_size(root), width, height);
}

std::string get_safe_window_geometry(QWidget* root, int base_width, int base_height,
                                     std::optional<double> scale_factor, bool center) {
  return get_safe_window_geometry(get_screen_size(root), base_width, base_height, scale_factor, center);
}

bool apply_window_geometry(QWidget* window, const std::string& geometry) {
  const auto parsed = parse_window_geometry(geometry);
  if (window == nullptr || !parsed) return false;
  const QScreen* screen = window->screen();
  const double ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
  window->resize(to_logical(parsed->size.width, ratio), to_logical(parsed->size.height, ratio));
  if (parsed->position) {
    // Qt keeps a screen's top-left corner unscaled and scales the distances within it.
    const QPoint origin = screen != nullptr ? screen->geometry().topLeft() : QPoint{};
    window->move(origin.x() + to_logical(parsed->position->x, ratio),
                 origin.y() + to_logical(parsed->position->y, ratio));
  }
  return true;
}

QFont scaled_font(const QString& family, int size, bool bold) {
  QFont font(family);
  font.setPixelSize(size);
  font.setBold(bold);
  return font;
}

}  // namespace tarvik
