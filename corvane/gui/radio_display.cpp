#include "radio_display.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <iostream>
#include <utility>

#include "config_utils.h"
#include "dpi_qt.h"
#include "elided_label.h"
#include "path_text.h"
#include "repeat_limiter.h"

namespace tarvik::corvane {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The kind of a console line, for the limiter: the words before its first colon.
std::string kind_of(const std::string& line) {
  const auto colon = line.find(':');
  return "\"" + line.substr(0, colon == std::string::npos ? line.size() : colon) + "\" lines";
}

// The shared configuration files hold no setting of the bridge; only its diagnostic channels
// read them.
std::string bridge_config_problem(std::string message) {
  const std::string general = " Until then the program runs without it.";
  if (message.ends_with(general)) message.erase(message.size() - general.size());
  return message + " Only the bridge's diagnostic channels read this file; the bridge itself works without it.";
}

QGroupBox* section(const QString& title) { return new QGroupBox(title); }

// The layout of a labelled frame: 5 px inner margin and spacing.
template <class Layout>
Layout* framed(QWidget* owner) {
  auto* layout = new Layout(owner);
  layout->setContentsMargins(5, 5, 5, 5);
  layout->setSpacing(5);
  return layout;
}

// Width of `chars` digits plus the frame, for entries sized in characters.
int char_width(const QWidget* w, int chars) { return w->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars + 8; }

QLineEdit* entry(const QString& name, int chars, const QString& text = {}) {
  auto* e = new QLineEdit(text);
  e->setObjectName(name);
  e->setFixedWidth(char_width(e, chars));
  return e;
}

QPushButton* button(const QString& name, const QString& text) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  return b;
}

QLabel* frequency_label(const QString& name, double mhz) {
  auto* l = new QLabel(qs(frequency_text(mhz)));
  l->setObjectName(name);
  l->setFont(scaled_font(QStringLiteral("Arial"), 12));
  return l;
}

}  // namespace

RadioDisplay::RadioDisplay(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), aircraft_(options_.clock) {
  limiter_ = std::make_unique<RepeatLimiter>(
      [this](const std::string& line) { print(line); }, options_.console_limit, options_.console_window_s);
  QString title = QStringLiteral("Corvane (SayIntentions)");
  if (!options_.version.empty()) title += QStringLiteral(" v") + qs(options_.version);
  setWindowTitle(title);

  SimAPIHandler::Options simapi_options = options_.simapi;
  simapi_options.console = [this](const std::string& line) { print_limited(kind_of(line), line); };
  simapi_options.notice = [this, user = options_.simapi.notice](const std::string& line) {
    if (user) user(line);
    QMetaObject::invokeMethod(this, [this, line] { add_message(line); }, Qt::QueuedConnection);
  };
  simapi_ = std::make_unique<SimAPIHandler>(options_.simapi_folder, true, std::move(simapi_options));
  telemetry_ = std::make_unique<SimulatorTelemetrySource>(options_.fswidget_host, options_.telemetry);
  telemetry_->start();

  repeat_timer_ = new QTimer(this);
  repeat_timer_->setSingleShot(true);
  repeat_timer_->setInterval(options_.repeat_ms);
  connect(repeat_timer_, &QTimer::timeout, this, [this] { repeat_fine_adjustment(); });
  ident_timer_ = new QTimer(this);
  ident_timer_->setSingleShot(true);
  ident_timer_->setInterval(options_.ident_ms);
  connect(ident_timer_, &QTimer::timeout, this, [this] {
    std::lock_guard lock(state_mutex_);
    transponder_.ident = false;
  });

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(5, 5, 5, 5);
  notebook_ = new QTabWidget;
  notebook_->setObjectName(QStringLiteral("notebook"));
  outer->addWidget(notebook_);
  auto* radio_tab = new QFrame;
  radio_tab->setObjectName(QStringLiteral("radio_tab"));
  auto* config_tab = new QFrame;
  config_tab->setObjectName(QStringLiteral("config_tab"));
  notebook_->addTab(radio_tab, QStringLiteral("Radio Display"));
  notebook_->addTab(config_tab, QStringLiteral("Aircraft Config"));
  build_radio_tab(radio_tab);
  build_config_tab(config_tab);

  status_timer_ = new QTimer(this);
  status_timer_->setInterval(options_.status_refresh_ms);
  connect(status_timer_, &QTimer::timeout, this, [this] { refresh_status(); });
  status_timer_->start();
  refresh_status();

  // The bridge reads no configuration, but the files beside it are shared with the other
  // programs: a broken one is worth telling here too.
  report_config_file_problems([this](const std::string& l) { add_message(bridge_config_problem(l)); });
}

