// The client program's window: connection inputs, two status indicators, a message log, the
// connection workflow, the status loop, ATC mode, squawk and route inputs and the callsign poller.
#pragma once

#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui_logic.h"
#include "simulator_data_source.h"
#include "uplink_client.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;

namespace tarvik {

class ElidedLabel;
struct EventLoopPoster;

namespace map {
class OwnFixWriter;
}

namespace gui_detail {
class StatusDot;
using Poster = EventLoopPoster;
struct Shared;
struct PollState;
struct WorkerList;
}  // namespace gui_detail

// The window's waits; tests shorten them.
struct TarvikGuiTiming {
  int status_update_interval_ms = gui::STATUS_UPDATE_INTERVAL;
  int health_check_interval_ms = gui::HEALTH_CHECK_INTERVAL;
  double traffic_poll_interval_s = gui::TRAFFIC_POLL_INTERVAL_S;
  double client_check_interval_s = 1.0;
  int detect_poll_ms = 200;
  double request_timeout_s = gui::REQUEST_TIMEOUT_S;
};

// Program-wide settings (read by main once) and test hooks.
struct TarvikGuiOptions {
  std::optional<std::string> default_server_url;  // absent: get_server_url()
  std::optional<bool> debug_api_requests;         // absent: get_debug_api_requests()
  TarvikGuiTiming timing{};
  int udp_monitor_port = DEFAULT_AEROFLY_PORT;
  // Edits the uplink client's arguments just before it is built (test hooks: timing,
  // console, ledger folder, discovery).
  std::function<void(TarvikClient::Options&)> customize_client{};
  std::function<double()> clock{};  // seconds since the epoch; the wall clock by default
  // Draws the pilot's attention to the window (taskbar flash); QApplication::alert by default.
  std::function<void(QWidget* window)> alert{};
  // Where the newest fix is shared with the map programs; absent: map::own_fix_share_folder().
  std::optional<std::filesystem::path> own_fix_folder{};
};


class TarvikClientGUI : public QWidget {
 public:
  using OnConnected = std::function<void(const std::string& server_url, const std::string& api_key,
                                         std::optional<double> observer_lat, std::optional<double> observer_lon)>;
  using GetSimulatorDataSource =
      std::function<std::shared_ptr<SimulatorDataSource>(bool use_fswidget, const std::string& fswidget_ip, bool auto_detect)>;

  using Timing = TarvikGuiTiming;
  using Options = TarvikGuiOptions;

  explicit TarvikClientGUI(QWidget* container, std::shared_ptr<SimulatorDataSource> shared_data_source = {},
                           OnConnected on_connected = {}, GetSimulatorDataSource get_simulator_data_source = {},
                           Options options = {});
  ~TarvikClientGUI() override;
  TarvikClientGUI(const TarvikClientGUI&) = delete;
  TarvikClientGUI& operator=(const TarvikClientGUI&) = delete;

  // Event-loop thread only.
  void add_status_message(const std::string& message);
  void clear_status();
  void update_server_status_left(bool connected, const std::string& message = {});
  void update_sim_status(bool receiving, const std::string& message = {});
  void update_ui_state();

  void toggle_connection();
  void connect();
  void disconnect();
  void toggle_atc_mode();
  gui::AtcValidation validate_atc_position();
  void apply_squawk_code();
  void save_flightplan_route();
  void update_callsign_display();
  void update_status_loop();
  void start_udp_monitor();
  void stop_udp_monitor();
  void start_traffic_polling();
  void stop_traffic_polling();

  // What tests and an embedding program read.
  bool is_connected() const;
  bool disconnecting() const { return disconnecting_; }
  bool udp_monitor_running() const;
  double scale_factor() const { return scale_factor_; }
  std::shared_ptr<TarvikClient> client() const;
  std::shared_ptr<SimulatorDataSource> shared_data_source() const { return shared_data_source_; }
  const std::optional<std::string>& own_icao() const { return own_icao_; }
  const std::optional<std::string>& server_callsign() const { return server_callsign_; }
  const std::string& current_squawk_code() const { return current_squawk_code_; }
  bool flightplan_finalized() const { return flightplan_finalized_; }
  bool atc_mode_enabled() const { return atc_mode_enabled_; }
  const std::string& health_status() const { return health_status_; }
  bool server_online() const;

 private:
  struct Attempt {
    std::string server_url, api_key;
    bool need_fetch_from_server = false;
    std::optional<std::string> user_callsign;
    bool use_fswidget = false;
    std::string fswidget_ip;
    bool auto_detect = false;
  };

  void setup_ui();
  QWidget* build_flight_status_section();
  void update_flight_status(const std::shared_ptr<TarvikClient>& c);
  void on_feed_event(unsigned long long connection, FeedEvent event);
  void check_send_failures(const std::shared_ptr<TarvikClient>& c, double t);
  void alert_user();
  QWidget* build_server_section();
  QWidget* build_simulator_section();
  QWidget* build_atc_section();
  QWidget* build_squawk_section();
  QWidget* build_ferrolog_section();
  QWidget* build_flight_plan();
  bool eventFilter(QObject* watched, QEvent* event) override;

