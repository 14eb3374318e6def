#include "airport_layer.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

#include "dpi_qt.h"

namespace tarvik::map {

namespace {

constexpr double LARGE_RADIUS_PX = 4.5;
constexpr double MEDIUM_RADIUS_PX = 3.0;
constexpr double MARK_RADIUS_PX = 9.0;
constexpr double CODE_PAD_PX = 2.0;

struct AirportPalette {
  QColor symbol, code, mark;
};
const AirportPalette MAP_AIRPORTS{QColor(150, 190, 255), QColor(170, 200, 240), QColor(255, 255, 255)};
const AirportPalette SCOPE_AIRPORTS{QColor(70, 150, 95), QColor(80, 170, 105), QColor(170, 255, 190)};

}  // namespace

std::optional<AirportSize> airport_size_shown(double across_nm) noexcept {
  if (!(across_nm <= LARGE_AIRPORTS_UP_TO_NM)) return std::nullopt;
  return across_nm <= MEDIUM_AIRPORTS_UP_TO_NM ? AirportSize::Medium : AirportSize::Large;
}

AirportLayer::AirportLayer() : font_(scaled_font(QStringLiteral("Arial"), 8)) {
  const QFontMetricsF fm(font_);
  line_h_ = fm.height();
  ascent_ = fm.ascent();
}

void AirportLayer::set_airports(const AirportTable* table) {
  table_ = table;
  units_.clear();
  code_widths_.clear();
  marked_.reset();
  drawn_.clear();
  if (table_ == nullptr) return;
  units_.reserve(table_->size());
  for (const Airport& a : table_->all()) units_.push_back(unit_of(a.latitude, a.longitude));
  code_widths_.assign(table_->size(), 0.0);
}

void AirportLayer::set_marked(std::optional<std::size_t> index) {
  marked_ = (index && table_ && *index < table_->size()) ? index : std::nullopt;
}

void AirportLayer::layout(const PaintContext& ctx, std::vector<LabelRequest>& requests) {
  drawn_.clear();
  if (table_ == nullptr || table_->empty()) return;
  const MapView& v = ctx.view;
  const double across_nm = v.metres_per_pixel_at(v.centre.lat) * v.width_px / METRES_PER_NM;
  const auto min_size = airport_size_shown(across_nm);
  in_box_.clear();
  if (min_size) table_->query_box(v.visible_bounds(), *min_size, in_box_);
  if (marked_ && std::find(in_box_.begin(), in_box_.end(), *marked_) == in_box_.end()) in_box_.push_back(*marked_);
  const QRectF area(-10.0, -10.0, v.width_px + 20.0, v.height_px + 20.0);
  const QFontMetricsF fm(font_);
  // Large airports first: where codes crowd, theirs stay.
  std::stable_sort(in_box_.begin(), in_box_.end(), [&](std::size_t a, std::size_t b) {
    return table_->all()[a].size > table_->all()[b].size;
  });
  for (const std::size_t i : in_box_) {
    const QPointF at = ctx.to_screen(units_[i]);
    if (!area.contains(at)) continue;
    const Airport& a = table_->all()[i];
    if (code_widths_[i] == 0.0) code_widths_[i] = fm.horizontalAdvance(QString::fromStdString(a.display_code())) + 1.0;
    const bool marked = marked_ && *marked_ == i;
    LabelRequest req;
    req.anchor = {at.x(), at.y()};
    req.width = code_widths_[i] + 2.0 * CODE_PAD_PX;
    req.height = line_h_;
    req.priority = marked ? -1 : (a.size == AirportSize::Large ? -2 : -3);
    req.symbol_half = a.size == AirportSize::Large ? LARGE_RADIUS_PX : MEDIUM_RADIUS_PX;
    req.always = marked;
    req.counted = false;
    requests.push_back(req);
    drawn_.push_back({i, at, false, {}});
  }
}

void AirportLayer::placed(std::span<const LabelPlacement> placements) {
  for (std::size_t i = 0; i < drawn_.size() && i < placements.size(); ++i) {
    drawn_[i].label = placements[i].placed;
    const ScreenRect& r = placements[i].rect;
    drawn_[i].label_rect = QRectF(r.x, r.y, r.width, r.height);
  }
}

void AirportLayer::paint(QPainter& p, const PaintContext& ctx) const {
  if (drawn_.empty() || table_ == nullptr) return;
  const AirportPalette& pal = ctx.scope() ? SCOPE_AIRPORTS : MAP_AIRPORTS;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  for (const Drawn& d : drawn_) {
    const Airport& a = table_->all()[d.index];
    if (a.size == AirportSize::Large) {
      p.setPen(QPen(pal.symbol, 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(d.pos, LARGE_RADIUS_PX, LARGE_RADIUS_PX);
      p.setPen(Qt::NoPen);
      p.setBrush(pal.symbol);
      p.drawEllipse(d.pos, 1.6, 1.6);
    } else {
      p.setPen(QPen(pal.symbol, 1.2));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(d.pos, MEDIUM_RADIUS_PX, MEDIUM_RADIUS_PX);
    }
    if (marked_ && *marked_ == d.index) {
      p.setPen(QPen(pal.mark, 1.5, Qt::DashLine));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(d.pos, MARK_RADIUS_PX, MARK_RADIUS_PX);
    }
  }
  p.setFont(font_);
  for (const Drawn& d : drawn_) {
    if (!d.label) continue;
    const bool marked = marked_ && *marked_ == d.index;
    p.setPen(marked ? pal.mark : pal.code);
    p.drawText(QPointF(d.label_rect.left() + CODE_PAD_PX, d.label_rect.top() + ascent_),
               QString::fromStdString(table_->all()[d.index].display_code()));
  }
  p.restore();
}

}  // namespace tarvik::map