RadioDisplay::~RadioDisplay() {
  running_ = false;
  if (worker_stop_) {
    {
      std::lock_guard lock(worker_stop_->mutex);
      worker_stop_->closing = true;
    }
    worker_stop_->cv.notify_all();
  }
  // The worker's wait wakes at once and its file work is short, so these joins end quickly.
  if (worker_.joinable()) worker_.join();
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
  telemetry_->stop();
  limiter_->flush();
}

void RadioDisplay::build_radio_tab(QWidget* tab) {
  auto* grid = new QGridLayout(tab);
  grid->setContentsMargins(10, 10, 10, 10);

  auto* radio = section(QStringLiteral("Radio"));
  auto* radio_row = framed<QHBoxLayout>(radio);
  radio_row->addWidget(build_com_frame(1));
  radio_row->addWidget(build_com_frame(2));
  grid->addWidget(radio, 0, 0, 1, 2);
  grid->addWidget(build_aircraft_info(), 1, 0);
  grid->addWidget(build_transponder(), 1, 1);
  grid->addWidget(build_simulator(), 2, 0, 1, 3);

  auto* control = new QFrame;
  auto* control_row = new QHBoxLayout(control);
  control_row->setContentsMargins(0, 0, 0, 0);
  start_button_ = button(QStringLiteral("start_button"), QStringLiteral("Start SimAPI"));
  connect(start_button_, &QPushButton::clicked, this, [this] { toggle_reception(); });
  control_row->addWidget(start_button_);
  grid->addWidget(control, 3, 0, 1, 3);
  grid->addWidget(build_pending_changes(), 4, 0, 1, 3);
  grid->addWidget(build_status(), 5, 0, 1, 3);
  grid->addWidget(build_messages(), 6, 0, 1, 3);
  for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
  grid->setRowStretch(4, 1);
}

QWidget* RadioDisplay::build_com_frame(int n) {
  const QString prefix = QStringLiteral("com%1_").arg(n);
  auto* frame = section(QStringLiteral("COM %1").arg(n));
  auto* grid = framed<QGridLayout>(frame);
  const int i = n - 1;
  const double active = n == 1 ? radios_.active_freq_1 : radios_.active_freq_2;
  const double standby = n == 1 ? radios_.standby_freq_1 : radios_.standby_freq_2;
  active_label_[i] = frequency_label(prefix + QStringLiteral("active_label"), active);
  standby_label_[i] = frequency_label(prefix + QStringLiteral("standby_label"), standby);
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel(QStringLiteral("ACTIVE")));
  left->addWidget(active_label_[i]);
  left->addWidget(new QLabel(QStringLiteral("STBY")));
  left->addWidget(standby_label_[i]);
  left->addStretch(1);
  grid->addLayout(left, 0, 0, 2, 1);

  const auto group = [&](const QString& title, const QString& kind, bool coarse) {
    auto* box = section(title);
    auto* column = framed<QVBoxLayout>(box);
    for (const int direction : {+1, -1}) {
      auto* b = button(prefix + kind + (direction > 0 ? QStringLiteral("_up") : QStringLiteral("_down")),
                       direction > 0 ? QStringLiteral("\u2191") : QStringLiteral("\u2193"));
      if (coarse) {
        connect(b, &QPushButton::clicked, this, [this, n, direction] { adjust(n, true, direction); });
      } else {
        connect(b, &QPushButton::pressed, this, [this, n, direction] { start_fine_adjustment(n, direction); });
        connect(b, &QPushButton::released, this, [this] { stop_fine_adjustment(); });
      }
      column->addWidget(b);
    }
    return box;
  };
  auto* groups = new QHBoxLayout;
  groups->addWidget(group(QStringLiteral("Coarse"), QStringLiteral("coarse"), true));
  groups->addWidget(group(QStringLiteral("Fine"), QStringLiteral("fine"), false));
  grid->addLayout(groups, 0, 1);
  auto* swap_button = button(prefix + QStringLiteral("swap"), QStringLiteral("SWAP"));
  connect(swap_button, &QPushButton::clicked, this, [this, n] { swap(n); });
  grid->addWidget(swap_button, 1, 1);
  return frame;
}

