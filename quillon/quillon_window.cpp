#include "quillon_window.h"

#include <QCheckBox>
#include <QCompleter>
#include <QStringListModel>
#include <QListWidget>
#include <QSpinBox>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QAbstractTableModel>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

#include "bounded_join.h"
#include "builtin_airports.h"
#include "conflict_worker.h"
#include "conflicts.h"
#include "config_utils.h"
#include "elided_label.h"
#include "heap_release.h"
#include "event_loop_poster.h"
#include "http_session.h"
#include "json_limits.h"
#include "map_canvas.h"
#include "own_fix_share.h"
#include "settings_dialog.h"
#include "traffic_text.h"
#include "view_memory.h"
#include "terminal_debug.h"
#include "text_utils.h"

namespace tarvik::map {

namespace {

// Width of the Web Mercator world at the equator.
constexpr double EARTH_CIRCUMFERENCE_M = 40075016.686;
// The poll follows a moving centre only once it has moved this share of the radius: every
// change of the poller's centre sends a request at once.
constexpr double POLL_CENTRE_STEP = 0.1;
constexpr double POLL_CENTRE_MIN_STEP_NM = 1.0;
// A drag sends many moves; the poll centre follows once the map has settled.
constexpr int PAN_SETTLE_MS = 400;
constexpr int EXPIRE_INTERVAL_MS = 1000;
constexpr int REST_OF_REFRESH_MS = 1;
constexpr double AIRPORT_TIMEOUT_S = 5.0;
// Closing the window waits this long for a worker in a request, then lets it go: it ends with
// its request and posts nothing.
constexpr double WORKER_JOIN_S = 0.25;
constexpr std::size_t MAX_DETAIL_CHARS = 200;

// The alert thresholds the user set; read once, when the window is made.
ConflictDetector::Options configured_conflict_options() {
  ConflictDetector::Options options;
  const ConflictSeparation separation = get_conflict_separation();
  options.thresholds.lateral_nm = separation.lateral_nm;
  options.thresholds.vertical_ft = separation.vertical_ft;
  return options;
}

const char* const NOT_CONFIGURED_TEXT = "Not configured: no API key — put \"api_key\" in tarvik.json next to the program";

double system_clock_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string local_hms(double t) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(t * 1000.0))).toString("HH:mm:ss").toStdString();
}

std::string degrees_text(double value) { return text::format_fixed(value, 4); }

std::string position_text(double lat, double lon) { return degrees_text(lat) + ", " + degrees_text(lon); }

std::string distance_text(double nm) {
  return text::format_fixed(nm, nm < 100.0 ? 1 : 0) + " nm";
}

std::string whole(double v) { return std::to_string(std::llround(v)); }

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

using Poster = EventLoopPoster;

// Short-lived lookups (airports); joins are bounded and a late one is let go.
struct Lookups {
  struct Entry {
    BoundedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Entry> entries;
  // Set when the window goes: a request under way gives up at once.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  void start(std::function<void()> body) {
    prune();
    auto done = std::make_shared<std::atomic<bool>>(false);
    BoundedThread t([done, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception&) {
        // The body reports its own failures; nothing may end the process here.
      }
      *done = true;
    });
    entries.push_back({std::move(t), done});
  }
  void prune() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (*it->done) {
        it->thread.join();
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  void finish_all(double timeout_s) {
    *cancel = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (auto& e : entries) {
      if (!e.thread.join_until(deadline)) e.thread.detach();  // it owns what it touches; its post is dropped
    }
    entries.clear();
  }
};

struct AirportAnswer {
  std::optional<GeoPoint> position;
  std::string message;
};

std::optional<std::string> detail_of(const std::string& body) {
  const auto json = parse_json_bounded_or_discarded(body);
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find("detail");
  if (it == json.end() || it->is_null()) return std::nullopt;
  return text::first_chars(it->is_string() ? it->get<std::string>() : it->dump(), MAX_DETAIL_CHARS);
}

