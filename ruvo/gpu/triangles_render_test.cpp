// Painted triangles rendered on the platform's device and read back: the
// pixels they cover take their corners' colours, blended over what lies
// below; the clip's bounds, the transform and opacity layers hold for them as
// for any paint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/gpu/opacity_testing.h"
#include "ruvo/gpu/readback_testing.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::gpu::paintedtriangles {
namespace {

namespace clip = ::ruvo::op::clip;
namespace paint = ::ruvo::op::paint;
namespace ref = ::ruvo::gpu::internal::reference;

constexpr int kSize = 64;
constexpr image::NRGBA kWhite{255, 255, 255, 255};
constexpr image::NRGBA kRed{255, 0, 0, 255};
constexpr image::NRGBA kBlue{0, 0, 255, 255};

// Two triangles over the square from (x0, y0) to (x1, y1): colour `l` on its
// left edge, `r` on its right.
std::vector<paint::Vertex> square(float x0, float y0, float x1, float y1, image::NRGBA l, image::NRGBA r) {
  return {{{x0, y0}, l}, {{x1, y0}, r}, {{x1, y1}, r}, {{x0, y0}, l}, {{x1, y1}, r}, {{x0, y1}, l}};
}

struct Pixels {
  std::vector<uint8_t> px;
  int w;
  image::NRGBA at(int x, int y) const {
    const uint8_t* p = &px[size_t((y * w + x) * 4)];
    return {p[0], p[1], p[2], p[3]};
  }
};

// An 8-bit sRGB channel from a linear value.
int srgb(float l) {
  const float s = l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1 / 2.4f) - 0.055f;
  return int(std::lround(255 * s));
}

void expectNear(image::NRGBA got, image::NRGBA want, int tol, const char* where) {
  EXPECT_NEAR(got.R, want.R, tol) << where;
  EXPECT_NEAR(got.G, want.G, tol) << where;
  EXPECT_NEAR(got.B, want.B, tol) << where;
}

class Triangles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    rb_ = testing::Readback::New(kSize, kSize, &why);
    if (!rb_) GTEST_SKIP() << "no headless GL context: " << why;
  }
  Pixels render(op::Ops& o) { return {rb_->Render(o, kWhite), kSize}; }

  std::unique_ptr<testing::Readback> rb_;
};

TEST_F(Triangles, FillWhatTheyCoverWithTheirCornersColoursBlended) {
  op::Ops o;
  const auto v = square(8, 8, 56, 40, kRed, kBlue);
  paint::PaintTriangles(o, v);
  const Pixels p = render(o);
  // Across it, at each pixel's centre, the share of each in linear light.
  for (int x : {8, 20, 31, 44, 55}) {
    const float t = (float(x) + 0.5f - 8) / 48;
    expectNear(p.at(x, 20), {uint8_t(srgb(1 - t)), 0, uint8_t(srgb(t)), 255}, 2,
               ("x " + std::to_string(x)).c_str());
  }
  expectNear(p.at(7, 20), kWhite, 0, "left of it");
  expectNear(p.at(56, 20), kWhite, 0, "right of it");
  expectNear(p.at(30, 40), kWhite, 0, "below it");
  expectNear(p.at(30, 7), kWhite, 0, "above it");
}

TEST_F(Triangles, BlendOverWhatLiesBelowAndOverEachOther) {
  op::Ops o;
  paint::Fill(o, kBlue);
  const image::NRGBA halfRed{255, 0, 0, 128};
  auto v = square(0, 0, 32, 64, halfRed, halfRed);
  // A second square over the right half of the first.
  for (const auto& x : square(16, 0, 48, 64, halfRed, halfRed)) v.push_back(x);
  paint::PaintTriangles(o, v);
  const Pixels p = render(o);
  const float a = ref::Linear(halfRed)[3];
  // Red at alpha a over blue, once and twice, in linear light.
  const float once = 1 - a, twice = (1 - a) * (1 - a);
  expectNear(p.at(8, 30), {uint8_t(srgb(a)), 0, uint8_t(srgb(once)), 255}, 3, "once");
  expectNear(p.at(24, 30), {uint8_t(srgb(1 - twice)), 0, uint8_t(srgb(twice)), 255}, 3, "twice");
  expectNear(p.at(56, 30), kBlue, 0, "neither");
}

TEST_F(Triangles, StayInsideTheClipAndFollowTheTransform) {
  op::Ops o;
  auto t = op::Offset({10, 4}).Push(o);
  auto c = clip::Rect{{0, 0}, {20, 20}}.Push(o);
  paint::PaintTriangles(o, square(-8, -8, 40, 40, kRed, kRed));
  c.Pop();
  t.Pop();
  const Pixels p = render(o);
  expectNear(p.at(10, 4), kRed, 0, "the clip's corner, moved");
  expectNear(p.at(29, 23), kRed, 0, "the clip's far corner");
  expectNear(p.at(9, 10), kWhite, 0, "left of the clip");
  expectNear(p.at(30, 10), kWhite, 0, "right of the clip");
  expectNear(p.at(15, 3), kWhite, 0, "above the clip");
  expectNear(p.at(15, 24), kWhite, 0, "below the clip");
}

