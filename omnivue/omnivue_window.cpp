#include "omnivue_window.h"

#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <mutex>
#include <stdexcept>

#include "dpi_qt.h"
#include "net.h"

namespace tarvik::omnivue {

// The feed and how it is replaced. Shared with the client window's detection thread, which
// may still run the hook while the window goes.
struct OmnivueWindow::Feed {
  SimulatorDataSource::Options base;
  net::Waker closing;       // ends a discovery scan when the window goes
  std::mutex choose_mutex;  // one choice at a time, held through discovery and start
  mutable std::mutex mutex;  // guards the three below, never held while a source starts or stops
  std::shared_ptr<SimulatorDataSource> source;
  unsigned long long generation = 0;
  bool closed = false;

  std::shared_ptr<SimulatorDataSource> current(unsigned long long* gen = nullptr) const {
    const std::lock_guard lock(mutex);
    if (gen != nullptr) *gen = generation;
    return source;
  }

  std::shared_ptr<SimulatorDataSource> make(bool use_fswidget, const std::string& fswidget_ip, bool auto_detect) const {
    SimulatorDataSource::Options o = base;
    o.source_type = use_fswidget ? DataSourceType::FSWIDGET : DataSourceType::UDP;
    o.fswidget_ip = fswidget_ip.empty() ? "localhost" : fswidget_ip;
    o.auto_detect = auto_detect;
    return std::make_shared<SimulatorDataSource>(std::move(o));
  }

  // Whether the running source already gives what the user chose.
  static bool serves(const SimulatorDataSource& s, bool use_fswidget, const std::string& fswidget_ip, bool auto_detect) {
    if (!s.running()) return false;  // a stopped source is not started again
    // A UDP source listens on all interfaces; detection would only name the sender.
    if (!use_fswidget) return s.source_type() == DataSourceType::UDP;
    if (s.source_type() != DataSourceType::FSWIDGET) return false;
    // The server found earlier still answers: scanning again would find it first anyway.
    if (auto_detect) return s.auto_detect() && s.is_receiving_data();
    return s.fswidget_ip() == (fswidget_ip.empty() ? "localhost" : fswidget_ip);
  }

  std::shared_ptr<SimulatorDataSource> choose(bool use_fswidget, const std::string& fswidget_ip, bool auto_detect) {
    const std::lock_guard choosing(choose_mutex);
    auto running = current();
    if (running && serves(*running, use_fswidget, fswidget_ip, auto_detect)) return running;
    // First, so that the port is free again (and an FSWidget server has one client).
    if (running) running->stop();
    auto next = make(use_fswidget, fswidget_ip, auto_detect);
    next->start();  // discovery runs here; throws when the port cannot be bound
    {
      const std::lock_guard lock(mutex);
      if (!closed) {
        source = next;
        ++generation;
        return next;
      }
    }
    next->stop();
    throw std::runtime_error("the window is closing");
  }

