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

// A value asks for a little more than its text's rounded width, so that a text that fits is
// never cut to an ellipsis by the font's fractional widths.
class StripValue : public ElidedLabel {
 public:
  using ElidedLabel::ElidedLabel;
  QSize sizeHint() const override { return ElidedLabel::sizeHint() + QSize(4, 0); }
};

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
  // Each cell as wide as its text, packed to the left; where the row is too narrow, the long
  // texts give way first, down to a short beginning (whole in the tooltip).
  simulator_ = add_cell("simulator", "Simulator", true, "receiving");
  server_ = add_cell("server", "Server", true, "Not connected");
  uplink_ = add_cell("uplink", "Uplink", true, "failing since 00:00:00");
  phase_ = add_cell("phase", "Flight phase", false, "descending");
  altitude_speed_ = add_cell("altitude_speed", "Altitude, ground speed", false, "40000 ft, 480 kt");
  squawk_ = add_cell("squawk", "Squawk", false, "7700");
  flight_log_ = add_cell("flight_log", "Flight log", false, "recording");
  row->addStretch(1);
}

StatusStrip::Cell StatusStrip::add_cell(const char* name, const char* caption, bool with_dot, const char* shortest) {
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
  c.value = new StripValue(QString::fromUtf8("\u2014"), Qt::ElideRight, 0, c.box);
  c.value->setObjectName(QString("strip_%1_label").arg(name));
  QFont bold = c.value->font();
  bold.setBold(true);
  c.value->setFont(bold);
  c.value->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(QString::fromUtf8(shortest)) + 4);
  title->setMinimumWidth(title->sizeHint().width());
  line->addWidget(c.value, 1);
  v->addLayout(line);
  static_cast<QHBoxLayout*>(layout())->addWidget(c.box);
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