TEST_F(Triangles, TakeTheOpacityOfTheirLayer) {
  op::Ops o;
  auto l = testing::PushOpacity(o, 0.5f);
  paint::PaintTriangles(o, square(0, 0, 32, 64, kRed, kRed));
  testing::PopOpacity(o, l);
  const Pixels p = render(o);
  expectNear(p.at(16, 30), {255, uint8_t(srgb(0.5f)), uint8_t(srgb(0.5f)), 255}, 3, "half red on white");
  expectNear(p.at(40, 30), kWhite, 0, "beside the layer");
}

// In a layer's framebuffer, whose rows run the other way from the output's,
// the clip holds as well.
TEST_F(Triangles, InALayerStayInsideTheClip) {
  op::Ops o;
  auto l = testing::PushOpacity(o, 0.5f);
  paint::FillShape(o, kBlue, clip::Rect{{0, 0}, {kSize, kSize}}.Op());
  auto c = clip::Rect{{10, 6}, {40, 22}}.Push(o);
  paint::PaintTriangles(o, square(0, 0, kSize, kSize, kRed, kRed));
  c.Pop();
  testing::PopOpacity(o, l);
  const Pixels p = render(o);
  const image::NRGBA halfRed{255, uint8_t(srgb(0.5f)), uint8_t(srgb(0.5f)), 255};
  const image::NRGBA halfBlue{uint8_t(srgb(0.5f)), uint8_t(srgb(0.5f)), 255, 255};
  expectNear(p.at(10, 6), halfRed, 3, "the clip's corner");
  expectNear(p.at(39, 21), halfRed, 3, "the clip's far corner");
  expectNear(p.at(9, 10), halfBlue, 3, "left of the clip");
  expectNear(p.at(20, 5), halfBlue, 3, "above the clip");
  expectNear(p.at(20, 22), halfBlue, 3, "below the clip");
  expectNear(p.at(20, 50), halfBlue, 3, "where the clip would lie upside down");
}

TEST_F(Triangles, ATransparentCornerFadesTheColourOut) {
  op::Ops o;
  paint::PaintTriangles(o, square(0, 0, 64, 64, kRed, {255, 0, 0, 0}));
  const Pixels p = render(o);
  // Premultiplied: the colour fades with the alpha, not towards black.
  for (int x : {0, 16, 31, 48, 63}) {
    const float t = (float(x) + 0.5f) / 64;
    expectNear(p.at(x, 30), {255, uint8_t(srgb(t)), uint8_t(srgb(t)), 255}, 2, ("x " + std::to_string(x)).c_str());
  }
}

TEST_F(Triangles, CoverWhatTheirEdgeDistanceSaysForAntialiasing) {
  // A band of half-width 10.5 around y = 30, its edges halfway through the
  // pixel rows 19 and 40.
  const float h = 10.5f, top = 30 - (h + 0.5f), bottom = 30 + (h + 0.5f);
  const paint::Vertex tl{{0, top}, kRed, {h + 0.5f, h + 0.5f}}, tr{{64, top}, kRed, {h + 0.5f, h + 0.5f}};
  const paint::Vertex bl{{0, bottom}, kRed, {-(h + 0.5f), h + 0.5f}}, br{{64, bottom}, kRed, {-(h + 0.5f), h + 0.5f}};
  op::Ops o;
  const std::vector<paint::Vertex> v{tl, tr, br, tl, br, bl};
  paint::PaintTriangles(o, v);
  const Pixels p = render(o);
  const image::NRGBA half{255, uint8_t(srgb(0.5f)), uint8_t(srgb(0.5f)), 255};
  const struct {
    int y;
    image::NRGBA want;
  } rows[] = {{18, kWhite}, {19, half}, {20, kRed}, {30, kRed}, {39, kRed}, {40, half}, {41, kWhite}};
  for (const auto& r : rows) expectNear(p.at(32, r.y), r.want, 2, ("row " + std::to_string(r.y)).c_str());
}

TEST_F(Triangles, ReachingFarBeyondTheOutputFillWhatOfThemLiesInIt) {
  op::Ops o;
  const float far = 1e6f;
  paint::PaintTriangles(o, square(-far, -far, far, 40, kRed, kRed));
  const Pixels p = render(o);
  expectNear(p.at(0, 0), kRed, 0, "top left");
  expectNear(p.at(63, 39), kRed, 0, "inside, bottom right");
  expectNear(p.at(32, 40), kWhite, 0, "below it");
}

}  // namespace
}  // namespace ruvo::gpu::paintedtriangles
