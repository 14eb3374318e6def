// The bridge program: one window, no arguments, no configuration file.
#include <QApplication>
#include <exception>
#include <iostream>
#include <memory>

#include "program_log.h"
#include "qt_platform.h"
#include "render_check.h"
#include "radio_display.h"

int main(int argc, char** argv) {
  // A window program on Windows: its console lines go to a log file (and a console, if any).
  tarvik::start_program_log("corvane");
  tarvik::QtArguments qt_arguments(argc, argv);  // the font engine that draws text on Windows
  QApplication app(qt_arguments.argc(), qt_arguments.argv());
  std::unique_ptr<tarvik::corvane::RadioDisplay> window;
  try {
    window = std::make_unique<tarvik::corvane::RadioDisplay>();
  } catch (const std::exception& e) {
    std::cerr << "Error starting Corvane: " << e.what() << std::endl;
    return 1;
  }
  window->show();
  tarvik::check_rendering_when_shown(window.get());
  return QApplication::exec();
}
