// The launcher: starts the suite's programs from its own folder.
#include <QApplication>
#include <QTimer>

#include "dpi_qt.h"
#include "launcher_window.h"
#include "program_log.h"
#include "qt_platform.h"
#include "render_check.h"

int main(int argc, char** argv) {
  // A window program on Windows: its console lines go to a log file (and a console, if any).
  tarvik::start_program_log("launcher");
  tarvik::QtArguments qt_arguments(argc, argv);  // the font engine that draws text on Windows
  QApplication app(qt_arguments.argc(), qt_arguments.argv());
  // Qt has made the process per-monitor aware already; this only asks again, as the window expects.
  tarvik::set_dpi_awareness();
  tarvik::launcher::LauncherWindow window({});
  const double factor = tarvik::configure_tk_dpi(&window);
  tarvik::apply_window_geometry(&window, tarvik::get_safe_window_geometry(&window, 350, 450, factor, true));
  window.show();
  tarvik::check_rendering_when_shown(&window);
  // Without an API key in any file the programs cannot connect: ask for one first.
  if (tarvik::launcher::settings_needed_at_start()) {
    QTimer::singleShot(0, &window, [&window] { window.open_settings(); });
  }
  return QApplication::exec();
}