QWidget* RadioDisplay::build_aircraft_info() {
  auto* box = section(QStringLiteral("Aircraft Information"));
  auto* grid = framed<QGridLayout>(box);
  const AircraftState& s = aircraft_.get_state();
  grid->addWidget(new QLabel(QStringLiteral("Callsign:")), 0, 0);
  grid->addWidget(entry(QStringLiteral("callsign_entry"), 20, qs(s.callsign)), 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Type:")), 1, 0);
  grid->addWidget(entry(QStringLiteral("type_entry"), 20, qs(s.type)), 1, 1);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  grid->addWidget(line, 2, 0, 1, 2);
  const auto read_only = [&](int row, const QString& caption, const QString& name, const std::string& text) {
    grid->addWidget(new QLabel(caption), row, 0);
    auto* e = entry(name, 20, qs(text));
    e->setReadOnly(true);
    grid->addWidget(e, row, 1);
    return e;
  };
  position_entry_ = read_only(3, QStringLiteral("Position:"), QStringLiteral("position_entry"), s.position);
  altitude_entry_ = read_only(4, QStringLiteral("Altitude:"), QStringLiteral("altitude_entry"), s.altitude);
  heading_entry_ = read_only(5, QStringLiteral("Heading:"), QStringLiteral("heading_entry"), s.heading);
  return box;
}

QWidget* RadioDisplay::build_transponder() {
  auto* box = section(QStringLiteral("Transponder"));
  auto* grid = framed<QGridLayout>(box);
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel(QStringLiteral("CODE")));
  code_label_ = new QLabel(qs(squawk_text(transponder_.code)));
  code_label_->setObjectName(QStringLiteral("code_label"));
  code_label_->setFont(scaled_font(QStringLiteral("Arial"), 12));
  left->addWidget(code_label_);
  left->addStretch(1);
  grid->addLayout(left, 0, 0);

  auto* keypad = new QGridLayout;
  keypad->setSpacing(1);
  for (int d = 0; d < 8; ++d) {
    auto* key = button(QStringLiteral("key_%1").arg(d), QString::number(d));
    key->setFixedWidth(char_width(key, 3));
    connect(key, &QPushButton::clicked, this, [this, d] { enter_digit(d); });
    keypad->addWidget(key, d / 4, d % 4);
  }
  grid->addLayout(keypad, 0, 1, Qt::AlignTop | Qt::AlignRight);

  auto* modes = new QHBoxLayout;
  auto* mode_group = new QButtonGroup(box);
  const std::pair<const char*, int> mode_buttons[] = {{"OFF", 0}, {"STBY", 1}, {"ON", 3}, {"ALT", 4}, {"GND", 5}};
  for (const auto& [text, mode] : mode_buttons) {
    auto* r = new QRadioButton(QString::fromLatin1(text));
    r->setObjectName(QStringLiteral("mode_") + QString::fromLatin1(text).toLower());
    r->setChecked(mode == transponder_.mode);
    mode_group->addButton(r, mode);
    modes->addWidget(r);
  }
  connect(mode_group, &QButtonGroup::idClicked, this, [this](int mode) { select_mode(mode); });
  grid->addLayout(modes, 1, 0, 1, 2);

  ident_button_ = button(QStringLiteral("ident_button"), QStringLiteral("IDENT"));
  ident_button_->setEnabled(transponder_.mode == 3);
  connect(ident_button_, &QPushButton::clicked, this, [this] { press_ident(); });
  grid->addWidget(ident_button_, 2, 0, 1, 2);
  return box;
}

QWidget* RadioDisplay::build_simulator() {
  auto* box = section(QStringLiteral("Simulator (FSWidget TCP)"));
  auto* row = framed<QHBoxLayout>(box);
  row->addWidget(new QLabel(QStringLiteral("Host / IP:")));
  host_entry_ = entry(QStringLiteral("host_entry"), 24, qs(telemetry_->fswidget_ip()));
  row->addWidget(host_entry_);
  apply_button_ = button(QStringLiteral("apply_button"), QStringLiteral("Apply / Reconnect"));
  connect(apply_button_, &QPushButton::clicked, this, [this] { apply_reconnect(); });
  row->addWidget(apply_button_);
  row->addWidget(new QLabel(QStringLiteral("Port 58585 (fixed)")));
  row->addStretch(1);
  return box;
}

