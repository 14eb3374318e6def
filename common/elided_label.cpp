#include "elided_label.h"

#include <QResizeEvent>
#include <algorithm>

namespace tarvik {

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, int max_hint_chars, QWidget* parent)
    : QLabel(parent), mode_(mode), max_hint_chars_(max_hint_chars) {
  setTextFormat(Qt::PlainText);  // a path or a reason is never markup
  setWordWrap(false);
  set_full_text(text);
}

void ElidedLabel::set_full_text(const QString& text) {
  if (set_once_ && text == full_text_) return;
  set_once_ = true;
  full_text_ = text;
  setProperty("full_text", full_text_);
  updateGeometry();
  elide();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  int width = fm.horizontalAdvance(full_text_);
  if (max_hint_chars_ > 0) width = std::min(width, fm.horizontalAdvance(QLatin1Char('0')) * max_hint_chars_);
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right() + 2 * margin(), fm.height() + m.top() + m.bottom() + 2 * margin()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QFontMetrics fm = fontMetrics();
  const QMargins m = contentsMargins();
  return {fm.horizontalAdvance(QStringLiteral("M\u2026")) + m.left() + m.right() + 2 * margin(),
          fm.height() + m.top() + m.bottom() + 2 * margin()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  if (event->size().width() != event->oldSize().width()) elide();
}

void ElidedLabel::elide() {
  const int width = contentsRect().width() - 2 * margin();
  const QString shown = fontMetrics().elidedText(full_text_, mode_, std::max(width, 0));
  if (shown != text()) setText(shown);
  setToolTip(shown == full_text_ ? QString() : full_text_);
}

}  // namespace tarvik