std::optional<double> number_member(const nlohmann::json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

AirportAnswer interpret_airport_answer(const HttpResult& r, const std::string& code) {
  if (!r.response) return {std::nullopt, "Airport lookup for " + code + " failed: " + r.error};
  const HttpResponse& response = *r.response;
  if (response.status == 404) return {std::nullopt, "Airport " + code + " not found in server database"};
  if (response.status == 401 || response.status == 403)
    return {std::nullopt, "Airport lookup for " + code + ": API key refused: " +
                              detail_of(response.body).value_or("HTTP " + std::to_string(response.status))};
  if (!response.is_2xx()) {
    const auto detail = detail_of(response.body);
    return {std::nullopt, "Airport lookup for " + code + " failed: HTTP " + std::to_string(response.status) +
                              (detail ? ": " + *detail : std::string())};
  }
  const auto json = parse_json_bounded_or_discarded(response.body);
  if (!json.is_object()) return {std::nullopt, "Airport lookup for " + code + ": the server's answer is not a JSON object"};
  const auto lat = number_member(json, "latitude");
  const auto lon = number_member(json, "longitude");
  if (!lat || !lon || *lat < -90.0 || *lat > 90.0 || *lon < -180.0 || *lon > 180.0)
    return {std::nullopt, "Airport " + code + ": the server's answer gives no position"};
  std::string message = "Centred on " + code;
  if (const auto it = json.find("name"); it != json.end() && it->is_string() && !text::trim(it->get<std::string>()).empty())
    message += " (" + text::first_chars(it->get<std::string>(), 80) + ")";
  return {GeoPoint{*lat, *lon}, message};
}

// To the hundredth: the query stays short and reads as what it is.
double radius_miles(int nm) { return std::round(nm * STATUTE_MILES_PER_NM * 100.0) / 100.0; }

bool is_airport_code(std::string_view s) {
  if (s.size() < 3 || s.size() > 4) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// One list row. The list is filled in the model's order, so Qt's own sorting stays off.
enum Column { COL_CALLSIGN = 0, COL_ALTITUDE, COL_SPEED, COL_DISTANCE, COL_MODEL, COL_ROUTE, COL_SQUAWK, COLUMN_COUNT };
// The altitude filter's bound that means "no bound".
constexpr int ANY_ALTITUDE = 0;
constexpr int MAX_FILTER_ALTITUDE_FT = 60000;
constexpr std::size_t MAX_LISTED_CONFLICTS = 20;
constexpr std::size_t MAX_CONFLICT_AIRCRAFT = 3000;
constexpr int KEY_ROLE = Qt::UserRole;

TrafficSortKey sort_key_of(int column) {
  switch (column) {
    case COL_ALTITUDE: return TrafficSortKey::altitude;
    case COL_SPEED: return TrafficSortKey::ground_speed;
    case COL_DISTANCE: return TrafficSortKey::distance;
    default: return TrafficSortKey::callsign;
  }
}

}  // namespace

CentreInput parse_centre_input(std::string_view input) {
  const std::string_view t = text::trim(input);
  CentreInput out;
  if (t.empty()) {
    out.error = "Type an airport code (e.g. EDDM) or a position \"lat, lon\" (e.g. 47.26, 11.35)";
    return out;
  }
  // Two numbers, split at a comma or else at blanks.
  std::optional<std::pair<std::string_view, std::string_view>> parts;
  if (const auto comma = t.find(','); comma != std::string_view::npos) {
    parts = {text::trim(t.substr(0, comma)), text::trim(t.substr(comma + 1))};
  } else if (const auto blank = t.find_first_of(" \t"); blank != std::string_view::npos) {
    parts = {text::trim(t.substr(0, blank)), text::trim(t.substr(blank + 1))};
  }
  if (parts) {
    const auto lat = text::parse_decimal(parts->first);
    const auto lon = text::parse_decimal(parts->second);
    if (!lat || !lon) {
      out.error = "Not a position: \"" + std::string(t) + "\" — write \"lat, lon\" in degrees, e.g. 47.26, 11.35";
      return out;
    }
    if (*lat < -90.0 || *lat > 90.0 || *lon < -180.0 || *lon > 180.0) {
      out.error = "Not a position: \"" + std::string(t) + "\" — latitude -90 to 90, longitude -180 to 180";
      return out;
    }
    out.position = GeoPoint{*lat, *lon};
    return out;
  }
  if (is_airport_code(t)) {
    out.airport_code = text::to_upper_ascii(t);
    return out;
  }
  out.error = "Not an airport code or a position: \"" + std::string(t) + "\"";
  return out;
}

namespace {

// The traffic list's rows over the window's model: only keys are kept, and a cell's text is
// made when the view asks for it, so sixteen thousand rows cost a vector of keys rather than
// a hundred thousand item texts.
class TrafficListModel : public QAbstractTableModel {
 public:
  explicit TrafficListModel(const TrafficModel& model, QObject* parent) : QAbstractTableModel(parent), model_(model) {
    headers_ = {"Callsign", "Altitude", "Speed", "Distance (centre)", "Model", "Route", "Squawk"};
  }

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : static_cast<int>(keys_.size()); }
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : COLUMN_COUNT; }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < COLUMN_COUNT)
      return headers_[section];
    return QAbstractTableModel::headerData(section, orientation, role);
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(keys_.size())) return {};
    const std::string& key = keys_[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    if (role == KEY_ROLE) return column == COL_CALLSIGN ? QVariant(qs(key)) : QVariant();
    if (role == Qt::TextAlignmentRole)
      return column == COL_CALLSIGN ? QVariant() : QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
    const TrafficAircraft* a = model_.find(key);
    if (!a) return {};
    switch (role) {
      case Qt::DisplayRole: return text(*a, column);
      case Qt::FontRole: {
        if (!a->own) return {};
        QFont f;
        f.setBold(true);
        return f;
      }
      case Qt::ToolTipRole: return column == COL_CALLSIGN && a->own ? QVariant(QStringLiteral("Own aircraft")) : QVariant();
      default: return {};
    }
  }

  QString text(const TrafficAircraft& a, int column) const {
    switch (column) {
      case COL_CALLSIGN: return qs(a.callsign.empty() ? "(" + a.icao_address + ")" : a.callsign);
      case COL_ALTITUDE: return qs(altitude_label(a.altitude_ft));
      case COL_SPEED: return qs(ground_speed_label(a.ground_speed_kt));
      case COL_DISTANCE:
        return origin_ ? qs(distance_text(distance_nm({origin_->latitude, origin_->longitude}, {a.latitude, a.longitude})))
                       : QStringLiteral("---");
      case COL_MODEL: return qs(traffic_details(a).model);
      case COL_ROUTE: return qs(route_text(traffic_details(a)));
      case COL_SQUAWK: return qs(traffic_details(a).squawk);
      default: return {};
    }
  }

  const std::vector<std::string>& keys() const { return keys_; }

  // New rows (or the same rows with new values) from the window's model, in this order.
  void set_rows(std::vector<std::string> keys, std::optional<GeoCentre> origin, const QString& distance_header) {
    origin_ = origin;
    if (headers_[COL_DISTANCE] != distance_header) {
      headers_[COL_DISTANCE] = distance_header;
      emit headerDataChanged(Qt::Horizontal, COL_DISTANCE, COL_DISTANCE);
    }
    if (keys == keys_) {
      if (!keys_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, COLUMN_COUNT - 1));
      return;
    }
    beginResetModel();
    keys_ = std::move(keys);
    endResetModel();
  }

  int row_of(const std::string& key) const {
    const auto it = std::find(keys_.begin(), keys_.end(), key);
    return it == keys_.end() ? -1 : static_cast<int>(it - keys_.begin());
  }

 private:
  const TrafficModel& model_;
  std::vector<std::string> keys_;
  std::optional<GeoCentre> origin_;
  QStringList headers_;
};

}  // namespace

struct QuillonWindow::Impl {
  QuillonWindow* q;
  QuillonOptions options;
  std::function<double()> clock;
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();
  std::unique_ptr<TrafficPoller> poller;
  Lookups lookups;
  std::shared_ptr<TrafficModel> retired_model;  // replaced by the last answer, for the poller to free

  std::string server_url;
  std::optional<std::string> api_key;
  TrafficModel model;

  // What the status line says.
  std::string state;
  std::string state_kind;  // the state without its time, so the console shows changes only
  std::optional<double> last_good_t;
  bool nothing_to_show_hint = true;  // waiting, or an empty answer

  bool follow = true;
  int radius = DEFAULT_RADIUS_NM;
  std::optional<GeoPoint> poll_centre;
  double last_world_px = 0.0;
  bool pan_stopped_follow = false;  // Home then takes the map back to following
  bool zoom_is_fit = true;  // the zoom shows the radius, until the user zooms
  unsigned airport_seq = 0;
  TrafficSort sort{TrafficSortKey::distance, false};
  int sort_column = COL_DISTANCE;
  std::string selected;
  bool list_dirty = false;  // the own fix moved since the list was filled

  QLineEdit* server_edit = nullptr;
  QPushButton* apply_button = nullptr;
  QPushButton* settings_button = nullptr;
  QLineEdit* centre_edit = nullptr;
  QPushButton* centre_button = nullptr;
  QCheckBox* follow_check = nullptr;
  QComboBox* radius_combo = nullptr;
  QLabel* centre_message = nullptr;
  QLabel* config_label = nullptr;
  MapCanvas* canvas = nullptr;
  QLabel* overlay = nullptr;
  QTreeView* list = nullptr;
  TrafficListModel* list_model = nullptr;
  QPlainTextEdit* details = nullptr;
  ElidedLabel* status = nullptr;
  QLabel* cursor_label = nullptr;
  QTimer* expire_timer = nullptr;
  QTimer* rest_timer = nullptr;  // the rest of an answer's refresh, after the map's
  double rest_of_refresh_at = 0.0;
  QTimer* pan_timer = nullptr;
  QTimer* fix_timer = nullptr;
  QCheckBox* scope_check = nullptr;
  QSpinBox* altitude_from = nullptr;
  QSpinBox* altitude_to = nullptr;
  QCheckBox* hide_ground_check = nullptr;
  QListWidget* conflict_list = nullptr;
  QStringListModel* completions = nullptr;
  std::unique_ptr<ConflictWorker> conflict_worker;  // made once the window can take posts
  std::size_t conflict_total = 0;  // of the last detection, beyond the alerts it reported

  std::unique_ptr<OwnFixReader> fix_reader;
  std::optional<OwnFix> last_shared_fix;
  std::optional<GeoPoint> atc_position;
  bool scope_by_atc = false;  // the scope came with a controller's position, not from the user
  // The last good answer, told with what the map now draws of it.
  struct OkAnswer {
    double time = 0.0;
    std::size_t listed = 0;
    std::size_t skipped = 0;
    std::string radius_text;
  };
  std::optional<OkAnswer> ok_answer;

  explicit Impl(QuillonWindow* window, QuillonOptions o) : q(window), options(std::move(o)) {
    // Each answer of thousands of aircraft makes and frees lists of megabytes; mapped apart,
    // they leave nothing resident behind them.
    map_large_blocks_apart();
    clock = options.clock ? options.clock : std::function<double()>(system_clock_s);
    if (!options.server_url) options.server_url = options.poller.server_url;
    if (!options.api_key) options.api_key = options.poller.api_key;
    server_url = options.server_url ? *options.server_url : get_server_url();
    api_key = options.api_key ? options.api_key : get_grisom_api_key();
    model.set_own_api_key(api_key ? std::optional<std::string_view>(*api_key) : std::nullopt);
  }

