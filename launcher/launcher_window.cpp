#include "launcher_window.h"
#include "path_text.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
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
#ifdef _WIN32
#include <windows.h>
#include <dwrite.h>
#endif
#include <algorithm>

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

#ifdef _WIN32
// Asks DirectWrite itself, whatever font engine Qt runs: Qt's own font queries have crashed
// with the GDI engine for code points beyond the BMP.
bool any_system_font_has(char32_t code_point) {
  IDWriteFactory* factory = nullptr;
  if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                 reinterpret_cast<IUnknown**>(&factory)))) {
    return false;
  }
  bool found = false;
  IDWriteFontCollection* fonts = nullptr;
  if (SUCCEEDED(factory->GetSystemFontCollection(&fonts, FALSE)) && fonts != nullptr) {
    for (UINT32 i = 0, n = fonts->GetFontFamilyCount(); i < n && !found; ++i) {
      IDWriteFontFamily* family = nullptr;
      if (FAILED(fonts->GetFontFamily(i, &family)) || family == nullptr) continue;
      IDWriteFont* font = nullptr;
      if (SUCCEEDED(family->GetFirstMatchingFont(DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                                 DWRITE_FONT_STYLE_NORMAL, &font)) &&
          font != nullptr) {
        BOOL has = FALSE;
        found = SUCCEEDED(font->HasCharacter(code_point, &has)) && has;
        font->Release();
      }
      family->Release();
    }
    fonts->Release();
  }
  factory->Release();
  return found;
}
#endif

bool font_has_glyph(char32_t code_point) {
#ifdef _WIN32
  return any_system_font_has(code_point);
#else
  try {
    if (QGuiApplication::instance() == nullptr) return false;
    const QFont font = QApplication::font("QPushButton");
    // The primary font first: the common answer, without a layout.
    if (QFontMetricsF(font).inFontUcs4(code_point)) return true;
    // A layout goes through the font fallbacks as painting does: a code point that no font
    // draws comes out as glyph 0 of the primary font (or, with no font at all, as a box that
    // no real font backs).
    QTextLayout layout(QString::fromUcs4(&code_point, 1), font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid()) return false;
    const auto runs = layout.glyphRuns();
    if (runs.isEmpty()) return false;
    for (const auto& run : runs) {
      const QRawFont raw = run.rawFont();
      if (!raw.isValid() || run.glyphIndexes().isEmpty() || run.glyphIndexes().contains(0u)) return false;
      if (!raw.supportsCharacter(code_point)) return false;
      if (raw.fontTable("cmap").isEmpty()) return false;  // the box engine: draws every code point as a box
    }
    return true;
  } catch (...) {
    return false;
  }
#endif
}