QWidget* RadioDisplay::build_pending_changes() {
  auto* box = section(QStringLiteral("Pending Changes"));
  auto* grid = framed<QGridLayout>(box);
  changes_text_ = new QTextEdit;
  changes_text_->setObjectName(QStringLiteral("pending_changes"));
  changes_text_->setReadOnly(true);
  changes_text_->setLineWrapMode(QTextEdit::WidgetWidth);
  changes_text_->setWordWrapMode(QTextOption::WordWrap);
  changes_text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  changes_text_->setMinimumWidth(char_width(changes_text_, 50));
  changes_text_->setFixedHeight(changes_text_->fontMetrics().lineSpacing() * 4 + 12);
  grid->addWidget(changes_text_, 0, 0, 1, 2);
  auto_apply_button_ = button(QStringLiteral("auto_apply_button"), QStringLiteral("Auto-Apply: ON"));
  connect(auto_apply_button_, &QPushButton::clicked, this, [this] { toggle_auto_apply_changes(); });
  grid->addWidget(auto_apply_button_, 1, 1, Qt::AlignRight);
  grid->setColumnStretch(0, 1);
  return box;
}

QWidget* RadioDisplay::build_status() {
  auto* box = section(QStringLiteral("Status"));
  auto* grid = framed<QGridLayout>(box);
  const auto row = [&](int r, const QString& caption, const QString& name, Qt::TextElideMode mode) {
    grid->addWidget(new QLabel(caption), r, 0);
    auto* value = new ElidedLabel({}, mode, /*max_hint_chars=*/60);
    value->setObjectName(name);
    grid->addWidget(value, r, 1);
    return value;
  };
  feed_label_ = row(0, QStringLiteral("Simulator feed:"), QStringLiteral("feed_status_label"), Qt::ElideRight);
  folder_label_ = row(1, QStringLiteral("SimAPI folder:"), QStringLiteral("simapi_folder_label"), Qt::ElideMiddle);
  last_input_label_ = row(2, QStringLiteral("Last input file:"), QStringLiteral("last_input_label"), Qt::ElideRight);
  requests_label_ = row(3, QStringLiteral("Requests:"), QStringLiteral("requests_label"), Qt::ElideRight);
  grid->setColumnStretch(1, 1);
  folder_label_->set_full_text(qs(path_utf8(simapi_->base_path())));
  return box;
}

// Lines for the user that have no other place; hidden while there are none.
QWidget* RadioDisplay::build_messages() {
  messages_box_ = section(QStringLiteral("Messages"));
  messages_box_->setObjectName(QStringLiteral("messages_box"));
  auto* layout = framed<QVBoxLayout>(messages_box_);
  message_log_ = new QPlainTextEdit;
  message_log_->setObjectName(QStringLiteral("message_log"));
  message_log_->setReadOnly(true);
  message_log_->setFixedHeight(message_log_->fontMetrics().lineSpacing() * 3 + 12);
  layout->addWidget(message_log_);
  messages_box_->hide();
  return messages_box_;
}

void RadioDisplay::add_message(const std::string& line) {
  message_log_->appendPlainText(qs(line));
  messages_box_->show();
}

void RadioDisplay::refresh_status() {
  show_status(reconnecting_);
  limiter_->flush_due();
  if (!running_) show_latest_fix();
}

// The entries follow the feed also while the exchange is off; the state takes a fix only in a
// cycle.
void RadioDisplay::show_latest_fix() {
  const TelemetryData latest = telemetry_->get_latest_data();
  if (latest.gps) show_fix_texts(AircraftStateManager::texts_of(*latest.gps, latest.attitude));
}

void RadioDisplay::show_fix_texts(const AircraftStateManager::FixTexts& texts) {
  for (const auto& [e, text] : {std::pair{position_entry_, &texts.position}, std::pair{altitude_entry_, &texts.altitude},
                                std::pair{heading_entry_, &texts.heading}}) {
    if (e->text() == qs(*text)) continue;
    e->setReadOnly(false);
    e->clear();
    e->setText(qs(*text));
    e->setReadOnly(true);
  }
}