  double now() const { return clock(); }

  bool has_key() const { return api_key && !text::trim(*api_key).empty(); }

  // ---- building ----

  void build() {
    auto* root = new QVBoxLayout(q);
    root->setContentsMargins(6, 6, 6, 6);
    root->setSpacing(4);

    auto* bar = new QHBoxLayout;
    bar->setSpacing(6);
    bar->addWidget(new QLabel("Server:", q));
    server_edit = new QLineEdit(qs(server_url), q);
    server_edit->setObjectName("server_url_entry");
    server_edit->setMinimumWidth(160);
    bar->addWidget(server_edit, 3);
    apply_button = new QPushButton("Apply", q);
    apply_button->setObjectName("apply_server_button");
    bar->addWidget(apply_button);
    bar->addSpacing(10);
    bar->addWidget(new QLabel("Centre:", q));
    centre_edit = new QLineEdit(q);
    centre_edit->setObjectName("centre_entry");
    centre_edit->setPlaceholderText("ICAO code or lat, lon");
    centre_edit->setMinimumWidth(120);
    completions = new QStringListModel(q);
    auto* completer = new QCompleter(completions, q);
    completer->setObjectName("centre_completer");
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setFilterMode(Qt::MatchContains);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    centre_edit->setCompleter(completer);
    bar->addWidget(centre_edit, 2);
    centre_button = new QPushButton("Centre", q);
    centre_button->setObjectName("centre_button");
    bar->addWidget(centre_button);
    bar->addSpacing(10);
    follow_check = new QCheckBox("Follow own aircraft", q);
    follow_check->setObjectName("follow_own_checkbox");
    follow_check->setChecked(follow);
    bar->addWidget(follow_check);
    bar->addSpacing(10);
    bar->addWidget(new QLabel("Radius:", q));
    radius_combo = new QComboBox(q);
    radius_combo->setObjectName("radius_combo");
    for (int nm : RADIUS_CHOICES_NM) radius_combo->addItem(QString::number(nm) + " nm", nm);
    radius_combo->setCurrentIndex(radius_combo->findData(radius));
    bar->addWidget(radius_combo);
    root->addLayout(bar);

    auto* scope_bar = new QHBoxLayout;
    scope_bar->setSpacing(6);
    scope_check = new QCheckBox("Scope", q);
    scope_check->setObjectName("scope_checkbox");
    scope_check->setToolTip("The controller's radar view: dark, range rings round the ATC position, data blocks");
    scope_bar->addWidget(scope_check);
    scope_bar->addSpacing(10);
    scope_bar->addWidget(new QLabel("Altitude from", q));
    const auto altitude_box = [this](const char* name) {
      auto* box = new QSpinBox(q);
      box->setObjectName(name);
      box->setRange(ANY_ALTITUDE, MAX_FILTER_ALTITUDE_FT);
      box->setSingleStep(1000);
      box->setSuffix(" ft");
      box->setSpecialValueText("any");
      box->setValue(ANY_ALTITUDE);
      box->setKeyboardTracking(false);
      return box;
    };
    altitude_from = altitude_box("altitude_from_spin");
    scope_bar->addWidget(altitude_from);
    scope_bar->addWidget(new QLabel("to", q));
    altitude_to = altitude_box("altitude_to_spin");
    scope_bar->addWidget(altitude_to);
    scope_bar->addSpacing(10);
    hide_ground_check = new QCheckBox("Hide ground traffic", q);
    hide_ground_check->setObjectName("hide_ground_checkbox");
    scope_bar->addWidget(hide_ground_check);
    scope_bar->addStretch(1);
    root->addLayout(scope_bar);

    centre_message = new QLabel(q);
    centre_message->setObjectName("centre_message_label");
    centre_message->setWordWrap(true);
    centre_message->hide();
    root->addWidget(centre_message);
    config_label = new QLabel(q);
    config_label->setObjectName("config_problems_label");
    config_label->setWordWrap(true);
    config_label->setStyleSheet("color: #a04000;");
    config_label->hide();
    root->addWidget(config_label);

    auto* split = new QSplitter(Qt::Horizontal, q);
    split->setObjectName("map_splitter");
    canvas = new MapCanvas(split);
    canvas->setObjectName("map_canvas");
    canvas->setMinimumSize(320, 240);
    overlay = new QLabel(canvas);
    overlay->setObjectName("map_overlay");
    overlay->setAlignment(Qt::AlignCenter);
    overlay->setWordWrap(true);
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->setStyleSheet("background: rgba(255, 255, 255, 210); color: #202020; border: 1px solid #909090; padding: 8px;");
    split->addWidget(canvas);

    auto* side = new QSplitter(Qt::Vertical, split);
    auto* list_box = new QWidget(side);
    auto* list_layout = new QVBoxLayout(list_box);
    list_layout->setContentsMargins(0, 0, 0, 0);
    list_layout->setSpacing(2);
    conflict_list = new QListWidget(list_box);
    conflict_list->setObjectName("conflict_list");
    conflict_list->setStyleSheet("QListWidget { color: #d00000; font-weight: bold; }");
    conflict_list->setSelectionMode(QAbstractItemView::SingleSelection);
    conflict_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    conflict_list->setTextElideMode(Qt::ElideRight);
    conflict_list->hide();
    list_layout->addWidget(conflict_list);
    list = new QTreeView(list_box);
    list_layout->addWidget(list, 1);
    list->setObjectName("traffic_list");
    list_model = new TrafficListModel(model, list);
    list->setModel(list_model);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSortingEnabled(false);
    list->header()->setSectionsClickable(true);
    list->header()->setSortIndicatorShown(true);
    list->header()->setSortIndicator(sort_column, Qt::AscendingOrder);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(COL_CALLSIGN, QHeaderView::Stretch);
    list->header()->setMinimumSectionSize(40);
    const int digit = list->fontMetrics().horizontalAdvance('0');
    list->setColumnWidth(COL_ALTITUDE, digit * 9);
    list->setColumnWidth(COL_SPEED, digit * 8);
    list->setColumnWidth(COL_DISTANCE, digit * 15);
    list->setColumnWidth(COL_MODEL, digit * 7);
    list->setColumnWidth(COL_ROUTE, digit * 13);
    list->setColumnWidth(COL_SQUAWK, digit * 7);
    details = new QPlainTextEdit(side);
    details->setObjectName("details_view");
    details->setReadOnly(true);
    details->setPlaceholderText("Select an aircraft in the list or on the map");
    side->addWidget(list_box);
    side->addWidget(details);
    side->setStretchFactor(0, 3);
    side->setStretchFactor(1, 2);
    split->addWidget(side);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    split->setSizes({760, 320});
    root->addWidget(split, 1);

    auto* bottom = new QHBoxLayout;
    status = new ElidedLabel({}, Qt::ElideRight, 60, q);
    status->setObjectName("status_label");
    bottom->addWidget(status, 1);
    // Shown while no key is configured: the launcher's settings dialog, here.
    settings_button = new QPushButton("Settings\u2026", q);
    settings_button->setObjectName("open_settings_button");
    settings_button->hide();
    bottom->addWidget(settings_button);
    QObject::connect(settings_button, &QPushButton::clicked, q, [this] {
      settings::open_settings_dialog(q, [this] {
        if (const auto key = get_grisom_api_key(); key && !has_key()) connect_to(get_server_url(), key);
      });
    });
    cursor_label = new QLabel(q);
    cursor_label->setObjectName("cursor_label");
    cursor_label->setMinimumWidth(cursor_label->fontMetrics().horizontalAdvance("-00.0000, -000.0000 "));
    cursor_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bottom->addWidget(cursor_label);
    root->addLayout(bottom);

    expire_timer = new QTimer(q);
    expire_timer->setInterval(EXPIRE_INTERVAL_MS);
    // A timer, not a post: the event loop's own timers and the map's paint come first.
    rest_timer = new QTimer(q);
    rest_timer->setSingleShot(true);
    rest_timer->setInterval(REST_OF_REFRESH_MS);
    pan_timer = new QTimer(q);
    pan_timer->setSingleShot(true);
    pan_timer->setInterval(PAN_SETTLE_MS);
    fix_timer = new QTimer(q);
    fix_timer->setInterval(std::max(50, options.own_fix_poll_ms));

    canvas->installEventFilter(q);
  }

