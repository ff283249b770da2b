/*
 * Checks region clamping, the rotation mapping and both region copies against small hand-worked
 * pictures. The mapping is tested alone first and then through the copy that uses it, so a failure
 * in only the second points at the addressing.
 */
#include "server/internal/screen/capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrin::screen {
namespace {

// The last three rows leave no width after the cut. For x = 1920 the right edge is cut to 1920,
// giving 1920 - 1920 = 0; for x = -20 it is -10. The 2147483000 row would overflow a 32-bit x + w,
// and passes only because the sum is made in 64 bits.
TEST(ClampRegionTest, Table) {
  struct {
    int x, y, w, h;
    Rect want;
    const char* err;
  } cases[] = {
      {0, 0, 1920, 1080, {0, 0, 1920, 1080}, nullptr},
      {-100, -5, 300, 105, {0, 0, 200, 100}, nullptr},
      {1800, 1000, 500, 500, {1800, 1000, 120, 80}, nullptr},
      {0, 0, 0, 10, {}, "region has non-positive dimensions"},
      {0, 0, 10, -1, {}, "region has non-positive dimensions"},
      {1920, 0, 10, 10, {}, "region is outside screen bounds"},
      {-20, 0, 10, 10, {}, "region is outside screen bounds"},
      {2147483000, 0, 2000, 10, {}, "region is outside screen bounds"},
  };
  for (const auto& c : cases) {
    auto r = clampRegion(c.x, c.y, c.w, c.h, 1920, 1080);
    if (c.err != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.x << "," << c.y;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// The corners are enough to tell the turns apart: desktop (0, 0) maps to (0, 1) under 90, (3, 1)
// under 180 and (3, 0) under 270.
TEST(RotationTest, SourcePixelTable) {
  // A 4 x 2 surface (w x h); the rotated displays are 2 x 4.
  struct {
    uint32_t rotation;
    int x, y;
    Point want;
  } cases[] = {
      {rotationIdentity, 3, 1, {3, 1}}, {rotationUnspecified, 0, 0, {0, 0}}, {rotation90, 0, 0, {0, 1}},
      {rotation90, 1, 3, {3, 0}},       {rotation180, 0, 0, {3, 1}},         {rotation180, 3, 1, {0, 0}},
      {rotation270, 0, 0, {3, 0}},      {rotation270, 1, 3, {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rotatedSource(c.x, c.y, c.rotation, 4, 2), c.want) << c.rotation << " " << c.x << "," << c.y;
  }
  EXPECT_EQ(impliedDesktopSize(1920, 1080, rotation90), (Size{1080, 1920}));
  EXPECT_EQ(impliedDesktopSize(1920, 1080, rotation270), (Size{1080, 1920}));
  EXPECT_EQ(impliedDesktopSize(1920, 1080, rotation180), (Size{1920, 1080}));
  EXPECT_EQ(impliedDesktopSize(1920, 1080, rotationIdentity), (Size{1920, 1080}));
}

TEST(RotationTest, CopyRotatedTurnsTheWholePicture) {
  // Surface 3 x 2, pixel value = 10 * row + column in the first byte; a
  // padded pitch to check that rows are addressed by it.
  const int pitch = 5 * 4;
  // The 0xEE filler sits in the two padding pixels of each row, so stepping by the width instead
  // of the pitch would bring it into the output.
  std::vector<uint8_t> src(2 * pitch, 0xEE);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) src[r * pitch + c * 4] = static_cast<uint8_t>(10 * r + c);
  }
  // The last case starts away from the origin: desktop (1, 1) and (1, 2) map to surface (1, 0) and
  // (2, 0), whose values are 1 and 2.
  struct {
    uint32_t rotation;
    Rect region;
    std::vector<uint8_t> want;  // first bytes of the output, row by row
  } cases[] = {
      {rotation90, {0, 0, 2, 3}, {10, 0, 11, 1, 12, 2}},
      {rotation180, {0, 0, 3, 2}, {12, 11, 10, 2, 1, 0}},
      {rotation270, {0, 0, 2, 3}, {2, 12, 1, 11, 0, 10}},
      {rotation90, {1, 1, 1, 2}, {1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> dst(static_cast<size_t>(c.region.W) * c.region.H * 4);
    copyRotated(dst, src.data(), pitch, c.rotation, 3, 2, c.region);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < dst.size(); i += 4) got.push_back(dst[i]);
    EXPECT_EQ(got, c.want) << c.rotation;
  }
}

TEST(CopyRegionRowsTest, CopiesTheRegionTightly) {
  const int pitch = 16;  // 4 pixels a row
  std::vector<uint8_t> src(3 * pitch);
  // Each byte holds its own offset, so the expected values are source addresses. The region starts
  // at 1 * 16 + 1 * 4 = 20 and its second row one pitch later, at 36.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> dst(2 * 2 * 4);
  copyRegionRows(dst, src.data(), pitch, {1, 1, 2, 2});
  EXPECT_EQ(dst, (std::vector<uint8_t>{20, 21, 22, 23, 24, 25, 26, 27, 36, 37, 38, 39, 40, 41, 42, 43}));
}

}  // namespace
}  // namespace kavrin::screen