void RadioDisplay::show_status(bool reconnecting) {
  feed_label_->set_full_text(qs(reconnecting ? reconnecting_text(telemetry_->fswidget_ip())
                                              : feed_status_text(telemetry_->feed_status())));
  const auto written = last_input_write();
  last_input_label_->set_full_text(qs(written ? local_time_text(options_.clock.local(*written))
                                     : running_ && waiting_for_fix_ ? std::string(WAITING_FOR_FIX_TEXT)
                                                                    : std::string(NOTHING_YET_TEXT)));
  requests_label_->set_full_text(qs(requests_text(request_counts())));
}

RequestCounts RadioDisplay::request_counts() const {
  std::lock_guard lock(state_mutex_);
  RequestCounts counts = request_counts_;
  counts.refused += simapi_->rejected_change_requests();
  return counts;
}

std::optional<double> RadioDisplay::last_input_write() const {
  std::lock_guard lock(state_mutex_);
  return last_input_write_s_;
}

void RadioDisplay::build_config_tab(QWidget* tab) {
  auto* outer = new QGridLayout(tab);
  outer->setContentsMargins(10, 10, 10, 10);
  auto* box = section(QStringLiteral("Aircraft Configuration"));
  outer->addWidget(box, 0, 0, 1, 2);
  outer->setColumnStretch(0, 1);
  outer->setColumnStretch(1, 1);
  outer->setRowStretch(1, 1);
  auto* grid = framed<QGridLayout>(box);
  const AircraftState& s = aircraft_.get_state();

  grid->addWidget(new QLabel(QStringLiteral("Engine Type:")), 0, 0);
  auto* engines = new QHBoxLayout;
  auto* engine_group = new QButtonGroup(box);
  const char* engine_names[] = {"Piston", "Jet", "None", "Helicopter", "Unsupported", "Turboprop"};
  for (int code = 0; code < 6; ++code) {
    auto* r = new QRadioButton(QString::fromLatin1(engine_names[code]));
    r->setObjectName(QStringLiteral("engine_") + QString::fromLatin1(engine_names[code]).toLower());
    r->setChecked(code == s.engine_type);
    engine_group->addButton(r, code);
    engines->addWidget(r);
  }
  engines->addStretch(1);
  connect(engine_group, &QButtonGroup::idClicked, this, [this](int code) {
    std::lock_guard lock(state_mutex_);
    aircraft_.set_engine_type(code);
  });
  grid->addLayout(engines, 0, 1, 1, 3);

  // A row of caption, entry and "Update" whose converted value goes to one setter.
  const auto value_row = [&](int row, const QString& caption, const QString& name, const QString& initial,
                             std::optional<int> (*convert)(std::string_view), void (AircraftStateManager::*setter)(int)) {
    grid->addWidget(new QLabel(caption), row, 0);
    auto* e = entry(name + QStringLiteral("_entry"), 10, initial);
    grid->addWidget(e, row, 1);
    auto* b = button(name + QStringLiteral("_update"), QStringLiteral("Update"));
    connect(b, &QPushButton::clicked, this, [this, e, convert, setter] {
      const auto value = convert(e->text().toStdString());
      if (!value) return;
      std::lock_guard lock(state_mutex_);
      (aircraft_.*setter)(*value);
    });
    grid->addWidget(b, row, 2);
  };
  value_row(1, QStringLiteral("Total Weight (lbs):"), QStringLiteral("weight"), QString::number(s.total_weight),
            whole_entry_value, &AircraftStateManager::set_total_weight);
  value_row(2, QStringLiteral("Sea Level Pressure (inHg):"), QStringLiteral("pressure"), QStringLiteral("29.92"),
            pressure_entry_value, &AircraftStateManager::set_sea_level_pressure);
  value_row(3, QStringLiteral("Typical Descent Rate (fpm):"), QStringLiteral("descent_rate"),
            QString::number(s.typical_descent_rate), whole_entry_value, &AircraftStateManager::set_typical_descent_rate);

  auto* electrical = section(QStringLiteral("Electrical System"));
  auto* checks = framed<QHBoxLayout>(electrical);
  const auto check = [&](const QString& name, const QString& text, bool on) {
    auto* c = new QCheckBox(text);
    c->setObjectName(name);
    c->setChecked(on);
    checks->addWidget(c);
    return c;
  };
  auto* master = check(QStringLiteral("master_battery"), QStringLiteral("Master Battery"), s.electrical_master_battery);
  auto* com1 = check(QStringLiteral("com1_circuit"), QStringLiteral("COM1 Circuit"), s.circuit_com1);
  auto* com2 = check(QStringLiteral("com2_circuit"), QStringLiteral("COM2 Circuit"), s.circuit_com2);
  checks->addStretch(1);
  for (auto* c : {master, com1, com2}) {
    connect(c, &QCheckBox::toggled, this, [this, master, com1, com2] {
      std::lock_guard lock(state_mutex_);
      aircraft_.set_electrical_state(master->isChecked(), com1->isChecked(), com2->isChecked());
    });
  }
  grid->addWidget(electrical, 4, 0, 1, 3);

  auto* wind = section(QStringLiteral("Wind Data"));
  auto* wind_row = framed<QHBoxLayout>(wind);
  wind_row->addWidget(new QLabel(QStringLiteral("Direction (degrees):")));
  auto* direction = entry(QStringLiteral("wind_direction_entry"), 8, QString::number(s.ambient_wind_direction));
  wind_row->addWidget(direction);
  wind_row->addWidget(new QLabel(QStringLiteral("Velocity (kts):")));
  auto* velocity = entry(QStringLiteral("wind_velocity_entry"), 8, QString::number(s.ambient_wind_velocity));
  wind_row->addWidget(velocity);
  auto* wind_button = button(QStringLiteral("wind_update"), QStringLiteral("Update Wind"));
  connect(wind_button, &QPushButton::clicked, this, [this, direction, velocity] {
    const auto d = whole_entry_value(direction->text().toStdString());
    const auto v = whole_entry_value(velocity->text().toStdString());
    if (!d || !v) return;
    std::lock_guard lock(state_mutex_);
    aircraft_.set_wind_data(*d, *v);
  });
  wind_row->addWidget(wind_button);
  wind_row->addStretch(1);
  grid->addWidget(wind, 5, 0, 1, 3);
  grid->setColumnStretch(3, 1);
}

