// The unified program: the client window and the traffic map in one window.
#include <QApplication>

#include "config_utils.h"
#include "dpi_utils.h"
#include "omnivue_window.h"
#include "program_log.h"
#include "qt_platform.h"
#include "render_check.h"
#include "terminal_debug.h"
#include "view_memory.h"

int main(int argc, char** argv) {
  // A window program on Windows: its console lines go to a log file (and a console, if any).
  tarvik::start_program_log("omnivue");
  tarvik::load_config_terminal_debug_spec();
  tarvik::QtArguments qt_arguments(argc, argv);  // the font engine that draws text on Windows
  QApplication app(qt_arguments.argc(), qt_arguments.argv());
  tarvik::set_dpi_awareness();

  tarvik::omnivue::OmnivueOptions options;
  options.client.default_server_url = tarvik::get_server_url();
  options.client.debug_api_requests = tarvik::get_debug_api_requests();
  // The map's own aircraft comes from the window's own feed; only the view is kept between runs.
  options.map.view_file = tarvik::map::default_view_file("omnivue");

  // Title and geometry (scaled, within the screen) are the window's own as a top-level window.
  tarvik::omnivue::OmnivueWindow window(std::move(options));
  window.show();
  tarvik::check_rendering_when_shown(&window);
  return QApplication::exec();
}
