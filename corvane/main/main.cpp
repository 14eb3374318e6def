// The bridge program: one window, no arguments, no configuration file.
#include <QApplication>
#include <exception>
#include <iostream>
#include <memory>

#include "radio_display.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::unique_ptr<tarvik::corvane::RadioDisplay> window;
  try {
    window = std::make_unique<tarvik::corvane::RadioDisplay>();
  } catch (const std::exception& e) {
    std::cerr << "Error starting Corvane: " << e.what() << std::endl;
    return 1;
  }
  window->show();
  return QApplication::exec();
}
