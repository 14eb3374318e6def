// "Traffic to tablet": the network's traffic near the own aircraft, once a second, to the
// moving-map app on the pilot's tablet (GDL90, XTRAFFIC or both). The check box, the line that
// says what goes out, and what drives it: a traffic poller of the connection (or the answers of
// one the window already has) and the simulator's newest fix. Event-loop thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "efb_output.h"
#include "projection.h"
#include "traffic_poller.h"

class QCheckBox;
class QLabel;
class QTimer;

namespace tarvik {

struct EventLoopPoster;

struct TabletOutputOptions {
  // Absent: `efb_output` of tarvik.json.
  std::optional<efb::EfbSettings> settings;
  map::TrafficPoller::Options poller{};  // tests shorten the interval, set ca_file
  std::function<double()> clock{};       // seconds since the epoch; the wall clock by default
  int tick_ms = 1000;
  // A fix older than this is no fix: nothing goes out around a position the simulator no
  // longer gives.
  double fix_max_age_s = 5.0;
  // Each change of what goes out, once (the window's messages).
  std::function<void(const std::string& line)> on_change{};
};

class TabletOutput : public QWidget {
 public:
  using OwnFixSource = std::function<std::optional<efb::OwnFix>()>;

  TabletOutput(OwnFixSource own_fix, TabletOutputOptions options = {}, QWidget* parent = nullptr);
  ~TabletOutput() override;
  TabletOutput(const TabletOutput&) = delete;
  TabletOutput& operator=(const TabletOutput&) = delete;

  // A connection began: the server to ask and the key (which also names the own aircraft).
  // `shared_traffic`: the window's own poller hands its answers to take_answer, so none is
  // started while those answers cover the tablet's radius around the own aircraft.
  void connection_started(const std::string& server_url, const std::string& api_key, bool shared_traffic = false);
  // Disconnected: nothing more goes out, the traffic heard so far is forgotten.
  void connection_stopped();
  // An answer of the window's traffic poller of this connection.
  void take_answer(const map::TrafficPollResult& result);
  // Whether this polls the server itself (no shared answers, or they do not cover the radius).
  bool polls_itself() const { return poller_ != nullptr; }

  bool enabled() const;
  void set_enabled(bool on);
  const efb::EfbSettings& settings() const { return settings_; }
  std::string status_text() const;
  QCheckBox* check_box() const { return check_; }
  double fix_max_age_s() const { return options_.fix_max_age_s; }
  // Sends one second's worth now (the timer calls it).
  void tick();

 private:
  void update_poller();
  void take_traffic(const map::TrafficPollResult& result);
  void set_status(const std::string& kind, const std::string& text);

  OwnFixSource own_fix_;
  TabletOutputOptions options_;
  efb::EfbSettings settings_;
  std::string config_problem_;
  std::function<double()> clock_;
  std::shared_ptr<EventLoopPoster> poster_;
  QCheckBox* check_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* timer_ = nullptr;
  std::unique_ptr<efb::EfbSender> sender_;
  std::unique_ptr<map::TrafficPoller> poller_;
  bool connected_ = false;
  bool shared_traffic_ = false;
  bool shared_covers_ = true;  // the newest shared answer covers the tablet's radius around the own aircraft
  std::string server_url_;
  std::string api_key_;
  std::uint32_t own_address_ = 0;
  std::optional<map::GeoPoint> poll_centre_;
  std::vector<efb::TrafficItem> traffic_;
  std::optional<std::string> server_problem_;  // the newest answer's failure
  std::string status_kind_;
};

}  // namespace tarvik
