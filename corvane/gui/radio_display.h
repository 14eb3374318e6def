// The bridge window: two COM radios, the transponder, the aircraft's position, the FSWidget
// host, the SimAPI exchange worker, the list of requested changes and rows that tell what the
// feed and the exchange are doing; a second tab sets the aircraft values that the feed does not
// supply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QWidget>

#include <tarvik/build_settings.h>

#include "aircraft_state.h"
#include "exchange_logic.h"
#include "radio_manager.h"
#include "simapi_handler.h"
#include "simulator_telemetry.h"
#include "transponder_manager.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;
class QTimer;
class QTabWidget;

namespace tarvik {
class ElidedLabel;
class RepeatLimiter;
}

namespace tarvik::corvane {

using tarvik::ElidedLabel;

inline constexpr const char* APP_VERSION = build::VERSION;

struct RadioDisplayOptions {
  std::string version = APP_VERSION;
  std::string fswidget_host = "localhost";  // the FSWidget host the window starts with
  std::optional<std::filesystem::path> simapi_folder{};  // the handler's default folder when absent
  SimAPIHandler::Options simapi{};
  SimulatorTelemetrySource::Options telemetry{};
  BridgeClock clock{};
  std::function<void(const std::string&)> console{};        // loop messages; standard output by default
  std::function<void(const std::string&)> error_console{};  // keypad failures; standard error by default
  double cycle_wait_s = 0.75;
  double error_wait_s = 1.0;
  int repeat_ms = 190;
  int ident_ms = 18000;
  int status_refresh_ms = 1000;  // the status rows; each exchange cycle refreshes them too
  // Console lines of one kind: this many in each window, then one summary.
  int console_limit = 3;
  double console_window_s = 30.0;
};

class RadioDisplay : public QWidget {
 public:
  using Options = RadioDisplayOptions;

  explicit RadioDisplay(Options options = Options{}, QWidget* parent = nullptr);
  ~RadioDisplay() override;
  RadioDisplay(const RadioDisplay&) = delete;
  RadioDisplay& operator=(const RadioDisplay&) = delete;

  void toggle_reception();
  void start_reception();
  void stop_reception();
  void toggle_auto_apply_changes();

  bool running() const noexcept { return running_.load(); }
  bool adjustment_running() const noexcept { return adjustment_running_; }

  // Copies taken under the bridge state lock, for tests and the display.
  AircraftState state_snapshot() const;
  RadioManager radios_snapshot() const;
  TransponderManager transponder_snapshot() const;
  std::vector<PendingChange> pending_changes_snapshot() const;
  bool auto_apply() const;

  SimulatorTelemetrySource& telemetry() noexcept { return *telemetry_; }
  const std::filesystem::path& simapi_input_path() const noexcept { return simapi_->input_path(); }
  const std::filesystem::path& simapi_output_path() const noexcept { return simapi_->output_path(); }
  // True while an Apply / Reconnect is still stopping the old connection.
  bool reconnecting() const noexcept { return reconnecting_.load(); }
  // True from a start until the worker has seen the stop and left its loop.
  bool exchange_worker_alive();

  // For the status rows; any thread.
  RequestCounts request_counts() const;
  // When the input file was last written (window clock), by the worker or the keypad.
  std::optional<double> last_input_write() const;
  // Brings the status rows up to date; window thread.
  void refresh_status();

 private:
  // A fresh one per worker start, so a stop of the window wakes the wait at once.
  struct StopState {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> closing{false};
  };

  void build_radio_tab(QWidget* tab);
  void build_config_tab(QWidget* tab);
  QWidget* build_com_frame(int radio);
  QWidget* build_aircraft_info();
  QWidget* build_transponder();
  QWidget* build_simulator();
  QWidget* build_pending_changes();
  QWidget* build_status();
  QWidget* build_messages();
  void add_message(const std::string& line);
  void show_status(bool reconnecting);

  void adjust(int radio, bool coarse, int direction);
  void start_fine_adjustment(int radio, int direction);
  void repeat_fine_adjustment();
  void stop_fine_adjustment();
  void swap(int radio);
  void enter_digit(int digit);
  void select_mode(int mode);
  void press_ident();
  void apply_reconnect();

  void show_radio(int radio, double active, double standby);
  void show_code(long long code);

  void update_simapi_loop(std::shared_ptr<StopState> stop);
  void run_cycle();
  void handle_simapi_output(const SimAPIRequest& request);
  void handle_one_request(const SimAPIRequest& request);
  bool write_input_locked();
  void add_pending_change(const PendingChange& change);
  void update_changes_display(const std::string& text);
  void print(const std::string& line) const;
  void print_limited(std::string_view kind, const std::string& line) const;
  void print_error(const std::string& line) const;
  void show_fix_texts(const AircraftStateManager::FixTexts& texts);
  void show_latest_fix();

  Options options_;
  std::unique_ptr<RepeatLimiter> limiter_;  // every console line of the bridge passes it

  // guarded by state_mutex_ (the bridge state lock): used by the window thread and the worker
  mutable std::mutex state_mutex_;
  AircraftStateManager aircraft_;
  RadioManager radios_;
  TransponderManager transponder_;
  std::unique_ptr<SimAPIHandler> simapi_;
  std::vector<PendingChange> pending_changes_;
  bool auto_apply_changes_ = true;
  std::optional<double> last_input_write_s_;
  RequestCounts request_counts_;  // the handler adds the lines it set aside

  std::unique_ptr<SimulatorTelemetrySource> telemetry_;

  std::atomic<bool> running_{false};
  // guarded by worker_mutex_: whether the worker still runs, decided against running_
  std::mutex worker_mutex_;
  bool worker_alive_ = false;
  std::thread worker_;
  std::shared_ptr<StopState> worker_stop_;
  std::atomic<bool> waiting_for_fix_said_{false};  // said once per start
  std::atomic<bool> waiting_for_fix_{false};       // the last cycle found no fix yet

  std::atomic<bool> reconnecting_{false};
  std::thread reconnect_thread_;

  // window thread only
  bool adjustment_running_ = false;
  int fine_radio_ = 1;
  int fine_direction_ = 1;
  QTimer* repeat_timer_ = nullptr;
  QTimer* ident_timer_ = nullptr;
  QTimer* status_timer_ = nullptr;

  QTabWidget* notebook_ = nullptr;
  QLabel* active_label_[2] = {nullptr, nullptr};
  QLabel* standby_label_[2] = {nullptr, nullptr};
  QLabel* code_label_ = nullptr;
  QPushButton* ident_button_ = nullptr;
  QLineEdit* position_entry_ = nullptr;
  QLineEdit* altitude_entry_ = nullptr;
  QLineEdit* heading_entry_ = nullptr;
  QLineEdit* host_entry_ = nullptr;
  QPushButton* apply_button_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QTextEdit* changes_text_ = nullptr;
  QPushButton* auto_apply_button_ = nullptr;
  ElidedLabel* feed_label_ = nullptr;
  ElidedLabel* folder_label_ = nullptr;
  ElidedLabel* last_input_label_ = nullptr;
  ElidedLabel* requests_label_ = nullptr;
  QGroupBox* messages_box_ = nullptr;
  QPlainTextEdit* message_log_ = nullptr;
};

}  // namespace tarvik::corvane
