#include "ruvo/unit/unit.h"

#include <algorithm>
#include <cmath>

namespace ruvo::unit {
namespace {

// Pixel lengths beyond half a billion have no meaning; keeping results within it also
// keeps sums and differences of two of them inside an int.
constexpr double kMaxPixels = 1 << 29;

int toPixels(float perUnit, float v) {
  double k = perUnit == 0 ? 1.0 : static_cast<double>(perUnit);
  double px = std::round(k * static_cast<double>(v));
  // Infinities and NaN from callers' floats are clamped before the
  // conversion, which is undefined for values outside int.
  if (std::isnan(px)) return 0;
  return static_cast<int>(std::clamp(px, -kMaxPixels, kMaxPixels));
}

}  // namespace

int Metric::Dp(unit::Dp v) const { return toPixels(PxPerDp, v.V); }
int Metric::Sp(unit::Sp v) const { return toPixels(PxPerSp, v.V); }

}  // namespace ruvo::unit
