// Construction, layout, indicators, message log, control states, ATC mode, squawk and route.
#include "tarvik_gui.h"

#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <chrono>

#include "config_utils.h"
#include "dpi_qt.h"
#include "own_fix_share.h"
#include "settings_dialog.h"
#include "text_utils.h"
#include "window_workers.h"
#include "status_strip.h"

namespace tarvik {

using gui_detail::StatusDot;

namespace gui_detail {

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
  setFixedSize(20, 20);
  set_colours(fill_, outline_);
}

void StatusDot::set_colours(const QColor& fill, const QColor& outline) {
  fill_ = fill;
  outline_ = outline;
  setProperty("fill", fill_.name());
  setProperty("outline", outline_.name());
  update();
}

void StatusDot::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(outline_);
  p.setBrush(fill_);
  p.drawEllipse(QRectF(5, 5, 10, 10));
}

}  // namespace gui_detail

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string str(const QString& s) { return s.toStdString(); }
std::string trimmed(const QLineEdit* e) { return std::string(text::trim(str(e->text()))); }

int chars(const QWidget* w, int n) { return w->fontMetrics().horizontalAdvance(QLatin1Char('0')) * n + 12; }

QLineEdit* entry(QWidget* parent, const char* name, int width_chars, bool stretch, const QString& initial = {}) {
  auto* e = new QLineEdit(initial, parent);
  e->setObjectName(name);
  if (stretch) {
    e->setMinimumWidth(chars(e, width_chars));
  } else {
    e->setFixedWidth(chars(e, width_chars));
  }
  return e;
}

QGroupBox* section(const QString& title, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  return box;
}

template <typename Layout>
Layout* with_margin(Layout* l) {
  l->setContentsMargins(10, 10, 10, 10);
  return l;
}

}  // namespace

