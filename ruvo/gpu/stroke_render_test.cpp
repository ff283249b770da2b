// Stroked closed shapes rendered on llvmpipe and read back: the four corners
// of a square or a rounded rectangle are mirror images of each other, at any
// width, whichever way the contour runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/gpu/readback_testing.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::gpu {
namespace {

namespace clip = ::ruvo::op::clip;
namespace paint = ::ruvo::op::paint;
namespace ref = ::ruvo::gpu::internal::reference;

constexpr int kSize = 96;
// The shape's corners, symmetric about the output's centre.
constexpr float kLo = 24, kHi = 72;
constexpr image::NRGBA kInk{0, 0, 0, 255};
constexpr image::NRGBA kPaper{255, 255, 255, 255};

// A read-back byte as a coverage level in linear light, 0 to 255: black on
// white, sRGB's steep toe would turn a coverage difference of 0.5% (well
// within the flattening of the offset curves) into 20 byte levels.
int level(uint8_t srgb) { return int(std::lround(255 * (1 - ref::Linear({srgb, srgb, srgb, 255})[0]))); }

// A rectangle with quarter-circle corners of radius r (0: sharp), clockwise
// or counter-clockwise on screen.
clip::PathSpec roundedRect(op::Ops& o, float r, bool clockwise) {
  const float q = 0.44771525f;  // a quarter circle's control points, as a fraction of r
  const float x0 = kLo, y0 = kLo, x1 = kHi, y1 = kHi;
  clip::Path p;
  p.Begin(o);
  p.MoveTo({x0 + r, y0});
  if (clockwise) {
    p.LineTo({x1 - r, y0});
    p.CubeTo({x1 - q * r, y0}, {x1, y0 + q * r}, {x1, y0 + r});
    p.LineTo({x1, y1 - r});
    p.CubeTo({x1, y1 - q * r}, {x1 - q * r, y1}, {x1 - r, y1});
    p.LineTo({x0 + r, y1});
    p.CubeTo({x0 + q * r, y1}, {x0, y1 - q * r}, {x0, y1 - r});
    p.LineTo({x0, y0 + r});
    p.CubeTo({x0, y0 + q * r}, {x0 + q * r, y0}, {x0 + r, y0});
  } else {
    p.CubeTo({x0 + q * r, y0}, {x0, y0 + q * r}, {x0, y0 + r});
    p.LineTo({x0, y1 - r});
    p.CubeTo({x0, y1 - q * r}, {x0 + q * r, y1}, {x0 + r, y1});
    p.LineTo({x1 - r, y1});
    p.CubeTo({x1 - q * r, y1}, {x1, y1 - q * r}, {x1, y1 - r});
    p.LineTo({x1, y0 + r});
    p.CubeTo({x1, y0 + q * r}, {x1 - q * r, y0}, {x1 - r, y0});
  }
  p.Close();
  return p.End();
}

struct CornerCase {
  const char* name;
  float radius;
  float width;
  bool clockwise;
};

void PrintTo(const CornerCase& c, std::ostream* os) { *os << c.name; }

class StrokeCorners : public ::testing::TestWithParam<CornerCase> {};

TEST_P(StrokeCorners, AllFourCornersMatch) {
  std::string why;
  auto rb = testing::Readback::New(kSize, kSize, &why);
  if (!rb) GTEST_SKIP() << "no headless GL context: " << why;
  const CornerCase& c = GetParam();
  op::Ops o;
  paint::FillShape(o, kInk, clip::Stroke{roundedRect(o, c.radius, c.clockwise), c.width}.Op());
  auto px = rb->Render(o, kPaper);

  // Each corner's block, mirrored into the top-left corner's orientation.
  const int k = int(c.radius + c.width) + 6;
  const int lo = int(kLo) - 4, hi = int(kHi) - 1 + 4;
  auto at = [&](int corner, int i, int j) {
    int x = corner == 1 || corner == 2 ? hi - i : lo + i;
    int y = corner >= 2 ? hi - j : lo + j;
    return level(px[size_t((y * kSize + x) * 4)]);
  };
  const char* names[] = {"top left", "top right", "bottom right", "bottom left"};
  for (int corner = 1; corner < 4; corner++) {
    int worst = 0, wi = 0, wj = 0;
    for (int j = 0; j < k; j++) {
      for (int i = 0; i < k; i++) {
        int d = std::abs(at(corner, i, j) - at(0, i, j));
        if (d > worst) worst = d, wi = i, wj = j;
      }
    }
    EXPECT_LE(worst, 3) << names[corner] << " differs from the top left by " << worst << " at (" << wi << ", "
                        << wj << ")";
  }
  // The stroke is there at all: the middle of the top edge is inked.
  EXPECT_GT(level(px[size_t((int(kLo) * kSize + kSize / 2) * 4)]), 100);
  if (HasFailure()) {
    auto dir = std::filesystem::temp_directory_path();
    ref::WritePNG((dir / (std::string("corners-") + c.name + ".png")).string().c_str(), px, kSize, kSize);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Render, StrokeCorners,
    ::testing::Values(CornerCase{"square_1px_cw", 0, 1, true}, CornerCase{"square_1px_ccw", 0, 1, false},
                      CornerCase{"square_3px_cw", 0, 3, true}, CornerCase{"square_3px_ccw", 0, 3, false},
                      CornerCase{"rrect_1px_cw", 10, 1, true}, CornerCase{"rrect_1px_ccw", 10, 1, false},
                      CornerCase{"rrect_3px_cw", 10, 3, true}, CornerCase{"rrect_3px_ccw", 10, 3, false}),
    [](const ::testing::TestParamInfo<CornerCase>& info) { return info.param.name; });

// The toolkit's own shapes, stroked as a widget's border would be.
TEST(StrokeCornersOfShapes, RectAndRRectCornersMatch) {
  std::string why;
  auto rb = testing::Readback::New(kSize, kSize, &why);
  if (!rb) GTEST_SKIP() << "no headless GL context: " << why;
  for (int radius : {0, 8}) {
    op::Ops o;
    image::Rectangle r = image::Rect(int(kLo), int(kLo), int(kHi), int(kHi));
    clip::PathSpec spec =
        radius == 0 ? clip::Rect{r.Min, r.Max}.Path() : clip::UniformRRect(r, radius).Path(o);
    paint::FillShape(o, kInk, clip::Stroke{spec, 2}.Op());
    auto px = rb->Render(o, kPaper);
    const int lo = int(kLo) - 4, hi = int(kHi) - 1 + 4;
    for (int j = 0; j < radius + 8; j++) {
      for (int i = 0; i < radius + 8; i++) {
        int tl = level(px[size_t(((lo + j) * kSize + lo + i) * 4)]);
        int br = level(px[size_t(((hi - j) * kSize + hi - i) * 4)]);
        int bl = level(px[size_t(((hi - j) * kSize + lo + i) * 4)]);
        int tr = level(px[size_t(((lo + j) * kSize + hi - i) * 4)]);
        ASSERT_LE(std::abs(br - tl), 3) << "radius " << radius << " at " << i << "," << j;
        ASSERT_LE(std::abs(bl - tl), 3) << "radius " << radius << " at " << i << "," << j;
        ASSERT_LE(std::abs(tr - tl), 3) << "radius " << radius << " at " << i << "," << j;
      }
    }
  }
}

}  // namespace
}  // namespace ruvo::gpu
