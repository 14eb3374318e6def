#include "launcher_window.h"
#include "path_text.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGlyphRun>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRawFont>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <thread>

#include <tarvik/build_settings.h>

#include "config_utils.h"
#include "dpi_qt.h"

namespace tarvik::launcher {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

// Pictographs and dingbats; what a plain text font lacks.
bool is_icon(char32_t c) { return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF); }
// Parts of an icon's sequence that mean nothing without it: variation selectors, joiner.
bool is_icon_modifier(char32_t c) { return c == 0xFE0E || c == 0xFE0F || c == 0x200D; }
}  // namespace

bool font_has_glyph(char32_t code_point) {
  // A layout goes through the font fallbacks as painting does: a code point that no font
  // draws comes out as glyph 0 of the primary font (or, with no font at all, as a box that
  // no real font backs). QFontMetrics only asks the primary one.
  QTextLayout layout(QString::fromUcs4(&code_point, 1), QApplication::font("QPushButton"));
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  const auto runs = layout.glyphRuns();
  if (runs.isEmpty()) return false;
  for (const auto& run : runs) {
    const QRawFont font = run.rawFont();
    if (run.glyphIndexes().contains(0u) || !font.supportsCharacter(code_point)) return false;
    if (font.fontTable("cmap").isEmpty()) return false;  // the box engine: draws every code point as a box
  }
  return true;
}

QString button_text(const std::string& text, const std::function<bool(char32_t)>& has_glyph) {
  const QString given = q(text);
  const auto code_points = given.toUcs4();
  bool drawable = true;
  for (const char32_t c : code_points) {
    if (is_icon(c) && !has_glyph(c)) drawable = false;
  }
  if (drawable) return given;
  QList<char32_t> plain;
  for (const char32_t c : code_points) {
    if (!is_icon(c) && !is_icon_modifier(c)) plain.push_back(c);
  }
  return QString::fromUcs4(plain.data(), plain.size()).simplified();
}

void QtDialogs::error(const std::string& title, const std::string& text) { QMessageBox::critical(parent_, q(title), q(text)); }
void QtDialogs::info(const std::string& title, const std::string& text) { QMessageBox::information(parent_, q(title), q(text)); }
bool QtDialogs::ask_yes_no(const std::string& title, const std::string& text) {
  return QMessageBox::question(parent_, q(title), q(text), QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}
void QtDialogs::open_url(const std::string& url) { QDesktopServices::openUrl(QUrl(q(url))); }

LauncherWindow::LauncherWindow(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
  if (options_.launcher_dir.empty()) options_.launcher_dir = _get_base_dir();
  if (options_.website_host.empty()) options_.website_host = build::WEBSITE_HOST;
  if (!options_.dialogs) options_.dialogs = std::make_shared<QtDialogs>(this);
  if (!options_.fetch_latest) {
    const std::string server = get_server_url();  // the configuration beside the launcher, read now
    options_.fetch_latest = [server] { return get_latest_version(server, "beta"); };
  }
  if (!options_.has_glyph) options_.has_glyph = font_has_glyph;

  setWindowTitle(q(std::string(APP_NAME)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const auto add_spaced = [&](QWidget* w, int space) {
    layout->addSpacing(space);
    layout->addWidget(w, 0, Qt::AlignHCenter);
    layout->addSpacing(space);
  };

  auto* title = new QLabel("Tarvik", this);
  title->setObjectName("title_label");
  title->setFont(scaled_font("Arial", 24, true));
  add_spaced(title, 30);
  auto* prompt = new QLabel("Choose which component to launch:", this);
  prompt->setObjectName("prompt_label");
  add_spaced(prompt, 5);

  auto* buttons = new QWidget(this);
  auto* button_layout = new QVBoxLayout(buttons);
  button_layout->setContentsMargins(0, 0, 0, 0);
  button_layout->setSpacing(0);
  const auto add_button = [&](const std::string& text, const char* name) {
    auto* b = new QPushButton(button_text(text, options_.has_glyph), buttons);
    b->setObjectName(name);
    // As wide as MIN_BUTTON_WIDTH average characters of its font.
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(QLatin1Char('0')) * MIN_BUTTON_WIDTH);
    button_layout->addSpacing(10);
    button_layout->addWidget(b, 0, Qt::AlignHCenter);
    button_layout->addSpacing(10);
    return b;
  };
  for (const auto& program : programs()) {
    auto* b = add_button(program.button_text, ("launch_" + program.base_name).c_str());
    connect(b, &QPushButton::clicked, this,
            [this, program] { launch_app(program.app_name, executable_file_name(program.base_name)); });
  }
  update_button_ = add_button("\U0001F504 Check for Updates", "update_button");
  connect(update_button_, &QPushButton::clicked, this, [this] { check_for_updates(true); });
  add_spaced(buttons, 20);

  // Configuration files that are there but unusable, one paragraph each (also on the
  // console). A few lines high and scrolled, so that the buttons keep their size.
  config_problems_ = new QPlainTextEdit(this);
  config_problems_->setObjectName("config_problems_view");
  config_problems_->setReadOnly(true);
  config_problems_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  config_problems_->setFrameShape(QFrame::NoFrame);
  config_problems_->setStyleSheet("QPlainTextEdit { color: #b00020; background: transparent; padding: 0 6px; }");
  config_problems_->setFixedHeight(config_problems_->fontMetrics().lineSpacing() * 4 +
                                   2 * static_cast<int>(config_problems_->document()->documentMargin()));
  config_problems_->hide();
  layout->addWidget(config_problems_);
  report_config_file_problems([this](const std::string& line) {
    config_problems_->appendPlainText(q(line));
    config_problems_->show();
  });
  config_problems_->moveCursor(QTextCursor::Start);  // read from the first one

  layout->addStretch(1);
  auto* footer = new QLabel(q(options_.website_host), this);
  footer->setObjectName("footer_label");
  footer->setFont(scaled_font("Arial", 8));
  add_spaced(footer, 10);
}

void LauncherWindow::launch_app(const std::string& app_name, const std::string& file_name) {
  if (const auto missing = missing_program_message(options_.launcher_dir, file_name)) {
    options_.dialogs->error("Error", *missing);
    return;
  }
  // Started directly, never through a shell; on POSIX in a session of its own; no handle kept.
  const auto target = options_.launcher_dir / path_from_utf8(file_name);
  QProcess process;
  process.setProgram(QString::fromStdU16String(target.u16string()));
  process.setArguments({});
  process.setWorkingDirectory(QString::fromStdU16String(options_.launcher_dir.u16string()));
  if (!process.startDetached()) options_.dialogs->error("Error", failed_launch_message(app_name, process.errorString().toStdString()));
}

void LauncherWindow::check_for_updates(bool show_no_update) {
  update_button_->setEnabled(false);
  // The answer comes back through the application, which outlives the window; the guard
  // drops it if the window has gone meanwhile.
  QPointer<LauncherWindow> guard(this);
  std::thread([fetch = options_.fetch_latest, guard, show_no_update] {
    const auto info = fetch();
    QMetaObject::invokeMethod(
        qApp,
        [guard, info, show_no_update] {
          if (guard) guard->show_result(info, show_no_update);
        },
        Qt::QueuedConnection);
  }).detach();
}

void LauncherWindow::show_result(const std::optional<nlohmann::json>& info, bool show_no_update) {
  show_update_result(info, APP_VERSION, show_no_update, options_.website_host, *options_.dialogs);
  update_button_->setEnabled(true);
}

}  // namespace tarvik::launcher
