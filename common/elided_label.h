// A one-line label that shortens a text too wide for it with an ellipsis, offers the whole
// text as its tooltip while shortened, and shortens again whenever its width changes. The
// whole text is also its "full_text" property, for tests and accessibility tools.
#pragma once

#include <QLabel>
#include <QString>

namespace tarvik {

class ElidedLabel : public QLabel {
 public:
  // `max_hint_chars` caps the preferred width (in digit widths) so that a long path neither
  // widens the window nor keeps it from narrowing; 0 prefers the whole text.
  explicit ElidedLabel(const QString& text = {}, Qt::TextElideMode mode = Qt::ElideRight, int max_hint_chars = 0,
                       QWidget* parent = nullptr);

  void set_full_text(const QString& text);
  const QString& full_text() const noexcept { return full_text_; }
  bool elided() const { return text() != full_text_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();

  Qt::TextElideMode mode_;
  int max_hint_chars_;
  QString full_text_;
  bool set_once_ = false;
};

}  // namespace tarvik
