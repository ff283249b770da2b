/*
 * Checks the conversion of dp and sp lengths to whole pixels, at ties and at the limits of the
 * range, and the arithmetic on lengths.
 */
#include "ruvo/unit/unit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ruvo::unit {
namespace {

// The inputs are exact in binary, so the ties are real ones: 1.5 x 3 = 4.5 gives 5 and 2.625 x 4 =
// 10.5 gives 11. A scale of 0 acts as 1, so 1.5 gives 2.
TEST(Metric, RoundsHalfAwayFromZero) {
  struct Case {
    float pxPerDp;
    float dp;
    int want;
  };
  for (auto c : std::initializer_list<Case>{{0, 1.5f, 2},
                                            {1, 0.5f, 1},
                                            {1, -0.5f, -1},
                                            {1, -1.5f, -2},
                                            {0, 10, 10},
                                            {1.5f, 3, 5},
                                            {2.625f, 4, 11}}) {
    Metric m{c.pxPerDp, 0};
    EXPECT_EQ(m.Dp(Dp(c.dp)), c.want) << c.pxPerDp << " x " << c.dp;
  }
  EXPECT_EQ((Metric{0, 2}).Sp(Sp(7.25f)), 15);
  EXPECT_EQ((Metric{0, 0}).Sp(Sp(7.25f)), 7);
}

// 1e30 x 1e30 would overflow a float but is finite as a double, then clamps. Infinity x 0 is NaN,
// which gives 0.
TEST(Metric, OutOfRangeLengthsClamp) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float pxPerDp, dp;
    int want;
  };
  for (auto c : std::initializer_list<Case>{{1, inf, 1 << 29},
                                            {1, -inf, -(1 << 29)},
                                            {1, std::nanf(""), 0},
                                            {1e30f, 1e30f, 1 << 29},
                                            {inf, 0, 0},
                                            {3e9f, 1, 1 << 29}}) {
    EXPECT_EQ((Metric{c.pxPerDp, 0}).Dp(Dp(c.dp)), c.want) << c.pxPerDp << " x " << c.dp;
  }
}

TEST(Length, Arithmetic) {
  EXPECT_EQ(Dp(2) + Dp(3), Dp(5));
  EXPECT_EQ(Dp(2) * 4, Dp(8));
  EXPECT_LT(Sp(1), Sp(2));
}

}  // namespace
}  // namespace ruvo::unit
