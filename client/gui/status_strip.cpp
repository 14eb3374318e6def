#include "status_strip.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "dpi_qt.h"
#include "window_workers.h"

namespace tarvik {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

void colour(gui_detail::StatusDot* dot, gui::Tone tone) {
  switch (tone) {
    case gui::Tone::good: dot->set_colours(QColor("#00ff00"), QColor("#00aa00")); break;
    case gui::Tone::warn: dot->set_colours(QColor("#ffaa00"), QColor("#cc7700")); break;
    case gui::Tone::bad: dot->set_colours(QColor("#ff0000"), QColor("#aa0000")); break;
    case gui::Tone::idle: dot->set_colours(QColor("#888888"), QColor("#666666")); break;
  }
}

}  // namespace

StatusStrip::StatusStrip(QWidget* parent) : QFrame(parent) {
  setObjectName("status_strip");
  setFrameShape(QFrame::StyledPanel);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(12);
  // Each cell at least as wide as its usual text; the room left goes to the long ones.
  simulator_ = add_cell("simulator", "Simulator", true, 1, "receiving, last fix 0.0 s ago");
  server_ = add_cell("server", "Server", true, 2, "OK (uptime: 123456s)");
  uplink_ = add_cell("uplink", "Uplink", true, 3, "failing since 00:00:00: HTTP 503");
  phase_ = add_cell("phase", "Flight phase", false, 0, "descending");
  altitude_speed_ = add_cell("altitude_speed", "Altitude, ground speed", false, 0, "40000 ft, 480 kt");
  squawk_ = add_cell("squawk", "Squawk", false, 0, "7700");
  flight_log_ = add_cell("flight_log", "Flight log", false, 1, "recording");
}

StatusStrip::Cell StatusStrip::add_cell(const char* name, const char* caption, bool with_dot, int stretch,
                                        const char* sample) {
  Cell c;
  c.box = new QWidget(this);
  c.box->setObjectName(QString("strip_%1_cell").arg(name));
  auto* v = new QVBoxLayout(c.box);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* title = new QLabel(caption, c.box);
  title->setFont(scaled_font("Arial", 8));
  title->setStyleSheet("color: gray;");
  v->addWidget(title);
  auto* line = new QHBoxLayout();
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  if (with_dot) {
    c.dot = new gui_detail::StatusDot(c.box);
    c.dot->setObjectName(QString("strip_%1_dot").arg(name));
    line->addWidget(c.dot);
  } else {
    line->addStrut(gui_detail::StatusDot(nullptr).height());  // every value on one baseline
  }
  c.value = new ElidedLabel(QString::fromUtf8("\u2014"), Qt::ElideRight, 0, c.box);
  c.value->setObjectName(QString("strip_%1_label").arg(name));
  QFont bold = c.value->font();
  bold.setBold(true);
  c.value->setFont(bold);
  c.value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // the stretch shares the width
  c.value->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(QString::fromUtf8(sample)) + 4);
  title->setMinimumWidth(title->sizeHint().width());
  line->addWidget(c.value, 1);
  v->addLayout(line);
  static_cast<QHBoxLayout*>(layout())->addWidget(c.box, stretch);
  return c;
}

void StatusStrip::show_cell(const Cell& cell, const gui::StripCell& texts) {
  cell.value->set_full_text(qs(texts.text));
  // On the cell, so that the label's own tooltip for an elided text never overwrites it.
  cell.box->setToolTip(qs(texts.tooltip));
  if (cell.dot != nullptr) colour(cell.dot, texts.tone);
}

void StatusStrip::show_server(const gui::StripCell& cell) { show_cell(server_, cell); }

void StatusStrip::show_texts(const gui::StripTexts& t) {
  show_cell(simulator_, t.simulator);
  show_cell(server_, t.server);
  show_cell(uplink_, t.uplink);
  show_cell(phase_, t.phase);
  show_cell(altitude_speed_, t.altitude_speed);
  show_cell(squawk_, t.squawk);
  show_cell(flight_log_, t.flight_log);
}

}  // namespace tarvik