QIcon drawn_icon(DrawnIcon kind, const QColor& color, int size) {
  const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 16.0, size / 16.0);  // drawn on a 16 x 16 grid
  QPen pen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const auto airplane = [&](QPointF centre, qreal scale) {
    // Seen from above, nose up.
    const QPointF pts[] = {{0, -7}, {1, -5}, {1, -1.5}, {7, 1.5}, {7, 3}, {1, 1.5}, {1, 5}, {3, 6.5}, {3, 7.5},
                           {0, 6.7}, {-3, 7.5}, {-3, 6.5}, {-1, 5}, {-1, 1.5}, {-7, 3}, {-7, 1.5}, {-1, -1.5},
                           {-1, -5}};
    QPolygonF poly;
    for (const auto& pt : pts) poly << centre + pt * scale;
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPolygon(poly);
    p.restore();
  };
  switch (kind) {
    case DrawnIcon::combined:  // the client's aircraft over a map's globe
      p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
      p.drawEllipse(QPointF(8, 8), 3, 6.5);
      p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
      airplane({11.5, 11.5}, 0.5);
      break;
    case DrawnIcon::client:
      airplane({8, 8}, 1.0);
      break;
    case DrawnIcon::map: {  // a map folded in three
      const QPointF pts[] = {{1.5, 3}, {5.5, 1.5}, {10.5, 3}, {14.5, 1.5}, {14.5, 13}, {10.5, 14.5}, {5.5, 13}, {1.5, 14.5}};
      p.drawPolygon(pts, 8);
      p.drawLine(QPointF(5.5, 1.5), QPointF(5.5, 13));
      p.drawLine(QPointF(10.5, 3), QPointF(10.5, 14.5));
      break;
    }
    case DrawnIcon::bridge:  // a headset: the voice link
      p.drawArc(QRectF(2.5, 2, 11, 11), 0, 180 * 16);
      p.setBrush(color);
      p.drawRoundedRect(QRectF(1.5, 7.5, 3, 5), 1, 1);
      p.drawRoundedRect(QRectF(11.5, 7.5, 3, 5), 1, 1);
      p.setBrush(Qt::NoBrush);
      p.drawArc(QRectF(4, 7, 9, 7.5), 200 * 16, 70 * 16);
      break;
    case DrawnIcon::update: {  // two arrows round a circle
      const QRectF ring(2.5, 2.5, 11, 11);
      p.drawArc(ring, 20 * 16, 140 * 16);
      p.drawArc(ring, 200 * 16, 140 * 16);
      p.setBrush(color);
      const QPointF head1[] = {{13.9, 5.6}, {14.6, 9.6}, {11.0, 8.0}};
      const QPointF head2[] = {{2.1, 10.4}, {1.4, 6.4}, {5.0, 8.0}};
      p.drawPolygon(head1, 3);
      p.drawPolygon(head2, 3);
      break;
    }
    case DrawnIcon::settings: {  // a gear
      p.setBrush(color);
      for (int i = 0; i < 8; ++i) {
        p.save();
        p.translate(8, 8);
        p.rotate(i * 45.0);
        p.drawRect(QRectF(-1.2, -7.2, 2.4, 3));
        p.restore();
      }
      p.drawEllipse(QPointF(8, 8), 5, 5);
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(Qt::transparent));
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.setBrush(Qt::black);
      p.drawEllipse(QPointF(8, 8), 2, 2);
      break;
    }
  }
  p.end();
  return QIcon(pixmap);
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
  server_fetch_ = !options_.fetch_latest;
  if (server_fetch_) ask_configured_server();
  if (!options_.has_glyph) options_.has_glyph = font_has_glyph;
  poster_->target = this;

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
  const auto add_button = [&](const std::string& text, const char* name, DrawnIcon icon) {
    const QString shown = button_text(text, options_.has_glyph);
    auto* b = new QPushButton(shown, buttons);
    b->setObjectName(name);
    // A glyph of the text that a font draws is the button's icon; otherwise we draw one.
    const auto code_points = shown.toUcs4();
    if (std::none_of(code_points.begin(), code_points.end(), is_icon)) {
      const int size = b->fontMetrics().height();
      b->setIcon(drawn_icon(icon, b->palette().color(QPalette::ButtonText), size));
      b->setIconSize(QSize(size, size));
    }
    // As wide as MIN_BUTTON_WIDTH average characters of its font.
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(QLatin1Char('0')) * MIN_BUTTON_WIDTH);
    button_layout->addSpacing(10);
    button_layout->addWidget(b, 0, Qt::AlignHCenter);
    button_layout->addSpacing(10);
    return b;
  };
  const auto icon_of = [](const std::string& base_name) {
    if (base_name == "omnivue") return DrawnIcon::combined;
    if (base_name == "tarvik_gui") return DrawnIcon::client;
    if (base_name == "quillon") return DrawnIcon::map;
    return DrawnIcon::bridge;
  };
  for (const auto& program : programs()) {
    auto* b = add_button(program.button_text, ("launch_" + program.base_name).c_str(), icon_of(program.base_name));
    connect(b, &QPushButton::clicked, this,
            [this, program] { launch_app(program.app_name, executable_file_name(program.base_name)); });
  }
  update_button_ = add_button("\U0001F504 Check for Updates", "update_button", DrawnIcon::update);
  connect(update_button_, &QPushButton::clicked, this, [this] { check_for_updates(true); });
  auto* settings_button = add_button("Settings\u2026", "settings_button", DrawnIcon::settings);
  connect(settings_button, &QPushButton::clicked, this, [this] { open_settings(); });
  add_spaced(buttons, 20);

  // Configuration files that are there but unusable, one paragraph each (also on the
  // console). A few lines high and scrolled, so that the buttons keep their size.
  config_problems_ = new QPlainTextEdit(this);
  config_problems_->setObjectName("config_problems_view");
  config_problems_->setReadOnly(true);
  config_problems_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // A long path breaks anywhere rather than needing a sideways scroll bar.
  config_problems_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  config_problems_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  config_problems_->setFrameShape(QFrame::NoFrame);
  config_problems_->setStyleSheet("QPlainTextEdit { color: #b00020; background: transparent; padding: 0 6px; }");
  config_problems_->setFixedHeight(config_problems_->fontMetrics().lineSpacing() * 4 +
                                   2 * static_cast<int>(config_problems_->document()->documentMargin()));
  config_problems_->hide();
  layout->addWidget(config_problems_);
  show_config_problems();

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

LauncherWindow::~LauncherWindow() {
  poster_->detach();
  update_cancel_->store(true);
  // The worker holds all it touches; one that outlives the bound ends on its own.
  if (!update_worker_.join_for(UPDATE_JOIN_S)) update_worker_.detach();
}

void LauncherWindow::ask_configured_server() {
  const std::string server = get_server_url();  // the configuration beside the launcher, read now
  options_.fetch_latest = [server](const std::atomic<bool>* cancel) {
    return get_latest_version(server, "beta", VERSION_TIMEOUT_S, cancel);
  };
}

void LauncherWindow::show_config_problems() {
  // Configuration files that are there but unusable, one paragraph each (also on the console).
  config_problems_->clear();
  config_problems_->hide();
  report_config_file_problems([this](const std::string& line) {
    config_problems_->appendPlainText(q(line));
    config_problems_->show();
  });
  config_problems_->moveCursor(QTextCursor::Start);  // read from the first one
}

void LauncherWindow::check_for_updates(bool show_no_update) {
  if (!update_worker_.finished()) return;  // the button is disabled meanwhile
  update_worker_.join();
  update_button_->setEnabled(false);
  // The answer comes back through the window's event loop while the window is there.
  update_worker_ = BoundedThread([fetch = options_.fetch_latest, poster = poster_, cancel = update_cancel_, window = this,
                                  show_no_update] {
    std::optional<nlohmann::json> info;
    try {
      info = fetch(cancel.get());
    } catch (const std::exception&) {
      info.reset();
    }
    if (cancel->load()) return;
    poster->post([window, info, show_no_update] { window->show_result(info, show_no_update); });
  });
}

settings::SettingsDialog* LauncherWindow::open_settings() {
  if (settings_dialog_) {
    settings_dialog_->raise();
    settings_dialog_->activateWindow();
    return settings_dialog_;
  }
  settings_dialog_ = settings::open_settings_dialog(
      this,
      [this] {
        show_config_problems();
        if (server_fetch_) ask_configured_server();  // a server saved just now
      },
      options_.settings);
  return settings_dialog_;
}

void LauncherWindow::show_result(const std::optional<nlohmann::json>& info, bool show_no_update) {
  show_update_result(info, APP_VERSION, show_no_update, options_.website_host, *options_.dialogs);
  update_button_->setEnabled(true);
}

}  // namespace tarvik::launcher