  void wire() {
    QObject::connect(apply_button, &QPushButton::clicked, q, [this] { apply_server(); });
    QObject::connect(server_edit, &QLineEdit::returnPressed, q, [this] { apply_server(); });
    QObject::connect(centre_button, &QPushButton::clicked, q, [this] { centre_from_field(); });
    QObject::connect(centre_edit, &QLineEdit::returnPressed, q, [this] { centre_from_field(); });
    QObject::connect(centre_edit, &QLineEdit::textEdited, q, [this](const QString& t) { update_completions(t); });
    QObject::connect(centre_edit->completer(), qOverload<const QString&>(&QCompleter::activated), q, [this](const QString& entry) {
      // The entry's code alone in the field, then centre there.
      centre_edit->setText(entry.section(QStringLiteral("  "), 0, 0));
      centre_from_field();
    });
    QObject::connect(follow_check, &QCheckBox::toggled, q, [this](bool on) {
      if (on) {
        start_following();
      } else {
        stop_following();
      }
    });
    QObject::connect(radius_combo, qOverload<int>(&QComboBox::currentIndexChanged), q, [this](int index) {
      if (index >= 0) set_radius(radius_combo->itemData(index).toInt());
    });
    QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, q, [this] { list_selection_changed(); });
    QObject::connect(list, &QAbstractItemView::doubleClicked, q, [this](const QModelIndex& index) {
      if (const auto* a = model.find(list_model->index(index.row(), COL_CALLSIGN).data(KEY_ROLE).toString().toStdString()))
        centre_at({a->latitude, a->longitude}, "Centred on " + (a->callsign.empty() ? a->key : a->callsign));
    });
    QObject::connect(list->header(), &QHeaderView::sectionClicked, q, [this](int column) { sort_by(column); });
    QObject::connect(expire_timer, &QTimer::timeout, q, [this] { expire(); });
    QObject::connect(rest_timer, &QTimer::timeout, q, [this] { refresh_all_but_the_map(rest_of_refresh_at); });
    QObject::connect(fix_timer, &QTimer::timeout, q, [this] { read_shared_fix(); });
    QObject::connect(scope_check, &QCheckBox::toggled, q, [this](bool on) {
      scope_by_atc = false;
      apply_scope(on);
    });
    QObject::connect(altitude_from, qOverload<int>(&QSpinBox::valueChanged), q, [this](int) { apply_filter(); });
    QObject::connect(altitude_to, qOverload<int>(&QSpinBox::valueChanged), q, [this](int) { apply_filter(); });
    QObject::connect(hide_ground_check, &QCheckBox::toggled, q, [this](bool) { apply_filter(); });
    QObject::connect(conflict_list, &QListWidget::itemClicked, q, [this](QListWidgetItem* item) {
      select(item->data(KEY_ROLE).toString().toStdString(), /*from_list=*/false);
    });
    QObject::connect(pan_timer, &QTimer::timeout, q, [this] {
      if (!follow) update_poll_centre(canvas->centre(), false);
      update_ok_state();
    });

