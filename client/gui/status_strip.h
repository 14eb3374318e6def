// The client window's always-visible status strip: one cell per thing a pilot watches in
// flight, each a caption over its value; the texts come from gui::strip_texts.
#pragma once

#include <QFrame>

#include "status_texts.h"

namespace tarvik {

class ElidedLabel;

namespace gui_detail {
class StatusDot;
}

class StatusStrip : public QFrame {
 public:
  explicit StatusStrip(QWidget* parent);
  void show_texts(const gui::StripTexts& texts);
  void show_server(const gui::StripCell& cell);

 private:
  struct Cell {
    QWidget* box = nullptr;
    gui_detail::StatusDot* dot = nullptr;  // only where the state has a colour
    ElidedLabel* value = nullptr;
  };
  Cell add_cell(const char* name, const char* caption, bool with_dot, const char* shortest);
  static void show_cell(const Cell& cell, const gui::StripCell& texts);

  Cell simulator_, server_, uplink_, phase_, altitude_speed_, squawk_, flight_log_;
};

}  // namespace tarvik
