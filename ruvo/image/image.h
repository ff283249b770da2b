// Integer points and rectangles in pixels, 8-bit colours and the images that
// the toolkit paints. Plain values; no state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ruvo::image {

struct Point {
  int X = 0;
  int Y = 0;

  constexpr Point Add(Point o) const { return {X + o.X, Y + o.Y}; }
  constexpr Point Sub(Point o) const { return {X - o.X, Y - o.Y}; }
  constexpr Point Mul(int k) const { return {X * k, Y * k}; }
  // "(x,y)".
  std::string String() const;

  constexpr Point operator+(Point o) const { return Add(o); }
  constexpr Point operator-(Point o) const { return Sub(o); }
  constexpr bool operator==(const Point&) const = default;
};

constexpr Point Pt(int x, int y) { return {x, y}; }

// Min inclusive, Max exclusive; empty when Min.X >= Max.X or Min.Y >= Max.Y.
struct Rectangle {
  Point Min;
  Point Max;

  constexpr int Dx() const { return Max.X - Min.X; }
  constexpr int Dy() const { return Max.Y - Min.Y; }
  constexpr Point Size() const { return {Dx(), Dy()}; }
  constexpr bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  constexpr Rectangle Add(Point p) const { return {Min + p, Max + p}; }
  constexpr Rectangle Sub(Point p) const { return {Min - p, Max - p}; }
  // The overlap; empty (the zero rectangle) when they do not overlap.
  constexpr Rectangle Intersect(Rectangle s) const {
    Rectangle r{{std::max(Min.X, s.Min.X), std::max(Min.Y, s.Min.Y)},
                {std::min(Max.X, s.Max.X), std::min(Max.Y, s.Max.Y)}};
    return r.Empty() ? Rectangle{} : r;
  }
  // The smallest rectangle holding both; an empty operand counts as absent.
  constexpr Rectangle Union(Rectangle s) const {
    if (Empty()) return s;
    if (s.Empty()) return *this;
    return {{std::min(Min.X, s.Min.X), std::min(Min.Y, s.Min.Y)},
            {std::max(Max.X, s.Max.X), std::max(Max.Y, s.Max.Y)}};
  }
  constexpr bool Overlaps(Rectangle s) const { return !Intersect(s).Empty(); }
  // Whether p lies inside (Min inclusive, Max exclusive).
  constexpr bool Contains(Point p) const {
    return Min.X <= p.X && p.X < Max.X && Min.Y <= p.Y && p.Y < Max.Y;
  }
  // Min and Max sorted componentwise.
  constexpr Rectangle Canon() const {
    return {{std::min(Min.X, Max.X), std::min(Min.Y, Max.Y)},
            {std::max(Min.X, Max.X), std::max(Min.Y, Max.Y)}};
  }
  // "(x0,y0)-(x1,y1)".
  std::string String() const;

  constexpr bool operator==(const Rectangle&) const = default;
};

// The rectangle spanned by two corners, sorted.
constexpr Rectangle Rect(int x0, int y0, int x1, int y1) { return Rectangle{{x0, y0}, {x1, y1}}.Canon(); }

// An sRGB colour, not premultiplied.
struct NRGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  constexpr bool operator==(const NRGBA&) const = default;
};

// Premultiplied 8-bit colour of `c`.
struct RGBAColor {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  constexpr bool operator==(const RGBAColor&) const = default;
};
RGBAColor Premultiply(NRGBA c);
NRGBA Unpremultiply(RGBAColor c);

// A readable image: its bounds and the colour of each pixel inside them.
class Image {
 public:
  virtual ~Image() = default;
  virtual Rectangle Bounds() const = 0;
  virtual NRGBA At(int x, int y) const = 0;
};

// Premultiplied RGBA pixels, 4 bytes each, rows `Stride` bytes apart; pixel
// (x, y) starts at (y - Rect.Min.Y) * Stride + (x - Rect.Min.X) * 4.
class RGBA : public Image {
 public:
  RGBA() = default;
  explicit RGBA(Rectangle r);

  Rectangle Bounds() const override { return Rect; }
  NRGBA At(int x, int y) const override;
  void Set(int x, int y, RGBAColor c);

  Rectangle Rect;
  int Stride = 0;
  std::vector<uint8_t> Pix;
};

// One colour everywhere.
class Uniform : public Image {
 public:
  explicit Uniform(NRGBA c) : C(c) {}
  Rectangle Bounds() const override;
  NRGBA At(int, int) const override { return C; }

  NRGBA C;
};

// Non-premultiplied RGBA pixels, laid out as RGBA's.
class NRGBAImage : public Image {
 public:
  NRGBAImage() = default;
  explicit NRGBAImage(Rectangle r);

  Rectangle Bounds() const override { return Rect; }
  NRGBA At(int x, int y) const override;
  void Set(int x, int y, NRGBA c);

  Rectangle Rect;
  int Stride = 0;
  std::vector<uint8_t> Pix;
};

}  // namespace ruvo::image
