/*
 * Checks the transform conventions (identity, order of application, direction of rotation,
 * inversion) and the rounding and text forms of points. Cases with small whole numbers compare
 * exactly; those that go through sine, cosine or division use expectNear, which allows 1e-5 per
 * coordinate.
 */
#include "ruvo/f32/f32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace ruvo::f32 {
namespace {

void expectNear(Point got, Point want) {
  EXPECT_NEAR(got.X, want.X, 1e-5) << got.String() << " vs " << want.String();
  EXPECT_NEAR(got.Y, want.Y, 1e-5) << got.String() << " vs " << want.String();
}

TEST(Affine2D, ZeroValueIsIdentity) {
  Affine2D zero;
  for (Point p : {Pt(0, 0), Pt(1.5f, -2), Pt(-1e6f, 3e-3f)}) {
    EXPECT_EQ(zero.Transform(p), p);
    EXPECT_EQ(AffineId().Transform(p), p);
  }
  auto e = zero.Elems();
  EXPECT_EQ(e.sx, 1);
  EXPECT_EQ(e.sy, 1);
  EXPECT_EQ(NewAffine2D(1, 0, 0, 0, 1, 0), zero);
}

TEST(Affine2D, MulArgumentActsFirst) {
  Affine2D translate = AffineId().Offset(Pt(1, 0));
  Affine2D scale = AffineId().Scale(Pt(0, 0), Pt(2, 2));
  // The scale takes (1,1) to (2,2) and the shift then gives (3,2); in the other order below, (2,1)
  // is doubled to (4,2).
  EXPECT_EQ(translate.Mul(scale).Transform(Pt(1, 1)), Pt(3, 2));
  EXPECT_EQ(scale.Mul(translate).Transform(Pt(1, 1)), Pt(4, 2));
}

TEST(Affine2D, OffsetScaleRotateActAfterTransform) {
  Affine2D t = AffineId().Scale(Pt(0, 0), Pt(2, 3)).Offset(Pt(10, 20));
  EXPECT_EQ(t.Transform(Pt(1, 1)), Pt(12, 23));
  // Scaling about a non-zero origin keeps the origin fixed.
  Affine2D s = AffineId().Scale(Pt(5, 5), Pt(2, 2));
  EXPECT_EQ(s.Transform(Pt(5, 5)), Pt(5, 5));
  // The point lies 1 and 2 away from the origin (5,5); doubled, that is 2 and 4, giving (7,9).
  EXPECT_EQ(s.Transform(Pt(6, 7)), Pt(7, 9));
}

TEST(Affine2D, PositiveRotationTurnsClockwiseOnScreen) {
  // With y pointing down, +x rotated by +90 degrees lands on +y (below).
  Affine2D r = AffineId().Rotate(Pt(0, 0), std::numbers::pi_v<float> / 2);
  expectNear(r.Transform(Pt(1, 0)), Pt(0, 1));
  expectNear(r.Transform(Pt(0, 1)), Pt(-1, 0));
  Affine2D about = AffineId().Rotate(Pt(10, 10), std::numbers::pi_v<float>);
  expectNear(about.Transform(Pt(11, 10)), Pt(9, 10));
}

TEST(Affine2D, Invert) {
  EXPECT_EQ(AffineId().Offset(Pt(3, -4)).Invert(), AffineId().Offset(Pt(-3, 4)));
  // The determinant is 2 * 3 - 0.5 * -1 = 6.5, so an inverse exists, and both shears and offsets
  // take part.
  Affine2D t = NewAffine2D(2, 0.5f, 7, -1, 3, -2);
  Affine2D inv = t.Invert();
  for (Point p : {Pt(0, 0), Pt(1, 2), Pt(-5, 9)}) {
    expectNear(inv.Transform(t.Transform(p)), p);
    expectNear(t.Mul(inv).Transform(p), p);
  }
  // The zero scales are stored as -1, so Invert does not take its translation shortcut and divides
  // zero by a zero determinant.
  Affine2D singular = NewAffine2D(0, 0, 1, 0, 0, 1);
  auto e = singular.Invert().Elems();
  EXPECT_FALSE(std::isfinite(e.sx));
}

TEST(Affine2D, String) {
  EXPECT_EQ(AffineId().String(), "[[1 0 0] [0 1 0]]");
  EXPECT_EQ(NewAffine2D(0.5f, 1.0f / 3, 1e6f, -2, 1, 2.25f).String(), "[[0.5 0.333333 1e+06] [-2 1 2.25]]");
}

TEST(Point, ArithmeticAndString) {
  EXPECT_EQ(Pt(1, 2).Add(Pt(3, 4)), Pt(4, 6));
  EXPECT_EQ(Pt(1, 2).Sub(Pt(3, 4)), Pt(-2, -2));
  EXPECT_EQ(Pt(1, 2).Mul(2), Pt(2, 4));
  // Halves go away from zero on both sides, so -0.5 becomes -1 and not 0.
  EXPECT_EQ(Pt(0.5f, -0.5f).Round(), image::Pt(1, -1));
  EXPECT_EQ(Pt(1.49f, -2.5f).Round(), image::Pt(1, -3));
  // Out of range: clamped to half a billion pixels; NaN is 0.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(Pt(inf, -inf).Round(), image::Pt(1 << 29, -(1 << 29)));
  EXPECT_EQ(Pt(std::nanf(""), 3e38f).Round(), image::Pt(0, 1 << 29));
  EXPECT_EQ(Pt(1.5f, -2).String(), "(1.5,-2)");
  // The value 0.1f prints as 0.1 because those digits already read back as the same float32.
  EXPECT_EQ(Pt(0.1f, 1e20f).String(), "(0.1,100000000000000000000)");
}

}  // namespace
}  // namespace ruvo::f32