// ---- handlers of the first tab

void RadioDisplay::adjust(int radio, bool coarse, int direction) {
  double standby = 0.0;
  {
    std::lock_guard lock(state_mutex_);
    standby = radios_.adjust_frequency(radio, coarse ? "coarse" : "fine", direction);
  }
  standby_label_[radio == 1 ? 0 : 1]->setText(qs(frequency_text(standby)));
}

void RadioDisplay::start_fine_adjustment(int radio, int direction) {
  adjustment_running_ = true;
  fine_radio_ = radio;
  fine_direction_ = direction;
  adjust(radio, false, direction);
  if (adjustment_running_) repeat_timer_->start();
}

void RadioDisplay::repeat_fine_adjustment() {
  if (!adjustment_running_) return;
  adjust(fine_radio_, false, fine_direction_);
  repeat_timer_->start();
}

void RadioDisplay::stop_fine_adjustment() {
  adjustment_running_ = false;
  repeat_timer_->stop();
}

void RadioDisplay::swap(int radio) {
  std::pair<double, double> frequencies;
  {
    std::lock_guard lock(state_mutex_);
    frequencies = radios_.swap_frequencies(radio);
  }
  show_radio(radio, frequencies.first, frequencies.second);
}

void RadioDisplay::show_radio(int radio, double active, double standby) {
  const int i = radio == 1 ? 0 : 1;
  active_label_[i]->setText(qs(frequency_text(active)));
  standby_label_[i]->setText(qs(frequency_text(standby)));
}

void RadioDisplay::show_code(long long code) { code_label_->setText(qs(squawk_text(code))); }

void RadioDisplay::enter_digit(int digit) {
  long long code = 0;
  std::optional<std::string> failure;
  {
    // Held across build and write, so the worker's write never overlaps this one.
    std::lock_guard lock(state_mutex_);
    code = transponder_.enter_digit(digit);
    try {
      write_input_locked();
    } catch (const SimAPIError& e) {
      failure = e.what();
    }
  }
  show_code(code);
  refresh_status();
  if (failure) print_error("Error building SimAPI input: " + *failure);
}

void RadioDisplay::select_mode(int mode) {
  int now = 0;
  {
    std::lock_guard lock(state_mutex_);
    transponder_.set_mode(mode);
    now = transponder_.mode;
  }
  ident_button_->setEnabled(now == 3);
}

void RadioDisplay::press_ident() {
  ident_timer_->stop();
  bool on = false;
  {
    std::lock_guard lock(state_mutex_);
    on = transponder_.toggle_ident();
  }
  if (on) ident_timer_->start();
}

