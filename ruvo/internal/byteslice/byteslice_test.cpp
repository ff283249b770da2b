/*
 * Checks that a slice aliases its vector's storage and that an empty vector ends the process.
 */
#include "ruvo/internal/byteslice/byteslice.h"

#include <gtest/gtest.h>

namespace ruvo::internal::byteslice {
namespace {

TEST(Slice, ViewsTheSameBytes) {
  struct vertex {
    float x, y;
    uint16_t c;
  };
  std::vector<vertex> v(3);
  auto b = Slice(v);
  EXPECT_EQ(static_cast<const void*>(b.data()), static_cast<const void*>(v.data()));
  // Counting by sizeof includes any padding at the end of each vertex.
  EXPECT_EQ(b.size(), 3 * sizeof(vertex));
}

TEST(SliceDeathTest, EmptyStops) {
  std::vector<float> v;
  EXPECT_DEATH(Slice(v), "empty slice");
}

}  // namespace
}  // namespace ruvo::internal::byteslice