    canvas->on_selected = [this](const std::string& key) { select(key, /*from_list=*/false); };
    canvas->on_user_moved = [this] { user_moved(); };
    canvas->on_airport_selected = [this](std::size_t index) {
      const auto all = builtin_airports().all();
      if (index >= all.size()) return;
      const Airport& a = all[index];
      std::string text = "Airport " + a.display_code() + ": " + a.name;
      if (!a.iata.empty() && a.iata != a.display_code()) text += " (" + a.iata + ")";
      if (a.elevation_ft) text += ", elevation " + std::to_string(*a.elevation_ft) + " ft";
      show_centre_message(text, false);
    };
    canvas->on_home = [this] {
      last_world_px = canvas->view().world_px;
      if (pan_stopped_follow) {
        start_following();
      } else if (!follow) {
        update_poll_centre(canvas->centre(), false);
      }
    };
    canvas->on_cursor = [this](std::optional<GeoPoint> p) {
      cursor_label->setText(p ? qs(position_text(p->lat, p->lon)) : QString());
    };
  }

  void start_poller() {
    TrafficPoller::Options po = options.poller;
    po.server_url = server_url;
    po.api_key = api_key.value_or(std::string());
    po.radius_miles = radius_miles(radius);
    const GeoPoint c = poll_centre.value_or(canvas->centre());
    po.latitude = c.lat;
    po.longitude = c.lon;
    poll_centre = c;
    if (!po.clock) po.clock = clock;
    if (po.join_timeout_s == TRAFFIC_JOIN_TIMEOUT_S) po.join_timeout_s = WORKER_JOIN_S;
    po.prepare_model = true;
    poller = std::make_unique<TrafficPoller>(
        [poster = poster, impl = this](const TrafficPollResult& result) {
          poster->post([impl, result] { impl->apply_result(result); });
        },
        std::move(po));
    poller->start();
  }

  void load_world() {
    canvas->set_airports(&builtin_airports());
    try {
      canvas->set_world(load_builtin_world());
    } catch (const std::exception& e) {
      add_config_line(std::string("The built-in map could not be read (") + e.what() + "); traffic is shown without coastlines");
    }
  }

  void add_config_line(const std::string& line) {
    QString t = config_label->text();
    if (!t.isEmpty()) t += '\n';
    t += qs(line);
    config_label->setText(t);
    config_label->show();
  }

  // ---- state ----

  void set_state(const std::string& kind, const std::string& shown, bool hint) {
    state = shown;
    nothing_to_show_hint = hint;
    status->set_full_text(qs(state));
    if (settings_button != nullptr) settings_button->setVisible(kind == NOT_CONFIGURED_TEXT);
    if (kind != state_kind) {
      state_kind = kind;
      terminal_debug_print("quillon", "[DEBUG QUILLON] " + shown);
    }
    update_overlay();
  }

  std::string with_last_good(const std::string& s) const {
    return last_good_t ? s + " — last good answer " + local_hms(*last_good_t) : s;
  }

  void show_waiting() {
    if (!has_key()) {
      set_state(NOT_CONFIGURED_TEXT, NOT_CONFIGURED_TEXT, false);
    } else {
      const std::string s = "Waiting for the first answer from " + traffic_base_url(server_url);
      set_state(s, s, true);
    }
  }

  void apply_result(const TrafficPollResult& r) {
    if (!poller || r.server_url != traffic_base_url(server_url)) return;  // an answer for an earlier server
    if (r.state == TrafficPollState::not_configured && has_key()) return;  // from the switch of server and key
    if (options.on_traffic_answer) options.on_traffic_answer(r);
    const double t = now();
    switch (r.state) {
      case TrafficPollState::ok: {
        if (r.model) {
          // Built on the poller's thread: only swapped in here, the old one freed there once
          // the window has done with this answer.
          if (retired_model) poller->retire(std::move(retired_model));
          retired_model = std::make_shared<TrafficModel>(std::move(model));
          model = std::move(*r.model);
        } else {
          model.update(r.aircraft, r.time);
        }
        last_good_t = r.time;
        ok_answer = OkAnswer{r.time, r.listed, r.skipped, whole(r.radius_miles / STATUTE_MILES_PER_NM) + " nm"};
        break;
      }
      case TrafficPollState::not_configured:
        ok_answer.reset();
        set_state(NOT_CONFIGURED_TEXT, NOT_CONFIGURED_TEXT, false);
        break;
      case TrafficPollState::unreachable: {
        ok_answer.reset();
        const std::string s = "Server unreachable: " + r.reason;
        set_state(s, with_last_good(s), false);
        break;
      }
      case TrafficPollState::key_refused: {
        ok_answer.reset();
        const std::string s = "API key refused: " + r.reason;
        set_state(s, with_last_good(s), false);
        break;
      }
      case TrafficPollState::bad_answer: {
        ok_answer.reset();
        const std::string s = "Bad answer from the server: " + r.reason;
        set_state(s, with_last_good(s), false);
        break;
      }
    }
    model.expire(t);
    follow_own();
    if (r.state == TrafficPollState::ok) {
      // The map first; the list, the alerts and the status line a moment later, so that the
      // window answers in between rather than doing all of it for thousands of aircraft at once.
      canvas->set_traffic(model, t);
      update_ring_centre();
      update_overlay();
      rest_of_refresh_at = t;
      rest_timer->start();
    } else {
      refresh(t);
    }
  }

  // The ok state, with what the map draws now: after a pan or a filter the count follows.
  void update_ok_state() {
    if (!ok_answer) return;
    const DrawnCounts c = canvas->drawn_counts();
    const std::string skipped = ok_answer->skipped > 0 ? plural(ok_answer->skipped, "entry", "entries") + " skipped" : "";
    if (ok_answer->listed == 0 && c.aircraft == 0 && c.stations == 0) {
      const std::string s = "No traffic within " + ok_answer->radius_text + (skipped.empty() ? "" : " (" + skipped + ")");
      set_state(s, s, true);
      return;
    }
    std::string parts = plural(c.aircraft, "aircraft", "aircraft");
    if (c.stations > 0) parts += ", " + plural(c.stations, "station", "stations");
    if (c.filtered > 0) parts += ", " + std::to_string(c.filtered) + " hidden by the filter";
    if (c.unlabelled > 0) parts += ", " + std::to_string(c.unlabelled) + " unlabelled";
    // The pairs drawn, or all of them when the detection reported only the first.
    const std::size_t conflicts = conflict_total > MAX_REPORTED_ALERTS ? conflict_total : c.conflicts;
    if (conflicts > 0) parts += ", " + plural(conflicts, "conflict", "conflicts");
    if (!skipped.empty()) parts += ", " + skipped;
    set_state("ok", "Last update " + local_hms(ok_answer->time) + " (" + parts + ")", false);
  }

  // ---- conflicts ----

  void update_conflicts(double t) {
    std::vector<ConflictTarget> targets;
    targets.reserve(model.size());
    for (const auto& [key, a] : model.all()) {
      if (a.station || !a.altitude_ft || !a.track_deg || !a.ground_speed_kt) continue;
      if (!(model.opacity(a, t) > 0.0)) continue;
      AircraftMotion m;
      m.latitude_deg = a.latitude;
      m.longitude_deg = a.longitude;
      m.altitude_ft = *a.altitude_ft;
      m.track_deg = *a.track_deg;
      m.ground_speed_kt = *a.ground_speed_kt;
      m.vertical_speed_fpm = a.vertical_speed_fpm.value_or(0.0);
      m.on_ground = likely_on_ground(a);
      targets.push_back({key, m});
    }
    // Past a few thousand aircraft the pairs to examine grow with the crowd's square: the
    // nearest ones to the own aircraft (else the centre) are watched, the far rest not.
    if (targets.size() > MAX_CONFLICT_AIRCRAFT) {
      const GeoPoint origin = own_position().value_or(canvas->centre());
      std::vector<std::pair<double, std::size_t>> by_distance;
      by_distance.reserve(targets.size());
      for (std::size_t i = 0; i < targets.size(); ++i)
        by_distance.emplace_back(distance_nm(origin, {targets[i].motion.latitude_deg, targets[i].motion.longitude_deg}), i);
      std::nth_element(by_distance.begin(), by_distance.begin() + static_cast<std::ptrdiff_t>(MAX_CONFLICT_AIRCRAFT),
                       by_distance.end());
      by_distance.resize(MAX_CONFLICT_AIRCRAFT);
      std::vector<ConflictTarget> nearest;
      nearest.reserve(MAX_CONFLICT_AIRCRAFT);
      for (const auto& [d, i] : by_distance) nearest.push_back(std::move(targets[i]));
      targets = std::move(nearest);
    }
    if (conflict_worker) conflict_worker->submit(std::move(targets), t);
  }

  void conflicts_found(const std::vector<ConflictAlert>& alerts, std::size_t total) {
    conflict_total = total;
    std::vector<ConflictMark> marks;
    marks.reserve(alerts.size());
    for (const ConflictAlert& al : alerts)
      marks.push_back({al.first_id, al.second_id, al.prediction.time_to_cpa_s, al.prediction.inside_now});
    canvas->set_conflicts(std::move(marks));
    fill_conflict_list(alerts);
    update_ok_state();
  }

  std::string name_of(const std::string& key) const {
    const TrafficAircraft* a = model.find(key);
    if (!a) return key;
    return a->callsign.empty() ? a->icao_address : a->callsign;
  }

  void fill_conflict_list(const std::vector<ConflictAlert>& all) {
    const std::vector<ConflictAlert> alerts(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), MAX_LISTED_CONFLICTS)));
    QStringList rows;
    for (const ConflictAlert& al : alerts) {
      const auto& pr = al.prediction;
      const std::string when = pr.inside_now ? std::string("now") : "in " + whole(pr.time_to_cpa_s) + " s";
      rows << qs("Conflict " + name_of(al.first_id) + " – " + name_of(al.second_id) + ": " + when + ", " +
                 distance_text(pr.lateral_nm_at_cpa) + " " + whole(pr.vertical_ft_at_cpa) + " ft at closest");
    }
    QStringList keys;
    for (const ConflictAlert& al : alerts) keys << qs(al.first_id);
    const std::size_t more = std::max(conflict_total, all.size()) - alerts.size();
    if (more > 0) {
      rows << qs("… and " + plural(more, "more conflict", "more conflicts"));
      keys << QString();
    }
    bool same = conflict_list->count() == rows.size();
    for (int i = 0; same && i < rows.size(); ++i) same = conflict_list->item(i)->text() == rows[i];
    if (!same) {
      conflict_list->clear();
      for (int i = 0; i < rows.size(); ++i) {
        auto* item = new QListWidgetItem(rows[i], conflict_list);
        item->setToolTip(rows[i]);
        item->setData(KEY_ROLE, keys[i]);
      }
    }
    conflict_list->setVisible(!alerts.empty());
    if (!alerts.empty()) {
      const int row = std::max(conflict_list->sizeHintForRow(0), conflict_list->fontMetrics().height() + 2);
      const int h = row * std::min<int>(4, conflict_list->count()) + 2 * conflict_list->frameWidth() + 2;
      conflict_list->setFixedHeight(h);
    }
  }

  // ---- the shared own fix, the scope, the filter, the remembered view ----

  void read_shared_fix() {
    if (!fix_reader) return;
    const auto fix = fix_reader->read(now());
    if (!fix) {
      update_own_message();
      return;
    }
    if (last_shared_fix && *last_shared_fix == *fix) return;  // the client has not written a newer one
    last_shared_fix = fix;
    if (fix->fixed_position) {
      // A controller's client: the scope round the ATC position, once per position (a pan
      // the controller makes afterwards stays).
      if (!atc_position || atc_position->lat != fix->latitude || atc_position->lon != fix->longitude)
        q->set_atc_position(fix->latitude, fix->longitude);
      return;
    }
    q->set_own_fix(fix->latitude, fix->longitude, fix->altitude_ft, fix->ground_speed_kt, fix->track_deg, fix->t);
  }

  // While following without an own aircraft, say how to get one.
  void update_own_message() {
    const bool missing = follow && !own_position();
    const bool shown = centre_message->text() == OWN_NOT_FOUND_TEXT;
    if (missing && centre_message->text().isEmpty()) {
      show_centre_message(OWN_NOT_FOUND_TEXT, false);
    } else if (!missing && shown) {
      show_centre_message({}, false);
    }
  }

  void apply_scope(bool on) {
    if (scope_check->isChecked() != on) {
      const QSignalBlocker block(scope_check);
      scope_check->setChecked(on);
    }
    canvas->set_style(on ? MapStyle::scope : MapStyle::map);
    update_ring_centre();
  }

  // Rings round the controller's position, else the own aircraft, else the centre.
  void update_ring_centre() {
    std::optional<GeoPoint> c = atc_position;
    if (!c) c = own_position();
    canvas->set_ring_centre(c);
  }

  void apply_filter() {
    TrafficFilter f;
    if (altitude_from->value() != ANY_ALTITUDE) f.min_altitude_ft = altitude_from->value();
    if (altitude_to->value() != ANY_ALTITUDE) f.max_altitude_ft = altitude_to->value();
    f.hide_ground = hide_ground_check->isChecked();
    canvas->set_filter(f);
    update_ok_state();
  }

  // Kept when the window closes only: a write flushed to the disk after every pan could
  // stall the window on a busy disk, for a file whose loss costs a view.
  void remember_view() {
    if (!options.view_file) return;
    const RememberedView v{canvas->centre(), radius};
    if (last_remembered && *last_remembered == v) return;
    const std::string error = write_view_file(*options.view_file, v);
    if (error.empty()) {
      last_remembered = v;
    } else {
      terminal_debug_print("quillon", "[DEBUG QUILLON] The view could not be kept: " + error);
    }
  }
  std::optional<RememberedView> last_remembered;

  void restore_view() {
    if (!options.view_file) return;
    const auto v = read_view_file(*options.view_file);
    if (!v) return;
    last_remembered = v;
    if (v->radius_nm != radius) {
      radius = v->radius_nm;
      if (radius_combo->findData(radius) < 0) radius_combo->addItem(QString::number(radius) + " nm", radius);
      const QSignalBlocker block(radius_combo);
      radius_combo->setCurrentIndex(radius_combo->findData(radius));
    }
    canvas->set_centre(v->centre);
    poll_centre = v->centre;
  }

  void expire() {
    const double t = now();
    const TrafficModel::Expired changed = model.expire_counting(t);
    // Fading moves on every second; while nothing fades, goes or loses a trail point the map
    // keeps what it has, which with thousands of aircraft saves a layout a second.
    if (changed.aircraft > 0 || changed.trail_points > 0 || changed.fading) canvas->set_traffic(model, t);
    if (changed.aircraft > 0 || list_dirty) refresh_list();
    refresh_details(t);
    update_ok_state();
    update_overlay();
  }

  void refresh(double t) {
    canvas->set_traffic(model, t);
    refresh_all_but_the_map(t);
  }

  void refresh_all_but_the_map(double t) {
    rest_timer->stop();
    update_conflicts(t);
    update_ring_centre();
    refresh_list();
    refresh_details(t);
    update_ok_state();
    update_own_message();
    update_overlay();
    if (retired_model && poller) poller->retire(std::move(retired_model));
  }

  void update_overlay() {
    if (!model.empty()) {
      overlay->hide();
      return;
    }
    QString text = qs(state);
    if (nothing_to_show_hint)
      text += "\n\nDrag the map, or type an airport code or \"lat, lon\" above and press Centre.";
    overlay->setText(text);
    place_overlay();
    overlay->show();
    overlay->raise();
  }

  void place_overlay() { place_overlay(canvas->size()); }

  void place_overlay(QSize size) {
    overlay->setFixedWidth(std::max(std::min(size.width() - 40, 460), 120));
    overlay->setFixedHeight(std::max(overlay->heightForWidth(overlay->width()), overlay->sizeHint().height()));
    overlay->move((size.width() - overlay->width()) / 2, (size.height() - overlay->height()) / 2);
  }

  // ---- centre, following, radius ----

  std::optional<GeoPoint> own_position() const {
    const TrafficAircraft* own = model.own_aircraft();
    if (!own) return std::nullopt;
    return GeoPoint{own->latitude, own->longitude};
  }

  void follow_own() {
    if (!follow) return;
    update_own_message();
    if (const auto p = own_position()) {
      canvas->set_centre(*p);
      if (zoom_is_fit) fit_radius();  // Mercator's scale changes with the latitude
      last_world_px = canvas->view().world_px;
      update_poll_centre(*p, false);
    }
  }

  void start_following() {
    follow = true;
    pan_stopped_follow = false;
    ++airport_seq;  // a lookup under way no longer moves the map
    if (!follow_check->isChecked()) {
      const QSignalBlocker block(follow_check);
      follow_check->setChecked(true);
    }
    follow_own();
    canvas->set_traffic(model, now());
  }

  void stop_following() {
    follow = false;
    if (centre_message->text() == OWN_NOT_FOUND_TEXT) show_centre_message({}, false);
    if (follow_check->isChecked()) {
      const QSignalBlocker block(follow_check);
      follow_check->setChecked(false);
    }
  }

  void update_poll_centre(GeoPoint p, bool force) {
    if (!poller) {
      poll_centre = p;  // the first poll goes there
      return;
    }
    const double step = std::max(POLL_CENTRE_MIN_STEP_NM, radius * POLL_CENTRE_STEP);
    if (!force && poll_centre && distance_nm(*poll_centre, p) < step) return;
    poll_centre = p;
    poller->set_centre(p.lat, p.lon);
  }

  void centre_at(GeoPoint p, const std::string& message) {
    canvas->set_marked_airport(std::nullopt);
    stop_following();
    pan_stopped_follow = false;
    ++airport_seq;
    canvas->set_centre(p);
    if (zoom_is_fit) fit_radius();
    last_world_px = canvas->view().world_px;
    update_poll_centre(p, true);
    show_centre_message(message, false);
    refresh(now());
  }

  void user_moved() {
    const double world_px = canvas->view().world_px;
    const bool zoomed = world_px != last_world_px;
    last_world_px = world_px;
    if (follow && zoomed && own_position()) {
      // A zoom while following stays on the own aircraft.
      canvas->set_centre(*own_position());
      return;
    }
    if (zoomed) {
      zoom_is_fit = false;
      pan_timer->start();
    }
    if (!zoomed) {
      if (follow) pan_stopped_follow = true;
      stop_following();
      ++airport_seq;
    }
    if (!follow) pan_timer->start();
  }

  void fit_radius() { fit_radius(canvas->view().width_px, canvas->view().height_px); }

  void fit_radius(double width_px, double height_px) {
    const MapView& v = canvas->view();
    const double span_px = std::max(100.0, std::min(width_px, height_px) * 0.9);
    const double metres_per_px = 2.0 * radius * METRES_PER_NM / span_px;
    const double cos_lat = std::max(0.05, std::cos(v.centre.lat * std::numbers::pi / 180.0));
    canvas->set_zoom_world_px(EARTH_CIRCUMFERENCE_M * cos_lat / metres_per_px);
    last_world_px = canvas->view().world_px;
  }

  void set_radius(int nm) {
    if (nm <= 0 || nm == radius) return;
    radius = nm;
    zoom_is_fit = true;
    canvas->set_ring_radii_nm({nm * 0.2, nm * 0.5, static_cast<double>(nm)});
    fit_radius();
    if (poller) poller->set_radius(radius_miles(nm));
  }

  void show_centre_message(const std::string& message, bool error) {
    centre_message->setText(qs(message));
    centre_message->setStyleSheet(error ? "color: #b00020;" : "");
    centre_message->setVisible(!message.empty());
  }

  // The built-in table first: ICAO, IATA, a name, a completer's entry ("EDDM  Munich Airport"),
  // or a name's beginning that only one airport has.
  const Airport* find_offline(const std::string& typed) const {
    const AirportTable& table = builtin_airports();
    std::string text(text::trim(typed));
    if (const auto two = text.find("  "); two != std::string::npos) text = text.substr(0, two);
    if (text.empty()) return nullptr;
    if (const Airport* a = table.find(text)) return a;
    const auto matches = table.complete(text, 2);
    if (matches.size() == 1) return matches.front();
    return nullptr;
  }

  void update_completions(const QString& typed) {
    QStringList entries;
    for (const Airport* a : builtin_airports().complete(text::trim(typed.toStdString()), 12)) {
      QString entry = qs(a->display_code()) + "  " + qs(a->name);
      if (!a->iata.empty()) entry += " (" + qs(a->iata) + ")";
      entries << entry;
    }
    completions->setStringList(entries);
  }

  void centre_on_airport(const Airport& a) {
    const AirportTable& table = builtin_airports();
    const std::size_t index = static_cast<std::size_t>(&a - table.all().data());
    centre_at(a.position(), "Centred on " + a.display_code() + " (" + a.name + ")");
    canvas->set_marked_airport(index);
  }

  void centre_from_field() {
    const std::string typed = centre_edit->text().toStdString();
    const CentreInput in = parse_centre_input(typed);
    if (in.position) {
      centre_at(*in.position, "Centred on " + position_text(in.position->lat, in.position->lon));
      return;
    }
    if (const Airport* a = find_offline(typed)) {
      centre_on_airport(*a);
      return;
    }
    if (in.airport_code.empty()) {
      show_centre_message(in.error, true);
      return;
    }
    if (!has_key()) {
      show_centre_message("Airport lookup for " + in.airport_code + " needs an API key: put \"api_key\" in tarvik.json", true);
      return;
    }
    const unsigned seq = ++airport_seq;
    show_centre_message("Looking up " + in.airport_code + "…", false);
    const std::string base = traffic_base_url(server_url);
    const std::string key = *api_key;
    const std::string ca_file = options.poller.ca_file;
    const std::string code = in.airport_code;
    lookups.start([poster = poster, impl = this, cancel = lookups.cancel, seq, base, key, ca_file, code] {
      HttpSession::Options so;
      so.default_headers = {{"X-API-Key", key}, {"Content-Type", "application/json"}};
      so.ca_file = ca_file;
      HttpSession session(std::move(so));
      const AirportAnswer answer =
          interpret_airport_answer(session.get(base + "/api/airport", {{"icao_code", code}}, AIRPORT_TIMEOUT_S, cancel.get()), code);
      if (*cancel) return;  // the window is gone
      poster->post([impl, seq, answer] { impl->airport_answered(seq, answer); });
    });
  }

  void airport_answered(unsigned seq, const AirportAnswer& answer) {
    if (seq != airport_seq) return;  // the user has moved on
    if (answer.position) {
      centre_at(*answer.position, answer.message);
      canvas->set_marked_airport(std::nullopt);
    } else {
      show_centre_message(answer.message, true);
    }
  }

  void apply_server() {
    const std::string url(text::trim(server_edit->text().toStdString()));
    if (url.empty()) {
      server_edit->setText(qs(server_url));
      return;
    }
    connect_to(url, api_key);
  }

  void connect_to(const std::string& url, std::optional<std::string> key) {
    server_url = url;
    api_key = std::move(key);
    server_edit->setText(qs(server_url));
    model.clear();
    model.set_own_api_key(api_key ? std::optional<std::string_view>(text::trim(*api_key)) : std::nullopt);
    last_good_t.reset();
    ++airport_seq;
    show_waiting();
    if (poller) {
      // The poller takes the two one at a time: with the key cleared in between, no request
      // carries the old key to the new server or the new key to the old one.
      poller->set_api_key(std::nullopt);
      poller->set_server_url(server_url);
      poller->set_api_key(api_key.value_or(std::string()));
    }
    refresh(now());
  }

  // ---- list, selection, details ----

  std::optional<GeoCentre> distance_origin() const {
    if (const auto p = own_position()) return GeoCentre{p->lat, p->lon};
    const GeoPoint c = canvas->centre();
    return GeoCentre{c.lat, c.lon};
  }

  void sort_by(int column) {
    if (column == sort_column) {
      sort.descending = !sort.descending;
    } else {
      sort_column = column;
      sort = {sort_key_of(column), false};
    }
    list->header()->setSortIndicator(sort_column, sort.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    refresh_list();
  }

  void refresh_list() {
    list_dirty = false;
    const auto origin = distance_origin();
    const std::vector<const TrafficAircraft*> rows = model.sorted_refs(sort, origin);
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const auto* a : rows) keys.push_back(a->key);
    {
      const QSignalBlocker block(list->selectionModel());
      const int scrolled = list->verticalScrollBar()->value();
      const bool reset = keys != list_model->keys();
      list_model->set_rows(std::move(keys), origin,
                           own_position() ? QStringLiteral("Distance (own)") : QStringLiteral("Distance (centre)"));
      if (reset) list->verticalScrollBar()->setValue(scrolled);
    }
    if (!selected.empty() && !model.find(selected)) {
      selected.clear();
      canvas->select("");
    }
    mark_selected_in_list();
  }

  QModelIndex index_of(const std::string& key) const {
    const int row = key.empty() ? -1 : list_model->row_of(key);
    return row < 0 ? QModelIndex() : list_model->index(row, COL_CALLSIGN);
  }

  void mark_selected_in_list() {
    const QSignalBlocker block(list->selectionModel());
    const QModelIndex index = index_of(selected);
    if (!index.isValid()) {
      list->selectionModel()->clear();
      return;
    }
    if (!list->selectionModel()->isRowSelected(index.row(), {}) || list->currentIndex().row() != index.row())
      list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }

  void list_selection_changed() {
    const auto rows = list->selectionModel()->selectedRows(COL_CALLSIGN);
    const std::string key = rows.isEmpty() ? std::string() : rows.front().data(KEY_ROLE).toString().toStdString();
    select(key, /*from_list=*/true);
  }

  void select(const std::string& key, bool from_list) {
    selected = model.find(key) ? key : std::string();
    canvas->select(selected);
    if (!from_list) {
      mark_selected_in_list();
      if (const QModelIndex index = index_of(selected); index.isValid()) list->scrollTo(index);
    }
    refresh_details(now());
  }

  void refresh_details(double t) {
    const TrafficAircraft* a = selected.empty() ? nullptr : model.find(selected);
    const QString text = a ? qs(details_text(*a, t)) : QString();
    if (details->toPlainText() != text) details->setPlainText(text);
  }

  std::string details_text(const TrafficAircraft& a, double t) const {
    std::string s;
    const auto line = [&s](const std::string& name, const std::string& value) { s += name + ": " + value + "\n"; };
    line("Callsign", a.callsign.empty() ? "(none)" : a.callsign);
    line("ICAO address", a.icao_address.empty() ? "(none)" : a.icao_address);
    if (a.own) s += "Own aircraft\n";
    line("Position", position_text(a.latitude, a.longitude));
    line("Altitude", a.altitude_ft ? altitude_label(a.altitude_ft) + " (" + whole(*a.altitude_ft) + " ft)" : "---");
    line("Ground speed", ground_speed_label(a.ground_speed_kt));
    if (a.track_deg) line("Track", whole(*a.track_deg) + "°" + (a.track_derived ? " (from its trail)" : ""));
    if (a.heading_deg) line("Heading", whole(*a.heading_deg) + "°");
    if (a.vertical_speed_fpm) line("Vertical speed", whole(*a.vertical_speed_fpm) + " fpm");
    if (a.squawk_code) line("Squawk", *a.squawk_code);
    if (a.station) s += "Controller's station\n";
    if (a.aircraft_model) line("Model", *a.aircraft_model);
    if (a.departure) line("Departure", *a.departure);
    if (a.arrival) line("Arrival", *a.arrival);
    if (const auto origin = own_position(); origin && !a.own)
      line("Distance from own aircraft", distance_text(distance_nm(*origin, {a.latitude, a.longitude})));
    if (a.last_update) line("Server's last report", local_hms(*a.last_update));
    line("Heard", whole(a.age(t)) + " s ago");
    line("Trail", plural(a.trail.size(), "point", "points"));
    for (const auto& [name, value] : a.extra.items())
      line(name, text::first_chars(value.is_string() ? value.get<std::string>() : value.dump(), MAX_DETAIL_CHARS));
    if (!s.empty()) s.pop_back();
    return s;
  }
};