  void close() {
    closing.signal();
    std::shared_ptr<SimulatorDataSource> last;
    {
      const std::lock_guard lock(mutex);
      closed = true;
      last = source;
    }
    if (last) last->stop();
  }
};

OmnivueWindow::OmnivueWindow(OmnivueOptions options, QWidget* parent)
    : QWidget(parent), feed_(std::make_shared<Feed>()) {
  setObjectName("omnivue_window");
  feed_->base = std::move(options.source);
  if (feed_->base.discovery.stop == nullptr) feed_->base.discovery.stop = &feed_->closing;
  // What the client window itself would listen on before any connection.
  const auto first = feed_->make(false, "localhost", false);
  feed_->source = first;
  feed_->generation = 1;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("omnivue_tabs");
  layout->addWidget(tabs_);

  // The client window's frame is in place first: its scaling goes to this top-level window.
  auto* client_page = new QWidget();
  client_page->setObjectName("client_page");
  tabs_->addTab(client_page, "Connect");
  options.map.embedded = true;
  // One poller per connection: the map's answers feed the tablet output as well.
  options.map.on_traffic_answer = [this](const map::TrafficPollResult& r) {
    if (client_ != nullptr) client_->tablet_output()->take_answer(r);
  };
  options.client.tablet_traffic_shared = true;
  map_ = new map::QuillonWindow(std::move(options.map));
  tabs_->addTab(map_, "Map");

  // The client window's own monitor is released right after it starts: on a port of its own
  // meanwhile, so the simulator's port is bound by the feed alone.
  options.client.udp_monitor_port = 0;
  client_ = new TarvikClientGUI(
      client_page, first,
      [this](const std::string& server_url, const std::string& api_key, std::optional<double> lat,
             std::optional<double> lon) { on_connected(server_url, api_key, lat, lon); },
      // Without detection the hook runs at once on the event loop, while this window lives. A
      // detection runs it on a worker that may outlive the window: that one holds the feed only.
      [this, feed = feed_](bool use_fswidget, const std::string& fswidget_ip, bool auto_detect) {
        if (!auto_detect) return get_simulator_data_source(use_fswidget, fswidget_ip, auto_detect);
        return feed->choose(use_fswidget, fswidget_ip, auto_detect);
      },
      std::move(options.client));
  // The window shows the shared feed's data instead.
  client_->stop_udp_monitor();
  try {
    first->start();
  } catch (const std::exception& e) {
    client_->add_status_message("Warning: Could not listen for Aerofly data on port " +
                                std::to_string(first->udp_port()) + ": " + e.what());
  }

  if (isWindow()) {
    setWindowTitle(APP_NAME);
    apply_window_geometry(this, get_safe_window_geometry(this, BASE_WIDTH, BASE_HEIGHT, client_->scale_factor(), true));
  }

  feed_timer_ = new QTimer(this);
  feed_timer_->setInterval(options.feed_interval_ms);
  QObject::connect(feed_timer_, &QTimer::timeout, this, [this] { feed_map(); });
  feed_timer_->start();
  feed_map();
}

OmnivueWindow::~OmnivueWindow() {
  feed_timer_->stop();
  feed_->closing.signal();  // a detection under way gives up now
  delete client_;           // its workers go before the feed they read
  client_ = nullptr;
  feed_->close();
}

std::shared_ptr<SimulatorDataSource> OmnivueWindow::data_source() const { return feed_->current(); }

std::shared_ptr<SimulatorDataSource> OmnivueWindow::get_simulator_data_source(bool use_fswidget,
                                                                              const std::string& fswidget_ip,
                                                                              bool auto_detect) {
  // A controller sends a fixed position: the uplink takes no feed, and the map keeps its own.
  if (!auto_detect && client_ != nullptr && client_->atc_mode_enabled()) return feed_->current();
  return feed_->choose(use_fswidget, fswidget_ip, auto_detect);
}

void OmnivueWindow::on_connected(const std::string& server_url, const std::string& api_key,
                                 std::optional<double> observer_lat, std::optional<double> observer_lon) {
  map_->set_connection(server_url, api_key);
  if (observer_lat && observer_lon) {
    // A controller: the scope, its rings round the ATC position.
    map_->set_atc_position(*observer_lat, *observer_lon);
    map_->set_route({}, {});
  } else {
    // The flight's airports as entered: the route and the distance to go, when both are known.
    const auto entry = [this](const char* name) {
      const auto* e = client_ != nullptr ? client_->findChild<QLineEdit*>(name) : nullptr;
      return e != nullptr ? e->text().trimmed().toStdString() : std::string();
    };
    map_->set_route(entry("departure_airport_entry"), entry("arrival_airport_entry"));
    map_->follow_own_aircraft();
  }
}

void OmnivueWindow::feed_map() {
  // A controller has no aircraft of its own: the server's picture alone.
  if (client_ == nullptr || client_->atc_mode_enabled()) return;
  unsigned long long generation = 0;
  const auto source = feed_->current(&generation);
  if (!source) return;
  const double t = source->last_gps_time();
  const auto fix = source->get_latest_gps();
  if (!fix || (generation == last_fed_generation_ && t == last_fed_time_)) return;
  last_fed_generation_ = generation;
  last_fed_time_ = t;
  map_->set_own_fix(fix->latitude(), fix->longitude(), fix->altitude(), fix->ground_speed(), fix->track(), t);
}

}  // namespace tarvik::omnivue