TarvikClientGUI::TarvikClientGUI(QWidget* container, std::shared_ptr<SimulatorDataSource> shared_data_source,
                                 OnConnected on_connected, GetSimulatorDataSource get_simulator_data_source,
                                 Options options)
    : QWidget(container), container_(container), root_(container != nullptr ? container->window() : this),
      shared_data_source_(std::move(shared_data_source)), on_connected_(std::move(on_connected)),
      get_simulator_data_source_(std::move(get_simulator_data_source)), options_(std::move(options)),
      poster_(std::make_shared<gui_detail::Poster>()), shared_(std::make_shared<gui_detail::Shared>()),
      workers_(std::make_unique<gui_detail::WorkerList>()) {
  poster_->target = this;
  default_server_url_ = options_.default_server_url ? *options_.default_server_url : get_server_url();
  debug_api_requests_ = options_.debug_api_requests ? *options_.debug_api_requests : get_debug_api_requests();

  scale_factor_ = configure_tk_dpi(root_);
  if (container_ != nullptr && container_->isWindow()) {
    container_->setWindowTitle(qs(gui::APP_NAME));
    apply_window_geometry(container_, get_safe_window_geometry(container_, 1000, 900, scale_factor_, true));
  }
  if (container_ != nullptr) {
    auto* layout = container_->layout();
    if (layout == nullptr) {
      layout = new QVBoxLayout(container_);
      layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(this);
  }

  setup_ui();
  // An unusable configuration file would otherwise show only on the console.
  report_config_file_problems([this](const std::string& line) { add_status_message(line); });
  start_udp_monitor();
  update_status_loop();
}

TarvikClientGUI::~TarvikClientGUI() {
  poster_->detach();
  stop_traffic_polling();
  stop_udp_monitor();
  // Every worker's requests and pauses end at once, while the aircraft is withdrawn.
  workers_->request_all();
  // Closing while connected (or disconnecting) takes the aircraft off the server, within a
  // short bound so that the program ends promptly.
  auto c = shared_->client();
  if (!c) c = disconnecting_client_;
  if (c) c->http_session().wake();
  if (c && (is_connected() || disconnecting_ || c->running())) {
    try {
      c->stop(gui::CLOSE_WITHDRAWAL_TIMEOUT_S);
    } catch (const std::exception&) {
      // the window goes regardless
    }
  }
  workers_->finish_all(gui::CLOSE_WORKER_JOIN_S);
}

double TarvikClientGUI::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void TarvikClientGUI::post(std::function<void()> fn) const { poster_->post(std::move(fn)); }

bool TarvikClientGUI::is_connected() const { return shared_->is_connected; }
bool TarvikClientGUI::udp_monitor_running() const { return shared_->udp_monitor_running; }
bool TarvikClientGUI::server_online() const { return shared_->server_online; }
std::shared_ptr<TarvikClient> TarvikClientGUI::client() const { return shared_->client(); }

void TarvikClientGUI::setup_ui() {
  auto* outer = with_margin(new QVBoxLayout(this));
  outer->setSpacing(0);

  title_label_ = new QLabel(qs(std::string(gui::APP_NAME) + " v" + std::string(gui::APP_VERSION)), this);
  title_label_->setObjectName("title_label");
  title_label_->setFont(scaled_font("Arial", 16, true));
  outer->addWidget(title_label_);
  outer->addSpacing(10);
  // Always in sight, whatever the left column is scrolled to.
  status_strip_ = new StatusStrip(this);
  outer->addWidget(status_strip_);
  outer->addSpacing(10);

  auto* content = new QHBoxLayout();
  content->setSpacing(10);
  left_scroll_ = new QScrollArea(this);
  left_scroll_->setObjectName("left_scroll");
  left_scroll_->setFrameShape(QFrame::NoFrame);
  left_scroll_->setFocusPolicy(Qt::NoFocus);
  left_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  left_scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // A resizable widget gives both the scroll region and the column's width rules.
  left_scroll_->setWidgetResizable(true);
  left_column_ = new QWidget();
  left_column_->setObjectName("left_column");
  auto* column = new QVBoxLayout(left_column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(build_server_section());
  column->addWidget(build_simulator_section());
  column->addWidget(build_atc_section());
  column->addWidget(build_squawk_section());
  column->addWidget(build_ferrolog_section());
  column->addWidget(build_flight_status_section());
  column->addStretch(1);
  left_scroll_->setWidget(left_column_);
  left_scroll_->viewport()->installEventFilter(this);
  left_column_->installEventFilter(this);
  // The column scrolls vertically only, so the area is at least as wide as its sections.
  left_scroll_->setMinimumWidth(left_column_->sizeHint().width() + left_scroll_->verticalScrollBar()->sizeHint().width());
  content->addWidget(left_scroll_, 1);
  content->addWidget(build_flight_plan(), 0);
  outer->addLayout(content, 3);

  auto* messages = section("Status Messages", this);
  messages->setObjectName("status_messages_frame");
  auto* ml = with_margin(new QVBoxLayout(messages));
  status_text_ = new QPlainTextEdit(messages);
  status_text_->setObjectName("status_text");
  status_text_->setReadOnly(true);
  status_text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  status_text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  status_text_->setFont(scaled_font("Consolas", 9));
  status_text_->setMinimumSize(chars(status_text_, 80), status_text_->fontMetrics().lineSpacing() * 8 + 12);
  ml->addWidget(status_text_);
  outer->addSpacing(10);
  outer->addWidget(messages, 1);
  outer->addSpacing(10);

  QObject::connect(fswidget_radio_, &QRadioButton::toggled, this, [this] { apply_ip_rule(); });
  QObject::connect(udp_radio_, &QRadioButton::toggled, this, [this] { apply_ip_rule(); });
  QObject::connect(auto_detect_checkbox_, &QCheckBox::toggled, this, [this] { apply_ip_rule(); });
  QObject::connect(atc_mode_checkbox_, &QCheckBox::toggled, this, [this] { toggle_atc_mode(); });
  QObject::connect(squawk_apply_button_, &QPushButton::clicked, this, [this] { apply_squawk_code(); });
  QObject::connect(save_button_, &QPushButton::clicked, this, [this] { save_flightplan_route(); });
  QObject::connect(connect_button_, &QPushButton::clicked, this, [this] { toggle_connection(); });
  QObject::connect(clear_log_button_, &QPushButton::clicked, this, [this] { clear_status(); });

  apply_ip_rule();
  update_sim_status(false, "Waiting for data...");
  update_server_status_left(false, "Not connected");
  add_status_message("Ready. Enter API key and click Connect to start.");
}

QWidget* TarvikClientGUI::build_server_section() {
  auto* box = section("Server Configuration", left_column_);
  box->setObjectName("server_configuration_frame");
  auto* grid = with_margin(new QGridLayout(box));
  auto* status_row = new QHBoxLayout();
  status_row->addWidget(new QLabel("Status:", box));
  server_status_dot_left_ = new StatusDot(box);
  server_status_dot_left_->setObjectName("server_status_dot_left");
  status_row->addWidget(server_status_dot_left_);
  server_status_label_left_ = new ElidedLabel("Not connected", Qt::ElideRight, 0, box);
  server_status_label_left_->setObjectName("server_status_label_left");
  status_row->addWidget(server_status_label_left_, 1);
  grid->addLayout(status_row, 0, 0, 1, 2);

  server_url_entry_ = entry(box, "server_url_entry", 30, true, qs(default_server_url_));
  grid->addWidget(new QLabel("Server URL:", box), 1, 0);
  grid->addWidget(server_url_entry_, 1, 1);
  const auto key = get_grisom_api_key();
  api_key_entry_ = entry(box, "api_key_entry", 30, true, key ? qs(*key) : QString());
  api_key_entry_->setEchoMode(QLineEdit::Password);
  api_key_entry_->setStyleSheet("lineedit-password-character: 42;");  // "*", whatever the style's own mask
  grid->addWidget(new QLabel("API Key:", box), 2, 0);
  grid->addWidget(api_key_entry_, 2, 1);
  // No key in any file: the launcher's settings dialog, here, saves one for every program.
  auto* settings_button = new QPushButton("Settings\u2026", box);
  settings_button->setObjectName("open_settings_button");
  settings_button->setVisible(!key);
  grid->addWidget(settings_button, 2, 2);
  QObject::connect(settings_button, &QPushButton::clicked, this, [this, settings_button] {
    settings::open_settings_dialog(this, [this, settings_button] {
      const auto saved = get_grisom_api_key();
      if (saved && api_key_entry_->text().trimmed().isEmpty()) api_key_entry_->setText(qs(*saved));
      if (server_url_entry_->text().toStdString() == default_server_url_) {
        default_server_url_ = get_server_url();
        server_url_entry_->setText(qs(default_server_url_));
      }
      settings_button->setVisible(!saved);
    });
  });
  grid->setColumnStretch(1, 1);
  return box;
}

QWidget* TarvikClientGUI::build_simulator_section() {
  auto* box = section("Simulator Data Source", left_column_);
  box->setObjectName("simulator_data_source_frame");
  auto* v = with_margin(new QVBoxLayout(box));
  auto* status_row = new QHBoxLayout();
  status_row->addWidget(new QLabel("Status:", box));
  sim_status_dot_ = new StatusDot(box);
  sim_status_dot_->setObjectName("sim_status_dot");
  status_row->addWidget(sim_status_dot_);
  sim_status_label_ = new ElidedLabel("Waiting for data...", Qt::ElideRight, 0, box);
  sim_status_label_->setObjectName("sim_status_label");
  status_row->addWidget(sim_status_label_, 1);
  v->addLayout(status_row);

  auto_detect_checkbox_ = new QCheckBox("Autodetect simulator IP", box);
  auto_detect_checkbox_->setObjectName("auto_detect_checkbox");
  v->addWidget(auto_detect_checkbox_);
  fswidget_radio_ = new QRadioButton("FSWidget TCP", box);
  fswidget_radio_->setObjectName("fswidget_radio");
  fswidget_radio_->setProperty("value", "fswidget");
  fswidget_radio_->setChecked(true);
  v->addWidget(fswidget_radio_);
  udp_radio_ = new QRadioButton("Aerofly UDP", box);
  udp_radio_->setObjectName("udp_radio");
  udp_radio_->setProperty("value", "udp");
  v->addWidget(udp_radio_);
  auto* ip_row = new QHBoxLayout();
  ip_row->addWidget(new QLabel("Simulator IP:", box));
  fswidget_ip_entry_ = entry(box, "fswidget_ip_entry", 20, false, "localhost");
  ip_row->addWidget(fswidget_ip_entry_);
  ip_row->addStretch(1);
  v->addLayout(ip_row);
  TabletOutputOptions tablet = options_.tablet;
  if (!tablet.on_change) tablet.on_change = [this](const std::string& line) { add_status_message(line); };
  tablet_ = new TabletOutput([this] { return own_fix_for_tablet(); }, std::move(tablet), box);
  tablet_->setObjectName("tablet_output");
  v->addWidget(tablet_);
  return box;
}

QWidget* TarvikClientGUI::build_atc_section() {
  auto* box = section("ATC Mode - Fixed Position", left_column_);
  box->setObjectName("atc_mode_frame");
  auto* grid = with_margin(new QGridLayout(box));
  atc_mode_checkbox_ = new QCheckBox("Enable ATC Mode (Fixed Position)", box);
  atc_mode_checkbox_->setObjectName("atc_mode_checkbox");
  grid->addWidget(atc_mode_checkbox_, 0, 0, 1, 2);
  const auto row = [&](int r, const char* label, const char* name, const char* initial) {
    auto* e = entry(box, name, 20, true, initial);
    e->setEnabled(false);
    grid->addWidget(new QLabel(QString::fromUtf8(label), box), r, 0);
    grid->addWidget(e, r, 1);
    return e;
  };
  atc_latitude_entry_ = row(1, "Latitude:", "atc_latitude_entry", "0.0");
  atc_longitude_entry_ = row(2, "Longitude:", "atc_longitude_entry", "0.0");
  atc_altitude_entry_ = row(3, "Altitude (ft):", "atc_altitude_entry", "0");
  atc_heading_entry_ = row(4, "Heading (\u00b0):", "atc_heading_entry", "0");
  atc_ground_speed_entry_ = row(5, "Ground Speed (kts):", "atc_ground_speed_entry", "0");
  auto* note = new QLabel("Note: Use ATC_[ICAO]_[FUNCTION] format in callsign (e.g., ATC_EDDF_GROUND)", box);
  note->setObjectName("atc_note_label");
  note->setFont(scaled_font("Arial", 8));
  note->setStyleSheet("color: gray;");
  grid->addWidget(note, 6, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  return box;
}

QWidget* TarvikClientGUI::build_squawk_section() {
  auto* box = section("Squawk Code", left_column_);
  box->setObjectName("squawk_code_frame");
  auto* grid = with_margin(new QGridLayout(box));
  squawk_code_input_ = entry(box, "squawk_code_input", 15, false);
  squawk_apply_button_ = new QPushButton("Apply", box);
  squawk_apply_button_->setObjectName("squawk_apply_button");
  squawk_apply_button_->setFixedWidth(chars(squawk_apply_button_, 10));
  grid->addWidget(new QLabel("Squawk Code:", box), 0, 0);
  grid->addWidget(squawk_code_input_, 0, 1);
  grid->addWidget(squawk_apply_button_, 0, 2);
  transponder_display_ = entry(box, "transponder_display", 15, false, "0000");
  transponder_display_->setReadOnly(true);
  grid->addWidget(new QLabel("Transponder:", box), 1, 0);
  grid->addWidget(transponder_display_, 1, 1);
  grid->setColumnStretch(3, 1);
  return box;
}

QWidget* TarvikClientGUI::build_ferrolog_section() {
  auto* box = section("Ferrolog", left_column_);
  box->setObjectName("ferrolog_frame");
  auto* v = with_margin(new QVBoxLayout(box));
  ferrolog_checkbox_ = new QCheckBox("Create Ferrolog import file (CSV on depart / land)", box);
  ferrolog_checkbox_->setObjectName("ferrolog_checkbox");
  v->addWidget(ferrolog_checkbox_);
  return box;
}

// What the uplink is doing, so that the pilot need not read the console.
QWidget* TarvikClientGUI::build_flight_status_section() {
  auto* box = section("Flight status", left_column_);
  box->setObjectName("flight_status_frame");
  auto* grid = with_margin(new QGridLayout(box));
  const auto row = [&](int r, const char* caption, const char* name) {
    auto* value = new ElidedLabel(QString::fromUtf8("\u2014"), Qt::ElideRight, 0, box);
    value->setObjectName(name);
    grid->addWidget(new QLabel(caption, box), r, 0);
    grid->addWidget(value, r, 1);
    return value;
  };
  flight_phase_label_ = row(0, "Flight phase:", "flight_phase_label");
  altitude_label_ = row(1, "Altitude:", "altitude_label");
  ground_speed_label_ = row(2, "Ground speed:", "ground_speed_label");
  positions_label_ = row(3, "Positions:", "positions_label");
  last_send_label_ = row(4, "Last send:", "last_send_label");
  grid->setColumnStretch(1, 1);
  return box;
}

QWidget* TarvikClientGUI::build_flight_plan() {
  auto* box = section("Flight Plan", this);
  box->setObjectName("flight_plan_frame");
  box->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);  // its width follows its contents
  auto* v = with_margin(new QVBoxLayout(box));
  auto* grid = new QGridLayout();
  const auto pair = [&](int r, int c, const char* label, const char* name) {
    auto* l = new QLabel(label, box);
    l->setMinimumWidth(120);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* e = entry(box, name, 12, false);
    grid->addWidget(l, r, c * 3 + (c > 0 ? 1 : 0));
    grid->addWidget(e, r, c * 3 + (c > 0 ? 2 : 1), Qt::AlignLeft);
    return e;
  };
  grid->setColumnMinimumWidth(2, 15);
  departure_airport_entry_ = pair(0, 0, "Departure ARPT:", "departure_airport_entry");
  arrival_airport_entry_ = pair(0, 1, "Arrival ARPT:", "arrival_airport_entry");
  airplane_model_entry_ = pair(1, 0, "Aircraft model:", "airplane_model_entry");
  airplane_livery_entry_ = pair(1, 1, "Airline:", "airplane_livery_entry");
  callsign_entry_ = pair(2, 0, "Callsign:", "callsign_entry");
  cruise_altitude_entry_ = pair(2, 1, "Cruise Alt:", "cruise_altitude_entry");
  v->addLayout(grid);
  v->addSpacing(10);
  v->addWidget(new QLabel("Flight plan route:", box));
  flightplan_route_text_ = new QPlainTextEdit(box);
  flightplan_route_text_->setObjectName("flightplan_route_text");
  flightplan_route_text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  flightplan_route_text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  flightplan_route_text_->setFont(scaled_font("Consolas", 9));
  flightplan_route_text_->setMinimumSize(chars(flightplan_route_text_, 40),
                                         flightplan_route_text_->fontMetrics().lineSpacing() * 6 + 12);
  v->addWidget(flightplan_route_text_, 1);
  auto* buttons = new QHBoxLayout();
  const auto button = [&](const char* label, const char* name) {
    auto* b = new QPushButton(label, box);
    b->setObjectName(name);
    b->setFixedWidth(chars(b, 15));
    buttons->addWidget(b);
    return b;
  };
  save_button_ = button("Save", "save_button");
  connect_button_ = button("Connect", "connect_button");
  clear_log_button_ = button("Clear Log", "clear_log_button");
  buttons->addStretch(1);
  v->addLayout(buttons);
  return box;
}

bool TarvikClientGUI::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel && (watched == left_scroll_->viewport() || watched == left_column_)) {
    const int units = gui::wheel_scroll_units(static_cast<QWheelEvent*>(event)->angleDelta().y());
    QScrollBar* bar = left_scroll_->verticalScrollBar();
    bar->setValue(bar->value() + units * bar->singleStep());
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TarvikClientGUI::add_status_message(const std::string& message) {
  const QString line = "[" + QDateTime::currentDateTime().toString("HH:mm:ss") + "] " + qs(message) + "\n";
  QTextCursor cursor(status_text_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(line);
  QScrollBar* bar = status_text_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void TarvikClientGUI::clear_status() { status_text_->clear(); }

void TarvikClientGUI::update_server_status_left(bool connected, const std::string& message) {
  server_status_dot_left_->set_colours(QColor(connected ? "#00ff00" : "#ff0000"), QColor(connected ? "#00aa00" : "#aa0000"));
  server_status_label_left_->set_full_text(message.empty() ? (connected ? "Connected" : "Disconnected") : qs(message));
}

void TarvikClientGUI::update_sim_status(bool receiving, const std::string& message) {
  sim_status_dot_->set_colours(QColor(receiving ? "#00ff00" : "#888888"), QColor(receiving ? "#00aa00" : "#666666"));
  sim_status_label_->set_full_text(message.empty() ? (receiving ? "Receiving data" : "No data") : qs(message));
}

void TarvikClientGUI::apply_ip_rule() {
  fswidget_ip_entry_->setEnabled(gui::simulator_ip_enabled(fswidget_radio_->isChecked(), auto_detect_checkbox_->isChecked()));
}

void TarvikClientGUI::set_entries_enabled(bool enabled) {
  for (QLineEdit* e : {server_url_entry_, api_key_entry_, callsign_entry_, departure_airport_entry_, arrival_airport_entry_,
                       airplane_model_entry_, airplane_livery_entry_, cruise_altitude_entry_})
    e->setEnabled(enabled);
}

std::optional<efb::OwnFix> TarvikClientGUI::own_fix_for_tablet() const {
  if (atc_mode_enabled_) return std::nullopt;  // a controller has no aircraft to show
  const auto c = client();
  const auto source = c ? c->data_source() : shared_data_source_;
  if (!source) return std::nullopt;
  // The newest fix stays after the simulator falls silent: a frozen position is none.
  if (!source->is_receiving_data(tablet_ ? tablet_->fix_max_age_s() : 5.0)) return std::nullopt;
  const auto fix = source->get_latest_gps();
  if (!fix) return std::nullopt;
  efb::OwnFix own;
  own.callsign = server_callsign_.value_or(std::string());
  own.latitude = fix->latitude();
  own.longitude = fix->longitude();
  own.altitude_ft = fix->altitude();
  own.ground_speed_kt = fix->ground_speed();
  own.track_deg = fix->track();
  if (fix->source_type() == DataSourceType::FSWIDGET) own.vertical_speed_fpm = fix->vertical_speed();  // XGPS has none
  own.airborne = fix->ground_speed() >= 40.0;
  return own;
}

void TarvikClientGUI::update_ui_state() {
  // A connection that ended by itself (not by Disconnect) stops the tablet's traffic too.
  if (!is_connected() && tablet_ != nullptr) tablet_->connection_stopped();
  if (is_connected()) {
    connect_button_->setText("Disconnect");
    connect_button_->setEnabled(!disconnecting_);
    set_entries_enabled(false);
    ferrolog_checkbox_->setEnabled(false);
    flightplan_route_text_->setEnabled(false);
    fswidget_ip_entry_->setEnabled(false);
    fswidget_radio_->setEnabled(false);
    udp_radio_->setEnabled(false);
    auto_detect_checkbox_->setEnabled(false);
    return;
  }
  connect_button_->setText("Connect");
  connect_button_->setEnabled(true);
  set_entries_enabled(true);
  ferrolog_checkbox_->setEnabled(true);
  flightplan_route_text_->setEnabled(true);
  flightplan_finalized_ = false;
  fswidget_radio_->setEnabled(true);
  udp_radio_->setEnabled(true);
  auto_detect_checkbox_->setEnabled(true);
  toggle_atc_mode();
  apply_ip_rule();
  show_server_indicator();  // "Not connected", with the reason of a failed attempt
  if (udp_monitor_suspended_) {
    udp_monitor_suspended_ = false;
    // The connection's source saw the datagrams meanwhile: the monitor goes on from its last fix,
    // not from the last datagram before the connection.
    if (udp_takeover_source_ && udp_takeover_source_->get_latest_gps()) {
      const double last = udp_takeover_source_->last_gps_time();
      if (last > shared_->last_udp_time) shared_->last_udp_time = last;
    }
    udp_takeover_source_.reset();
    start_udp_monitor();
  }
}

void TarvikClientGUI::apply_connecting_state() {
  set_entries_enabled(false);
  ferrolog_checkbox_->setEnabled(false);
  fswidget_ip_entry_->setEnabled(false);
  fswidget_radio_->setEnabled(false);
  udp_radio_->setEnabled(false);
  auto_detect_checkbox_->setEnabled(false);
  for (QLineEdit* e : {atc_latitude_entry_, atc_longitude_entry_, atc_altitude_entry_, atc_heading_entry_, atc_ground_speed_entry_})
    e->setEnabled(false);
  flightplan_route_text_->setEnabled(false);
  flightplan_finalized_ = true;
  connect_button_->setText("Connecting...");
  connect_button_->setEnabled(false);
}

void TarvikClientGUI::toggle_atc_mode() {
  atc_mode_enabled_ = atc_mode_checkbox_->isChecked();
  const bool on = atc_mode_enabled_;
  for (QLineEdit* e : {atc_latitude_entry_, atc_longitude_entry_, atc_altitude_entry_, atc_heading_entry_, atc_ground_speed_entry_})
    e->setEnabled(on);
  fswidget_radio_->setEnabled(!on);
  udp_radio_->setEnabled(!on);
  auto_detect_checkbox_->setEnabled(!on);
  if (on) {
    fswidget_ip_entry_->setEnabled(false);
  } else {
    apply_ip_rule();
  }
  squawk_code_input_->setEnabled(!on);
  squawk_apply_button_->setEnabled(!on);
  ferrolog_checkbox_->setEnabled(!on);
  if (on) {
    update_sim_status(true, "ATC Mode: Fixed Position");
    add_status_message("ATC Mode enabled - Using fixed position");
  } else {
    update_sim_status(false, "Waiting for data...");
    add_status_message("ATC Mode disabled - Using simulator data source");
  }
}

gui::AtcValidation TarvikClientGUI::validate_atc_position() {
  const gui::AtcInputs in{str(atc_latitude_entry_->text()), str(atc_longitude_entry_->text()), str(atc_altitude_entry_->text()),
                          str(atc_heading_entry_->text()), str(atc_ground_speed_entry_->text())};
  gui::AtcValidation v = gui::validate_atc_position(atc_mode_enabled_, in);
  if (v.position) {
    atc_latitude_ = v.position->latitude;
    atc_longitude_ = v.position->longitude;
    atc_altitude_ = v.position->altitude;
    atc_heading_ = v.position->heading;
    atc_ground_speed_ = v.position->ground_speed;
    atc_vertical_speed_ = v.position->vertical_speed;
  }
  return v;
}

void TarvikClientGUI::apply_squawk_code() {
  const std::string code = TarvikClient::validate_and_pad_squawk_code(trimmed(squawk_code_input_));
  transponder_display_->setText(qs(code));
  current_squawk_code_ = code;
  if (is_connected())
    if (const auto c = client()) c->update_squawk_code(code);
  add_status_message("Squawk code applied: " + code);
}

void TarvikClientGUI::save_flightplan_route() {
  if (flightplan_finalized_) {
    add_status_message("Flight plan route is locked (already sent at connection)");
    return;
  }
  const std::string route_text(text::trim(str(flightplan_route_text_->toPlainText())));
  const std::string route = TarvikClient::sanitize_flightplan_route(route_text);
  if (route == "NO DATA") {
    add_status_message("Flight plan route saved: NO DATA (sanitized from input)");
  } else {
    add_status_message("Flight plan route saved: " + text::first_chars(route, 50) + "...");
  }
}

void TarvikClientGUI::update_callsign_display() {
  if (!trimmed(callsign_entry_).empty()) return;
  callsign_entry_->setText(server_callsign_ ? qs(*server_callsign_) : QString());
  callsign_entry_->setEnabled(false);
}

}  // namespace tarvik
