// The traffic map program: the configured debug channels, the window, scaled and centred.
#include <QApplication>

#include "dpi_qt.h"
#include "own_fix_share.h"
#include "program_log.h"
#include "qt_platform.h"
#include "render_check.h"
#include "quillon_window.h"
#include "terminal_debug.h"
#include "view_memory.h"

int main(int argc, char** argv) {
  // A window program on Windows: its console lines go to a log file (and a console, if any).
  tarvik::start_program_log("quillon");
  tarvik::load_config_terminal_debug_spec();
  tarvik::QtArguments qt_arguments(argc, argv);  // the font engine that draws text on Windows
  QApplication app(qt_arguments.argc(), qt_arguments.argv());
  // Qt has made the process per-monitor aware already; this only asks again, as the other windows do.
  tarvik::set_dpi_awareness();
  tarvik::map::QuillonOptions options;
  options.view_file = tarvik::map::default_view_file("quillon");
  options.own_fix_folder = tarvik::map::own_fix_share_folder();
  tarvik::map::QuillonWindow window(std::move(options));
  const double factor = tarvik::configure_tk_dpi(&window);
  // Fits a 1366 x 768 screen; larger screens get the same logical size, centred.
  tarvik::apply_window_geometry(&window, tarvik::get_safe_window_geometry(&window, 1100, 720, factor, true));
  window.show();
  tarvik::check_rendering_when_shown(&window);
  return QApplication::exec();
}
