// The launcher's window: four program buttons, the update check and the web site's name.
#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher_logic.h"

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
bool font_has_glyph(char32_t code_point);
// The button's text as given when every icon in it can be drawn, else without its icons.
QString button_text(const std::string& text, const std::function<bool(char32_t)>& has_glyph);

class LauncherWindow : public QWidget {
 public:
  struct Options {
    std::filesystem::path launcher_dir;     // where the programs lie; the executable's folder by default
    std::string website_host;               // the footer and the update message; the build's by default
    std::shared_ptr<Dialogs> dialogs;       // message boxes; real ones by default
    // The update request, run off the event loop; the server's answer by default.
    std::function<std::optional<nlohmann::json>()> fetch_latest;
    // Whether an installed font can draw this code point; the font database's answer by default.
    // Without one, a button drops its icon instead of showing a box.
    std::function<bool(char32_t)> has_glyph;
  };

  explicit LauncherWindow(Options options, QWidget* parent = nullptr);

  // Starts one program from the launcher's folder, or says why it cannot.
  void launch_app(const std::string& app_name, const std::string& file_name);
  // The button's check: the request runs on a worker, the button stays disabled until the
  // outcome has been shown.
  void check_for_updates(bool show_no_update = true);

 private:
  void show_result(const std::optional<nlohmann::json>& info, bool show_no_update);

  Options options_;
  QPushButton* update_button_ = nullptr;
  QPlainTextEdit* config_problems_ = nullptr;
};

}  // namespace tarvik::launcher
