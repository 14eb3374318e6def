// The launcher's window: four program buttons, the update check, the settings and the web
// site's name.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bounded_join.h"
#include "event_loop_poster.h"
#include "launcher_logic.h"
#include "settings_dialog.h"

class QPlainTextEdit;
class QPushButton;

namespace tarvik::launcher {

// Modal message boxes and the default browser.
class QtDialogs : public Dialogs {
 public:
  explicit QtDialogs(QWidget* parent) : parent_(parent) {}
  void error(const std::string& title, const std::string& text) override;
  void info(const std::string& title, const std::string& text) override;
  bool ask_yes_no(const std::string& title, const std::string& text) override;
  void open_url(const std::string& url) override;

 private:
  QWidget* parent_;
};

// Whether any installed font, fallbacks included, draws `code_point` in the default button font.
// False, never a crash, when the font system cannot tell.
bool font_has_glyph(char32_t code_point);

// The pictures the launcher draws itself, in a button's text colour.
enum class DrawnIcon { combined, client, map, bridge, update, settings };
QIcon drawn_icon(DrawnIcon kind, const QColor& color, int size);
// The button's text as given when every icon in it can be drawn, else without its icons.
QString button_text(const std::string& text, const std::function<bool(char32_t)>& has_glyph);

class LauncherWindow : public QWidget {
 public:
  struct Options {
    std::filesystem::path launcher_dir;     // where the programs lie; the executable's folder by default
    std::string website_host;               // the footer and the update message; the build's by default
    std::shared_ptr<Dialogs> dialogs;       // message boxes; real ones by default
    // The update request, run off the event loop; the server's answer by default. `cancel` is
    // set when the window goes.
    std::function<std::optional<nlohmann::json>(const std::atomic<bool>* cancel)> fetch_latest;
    // Whether an installed font can draw this code point; the font database's answer by default.
    // Without one, a button drops its icon instead of showing a box.
    std::function<bool(char32_t)> has_glyph;
    settings::SettingsDialogOptions settings;  // the settings dialog's key check, for tests
  };

  explicit LauncherWindow(Options options, QWidget* parent = nullptr);
  ~LauncherWindow() override;  // cancels a running update check; bounded

  // Starts one program from the launcher's folder, or says why it cannot.
  void launch_app(const std::string& app_name, const std::string& file_name);
  // The button's check: the request runs on a worker, the button stays disabled until the
  // outcome has been shown.
  void check_for_updates(bool show_no_update = true);
  // Shows the settings dialog over the window (the one already open, if any).
  settings::SettingsDialog* open_settings();
  settings::SettingsDialog* settings_dialog() const { return settings_dialog_; }

  static constexpr double UPDATE_JOIN_S = 2.0;

 private:
  void show_result(const std::optional<nlohmann::json>& info, bool show_no_update);
  void show_config_problems();
  void ask_configured_server();  // the update check's request, to the configured server

  bool server_fetch_ = false;  // the update check is the real request, not a test's

  Options options_;
  QPushButton* update_button_ = nullptr;
  QPlainTextEdit* config_problems_ = nullptr;
  QPointer<settings::SettingsDialog> settings_dialog_;

  std::shared_ptr<EventLoopPoster> poster_ = std::make_shared<EventLoopPoster>();
  std::shared_ptr<std::atomic<bool>> update_cancel_ = std::make_shared<std::atomic<bool>>(false);
  BoundedThread update_worker_;
};

}  // namespace tarvik::launcher
