/*
 * Exercises the icon encoder, the metadata decoder and the rasterizer together. The drawing tests
 * turn SVG path data into icon bytes with encode, draw them with render, then check single pixels
 * or the summed alpha from area. Drawing the 24 by 24 view box at 24 by 24 pixels makes one path
 * unit one pixel, so expected coverage can be worked out by hand.
 */
#include "ruvo/internal/iconvg/iconvg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace ruvo::internal::iconvg {
namespace {

constexpr ViewBox k24{0, 0, 24, 24};
constexpr image::RGBAColor kRed{200, 0, 0, 255};

// Uses EXPECT because gtest's ASSERT cannot leave a function that returns a value. On failure the
// test is marked failed and goes on with an empty icon.
std::vector<uint8_t> encode(std::string_view d, ViewBox vb = k24) {
  auto b = EncodePath(vb, kRed, d);
  EXPECT_TRUE(b) << (b ? "" : b.error().message());
  return b ? *b : std::vector<uint8_t>{};
}

image::RGBA render(const std::vector<uint8_t>& icon, int w, int h,
                   std::span<const image::RGBAColor> palette = {}) {
  image::RGBA img(image::Rect(0, 0, w, h));
  auto res = Rasterize(img, icon, palette);
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
  return img;
}

// The summed coverage in pixels.
double area(const image::RGBA& img) {
  double a = 0;
  for (size_t i = 3; i < img.Pix.size(); i += 4) a += img.Pix[i] / 255.0;
  return a;
}

TEST(IconVG, MetadataRoundTrip) {
  auto icon = encode("M4 4H20V20H4Z", {-1.5f, 0, 22.5f, 48});
  auto m = DecodeMetadata(icon);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ViewBox, (ViewBox{-1.5f, 0, 22.5f, 48}));
  ASSERT_EQ(m->Palette.size(), 1u);
  EXPECT_EQ(m->Palette[0], kRed);
}

// The square is 16 units wide: 256 pixels at scale 1 and 32 by 32, or 1024, at scale 2. With its
// left edge at 4.5 it covers half of column 4, so alpha there is near 127.5.
TEST(IconVG, SquareCoverage) {
  // Whole-pixel edges are sharp; an edge through pixel centres half covers.
  auto img = render(encode("M4 4H20V20H4Z"), 24, 24);
  EXPECT_EQ(img.At(10, 10), (image::NRGBA{200, 0, 0, 255}));
  EXPECT_EQ(img.At(4, 4).A, 255);
  EXPECT_EQ(img.At(3, 10).A, 0);
  EXPECT_EQ(img.At(20, 10).A, 0);
  EXPECT_NEAR(area(img), 256, 0.5);
  auto half = render(encode("M4.5 4H20V20H4.5Z"), 24, 24);
  EXPECT_NEAR(half.At(4, 10).A, 128, 1);
  // Scaled: the view box spans the image.
  auto big = render(encode("M4 4H20V20H4Z"), 48, 48);
  EXPECT_NEAR(area(big), 1024, 1);
}

TEST(IconVG, PaletteReplacesTheColour) {
  const image::RGBAColor blue{0, 0, 128, 128};
  auto img = render(encode("M4 4H20V20H4Z"), 24, 24, std::span(&blue, 1));
  // Reads the stored premultiplied bytes: pixel (10, 10) starts at byte 1000, with blue at 1002
  // and alpha at 1003.
  EXPECT_EQ(img.Pix[(10 * 24 + 10) * 4 + 2], 128);
  EXPECT_EQ(img.Pix[(10 * 24 + 10) * 4 + 3], 128);
}

TEST(IconVG, HolesByWinding) {
  // An outlined square: the inner contour runs the other way.
  auto img = render(
      encode("M19 5v14H5V5h14m0-2H5c-1.1 0-2 .9-2 2v14c0 1.1.9 2 2 2h14c1.1 0 2-.9 2-2V5c0-1.1-.9-2-2-2z"),
      24, 24);
  // At the centre the two opposite windings cancel to 0. The frame between 3 and 5 has only the
  // outer one and is filled.
  EXPECT_EQ(img.At(12, 12).A, 0);
  EXPECT_EQ(img.At(12, 3).A, 255);
  EXPECT_EQ(img.At(3, 12).A, 255);
  EXPECT_EQ(img.At(1, 12).A, 0);
}

TEST(IconVG, RelativeAndAbsoluteDrawAlike) {
  auto a = render(encode("M2 2L10 2Q14 8 10 14C8 16 4 16 2 14Z"), 24, 24);
  auto b = render(encode("m2 2l8 0q4 6 0 12c-2 2-6 2-8 0z"), 24, 24);
  EXPECT_EQ(a.Pix, b.Pix);
  // Keeps two equally blank images from passing.
  EXPECT_GT(area(a), 50);
}

TEST(IconVG, ArcsDrawACircle) {
  // Two half circles, since SVG drops an arc whose end points coincide. Radius 10 gives an area of
  // about 314.
  auto img = render(encode("M2 12A10 10 0 1 1 22 12A10 10 0 1 1 2 12Z"), 24, 24);
  EXPECT_NEAR(area(img), std::numbers::pi * 100, 3);
  EXPECT_EQ(img.At(12, 12).A, 255);
  EXPECT_EQ(img.At(1, 1).A, 0);
}

TEST(IconVG, BadDataIsAnError) {
  EXPECT_FALSE(DecodeMetadata(std::vector<uint8_t>{}));
  EXPECT_FALSE(DecodeMetadata(std::vector<uint8_t>{'G', 'I', 'F', '8'}));
  // In turn: no data, no leading M, a missing y, a number after Z, an unknown command, and drawing
  // after Z without a new M.
  for (const char* d : {"", "L4 4", "M4", "M4 4 Z 5", "M4 4X", "M4 4Z L5 5"}) {
    EXPECT_FALSE(EncodePath(k24, kRed, d)) << d;
  }
  // Every truncation of a valid icon fails cleanly, but the one that ends
  // with its metadata: an icon without paths.
  auto icon = encode("M12 2C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 10-10S17.52 2 12 2z");
  // Both icons share a view box and colour, so their metadata is equally long; the 4 bytes taken
  // off are this path's.
  const size_t header = encode("M0 0Z").size() - 4;
  for (size_t n = 0; n < icon.size(); n++) {
    image::RGBA img(image::Rect(0, 0, 24, 24));
    EXPECT_EQ(Rasterize(img, std::span(icon).first(n)).has_value(), n == header) << n;
  }
  // Random opcodes after a valid header never crash.
  std::mt19937 rng(7);
  // The fixed seed repeats the same inputs on every run. The result is ignored, as random bytes
  // may happen to form a valid icon.
  for (int i = 0; i < 3000; i++) {
    std::vector<uint8_t> b(icon.begin(), icon.begin() + static_cast<ptrdiff_t>(header));
    const int n = static_cast<int>(rng() % 40);
    for (int j = 0; j < n; j++) b.push_back(static_cast<uint8_t>(rng()));
    image::RGBA img(image::Rect(0, 0, 16, 16));
    (void)Rasterize(img, b);
  }
}

}  // namespace
}  // namespace ruvo::internal::iconvg
