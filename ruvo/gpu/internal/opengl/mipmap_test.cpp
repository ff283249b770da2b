/*
 * Checks the sizes and the texels of processor-made mipmap levels against fixed expected values.
 * Each filter case runs NextLevel once on a tiny image, and the result must match byte for byte.
 */
#include "ruvo/gpu/internal/opengl/mipmap.h"

#include <gtest/gtest.h>

#include <vector>

namespace ruvo::gpu::internal::opengl {
namespace {

// Repeats each value in the three colour channels, so that one number describes a whole texel.
std::vector<uint8_t> grey(std::initializer_list<uint8_t> vs, uint8_t alpha = 255) {
  std::vector<uint8_t> px;
  for (uint8_t v : vs) px.insert(px.end(), {v, v, v, alpha});
  return px;
}

TEST(Mipmap, LevelsHalveDownToOneTexel) {
  struct testCase {
    image::Point size, next;
  };
  const testCase cases[] = {
      {{8, 8}, {4, 4}}, {{5, 3}, {2, 1}}, {{1, 9}, {1, 4}}, {{2, 1}, {1, 1}}, {{1, 1}, {1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(NextLevelSize(c.size), c.next) << c.size.X << "x" << c.size.Y;
}

// Each texel of a level filters the level above at its centre: the 2x2
// average for an even size, as linear light for sRGB texels.
TEST(Mipmap, NextLevelFiltersTheLevelAboveAtEachTexelsCentre) {
  struct testCase {
    const char* name;
    image::Point size;
    std::vector<uint8_t> src;
    bool srgb;
    std::vector<uint8_t> want;
  };
  // Half light encodes to 188 in sRGB, while the plain mean 127.5 rounds to 128. In the row of
  // five, the second texel samples at 1.5 * 5 / 2 - 0.5 = 3.25, a quarter of the way from 0 to
  // 255: 63.75, stored as 64.
  const testCase cases[] = {
      {"black and white as light is mid grey light", {2, 2}, grey({0, 255, 255, 0}), true, grey({188})},
      {"black and white as plain values", {2, 2}, grey({0, 255, 255, 0}), false, grey({128})},
      {"one colour stays", {2, 2}, grey({77, 77, 77, 77}), true, grey({77})},
      {"alpha averages plainly", {2, 1}, {0, 0, 0, 0, 255, 255, 255, 255}, true, {188, 188, 188, 128}},
      {"three texels sample the middle one", {3, 1}, grey({0, 200, 0}), true, grey({200})},
      {"a column halves down its length", {1, 4}, grey({0, 255, 10, 10}), false, grey({128, 10})},
      {"five texels weigh their neighbours", {5, 1}, grey({0, 0, 0, 0, 255}), false, grey({0, 64})},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> got;
    NextLevel(c.src, c.size, c.srgb, got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace ruvo::gpu::internal::opengl
