#include "render_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <string>

namespace tarvik {

namespace {

constexpr int SETTLE_MS = 2000;

QImage picture(QWidget* w) { return w->grab().toImage(); }

// "ok" when the text changes the picture, "blank" when the widget looks the same without it.
template <typename Widget>
QString verdict(Widget* w) {
  const QString text = w->text();
  const QSignalBlocker quiet(w);  // the window's own handlers must not see the text come and go
  const QImage with_text = picture(w);
  w->setText(QString());
  const QImage without = picture(w);
  w->setText(text);
  return with_text == without ? "blank" : "ok";
}

QString name_of(const QWidget* w) {
  return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

void examine(QWidget* window, const QString& report_path) {
  QString report;
  for (QLineEdit* e : window->findChildren<QLineEdit*>()) {
    if (!e->isVisible() || e->text().isEmpty() || e->echoMode() != QLineEdit::Normal) continue;
    report += verdict(e) + " " + name_of(e) + " " + e->text().simplified() + "\n";
  }
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
    if (!b->isVisible() || b->text().isEmpty()) continue;
    report += verdict(b) + " " + name_of(b) + " " + b->text().simplified() + "\n";
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Which screen it was drawn on: the check's own display, or a stand-in without one.
    report.prepend(QString("screen %1x%2\n").arg(screen->geometry().width()).arg(screen->geometry().height()));
    QString png = report_path;
    png.replace(QRegularExpression("\\.[^./\\\\]*$"), QString());
    screen->grabWindow(0).save(png + ".png");
  }
  QFile out(report_path + ".part");
  if (out.open(QIODevice::WriteOnly)) {
    out.write(report.toUtf8());
    out.close();
    QFile::remove(report_path);
    QFile::rename(report_path + ".part", report_path);  // whole, or not there
  }
}

}  // namespace

void check_rendering_when_shown(QWidget* window) {
  const char* target = std::getenv("TARVIK_RENDER_CHECK");
  if (target == nullptr || *target == '\0' || window == nullptr) return;
  const QString report_path = QString::fromLocal8Bit(target);
  QTimer::singleShot(SETTLE_MS, window, [window, report_path] { examine(window, report_path); });
}

}  // namespace tarvik