QuillonWindow::QuillonWindow(QuillonOptions options, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(this, std::move(options))) {
  Impl& d = *impl_;
  d.poster->target = this;
  d.conflict_worker = std::make_unique<ConflictWorker>(
      d.options.conflicts.value_or(configured_conflict_options()), [poster = d.poster, impl = impl_.get()](std::vector<ConflictAlert> alerts, std::size_t total, double) {
        auto shared = std::make_shared<const std::vector<ConflictAlert>>(std::move(alerts));
        poster->post([impl, shared, total] { impl->conflicts_found(*shared, total); });
      });
  if (!d.options.embedded) setWindowTitle("Quillon — Tarvik traffic map");
  d.build();
  d.wire();
  d.load_world();
  // A window of its own reports unusable configuration files; inside another window the host does.
  const auto problems = d.options.embedded
                            ? config_file_problems()
                            : report_config_file_problems();
  for (const auto& p : problems) d.add_config_line(p.message);
  d.restore_view();
  d.canvas->set_ring_radii_nm({d.radius * 0.2, d.radius * 0.5, static_cast<double>(d.radius)});
  d.fit_radius();
  if (d.options.own_fix_folder) {
    d.fix_reader = std::make_unique<OwnFixReader>(*d.options.own_fix_folder);
    d.fix_timer->start();
    QTimer::singleShot(0, this, [this] { impl_->read_shared_fix(); });
  }
  d.update_own_message();
  d.show_waiting();
  d.refresh(d.now());
  // The first poll goes out from the event loop, so a centre or fix given right after
  // construction is what it asks about.
  QTimer::singleShot(0, this, [this] { impl_->start_poller(); });
  d.expire_timer->start();
}