void RadioDisplay::apply_reconnect() {
  if (reconnecting_) return;
  // The previous reconnect has cleared the flag as its last work, so this join is immediate.
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
  telemetry_->set_host(host_entry_->text().toStdString());
  reconnecting_ = true;
  apply_button_->setEnabled(false);
  refresh_status();
  // Stopping the old connection can take its join time; the window stays responsive meanwhile.
  reconnect_thread_ = std::thread([this] {
    telemetry_->restart();
    QMetaObject::invokeMethod(
        this,
        [this] {
          apply_button_->setEnabled(true);
          show_status(false);
        },
        Qt::QueuedConnection);
    reconnecting_ = false;
  });
}

// ---- the exchange

void RadioDisplay::toggle_reception() {
  if (!running_)
    start_reception();
  else
    stop_reception();
}

void RadioDisplay::start_reception() {
  start_button_->setText(QStringLiteral("Stop SimAPI"));
  std::lock_guard lock(worker_mutex_);
  running_ = true;
  waiting_for_fix_said_ = false;
  // A worker that has not yet seen the stop simply goes on: never two at once.
  if (worker_alive_) return;
  if (worker_.joinable()) worker_.join();  // it has left its loop already
  worker_stop_ = std::make_shared<StopState>();
  worker_alive_ = true;
  worker_ = std::thread([this, stop = worker_stop_] { update_simapi_loop(stop); });
}

bool RadioDisplay::exchange_worker_alive() {
  std::lock_guard lock(worker_mutex_);
  return worker_alive_;
}

void RadioDisplay::stop_reception() {
  running_ = false;
  start_button_->setText(QStringLiteral("Start SimAPI"));
}

void RadioDisplay::update_simapi_loop(std::shared_ptr<StopState> stop) {
  for (;;) {
    {
      std::lock_guard lock(worker_mutex_);
      if (!running_ || stop->closing) {
        worker_alive_ = false;
        return;
      }
    }
    double wait_s = options_.cycle_wait_s;
    try {
      run_cycle();
    } catch (const std::exception& e) {
      print_limited("\"Error in SimAPI update loop\" lines", std::string("Error in SimAPI update loop: ") + e.what());
      wait_s = options_.error_wait_s;
    }
    QMetaObject::invokeMethod(this, [this] { refresh_status(); }, Qt::QueuedConnection);
    std::unique_lock lock(stop->mutex);
    stop->cv.wait_for(lock, std::chrono::duration<double>(wait_s), [&] { return stop->closing.load(); });
  }
}

void RadioDisplay::run_cycle() {
  const TelemetryData latest = telemetry_->get_latest_data();
  if (latest.gps) {
    AircraftStateManager::FixTexts texts;
    {
      std::lock_guard lock(state_mutex_);
      aircraft_.update_from_gps(latest.gps, latest.attitude);
      const AircraftState& s = aircraft_.get_state();
      texts = {s.position, s.altitude, s.heading};
    }
    QMetaObject::invokeMethod(this, [this, texts] { show_fix_texts(texts); }, Qt::QueuedConnection);
  }
  {
    std::lock_guard lock(state_mutex_);
    if (aircraft_.get_state().heading.empty()) {
      // No record can be built before the first fix; the requests wait in the output file.
      // The status row says so while it lasts; the console hears it once per start.
      waiting_for_fix_ = true;
      if (!waiting_for_fix_said_.exchange(true))
        print("SimAPI: waiting for the first position fix from the simulator; the files are exchanged once it arrives");
      return;
    }
  }
  waiting_for_fix_ = false;
  exchange_files(*simapi_, state_mutex_,
                 {.record =
                      [this] {
                        return simapi_->create_simapi_data(aircraft_.get_state(), radios_.get_radio_state(),
                                                           transponder_.get_transponder_state());
                      },
                  .written = [this] { last_input_write_s_ = options_.clock.wall_now(); },
                  .apply = [this](const SimAPIRequest& request) { handle_one_request(request); }});
}

