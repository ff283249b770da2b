// Lengths in device-independent pixels (dp) and scaled text pixels (sp), and
// the window metric that turns them into whole pixels.
#pragma once

#include <compare>

namespace ruvo::unit {

// A float32 length of one unit kind; the tag keeps dp and sp apart.
template <typename Tag>
struct Length {
  float V = 0;

  constexpr Length() = default;
  constexpr explicit Length(float v) : V(v) {}

  constexpr Length operator+(Length o) const { return Length(V + o.V); }
  constexpr Length operator-(Length o) const { return Length(V - o.V); }
  constexpr Length operator-() const { return Length(-V); }
  constexpr Length operator*(float k) const { return Length(V * k); }
  constexpr Length operator/(float k) const { return Length(V / k); }
  constexpr auto operator<=>(const Length&) const = default;
};

struct DpTag {};
struct SpTag {};
using Dp = Length<DpTag>;
using Sp = Length<SpTag>;

// Pixels per unit of a window; 0 counts as 1.
struct Metric {
  float PxPerDp = 0;
  float PxPerSp = 0;

  // Whole pixels, rounded half away from zero from the 64-bit product.
  int Dp(unit::Dp v) const;
  int Sp(unit::Sp v) const;
};

}  // namespace ruvo::unit
