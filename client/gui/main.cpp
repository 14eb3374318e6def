// The client program: the configured debug channels, the program-wide settings, the window.
#include <QApplication>
#include <QWidget>

#include "config_utils.h"
#include "dpi_utils.h"
#include "program_log.h"
#include "qt_platform.h"
#include "render_check.h"
#include "tarvik_gui.h"
#include "terminal_debug.h"

int main(int argc, char** argv) {
  // A window program on Windows: its console lines go to a log file (and a console, if any).
  tarvik::start_program_log("tarvik_gui");
  tarvik::load_config_terminal_debug_spec();
  tarvik::QtArguments qt_arguments(argc, argv);  // the font engine that draws text on Windows
  QApplication app(qt_arguments.argc(), qt_arguments.argv());
  tarvik::set_dpi_awareness();

  tarvik::TarvikClientGUI::Options options;
  options.default_server_url = tarvik::get_server_url();
  options.debug_api_requests = tarvik::get_debug_api_requests();

  QWidget root;
  tarvik::TarvikClientGUI window(&root, {}, {}, {}, options);
  root.show();
  tarvik::check_rendering_when_shown(&root);
  return QApplication::exec();
}
