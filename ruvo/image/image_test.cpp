/*
 * Checks rectangle arithmetic, the alpha conversions and pixel addressing in a buffer whose origin
 * is not (0,0).
 */
#include "ruvo/image/image.h"

#include <gtest/gtest.h>

namespace ruvo::image {
namespace {

TEST(Rectangle, EmptyIntersectAndUnion) {
  Rectangle r = Rect(0, 0, 10, 10);
  Rectangle s = Rect(5, 5, 20, 20);
  Rectangle far = Rect(30, 30, 40, 40);
  // Zero width is enough to make it empty, although its height is 6.
  Rectangle empty = Rect(3, 3, 3, 9);
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(r.Intersect(s), Rect(5, 5, 10, 10));
  EXPECT_TRUE(r.Intersect(far).Empty());
  EXPECT_EQ(r.Intersect(far), Rectangle{});
  EXPECT_EQ(r.Union(s), Rect(0, 0, 20, 20));
  EXPECT_EQ(empty.Union(far), far);
  EXPECT_EQ(far.Union(empty), far);
  // Rect sorts its corners, so giving them in reverse yields the same rectangle.
  EXPECT_EQ(Rect(10, 10, 0, 0), r);
  EXPECT_EQ(r.String(), "(0,0)-(10,10)");
  EXPECT_TRUE(r.Contains({0, 0}));
  EXPECT_FALSE(r.Contains({10, 5}));
}

TEST(Color, PremultiplyRoundTrip) {
  EXPECT_EQ(Premultiply({200, 100, 50, 255}), (RGBAColor{200, 100, 50, 255}));
  EXPECT_EQ(Premultiply({255, 255, 255, 0}), (RGBAColor{0, 0, 0, 0}));
  EXPECT_EQ(Premultiply({255, 128, 0, 128}), (RGBAColor{128, 64, 0, 128}));
  // The round trip is lossy at partial alpha: green went in as 128, was stored as 64 and comes
  // back as 127.
  EXPECT_EQ(Unpremultiply({128, 64, 0, 128}), (NRGBA{255, 127, 0, 128}));
}

TEST(RGBA, SetAndAtHonourTheOrigin) {
  RGBA img(Rect(10, 20, 12, 22));
  EXPECT_EQ(img.Stride, 8);
  EXPECT_EQ(img.Pix.size(), 16u);
  img.Set(11, 21, {1, 2, 3, 255});
  EXPECT_EQ(img.At(11, 21), (NRGBA{1, 2, 3, 255}));
  // One row of 8 bytes plus one pixel of 4 puts (11,21) at byte 12.
  EXPECT_EQ(img.Pix[12], 1);
  EXPECT_EQ(img.At(0, 0), NRGBA{});
}

}  // namespace
}  // namespace ruvo::image
