#include "paint_context.h"

#include <cmath>
#include <numbers>

#include "text_utils.h"

namespace tarvik::map {

UnitPoint unit_of(double lat_deg, double lon_deg) noexcept {
  constexpr double PI = std::numbers::pi;
  const double phi = clamp_latitude(lat_deg) * PI / 180.0;
  return {wrap_longitude(lon_deg) / 360.0, -std::log(std::tan(PI / 4.0 + phi / 2.0)) / (2.0 * PI)};
}

QString nm_text(double nm) {
  // A tenth where it is not a whole number (0.5, 12.5), none where it is or the number is large.
  const bool whole = std::abs(nm - std::round(nm)) < 0.05;
  const int decimals = nm < 1.0 || (!whole && nm < 100.0) ? 1 : 0;
  // to_chars, not printf: the C locale of a German desktop would write "0,5".
  return QString::fromStdString(text::format_fixed(nm, decimals) + " nm");
}

}  // namespace tarvik::map