QuillonWindow::~QuillonWindow() {
  impl_->remember_view();
  impl_->poster->detach();
  impl_->conflict_worker.reset();
  impl_->expire_timer->stop();
  impl_->rest_timer->stop();
  impl_->fix_timer->stop();
  impl_->pan_timer->stop();
  if (impl_->poller) impl_->poller->stop();
  impl_->lookups.finish_all(WORKER_JOIN_S);
  // The children go after impl_: nothing they signal while going may reach it.
  for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
  // The list's rows read the traffic model, which goes with impl_.
  delete impl_->list;
  impl_->list = nullptr;
  impl_->list_model = nullptr;
  impl_->canvas->on_selected = {};
  impl_->canvas->on_user_moved = {};
  impl_->canvas->on_cursor = {};
  impl_->canvas->on_home = {};
  impl_->canvas->on_airport_selected = {};
  impl_->canvas->removeEventFilter(this);
}

bool QuillonWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == impl_->canvas && event->type() == QEvent::Resize) {
    const QSize size = static_cast<QResizeEvent*>(event)->size();
    if (impl_->zoom_is_fit && size.width() > 0 && size.height() > 0) impl_->fit_radius(size.width(), size.height());
    impl_->place_overlay(size);
  }
  return QWidget::eventFilter(watched, event);
}

