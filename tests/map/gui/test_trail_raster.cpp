// Plain trail lines written into an image: which pixels, what colour, and nothing outside.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "trail_raster.h"

namespace tarvik::map {
namespace {

constexpr QRgb HALF_RED = qRgba(255, 0, 0, 128);

QImage blank(int w = 16, int h = 12) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

std::vector<QPoint> touched(const QImage& image) {
  std::vector<QPoint> out;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != 0) out.emplace_back(x, y);
  return out;
}

TEST(TrailRasterTest, LinesCoverTheirPixelsLessTheLastAndAreClippedToTheImage) {
  constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    PlainLine line;
    std::vector<QPoint> pixels;
  };
  const std::vector<Case> cases{
      {"across", {1.5F, 2.5F, 5.5F, 2.5F}, {{1, 2}, {2, 2}, {3, 2}, {4, 2}}},
      {"down", {3.5F, 1.5F, 3.5F, 4.5F}, {{3, 1}, {3, 2}, {3, 3}}},
      {"diagonal", {0.5F, 0.5F, 3.5F, 3.5F}, {{0, 0}, {1, 1}, {2, 2}}},
      {"backwards", {5.5F, 2.5F, 2.5F, 2.5F}, {{5, 2}, {4, 2}, {3, 2}}},
      {"out past the right edge: the edge pixel too", {13.5F, 1.5F, 40.0F, 1.5F}, {{13, 1}, {14, 1}, {15, 1}}},
      {"in from far above the top", {2.5F, -1e9F, 2.5F, 1.5F}, {{2, 0}}},
      {"wholly outside", {-10.0F, -3.0F, 30.0F, -1.0F}, {}},
      {"not a number", {NaN, 1.0F, 4.0F, 1.0F}, {}},
      {"shorter than a pixel", {2.2F, 2.2F, 2.6F, 2.4F}, {}},
      {"a colour that is not given", {1.5F, 2.5F, 5.5F, 2.5F, 7}, {}},
  };
  const std::vector<QRgb> colours{HALF_RED};
  for (const Case& c : cases) {
    QImage image = blank();
    draw_plain_lines(image, std::vector<PlainLine>{c.line}, colours);
    std::vector<QPoint> got = touched(image);
    std::vector<QPoint> want = c.pixels;
    const auto by_position = [](QPoint a, QPoint b) { return a.y() != b.y() ? a.y() < b.y() : a.x() < b.x(); };
    std::sort(got.begin(), got.end(), by_position);
    std::sort(want.begin(), want.end(), by_position);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(TrailRasterTest, BlendsAsThePainterDoesAndEachJointOnce) {
  for (const QImage::Format format : {QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB32}) {
    // The same colour blended by the painter over the same background, pixel by pixel.
    QImage expected(8, 4, format);
    expected.fill(QColor(40, 90, 200));
    QImage image = expected.copy();
    {
      QPainter p(&expected);
      p.fillRect(QRect(1, 1, 6, 1), QColor::fromRgba(HALF_RED));
    }
    // A polyline from x 1 to 7 in two segments: the joint at x 4 is blended once.
    const std::vector<PlainLine> polyline{{1.5F, 1.5F, 4.5F, 1.5F}, {4.5F, 1.5F, 7.5F, 1.5F}};
    draw_plain_lines(image, polyline, std::vector<QRgb>{HALF_RED});
    EXPECT_EQ(image, expected) << "format " << format;
  }
}

TEST(TrailRasterTest, AtTwiceTheDensityALineIsTwoDevicePixelsWide) {
  QImage image = blank(16, 16);
  draw_plain_lines(image, std::vector<PlainLine>{{1.0F, 2.0F, 4.0F, 2.0F}, {6.0F, 1.0F, 6.0F, 3.0F}},
                   std::vector<QRgb>{HALF_RED}, 2.0);
  const std::vector<QPoint> got = touched(image);
  std::vector<QPoint> want;
  for (int x = 2; x < 8; ++x) want.insert(want.end(), {QPoint(x, 4), QPoint(x, 5)});
  for (int y = 2; y < 6; ++y) want.insert(want.end(), {QPoint(12, y), QPoint(13, y)});
  EXPECT_EQ(got.size(), want.size());
  for (const QPoint& p : want) EXPECT_NE(image.pixel(p), 0U) << p.x() << "," << p.y();
}

}  // namespace
}  // namespace tarvik::map
