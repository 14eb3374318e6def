// The settings dialog: API key, server URL, the two debug switches and the maps' conflict
// thresholds of tarvik.json, with a Test of the key as Connect checks it. The launcher shows
// it, and the client window and the map open it from their "not configured" state. It writes
// only tarvik.json beside the programs; the programs themselves only read it.
#pragma once

#include <QDialog>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bounded_join.h"
#include "event_loop_poster.h"
#include "startup_probe.h"

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace tarvik::settings {

inline constexpr double TEST_TIMEOUT_S = 5.0;  // each request, as at Connect
inline constexpr double WORKER_JOIN_S = 2.0;

struct SettingsDialogOptions {
  // The key check; gui::test_api_key by default. Runs on a worker; `cancel` is set when the
  // dialog goes.
  std::function<gui::StartupProbeResult(const std::string& server, const std::string& api_key,
                                        const std::atomic<bool>* cancel)>
      test;
  std::string ca_file;                // trusted certificates for the default test, for tests
  std::function<void()> on_saved;     // after a successful Save
};

class SettingsDialog : public QDialog {
 public:
  explicit SettingsDialog(SettingsDialogOptions options = {}, QWidget* parent = nullptr);
  ~SettingsDialog() override;  // cancels a running test; bounded

  // The buttons' work, for the window's own buttons and tests.
  void test_key();
  bool save();
  bool testing() const;

 private:
  void load();
  void show_result(const std::string& text, bool good);
  std::string entered_key() const;
  std::string entered_server() const;
  int checked_channels() const;
  nlohmann::ordered_json channels_value() const;  // what the check boxes mean as a setting
  bool check_entries(bool for_test);

  SettingsDialogOptions options_;
  QLineEdit* api_key_entry_ = nullptr;
  QLineEdit* server_url_entry_ = nullptr;
  QCheckBox* debug_api_requests_checkbox_ = nullptr;
  QCheckBox* channel_atc_ = nullptr;
  QCheckBox* channel_ledger_ = nullptr;
  QCheckBox* channel_quillon_ = nullptr;
  QDoubleSpinBox* conflict_lateral_spin_ = nullptr;
  QSpinBox* conflict_vertical_spin_ = nullptr;
  QPushButton* test_button_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QLabel* note_label_ = nullptr;
  QLabel* result_label_ = nullptr;

  // As read from tarvik.json: a control that still shows it leaves the member as it is.
  std::string loaded_key_, loaded_server_;
  bool loaded_debug_ = false;
  int loaded_channels_ = 0;  // bits: atc, ledger, quillon
  // The thresholds as shown (spin boxes round them), and whether Save writes them anyway: the
  // file holds a value that cannot be used, and the default shown replaces it.
  double loaded_lateral_nm_ = 0.0, loaded_vertical_ft_ = 0.0;
  bool replace_lateral_ = false, replace_vertical_ = false;

  std::shared_ptr<EventLoopPoster> poster_ = std::make_shared<EventLoopPoster>();
  struct Test {
    std::shared_ptr<std::atomic<bool>> cancel;
    BoundedThread thread;
  };
  std::unique_ptr<Test> test_;
};

// Opens the dialog window-modal over `parent` (the event loop goes on); it deletes itself when
// closed. `on_saved` runs after each successful Save.
SettingsDialog* open_settings_dialog(QWidget* parent, std::function<void()> on_saved = {},
                                     SettingsDialogOptions options = {});

}  // namespace tarvik::settings
