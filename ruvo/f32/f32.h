// Float32 points and 2-D affine transforms, the geometry every op and widget
// of the toolkit records in. Plain values; no state.
#pragma once

#include <string>

#include "ruvo/image/image.h"

namespace ruvo::f32 {

struct Point {
  float X = 0;
  float Y = 0;

  constexpr Point Add(Point o) const { return {X + o.X, Y + o.Y}; }
  constexpr Point Sub(Point o) const { return {X - o.X, Y - o.Y}; }
  constexpr Point Mul(float s) const { return {X * s, Y * s}; }
  constexpr Point Div(float s) const { return {X / s, Y / s}; }
  // The nearest integer point, halves away from zero.
  image::Point Round() const;
  // "(x,y)", each coordinate in the shortest plain decimal form that reads
  // back as the same float32.
  std::string String() const;

  constexpr Point operator+(Point o) const { return Add(o); }
  constexpr Point operator-(Point o) const { return Sub(o); }
  constexpr Point operator*(float s) const { return Mul(s); }
  constexpr bool operator==(const Point&) const = default;
};

constexpr Point Pt(float x, float y) { return {x, y}; }

// A 2-D affine transform with rows (a+1, b, c) and (d, e+1, f). Keeping the
// diagonal minus one makes the zero value the identity.
class Affine2D {
 public:
  constexpr Affine2D() = default;

  // The elements in matrix order: scale x, shear x, offset x, shear y, scale y, offset y.
  struct Elements {
    float sx, hx, ox, hy, sy, oy;
  };
  constexpr Elements Elems() const { return {a_ + 1, b_, c_, d_, e_ + 1, f_}; }

  // The translation by `d` applied after this transform.
  Affine2D Offset(Point d) const;
  // Scaling by `factor` about `origin`, applied after this transform.
  Affine2D Scale(Point origin, Point factor) const;
  // Rotation by `radians` about `origin`, applied after this transform; with
  // y pointing down a positive angle turns clockwise on screen.
  Affine2D Rotate(Point origin, float radians) const;
  // The product this·b: `b` acts first.
  Affine2D Mul(const Affine2D& b) const;
  // The inverse; a singular transform gives infinities or NaNs.
  Affine2D Invert() const;
  Point Transform(Point p) const;
  // "[[sx hx ox] [hy sy oy]]".
  std::string String() const;

  constexpr bool operator==(const Affine2D&) const = default;

 private:
  friend constexpr Affine2D NewAffine2D(float sx, float hx, float ox, float hy, float sy, float oy);
  Affine2D Shift(Point d) const;
  Affine2D ScaleOrigin(Point factor) const;
  Affine2D RotateOrigin(float radians) const;

  float a_ = 0, b_ = 0, c_ = 0, d_ = 0, e_ = 0, f_ = 0;
};

constexpr Affine2D NewAffine2D(float sx, float hx, float ox, float hy, float sy, float oy) {
  Affine2D t;
  t.a_ = sx - 1;
  t.b_ = hx;
  t.c_ = ox;
  t.d_ = hy;
  t.e_ = sy - 1;
  t.f_ = oy;
  return t;
}

constexpr Affine2D AffineId() { return Affine2D(); }

}  // namespace ruvo::f32
