#include "trail_raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace tarvik::map {

namespace {

// x * a / 255 for the four 8-bit channels at once, rounded as the painter does.
inline std::uint32_t byte_mul(std::uint32_t x, std::uint32_t a) noexcept {
  std::uint32_t t = (x & 0xff00ffU) * a;
  t = ((t + ((t >> 8) & 0xff00ffU) + 0x800080U) >> 8) & 0xff00ffU;
  x = ((x >> 8) & 0xff00ffU) * a;
  x = (x + ((x >> 8) & 0xff00ffU) + 0x800080U) & 0xff00ff00U;
  return x | t;
}

// Liang-Barsky: clips the segment to [0, hi_x] x [0, hi_y]; false when nothing is left.
bool clip(double& x0, double& y0, double& x1, double& y1, double hi_x, double hi_y) noexcept {
  double t0 = 0.0, t1 = 1.0;
  const double dx = x1 - x0, dy = y1 - y0;
  const std::array<double, 4> p{-dx, dx, -dy, dy};
  const std::array<double, 4> q{x0, hi_x - x0, y0, hi_y - y0};
  for (std::size_t i = 0; i < 4; ++i) {
    if (p[i] == 0.0) {
      if (q[i] < 0.0) return false;
      continue;
    }
    const double r = q[i] / p[i];
    if (p[i] < 0.0) t0 = std::max(t0, r);
    else t1 = std::min(t1, r);
    if (t0 > t1) return false;
  }
  const double sx = x0, sy = y0;
  x0 = sx + t0 * dx;
  y0 = sy + t0 * dy;
  x1 = sx + t1 * dx;
  y1 = sy + t1 * dy;
  return true;
}

}  // namespace

void draw_plain_lines(QImage& image, std::span<const PlainLine> lines, std::span<const QRgb> colours, double scale) {
  const bool format_ok = image.format() == QImage::Format_ARGB32_Premultiplied || image.format() == QImage::Format_RGB32;
  if (image.isNull() || !format_ok || lines.empty()) return;
  if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
  std::array<std::uint32_t, 256> src{}, keep{};
  for (std::size_t i = 0; i < colours.size() && i < src.size(); ++i) {
    src[i] = qPremultiply(colours[i]);
    keep[i] = 255U - static_cast<std::uint32_t>(qAlpha(src[i]));
  }
  const int w = image.width();
  const int h = image.height();
  const auto stride = static_cast<std::size_t>(image.bytesPerLine() / 4);
  auto* bits = reinterpret_cast<std::uint32_t*>(image.bits());
  // A 1 px line at a scale of 2 or more covers as many device pixels across.
  const int width = std::max(1, static_cast<int>(std::lround(scale)));
  const double hi_x = w - 1e-3, hi_y = h - 1e-3;
  for (const PlainLine& l : lines) {
    if (l.colour >= colours.size()) continue;
    const std::uint32_t s = src[l.colour], k = keep[l.colour];
    if (s == 0) continue;
    // A logical point p lies in the device pixel floor(p * scale).
    double x0 = l.x1 * scale, y0 = l.y1 * scale, x1 = l.x2 * scale, y1 = l.y2 * scale;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) continue;
    const bool inside = x0 >= 0.0 && y0 >= 0.0 && x1 >= 0.0 && y1 >= 0.0 && x0 <= hi_x && x1 <= hi_x && y0 <= hi_y &&
                        y1 <= hi_y;
    const double end_x = x1, end_y = y1;
    if (!inside && !clip(x0, y0, x1, y1, hi_x, hi_y)) continue;
    const double dx = x1 - x0, dy = y1 - y0;
    const double length = std::max(std::abs(dx), std::abs(dy));
    // One pixel per step along the longer axis; the line's own last pixel is left out, but
    // not the one where the image's edge cut it.
    const int n = static_cast<int>(length) + (x1 != end_x || y1 != end_y ? 1 : 0);
    if (n <= 0) continue;
    // In fixed point, 16 bits of fraction.
    const auto fixed = [](double v) { return static_cast<std::int64_t>(v * 65536.0); };
    std::int64_t fx = fixed(x0), fy = fixed(y0);
    const std::int64_t sx = length > 0.0 ? fixed(dx / length) : 0;
    const std::int64_t sy = length > 0.0 ? fixed(dy / length) : 0;
    const bool mostly_x = std::abs(dx) >= std::abs(dy);
    const std::ptrdiff_t across = mostly_x ? static_cast<std::ptrdiff_t>(stride) : 1;  // to the next pixel of the width
    const int across_room = mostly_x ? h : w;
    for (int i = 0; i < n; ++i, fx += sx, fy += sy) {
      const int x = static_cast<int>(std::clamp<std::int64_t>(fx >> 16, 0, w - 1));
      const int y = static_cast<int>(std::clamp<std::int64_t>(fy >> 16, 0, h - 1));
      std::uint32_t* d = bits + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x);
      *d = s + byte_mul(*d, k);
      const int room = across_room - 1 - (mostly_x ? y : x);
      for (int e = 1; e < width && e <= room; ++e) d[e * across] = s + byte_mul(d[e * across], k);
    }
  }
}

}  // namespace tarvik::map
