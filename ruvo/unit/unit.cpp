#include "ruvo/unit/unit.h"

#include <cmath>

namespace ruvo::unit {
namespace {

int toPixels(float perUnit, float v) {
  double k = perUnit == 0 ? 1.0 : static_cast<double>(perUnit);
  return static_cast<int>(std::round(k * static_cast<double>(v)));
}

}  // namespace

int Metric::Dp(unit::Dp v) const { return toPixels(PxPerDp, v.V); }
int Metric::Sp(unit::Sp v) const { return toPixels(PxPerSp, v.V); }

}  // namespace ruvo::unit
