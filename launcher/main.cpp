// The launcher: starts the suite's programs from its own folder.
#include <QApplication>

#include "dpi_qt.h"
#include "launcher_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Qt has made the process per-monitor aware already; this only asks again, as the window expects.
  tarvik::set_dpi_awareness();
  tarvik::launcher::LauncherWindow window({});
  const double factor = tarvik::configure_tk_dpi(&window);
  tarvik::apply_window_geometry(&window, tarvik::get_safe_window_geometry(&window, 350, 450, factor, true));
  window.show();
  return QApplication::exec();
}