// Only this request is lost when it cannot be handled; the others of the read go on.
void RadioDisplay::handle_one_request(const SimAPIRequest& request) {
  try {
    handle_simapi_output(request);
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(state_mutex_);
      if (is_change_request(request.setvar)) ++request_counts_.refused;
    }
    const std::string line = "Error in SimAPI update loop: the request " + request.setvar + " could not be handled (" +
                             e.what() + "); the other requests are";
    print_limited("\"Error in SimAPI update loop\" lines", line);
    QMetaObject::invokeMethod(this, [this, line] { add_message(line); }, Qt::QueuedConnection);
  }
}

// Caller holds the bridge state lock. Throws SimAPIError when no fix has been taken yet.
bool RadioDisplay::write_input_locked() {
  const auto record = simapi_->create_simapi_data(aircraft_.get_state(), radios_.get_radio_state(),
                                                  transponder_.get_transponder_state());
  if (!simapi_->write_input_data(record)) return false;
  last_input_write_s_ = options_.clock.wall_now();
  return true;
}

void RadioDisplay::handle_simapi_output(const SimAPIRequest& request) {
  const PendingChange change = describe_request(request);
  ChangeTarget target = ChangeTarget::none;
  const int radio = change.radio.value_or(2);
  double active = 0.0, standby = 0.0;
  long long code = 0;
  {
    std::lock_guard lock(state_mutex_);
    if (auto_apply_changes_) target = apply_change(change, radios_, transponder_);
    if (is_change_request(request.setvar)) {
      if (target != ChangeTarget::none)
        ++request_counts_.applied;
      else
        ++request_counts_.listed;  // auto-apply is off
    }
    active = radios_.active_frequency(radio);
    standby = radios_.standby_frequency(radio);
    code = transponder_.code;
  }
  if (target == ChangeTarget::radio) {
    // Only the labels this change touched, so a later tuning shown on the other label stays.
    const bool show_active = change.type == "radio_swap" || !change.is_standby;
    const bool show_standby = change.type == "radio_swap" || change.is_standby;
    QMetaObject::invokeMethod(
        this,
        [this, radio, active, standby, show_active, show_standby] {
          const int i = radio == 1 ? 0 : 1;
          if (show_active) active_label_[i]->setText(qs(frequency_text(active)));
          if (show_standby) standby_label_[i]->setText(qs(frequency_text(standby)));
        },
        Qt::QueuedConnection);
  }
  else if (target == ChangeTarget::transponder)
    QMetaObject::invokeMethod(this, [this, code] { show_code(code); }, Qt::QueuedConnection);
  add_pending_change(change);
}

void RadioDisplay::add_pending_change(const PendingChange& change) {
  std::string text;
  {
    std::lock_guard lock(state_mutex_);
    pending_changes_.push_back(change);
    text = changes_text(pending_changes_);
  }
  QMetaObject::invokeMethod(this, [this, text] { update_changes_display(text); }, Qt::QueuedConnection);
}

void RadioDisplay::update_changes_display(const std::string& text) { changes_text_->setPlainText(qs(text)); }

void RadioDisplay::toggle_auto_apply_changes() {
  bool on = false;
  {
    std::lock_guard lock(state_mutex_);
    auto_apply_changes_ = !auto_apply_changes_;
    on = auto_apply_changes_;
  }
  auto_apply_button_->setText(on ? QStringLiteral("Auto-Apply: ON") : QStringLiteral("Auto-Apply: OFF"));
}

// ---- snapshots and output

AircraftState RadioDisplay::state_snapshot() const {
  std::lock_guard lock(state_mutex_);
  return aircraft_.get_state();
}

RadioManager RadioDisplay::radios_snapshot() const {
  std::lock_guard lock(state_mutex_);
  return radios_;
}

TransponderManager RadioDisplay::transponder_snapshot() const {
  std::lock_guard lock(state_mutex_);
  return transponder_;
}

std::vector<PendingChange> RadioDisplay::pending_changes_snapshot() const {
  std::lock_guard lock(state_mutex_);
  return pending_changes_;
}

bool RadioDisplay::auto_apply() const {
  std::lock_guard lock(state_mutex_);
  return auto_apply_changes_;
}

void RadioDisplay::print(const std::string& line) const {
  if (options_.console)
    options_.console(line);
  else
    std::cout << line << std::endl;
}

void RadioDisplay::print_limited(std::string_view kind, const std::string& line) const { limiter_->print(kind, line); }

void RadioDisplay::print_error(const std::string& line) const {
  if (options_.error_console)
    options_.error_console(line);
  else
    std::cerr << line << std::endl;
}

}  // namespace tarvik::corvane
