// The launcher: starts the suite's programs from its own folder.
#include <QApplication>

#include "dpi_qt.h"
#include "launcher_window.h"
#include "program_log.h"
#include "render_check.h"

int main(int argc, char** argv) {
  // A window program on Windows: its console lines go to a log file (and a console, if any).
  tarvik::start_program_log("launcher");
  QApplication app(argc, argv);
  // Qt has made the process per-monitor aware already; this only asks again, as the window expects.
  tarvik::set_dpi_awareness();
  tarvik::launcher::LauncherWindow window({});
  const double factor = tarvik::configure_tk_dpi(&window);
  tarvik::apply_window_geometry(&window, tarvik::get_safe_window_geometry(&window, 350, 450, factor, true));
  window.show();
  tarvik::check_rendering_when_shown(&window);
  return QApplication::exec();
}
