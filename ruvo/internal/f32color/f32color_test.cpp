#include "ruvo/internal/f32color/f32color.h"

#include <gtest/gtest.h>

#include <vector>

namespace ruvo::internal::f32color {
namespace {

using C = image::NRGBA;

TEST(F32Color, Tints) {
  struct Case {
    C in;
    C disabled;
    C hovered;
  };
  const std::vector<Case> cases = {
      // Opaque white: its own grey; hovering darkens it.
      {{255, 255, 255, 255}, {255, 255, 255, 160}, {223, 223, 223, 255}},
      // Transparent black: a translucent grey when hovered.
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {0x88, 0x88, 0x88, 0x44}},
      // Opaque black brightens.
      {{0, 0, 0, 255}, {0, 0, 0, 160}, {31, 31, 31, 255}},
      // The accent blue (luminance 84): greyed, and lightened when hovered.
      {{63, 81, 181, 255}, {77, 83, 114, 160}, {87, 102, 190, 255}},
      // Alpha scales down, colour bytes of a translucent colour stay.
      {{200, 10, 10, 100}, {96, 37, 37, 62}, {206, 40, 40, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Disabled(c.in), c.disabled) << int(c.in.R);
    EXPECT_EQ(Hovered(c.in), c.hovered) << int(c.in.R);
  }
}

TEST(F32Color, MulAlpha) {
  EXPECT_EQ(MulAlpha({1, 2, 3, 255}, 0x60), (C{1, 2, 3, 96}));
  EXPECT_EQ(MulAlpha({1, 2, 3, 255}, 0xbb), (C{1, 2, 3, 187}));
  EXPECT_EQ(MulAlpha({1, 2, 3, 100}, 70), (C{1, 2, 3, 27}));
}

}  // namespace
}  // namespace ruvo::internal::f32color
