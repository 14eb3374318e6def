// Plain (aliased) trail lines written straight into an image, for crowds of thousands of
// aircraft: the painter's per-line set-up and its hand-off of short spans to worker threads
// cost more than the few pixels each segment has.
#pragma once

#include <QImage>
#include <QRgb>

#include <cstdint>
#include <span>

namespace tarvik::map {

// One segment in logical pixels, in one of the caller's colours.
struct PlainLine {
  float x1 = 0.0F, y1 = 0.0F, x2 = 0.0F, y2 = 0.0F;
  std::uint8_t colour = 0;  // index into the colours
};

// Blends `lines`, in their order, over `image` (Format_ARGB32_Premultiplied, or Format_RGB32,
// which stays opaque) in the non-premultiplied `colours` they name; `scale` is the image's
// device pixel ratio, and a line is about one logical pixel wide. Each line leaves out its last pixel, so a polyline
// given as segments blends each joint once. What lies outside the image is clipped away, and
// a line naming no colour is skipped.
void draw_plain_lines(QImage& image, std::span<const PlainLine> lines, std::span<const QRgb> colours, double scale = 1.0);

}  // namespace tarvik::map
