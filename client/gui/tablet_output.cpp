#include "tablet_output.h"

#include <QCheckBox>
#include <QVBoxLayout>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "event_loop_poster.h"
#include "projection.h"

namespace tarvik {

namespace {

constexpr double MILES_PER_NM = 1.150779;
// The poll follows the aircraft once it has moved this share of the radius from the poll's centre.
constexpr double RECENTRE_SHARE = 0.25;
// Traffic this far beyond the tablet's radius is not kept: it could not be sent before the next answer.
constexpr double KEEP_MARGIN_NM = 20.0;
// While the tablet polls itself, the map's answers must cover its radius with this much to spare.
constexpr double COVER_AGAIN_SHARE = 0.8;

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

TabletOutput::TabletOutput(OwnFixSource own_fix, TabletOutputOptions options, QWidget* parent)
    : QWidget(parent),
      own_fix_(std::move(own_fix)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::function<double()>(wall_clock)),
      poster_(std::make_shared<EventLoopPoster>()),
      sender_(std::make_unique<efb::EfbSender>()) {
  poster_->target = this;
  settings_ = options_.settings ? *options_.settings : efb::efb_settings_from_config(&config_problem_);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  check_ = new QCheckBox("Traffic to tablet", this);
  check_->setObjectName("efb_output_check");
  check_->setToolTip(
      "Sends the network's aircraft near you once a second to a moving-map app on this network "
      "(GDL90 on UDP 4000, or XTRAFFIC on UDP 49002), as tarvik.json's efb_output sets it");
  check_->setChecked(settings_.enabled);
  status_ = new QLabel(this);
  status_->setObjectName("efb_output_status");
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_->setWordWrap(true);
  column->addWidget(check_);
  column->addWidget(status_);
  timer_ = new QTimer(this);
  timer_->setInterval(options_.tick_ms);
  QObject::connect(timer_, &QTimer::timeout, this, [this] { tick(); });
  QObject::connect(check_, &QCheckBox::toggled, this, [this](bool on) {
    settings_.enabled = on;
    update_poller();
    tick();
  });
  if (!config_problem_.empty()) status_->setToolTip(qs("tarvik.json: " + config_problem_));
  tick();
}

TabletOutput::~TabletOutput() {
  poster_->detach();
  if (poller_) poller_->stop();
}

bool TabletOutput::enabled() const { return settings_.enabled; }

void TabletOutput::set_enabled(bool on) { check_->setChecked(on); }

std::string TabletOutput::status_text() const { return status_->text().toStdString(); }

void TabletOutput::connection_started(const std::string& server_url, const std::string& api_key, bool shared_traffic) {
  connection_stopped();
  connected_ = true;
  shared_traffic_ = shared_traffic;
  shared_covers_ = true;
  server_url_ = server_url;
  api_key_ = api_key;
  own_address_ = efb::own_address_for_key(api_key);
  update_poller();
  tick();
}

void TabletOutput::connection_stopped() {
  if (!connected_ && !poller_ && traffic_.empty()) return;
  connected_ = false;
  if (poller_) poller_->stop();
  poller_.reset();
  poll_centre_.reset();
  traffic_.clear();
  server_problem_.reset();
  timer_->stop();
  tick();
}

void TabletOutput::take_answer(const map::TrafficPollResult& result) {
  if (!connected_) return;
  if (shared_traffic_) {
    // The map's view may be elsewhere or smaller than the tablet's radius: then the tablet asks
    // the server itself until the map's answers cover it again.
    const auto own = own_fix_ ? own_fix_() : std::nullopt;
    bool covers = shared_covers_;
    if (own && result.state == map::TrafficPollState::ok) {
      const double reach_nm = map::distance_nm({own->latitude, own->longitude}, {result.latitude, result.longitude}) +
                              settings_.radius_nm;
      // With a margin before the map's answers are trusted again, so a pilot near the edge
      // does not start and stop a poller with every answer.
      const double poll_nm = result.radius_miles / MILES_PER_NM;
      covers = reach_nm <= (shared_covers_ ? poll_nm : COVER_AGAIN_SHARE * poll_nm);
    }
    if (covers != shared_covers_) {
      shared_covers_ = covers;
      update_poller();
    }
    // While the tablet polls itself, a failing map answer says nothing about its own.
    if (poller_ && result.state != map::TrafficPollState::ok) return;
  }
  take_traffic(result);
}

void TabletOutput::take_traffic(const map::TrafficPollResult& result) {
  if (!connected_) return;
  if (result.state != map::TrafficPollState::ok) {
    server_problem_ = result.reason.empty() ? std::string("no answer") : result.reason;
    return;
  }
  server_problem_.reset();
  // The map's poller may hand over a whole model of many thousand aircraft: each is found by
  // its address, and only those the tablet could be sent are kept.
  std::unordered_map<std::uint32_t, std::size_t> index;
  index.reserve(traffic_.size());
  for (std::size_t k = 0; k < traffic_.size(); ++k) index.emplace(traffic_[k].target.address, k);
  const auto own = own_fix_ ? own_fix_() : std::nullopt;
  const double keep_nm = settings_.radius_nm + KEEP_MARGIN_NM;
  const auto take = [&](const std::optional<efb::Target>& target, double heard) {
    if (!target) return;
    if (own && map::distance_nm({own->latitude, own->longitude}, {target->latitude, target->longitude}) > keep_nm) return;
    if (const auto it = index.find(target->address); it != index.end()) {
      efb::TrafficItem& item = traffic_[it->second];
      item = {*target, std::max(item.heard_t, heard)};
      return;
    }
    index.emplace(target->address, traffic_.size());
    traffic_.push_back({*target, heard});
  };
  for (const map::TrafficReport& report : result.aircraft) take(efb::target_from_report(report), result.time);
  // A poller that builds the model itself hands that over instead of the list, each aircraft
  // with when the server last reported it anew.
  if (result.aircraft.empty() && result.model) {
    for (const auto& [key, aircraft] : result.model->all()) {
      // Out of reach: not worth making a target of (a whole map's model may be handed over).
      if (own && map::distance_nm({own->latitude, own->longitude}, {aircraft.latitude, aircraft.longitude}) > keep_nm)
        continue;
      take(efb::target_from_aircraft(aircraft), aircraft.heard_t);
    }
  }
}

void TabletOutput::update_poller() {
  const bool want = connected_ && settings_.enabled && (!shared_traffic_ || !shared_covers_);
  if (!want) {
    if (poller_) poller_->stop();
    poller_.reset();
    poll_centre_.reset();
    return;
  }
  const auto own = own_fix_ ? own_fix_() : std::nullopt;
  if (!own) return;  // polled once there is somewhere to poll around
  const map::GeoPoint here{own->latitude, own->longitude};
  if (poller_) {
    if (poll_centre_ && map::distance_nm(*poll_centre_, here) > settings_.radius_nm * RECENTRE_SHARE) {
      poll_centre_ = here;
      poller_->set_centre(here.lat, here.lon);
    }
    return;
  }
  map::TrafficPoller::Options po = options_.poller;
  po.server_url = server_url_;
  po.api_key = api_key_;
  po.latitude = here.lat;
  po.longitude = here.lon;
  po.radius_miles = settings_.radius_nm * MILES_PER_NM;
  if (!po.clock) po.clock = clock_;
  poll_centre_ = here;
  poller_ = std::make_unique<map::TrafficPoller>(
      [poster = poster_, self = this](const map::TrafficPollResult& result) {
        poster->post([self, result] { self->take_traffic(result); });
      },
      std::move(po));
  poller_->start();
}

void TabletOutput::set_status(const std::string& kind, const std::string& text) {
  status_->setText(qs(text));
  if (kind != status_kind_) {
    const bool first = status_kind_.empty();
    status_kind_ = kind;
    if (!first && options_.on_change) options_.on_change(text);
  }
}

void TabletOutput::tick() {
  if (!settings_.enabled) {
    timer_->stop();
    set_status("off", "Tablet: off");
    return;
  }
  if (!connected_) {
    timer_->stop();
    set_status("idle", "Tablet: not connected");
    return;
  }
  if (!timer_->isActive()) timer_->start();
  update_poller();
  const double now = clock_();
  std::optional<efb::OwnFix> own = own_fix_ ? own_fix_() : std::nullopt;
  if (own) own->address = own_address_;
  // Forget what can no longer go out.
  std::erase_if(traffic_, [&](const efb::TrafficItem& item) { return now - item.heard_t > efb::TRAFFIC_TIMEOUT_S; });
  const efb::EfbSender::Result sent = sender_->send_second(settings_, own, traffic_, now);
  if (!sent.failure.empty()) {
    set_status("failed", "Tablet: send failed: " + sent.failure);
  } else if (!own) {
    set_status("nofix", "Tablet: no fix");
  } else if (server_problem_ && sent.aircraft == 0) {
    set_status("server", "Tablet: server unreachable (" + *server_problem_ + ")");
  } else {
    set_status("ok", efb::sending_text(settings_, sent.aircraft));
  }
}

}  // namespace tarvik
