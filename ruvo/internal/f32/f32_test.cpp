/*
 * Checks the float rectangle's union, outward rounding, sorting, conversion and text form, with
 * bounds that an int cannot hold.
 */
#include "ruvo/internal/f32/f32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ruvo::internal::f32 {
namespace {

TEST(Rectangle, UnionTreatsEmptyAsAbsent) {
  Rectangle r{Pt(1, 2), Pt(3, 4)};
  // Zero width is enough to be empty, even with a height of 4.
  Rectangle empty{Pt(5, 5), Pt(5, 9)};
  EXPECT_EQ(r.Union(empty), r);
  EXPECT_EQ(empty.Union(r), r);
  EXPECT_EQ(r.Union(Rectangle{Pt(-1, 3), Pt(2, 8)}), (Rectangle{Pt(-1, 2), Pt(3, 8)}));
}

TEST(Rectangle, RoundCoversOutwards) {
  Rectangle r{Pt(-0.5f, 0.2f), Pt(10.2f, 5)};
  EXPECT_EQ(r.Round(), image::Rect(-1, 0, 11, 5));
  EXPECT_EQ((Rectangle{Pt(3, 4), Pt(1, 2)}).Canon(), (Rectangle{Pt(1, 2), Pt(3, 4)}));
  EXPECT_EQ(FRect(image::Rect(1, 2, 3, 4)), (Rectangle{Pt(1, 2), Pt(3, 4)}));
  EXPECT_EQ(r.String(), "(-0.5,0.2)-(10.2,5)");
  EXPECT_FLOAT_EQ(r.Dx(), 10.7f);
}

TEST(Rectangle, RoundClampsOutOfRangeBounds) {
  const float inf = std::numeric_limits<float>::infinity();
  Rectangle r{Pt(-inf, std::nanf("")), Pt(inf, 5e9f)};
  image::Rectangle got = r.Round();
  // Infinities and 5e9 stop at 2^29 = 536870912, while NaN becomes 0.
  EXPECT_EQ(got, image::Rect(-(1 << 29), 0, 1 << 29, 1 << 29));
  // Its size still fits an int.
  EXPECT_EQ(got.Dx(), 1 << 30);
}

}  // namespace
}  // namespace ruvo::internal::f32
