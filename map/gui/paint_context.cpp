#include "paint_context.h"

#include <numbers>

#include "text_utils.h"

namespace tarvik::map {

UnitPoint unit_of(double lat_deg, double lon_deg) noexcept {
  constexpr double PI = std::numbers::pi;
  const double phi = clamp_latitude(lat_deg) * PI / 180.0;
  return {wrap_longitude(lon_deg) / 360.0, -std::log(std::tan(PI / 4.0 + phi / 2.0)) / (2.0 * PI)};
}

QString nm_text(double nm) {
  // to_chars, not printf: the C locale of a German desktop would write "0,5".
  return QString::fromStdString(text::format_fixed(nm, nm < 1.0 ? 1 : 0) + " nm");
}

}  // namespace tarvik::map
