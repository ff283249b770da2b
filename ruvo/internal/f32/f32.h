// Float rectangles for the toolkit's internals (path and cover bounds), and
// conversions between the integer and float geometry.
#pragma once

#include <string>

#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"

namespace ruvo::internal::f32 {

using Point = ruvo::f32::Point;
using Affine2D = ruvo::f32::Affine2D;
using ruvo::f32::AffineId;
using ruvo::f32::NewAffine2D;
using ruvo::f32::Pt;

// Empty when Min.X >= Max.X or Min.Y >= Max.Y.
struct Rectangle {
  Point Min;
  Point Max;

  float Dx() const { return Max.X - Min.X; }
  float Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  // The smallest rectangle holding both; an empty operand counts as absent.
  Rectangle Union(const Rectangle& s) const;
  // Min and Max sorted componentwise.
  Rectangle Canon() const;
  // The integer rectangle covering this one: Min floored, Max ceiled.
  image::Rectangle Round() const;
  // Min's form, "-", Max's form.
  std::string String() const;

  bool operator==(const Rectangle&) const = default;
};

Point FPt(image::Point p);
Rectangle FRect(image::Rectangle r);

}  // namespace ruvo::internal::f32