  void apply_ip_rule();
  void apply_connecting_state();
  void set_entries_enabled(bool enabled);
  void _revert_connect_ui();
  void start_detection(const Attempt& attempt);
  void _connect_phase2(const Attempt& attempt);
  void start_client_thread();
  void finish_disconnect();
  void check_server_health();
  std::string atc_source_line() const;
  double now() const;
  void post(std::function<void()> fn) const;

  QWidget* container_;
  QWidget* root_;
  std::shared_ptr<SimulatorDataSource> shared_data_source_;
  OnConnected on_connected_;
  GetSimulatorDataSource get_simulator_data_source_;
  Options options_;
  std::string default_server_url_;
  bool debug_api_requests_ = false;
  double scale_factor_ = 1.0;

  std::shared_ptr<gui_detail::Poster> poster_;
  std::shared_ptr<gui_detail::Shared> shared_;  // what the workers read: client, flags, times
  std::unique_ptr<gui_detail::WorkerList> workers_;
  std::shared_ptr<gui_detail::PollState> poll_;  // the current connection's callsign poller

  DataSourceType client_source_type_ = DataSourceType::UDP;
  double last_health_check_ = 0;
  bool health_in_flight_ = false;
  std::string health_status_ = "Unknown";
  bool sim_connected_message_shown_ = false;
  std::optional<std::string> own_icao_;
  std::optional<std::string> server_callsign_;
  std::string current_squawk_code_ = "0000";
  bool flightplan_finalized_ = false;
  bool atc_mode_enabled_ = false;
  std::optional<double> atc_latitude_, atc_longitude_;
  double atc_altitude_ = 0.0, atc_heading_ = 0.0, atc_ground_speed_ = 0.0, atc_vertical_speed_ = 0.0;
  bool disconnecting_ = false;
  std::shared_ptr<TarvikClient> disconnecting_client_;  // the client a running Disconnect stops
  bool udp_monitor_suspended_ = false;  // stopped while a connection's own UDP source holds the port
  unsigned long long connection_id_ = 0;
  std::function<void()> udp_stop_;  // wakes and ends the current UDP monitor
  // The connection's UDP source that holds the port; the reopened monitor takes over its last fix time.
  std::shared_ptr<SimulatorDataSource> udp_takeover_source_;
  // The newest fix for the map programs on this computer; made with the first fix.
  std::unique_ptr<map::OwnFixWriter> own_fix_writer_;
  void share_own_fix(const std::shared_ptr<SimulatorDataSource>& source);
  std::string flight_plan_note_;        // appended to the server text while the connection's plan is not registered
  double failure_alerted_since_ = 0.0;  // the failure episode already alerted (its first failure)

  // Widgets (named by objectName as the fields here).
  QLabel* title_label_ = nullptr;
  QScrollArea* left_scroll_ = nullptr;
  QWidget* left_column_ = nullptr;
  gui_detail::StatusDot* server_status_dot_left_ = nullptr;
  ElidedLabel* server_status_label_left_ = nullptr;
  QLineEdit* server_url_entry_ = nullptr;
  QLineEdit* api_key_entry_ = nullptr;
  gui_detail::StatusDot* sim_status_dot_ = nullptr;
  ElidedLabel* sim_status_label_ = nullptr;
  QCheckBox* auto_detect_checkbox_ = nullptr;
  QRadioButton* fswidget_radio_ = nullptr;
  QRadioButton* udp_radio_ = nullptr;
  QLineEdit* fswidget_ip_entry_ = nullptr;
  QCheckBox* atc_mode_checkbox_ = nullptr;
  QLineEdit* atc_latitude_entry_ = nullptr;
  QLineEdit* atc_longitude_entry_ = nullptr;
  QLineEdit* atc_altitude_entry_ = nullptr;
  QLineEdit* atc_heading_entry_ = nullptr;
  QLineEdit* atc_ground_speed_entry_ = nullptr;
  QLineEdit* squawk_code_input_ = nullptr;
  QPushButton* squawk_apply_button_ = nullptr;
  QLineEdit* transponder_display_ = nullptr;
  QCheckBox* ferrolog_checkbox_ = nullptr;
  QLineEdit* departure_airport_entry_ = nullptr;
  QLineEdit* arrival_airport_entry_ = nullptr;
  QLineEdit* airplane_model_entry_ = nullptr;
  QLineEdit* airplane_livery_entry_ = nullptr;
  QLineEdit* callsign_entry_ = nullptr;
  QLineEdit* cruise_altitude_entry_ = nullptr;
  QPlainTextEdit* flightplan_route_text_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPushButton* connect_button_ = nullptr;
  QPushButton* clear_log_button_ = nullptr;
  QPlainTextEdit* status_text_ = nullptr;
  ElidedLabel* flight_phase_label_ = nullptr;
  ElidedLabel* altitude_label_ = nullptr;
  ElidedLabel* ground_speed_label_ = nullptr;
  ElidedLabel* positions_label_ = nullptr;
  ElidedLabel* last_send_label_ = nullptr;
};

}  // namespace tarvik
