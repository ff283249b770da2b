/*
 * Turns float points into text and whole pixels, and builds, combines, inverts and applies 2-D
 * affine transforms. Transforms are changed by value: most methods read the matrix through Elems,
 * compute six new elements and store them through NewAffine2D, which takes the one off the
 * diagonal again. Scale and Rotate about a point shift it to the origin, act there and shift back.
 */
#include "ruvo/f32/f32.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace ruvo::f32 {
namespace {

// The shortest digits that read back as the same float32, written without
// an exponent (zeros padded as needed).
std::string plainFloat(float v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // Infinities and NaN are written as words with no exponent, which the parsing below could not
  // read.
  if (!std::isfinite(v)) return std::string(sci);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // digits = d0 d1 d2 ..., value = d0.d1d2... x 10^exp
  int point = exp + 1;  // digits before the decimal point
  // The point falls before, after or inside the digits. 0.001 has digits "1" and point -2, giving
  // "0." plus two zeros plus "1"; 1e20 has point 21, so twenty zeros follow the "1"; 1.5 has
  // digits "15" and point 1, giving "1.5".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

image::Point Point::Round() const {
  // Coordinates beyond half a billion pixels have no meaning; clamping first
  // keeps infinities and NaN from an undefined conversion, and differences
  // of two results inside an int.
  auto round = [](float v) {
    constexpr double kMax = 1 << 29;
    double r = std::round(static_cast<double>(v));
    return std::isnan(r) ? 0 : static_cast<int>(std::max(-kMax, std::min(r, kMax)));
  };
  return {round(X), round(Y)};
}

std::string Point::String() const { return fmt::format("({},{})", plainFloat(X), plainFloat(Y)); }

Affine2D Affine2D::Shift(Point d) const {
  Affine2D t = *this;
  // A translation applied last leaves the linear part alone, so only the offsets change.
  t.c_ += d.X;
  t.f_ += d.Y;
  return t;
}

Affine2D Affine2D::Offset(Point d) const { return Shift(d); }

Affine2D Affine2D::ScaleOrigin(Point factor) const {
  auto [sx, hx, ox, hy, sy, oy] = Elems();
  // The offsets are scaled too because the scaling acts after this transform: an offset of 10 with
  // factor 2 becomes 20.
  return NewAffine2D(sx * factor.X, hx * factor.X, ox * factor.X, hy * factor.Y, sy * factor.Y,
                     oy * factor.Y);
}

Affine2D Affine2D::Scale(Point origin, Point factor) const {
  if (origin == Point{}) return ScaleOrigin(factor);
  // With origin 5 and factor 2, x = 6 goes to 1, then 2, then 7.
  return Shift(Point{} - origin).ScaleOrigin(factor).Shift(origin);
}

Affine2D Affine2D::RotateOrigin(float radians) const {
  float s = static_cast<float>(std::sin(static_cast<double>(radians)));
  float c = static_cast<float>(std::cos(static_cast<double>(radians)));
  auto [sx, hx, ox, hy, sy, oy] = Elems();
  return NewAffine2D(c * sx - s * hy, c * hx - s * sy, c * ox - s * oy, s * sx + c * hy, s * hx + c * sy,
                     s * ox + c * oy);
}

Affine2D Affine2D::Rotate(Point origin, float radians) const {
  if (origin == Point{}) return RotateOrigin(radians);
  return Shift(Point{} - origin).RotateOrigin(radians).Shift(origin);
}

Affine2D Affine2D::Mul(const Affine2D& B) const {
  auto A = Elems();
  auto b = B.Elems();
  return NewAffine2D(A.sx * b.sx + A.hx * b.hy, A.sx * b.hx + A.hx * b.sy, A.sx * b.ox + A.hx * b.oy + A.ox,
                     A.hy * b.sx + A.sy * b.hy, A.hy * b.hx + A.sy * b.sy, A.hy * b.ox + A.sy * b.oy + A.oy);
}

Affine2D Affine2D::Invert() const {
  // The diagonal is stored minus one, so four zeros mean a pure translation, which is undone
  // exactly by negating the offsets, without dividing.
  if (a_ == 0 && b_ == 0 && d_ == 0 && e_ == 0) {
    Affine2D t;
    t.c_ = -c_;
    t.f_ = -f_;
    return t;
  }
  auto [sx, hx, ox, hy, sy, oy] = Elems();
  float det = sy * sx - hx * hy;
  float nsx = sy / det, nhx = -hx / det, nhy = -hy / det, nsy = sx / det;
  // The new offset is the old one sent through the inverted linear part and negated.
  return NewAffine2D(nsx, nhx, -nsx * ox - nhx * oy, nhy, nsy, -nhy * ox - nsy * oy);
}

Point Affine2D::Transform(Point p) const {
  auto [sx, hx, ox, hy, sy, oy] = Elems();
  return {sx * p.X + hx * p.Y + ox, hy * p.X + sy * p.Y + oy};
}

std::string Affine2D::String() const {
  auto [sx, hx, ox, hy, sy, oy] = Elems();
  return fmt::format("[[{:.6g} {:.6g} {:.6g}] [{:.6g} {:.6g} {:.6g}]]", sx, hx, ox, hy, sy, oy);
}

}  // namespace ruvo::f32