void QuillonWindow::set_connection(const std::string& server_url, const std::string& api_key) {
  impl_->connect_to(server_url, api_key);
}

void QuillonWindow::centre_on(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return;
  impl_->centre_at({clamp_latitude(lat), wrap_longitude(lon)}, {});
}

void QuillonWindow::follow_own_aircraft() {
  // A pilot again: the controller's position and the scope that came with it go.
  impl_->atc_position.reset();
  if (impl_->scope_by_atc) impl_->apply_scope(false);
  impl_->scope_by_atc = false;
  impl_->start_following();
}

void QuillonWindow::set_atc_position(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return;
  impl_->atc_position = GeoPoint{clamp_latitude(lat), wrap_longitude(lon)};
  if (!scope()) impl_->scope_by_atc = true;
  impl_->apply_scope(true);
  centre_on(lat, lon);
}

void QuillonWindow::set_scope(bool on) { impl_->apply_scope(on); }

bool QuillonWindow::set_route(const std::string& departure_code, const std::string& arrival_code) {
  const AirportTable& table = builtin_airports();
  const Airport* dep = departure_code.empty() ? nullptr : table.find_icao(departure_code);
  const Airport* arr = arrival_code.empty() ? nullptr : table.find_icao(arrival_code);
  if (!dep && !departure_code.empty()) dep = table.find_iata(departure_code);
  if (!arr && !arrival_code.empty()) arr = table.find_iata(arrival_code);
  if (!dep || !arr) {
    impl_->canvas->set_route(std::nullopt);
    return false;
  }
  impl_->canvas->set_route(FlightRoute{dep->display_code(), dep->position(), arr->display_code(), arr->position()});
  return true;
}
bool QuillonWindow::scope() const { return impl_->canvas->style() == MapStyle::scope; }

void QuillonWindow::set_own_fix(double lat, double lon, double alt_ft, double gs_kt, double track_deg, double t) {
  Impl& d = *impl_;
  const std::size_t before = d.model.size();
  d.model.set_own_position(lat, lon, alt_ft, gs_kt, track_deg, t);
  if (d.poller) d.poller->add_own_fix({lat, lon, alt_ft, gs_kt, track_deg, t});
  d.follow_own();
  const double now = d.now();
  d.canvas->set_traffic(d.model, now);
  // A feed may come many times a second: the list's distances follow with the next tick.
  if (d.model.size() != before) {
    d.refresh(now);
  } else {
    d.list_dirty = true;
  }
}

MapCanvas* QuillonWindow::canvas() const { return impl_->canvas; }
const TrafficModel& QuillonWindow::traffic() const { return impl_->model; }
std::string QuillonWindow::state_text() const { return impl_->state; }
bool QuillonWindow::following() const { return impl_->follow; }
int QuillonWindow::radius_nm() const { return impl_->radius; }

}  // namespace tarvik::map
