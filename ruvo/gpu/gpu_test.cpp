// The op walk and the order of a frame's passes, on a recording fake device.
#include "ruvo/gpu/gpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "ruvo/gpu/batch_testing.h"
#include "ruvo/gpu/fakedevice_test.h"
#include "ruvo/gpu/opacity_testing.h"
#include "ruvo/gpu/renderer.h"
#include "ruvo/op/clip/border.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::gpu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace clip = ::ruvo::op::clip;
namespace paint = ::ruvo::op::paint;

constexpr image::NRGBA kRed{255, 0, 0, 255};
constexpr image::NRGBA kBlue{0, 0, 255, 255};
constexpr Point kView{100, 80};

using testing::PopOpacity;
using testing::PushOpacity;

void fillRect(op::Ops& o, image::Rectangle r, image::NRGBA c) {
  auto s = clip::Rect{r.Min, r.Max}.Push(o);
  paint::Fill(o, c);
  s.Pop();
}

class WalkTest : public ::testing::Test {
 protected:
  void walk() {
    d.reset(kView);
    d.collect(&o.Internal);
  }
  op::Ops o;
  drawOps d;
};

TEST_F(WalkTest, TransformOffsetSplitsIntegerAndFraction) {
  struct Case {
    float ox, oy;
    Point off;
    float fx, fy;
  };
  const Case cases[] = {
      {1.5f, 2.25f, {1, 2}, 0.5f, 0.25f},
      {-1.5f, 0, {-1, 0}, -0.5f, 0},
      {3, -4, {3, -4}, 0, 0},
  };
  for (const auto& c : cases) {
    auto [trans, off] = transformOffset(f32::AffineId().Offset({c.ox, c.oy}));
    EXPECT_EQ(off, c.off);
    EXPECT_EQ(trans, f32::AffineId().Offset({c.fx, c.fy})) << c.ox << "," << c.oy;
  }
}

TEST_F(WalkTest, ColourDropsTheFractionButAnImageGetsATemporaryClip) {
  auto s = clip::Rect{{0, 0}, {50, 50}}.Push(o);
  auto t = op::Affine(f32::AffineId().Offset({1.5f, 2.25f})).Push(o);
  paint::Fill(o, kRed);
  auto img = std::make_shared<image::RGBA>(image::Rect(0, 0, 4, 4));
  auto iop = paint::NewImageOp(img);
  iop.Add(o);
  paint::PaintOp{}.Add(o);
  t.Pop();
  s.Pop();
  walk();
  ASSERT_EQ(d.imageOps.size(), 2u);
  EXPECT_EQ(d.imageOps[0].clip, image::Rect(0, 0, 50, 50));
  EXPECT_EQ(d.imageOps[0].path, &d.pathOpCache[0]);  // the rectangle clip, no geometry
  EXPECT_EQ(d.imageOps[0].material.uvTrans, Affine2D{});
  // The image's 4×4 source moved by (0.5, 0.25) covers parts of 5×5 pixels.
  EXPECT_EQ(d.imageOps[1].clip, image::Rect(1, 2, 6, 7));
  ASSERT_EQ(d.pathOps.size(), 1u);
  EXPECT_EQ(d.imageOps[1].path, d.pathOps[0]);
  // The source's unit square is sampled over the rounded bounds; the
  // sub-pixel shift shows in the temporary clip's edges.
  EXPECT_EQ(d.imageOps[1].material.uvTrans, Affine2D{});
  // An integer translation never makes clip geometry.
  o.Reset();
  auto t2 = op::Offset({3, 4}).Push(o);
  iop.Add(o);
  paint::PaintOp{}.Add(o);
  t2.Pop();
  walk();
  EXPECT_TRUE(d.pathOps.empty());
  ASSERT_EQ(d.imageOps.size(), 1u);
  EXPECT_EQ(d.imageOps[0].clip, image::Rect(3, 4, 7, 8));
}

TEST_F(WalkTest, CullsPaintsOutsideTheOutputOrTheClip) {
  fillRect(o, image::Rect(200, 0, 210, 10), kRed);
  auto s = clip::Rect{{0, 0}, {10, 10}}.Push(o);
  fillRect(o, image::Rect(20, 20, 30, 30), kRed);
  s.Pop();
  walk();
  EXPECT_TRUE(d.imageOps.empty());
}

TEST_F(WalkTest, FullOutputShortcut) {
  struct Case {
    const char* name;
    std::function<void(op::Ops&)> record;
    bool shortcut;
  };
  auto full = [](op::Ops& o, image::NRGBA c) { paint::Fill(o, c); };
  const Case cases[] = {
      {"opaque", [&](op::Ops& o) { full(o, kBlue); }, true},
      {"translucent",
       [&](op::Ops& o) {
         full(o, {0, 0, 255, 254});
       },
       false},
      {"clip path",
       [&](op::Ops& o) {
         auto s = clip::Ellipse{{-10, -10}, {200, 200}}.Push(o);
         full(o, kBlue);
         s.Pop();
       },
       false},
      {"layer",
       [&](op::Ops& o) {
         auto l = PushOpacity(o, 0.5f);
         full(o, kBlue);
         PopOpacity(o, l);
       },
       false},
  };
  for (const auto& c : cases) {
    o.Reset();
    fillRect(o, image::Rect(0, 0, 10, 10), kRed);
    c.record(o);
    d.clear = false;
    walk();
    EXPECT_EQ(d.clear, c.shortcut) << c.name;
    if (c.shortcut) {
      EXPECT_TRUE(d.imageOps.empty()) << c.name;
      EXPECT_EQ(d.clearColor, (color4{0, 0, 1, 1})) << c.name;
    } else {
      EXPECT_EQ(d.imageOps.size(), 2u) << c.name;
    }
  }
}

TEST_F(WalkTest, SaveAndLoad) {
  auto save = [&](int slot) {
    auto b = iops::Write(o.Internal, iops::TypeSaveLen);
    b[0] = iops::TypeSave;
    base::StoreLE32(&b[1], uint32_t(slot));
  };
  auto load = [&](int slot) {
    auto b = iops::Write(o.Internal, iops::TypeLoadLen);
    b[0] = iops::TypeLoad;
    base::StoreLE32(&b[1], uint32_t(slot));
  };
  op::Offset({5, 6}).Add(o);
  save(3);
  auto s = clip::Rect{{0, 0}, {4, 4}}.Push(o);
  paint::ColorOp{kRed}.Add(o);
  load(3);
  paint::PaintOp{}.Add(o);
  // No PopClip: after the Load there is no clip in force to pop.
  (void)s;
  walk();
  ASSERT_EQ(d.states.size(), 4u);
  EXPECT_EQ(d.states[0], Affine2D{});
  EXPECT_EQ(d.states[3], f32::AffineId().Offset({5, 6}));
  // Load dropped the clip and the colour: an opaque black fill of the whole
  // output, which becomes the clear colour.
  EXPECT_TRUE(d.clear);
  EXPECT_EQ(d.clearColor, (color4{0, 0, 0, 1}));
}

TEST_F(WalkTest, APathAtTheEndEndsTheWalk) {
  fillRect(o, image::Rect(0, 0, 10, 10), kRed);
  auto b = iops::Write(o.Internal, iops::TypePathLen);
  b[0] = iops::TypePath;
  walk();
  EXPECT_EQ(d.imageOps.size(), 1u);
}

TEST_F(WalkTest, ImageOpWithoutItsImagePaintsNothing) {
  auto b = iops::Write2(o.Internal, iops::TypeImageLen,
                        iops::Ref::Of(static_cast<const image::RGBA*>(nullptr)), iops::Ref{});
  b[0] = iops::TypeImage;
  paint::PaintOp{}.Add(o);
  walk();
  EXPECT_TRUE(d.imageOps.empty());
}

TEST_F(WalkTest, CachedClipPathKeepsItsBoundsAndIsNotRebuilt) {
  auto s = clip::Ellipse{{10, 10}, {30, 20}}.Push(o);
  paint::Fill(o, kRed);
  s.Pop();
  walk();
  ASSERT_EQ(d.pathOps.size(), 1u);
  EXPECT_EQ(d.pathOps[0]->bounds, image::Rect(10, 10, 30, 20));
  EXPECT_FALSE(d.vertCache.empty());
  fake::Device dev;
  d.buildPaths(&dev);
  d.pathCache.frame();
  // Same list, next frame: the geometry comes from the cache.
  walk();
  ASSERT_EQ(d.pathOps.size(), 1u);
  EXPECT_EQ(d.pathOps[0]->bounds, image::Rect(10, 10, 30, 20));
  EXPECT_TRUE(d.vertCache.empty());
  d.pathCache.release();
}

// A program records its list anew every frame: a path is found in the cache
// by its bytes and the transform's fraction of a pixel, wherever and in
// whichever list it was recorded.
TEST_F(WalkTest, APathRecordedAgainFindsItsGeometry) {
  struct Case {
    const char* name;
    f32::Affine2D at;
    image::Rectangle ellipse;
    bool cached;
    image::Rectangle bounds;
  };
  const image::Rectangle e{{10, 10}, {30, 20}};
  const Case cases[] = {
      {"the same path in a new list", f32::AffineId(), e, true, e},
      {"moved by whole pixels", f32::AffineId().Offset({5, -3}), e, true, e.Add({5, -3})},
      {"moved by a fraction of a pixel", f32::AffineId().Offset({0.5f, 0}), e, false, image::Rect(10, 10, 31, 20)},
      {"another path", f32::AffineId(), image::Rect(10, 10, 40, 20), false, image::Rect(10, 10, 40, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = [&](f32::Affine2D at, image::Rectangle r) {
      o.Reset();
      auto t = op::Affine(at).Push(o);
      auto s = clip::Ellipse{r.Min, r.Max}.Push(o);
      paint::Fill(o, kRed);
      s.Pop();
      t.Pop();
      walk();
    };
    fake::Device dev;
    record(f32::AffineId(), e);
    d.buildPaths(&dev);
    d.pathCache.frame();
    record(c.at, c.ellipse);
    ASSERT_EQ(d.pathOps.size(), 1u);
    EXPECT_EQ(d.vertCache.empty(), c.cached);
    EXPECT_EQ(d.pathOps[0]->bounds.Add(d.pathOps[0]->off), c.bounds);
    d.pathCache.release();
  }
}

TEST_F(WalkTest, AClipWithoutGeometryCullsEverythingUnderIt) {
  clip::Path p;
  p.Begin(o);
  p.MoveTo({1, 1});
  p.LineTo({20, 1});
  p.LineTo({20, 20});
  p.Close();
  // Neither outline nor a positive stroke width.
  auto s = clip::Op{p.End(), false, 0}.Push(o);
  paint::Fill(o, kRed);
  s.Pop();
  walk();
  EXPECT_TRUE(d.imageOps.empty());
  d.pathCache.release();
}

TEST(SnapAxisTest, EdgesGoToWholePixels) {
  struct Case {
    const char* name;
    std::vector<float> edges;
    float s, o;
    std::vector<float> want;  // where the edges land
    float mid, wantMid;       // a point between the first two edges, or beyond
  };
  const std::vector<Case> cases = {
      {"whole scale and offset keep everything", {0, 1, 79, 80}, 1, 3, {3, 4, 82, 83}, 40, 43},
      {"a fraction goes to the nearest boundary", {0, 1, 79, 80}, 1, 0.6f, {1, 2, 80, 81}, 0.5f, 1.5f},
      {"scale 1.5", {0, 1, 79, 80}, 1.5f, 0.3f, {0, 2, 119, 120}, 0.5f, 1},
      {"a thin line keeps a pixel", {0, 1}, 0.6f, 0.5f, {1, 2}, 0.5f, 1.5f},
      {"beyond the edges at the scale", {10, 20}, 2, 0.4f, {20, 40}, 25, 50},
      {"mirrored", {0, 1}, -1, 100.5f, {101, 100}, 0.5f, 100.5f},
      {"no edges: the plain transform", {}, 1.5f, 0.25f, {}, 2, 3.25f},
  };
  for (const auto& c : cases) {
    const snapAxis a(c.edges, c.s, c.o);
    for (size_t i = 0; i < c.edges.size(); i++) EXPECT_EQ(a.map(c.edges[i]), c.want[i]) << c.name << " " << i;
    EXPECT_FLOAT_EQ(a.map(c.mid), c.wantMid) << c.name;
  }
}

TEST_F(WalkTest, SnappedRectangleStaysARectangleOfWholePixels) {
  // Scaled by 1.5 and moved by (1.5, 2.25): (0, 10)-(20, 11) would cover
  // (1.5, 17.25)-(31.5, 18.75).
  auto t = op::Affine(f32::AffineId().Scale({}, {1.5f, 1.5f}).Offset({1.5f, 2.25f})).Push(o);
  paint::FillShape(o, kRed, clip::HLine(0, 20, 10, 1).Op());
  t.Pop();
  walk();
  ASSERT_EQ(d.imageOps.size(), 1u);
  EXPECT_EQ(d.imageOps[0].clip, image::Rect(2, 17, 32, 19));
  // The paint under a scale has a clip of its own; the line's is a plain
  // rectangle without geometry.
  const pathOp* line = d.imageOps[0].path;
  while (line != nullptr && !line->rect) line = line->parent;
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->intersect, image::Rect(2, 17, 32, 19));
  EXPECT_EQ(d.pathOps.size(), 1u);
  // Unsnapped, the same rectangle needs coverage from a path.
  o.Reset();
  auto t2 = op::Affine(f32::AffineId().Scale({}, {1.5f, 1.5f}).Offset({1.5f, 2.25f})).Push(o);
  paint::FillShape(o, kRed, clip::Rect{{0, 10}, {20, 11}}.Op());
  t2.Pop();
  walk();
  EXPECT_EQ(d.pathOps.size(), 2u);
}

TEST_F(WalkTest, SnappedPathDependsOnTheFractionOfItsOffset) {
  const auto record = [&](float frac) {
    o.Reset();
    auto t = op::Affine(f32::AffineId().Offset({10 + frac, 10 + frac})).Push(o);
    paint::FillShape(o, kRed, clip::Border{image::Rect(0, 0, 30, 20), 1, 4, 4, 4, 4}.Op(o));
    t.Pop();
  };
  fake::Device dev;
  for (int frame = 0; frame < 2; frame++) {
    for (auto [frac, want] :
         {std::pair{0.3f, image::Rect(10, 10, 40, 30)}, {0.7f, image::Rect(11, 11, 41, 31)}}) {
      record(frac);
      walk();
      ASSERT_EQ(d.pathOps.size(), 1u);
      EXPECT_EQ(d.pathOps[0]->bounds.Add(d.pathOps[0]->off), want) << frac << " in frame " << frame;
      d.buildPaths(&dev);
    }
    d.pathCache.frame();
  }
  d.pathCache.release();
}

TEST_F(WalkTest, SnappedBorderEdgesAreWholePixels) {
  auto t = op::Affine(f32::AffineId().Scale({}, {1.5f, 1.5f}).Offset({0.4f, 0.4f})).Push(o);
  paint::FillShape(o, kRed, clip::Border{image::Rect(0, 0, 30, 20), 1}.Op(o));
  t.Pop();
  walk();
  const pathOp* border = nullptr;
  for (const pathOp* p : d.pathOps) {
    if (p->pathKey.snap) border = p;
  }
  ASSERT_NE(border, nullptr);
  // Every vertex of the two square contours lies on whole pixels.
  const std::span<const uint8_t> v = border->pathVerts.bytes();
  ASSERT_FALSE(v.empty());
  for (size_t c = 0; c + kCurveBytes <= v.size(); c += kCurveBytes) {
    for (size_t at : {8u, 12u, 24u, 28u}) {
      const float f = std::bit_cast<float>(base::LoadLE32(&v[c + at]));
      EXPECT_EQ(f, std::round(f)) << "curve " << c / kCurveBytes;
    }
  }
  d.pathCache.release();
}

// ---- whole frames on the fake device -----------------------------------------------

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<fake::Device>();
    dev = owned.get();
    std::unique_ptr<driver::Device> d = std::move(owned);
    auto g = NewWithDevice(d);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    gpu = std::move(*g);
    dev->log.clear();
  }
  void TearDown() override {
    if (gpu) {
      gpu->Release();
      EXPECT_EQ(dev->live, 0);
      gpu.reset();  // the renderer owns the device
    }
  }
  std::vector<std::string> frame() {
    dev->log.clear();
    EXPECT_TRUE(gpu->Frame(o, nullptr, kView).has_value());
    return dev->log;
  }
  std::vector<std::string> passes(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& l : log) {
      if (l.starts_with("BeginRenderPass")) out.push_back(l);
    }
    return out;
  }

  fake::Device* dev = nullptr;
  std::unique_ptr<GPU> gpu;
  op::Ops o;
};

// A back end's lost device is the renderer's ErrDeviceLost.
TEST(ErrDeviceLostTest, IsTheDeviceLayers) {
  EXPECT_EQ(&ErrDeviceLost, &driver::ErrDeviceLost);
  base::Error fromBackend = base::Wrap("d3d11: present", base::Error(driver::ErrDeviceLost));
  EXPECT_TRUE(base::Is(fromBackend, ErrDeviceLost));
  EXPECT_FALSE(base::Is(base::Error("GPU device lost"), ErrDeviceLost));
}

TEST(NewWithDeviceTest, RefusesAndReleasesADeviceWithoutFloatOrSRGBTargets) {
  for (driver::Features f : {driver::FeatureSRGB, driver::FeatureFloatRenderTargets}) {
    std::vector<std::string> log;
    auto dev = std::make_unique<fake::Device>();
    dev->caps.Features = f;
    dev->logOnDestroy = &log;
    std::unique_ptr<driver::Device> d = std::move(dev);
    auto g = NewWithDevice(d);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), "no available GPU driver");
    EXPECT_EQ(d, nullptr);
    EXPECT_THAT(log, ElementsAre("BeginFrame clear=false 0x0", "EndFrame", "Release device"));
  }
}

TEST_F(FrameTest, EmptyListWithClearIsOneClearPass) {
  gpu->Clear({255, 255, 255, 255});
  EXPECT_THAT(frame(), ElementsAre("BeginFrame clear=true 100x80", "BeginRenderPass output clear (1,1,1,1)",
                                   "Viewport 0 0 100 80", "EndRenderPass", "EndFrame"));
  // The clear is used up: the next frame keeps the output.
  EXPECT_THAT(passes(frame()), ElementsAre(HasSubstr("output keep")));
}

TEST_F(FrameTest, WithoutClipPathsOnlyTheOutputPassRuns) {
  fillRect(o, image::Rect(0, 0, 10, 10), kRed);
  auto s = clip::Rect{{5, 5}, {50, 50}}.Push(o);
  fillRect(o, image::Rect(0, 0, 20, 20), kBlue);
  s.Pop();
  auto log = frame();
  EXPECT_THAT(passes(log), ElementsAre(HasSubstr("output")));
  EXPECT_EQ(std::count(log.begin(), log.end(), "DrawArrays 0 4"), 2);
}

TEST_F(FrameTest, NestedClipPathsStencilThenIntersect) {
  auto a = clip::Ellipse{{0, 0}, {60, 60}}.Push(o);
  auto b = clip::UniformRRect(image::Rect(20, 20, 90, 70), 8).Push(o);
  paint::Fill(o, kRed);
  b.Pop();
  a.Pop();
  auto log = frame();
  auto p = passes(log);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_THAT(p[0], HasSubstr("clear (0,0,0,0)"));  // stencil page
  EXPECT_THAT(p[1], HasSubstr("clear (1,0,0,0)"));  // intersection page
  EXPECT_THAT(p[2], HasSubstr("output"));
}

// A clip path drawn again unchanged keeps its mask from the last frame; a new
// one is stencilled into the same page without clearing what it holds.
TEST_F(FrameTest, AnUnchangedClipPathIsStencilledOnce) {
  auto record = [&](bool second) {
    o.Reset();
    paint::FillShape(o, kRed, clip::Ellipse{{0, 0}, {60, 60}}.Op(o));
    if (second) paint::FillShape(o, kBlue, clip::Ellipse{{40, 20}, {90, 70}}.Op(o));
  };
  // The draws before the output pass (whose covers may be drawn as one batch).
  auto stencils = [](const std::vector<std::string>& log) {
    auto out = std::find_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.starts_with("BeginRenderPass output"); });
    return std::count_if(log.begin(), out,
                         [](const std::string& l) { return l.starts_with("DrawElements"); });
  };
  record(false);
  auto log = frame();
  EXPECT_THAT(passes(log), ElementsAre(HasSubstr("clear (0,0,0,0)"), HasSubstr("output")));
  EXPECT_EQ(stencils(log), 1);
  record(false);
  log = frame();
  EXPECT_THAT(passes(log), ElementsAre(HasSubstr("output")));
  EXPECT_EQ(stencils(log), 0);
  record(true);
  log = frame();
  EXPECT_THAT(passes(log), ElementsAre(HasSubstr("keep (0,0,0,0)"), HasSubstr("output")));
  EXPECT_EQ(stencils(log), 1);
}

TEST_F(FrameTest, LayersAreDrawnIntoTheirPageAndCompositedOnce) {
  auto l = PushOpacity(o, 0.5f);
  fillRect(o, image::Rect(10, 10, 30, 30), kRed);
  fillRect(o, image::Rect(20, 20, 40, 40), kBlue);
  PopOpacity(o, l);
  dev->logAll = true;
  auto log = frame();
  auto p = passes(log);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_THAT(p[0], HasSubstr("clear (0,0,0,0)"));
  // The two fills go into the page, the composite into the output.
  size_t out = size_t(std::find(log.begin(), log.end(), p[1]) - log.begin());
  EXPECT_EQ(std::count(log.begin(), log.begin() + long(out), "DrawArrays 0 4"), 2);
  EXPECT_EQ(std::count(log.begin() + long(out), log.end(), "DrawArrays 0 4"), 1);
  EXPECT_THAT(log, ::testing::Contains("Viewport 0 0 30 30"));
}

TEST_F(FrameTest, ImageTexturesAreCachedWhilePainted) {
  auto img = std::make_shared<image::RGBA>(image::Rect(0, 0, 4, 4));
  auto iop = paint::NewImageOp(img);
  auto record = [&](paint::ImageFilter f) {
    o.Reset();
    iop.Filter = f;
    iop.Add(o);
    paint::PaintOp{}.Add(o);
  };
  auto uploads = [](const std::vector<std::string>& log) {
    return std::count_if(log.begin(), log.end(),
                         [](const std::string& s) { return s.starts_with("Upload"); });
  };
  record(paint::FilterLinear);
  EXPECT_EQ(uploads(frame()), 1);
  EXPECT_EQ(uploads(frame()), 0);
  // Another filter is another texture.
  record(paint::FilterNearest);
  auto log = frame();
  EXPECT_EQ(uploads(log), 1);
  // The linear one was not painted that frame and is gone.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& s) { return s.starts_with("Release tex"); }),
            1);
  o.Reset();
  frame();
  record(paint::FilterNearest);
  EXPECT_EQ(uploads(frame()), 1);
}

// The Image op of the recording side, for pixels and a handle that the test
// places itself.
void addImage(op::Ops& o, const image::RGBA* img, iops::Ref handle) {
  auto b = iops::Write2(o.Internal, iops::TypeImageLen, iops::Ref::Of(img), handle);
  b[0] = iops::TypeImage;
  b[1] = paint::FilterNearest;
  paint::PaintOp{}.Add(o);
}

long count(const std::vector<std::string>& log, std::string_view prefix) {
  return std::count_if(log.begin(), log.end(), [&](const std::string& s) { return s.starts_with(prefix); });
}

TEST_F(FrameTest, AnImageMadeWhereAFreedOneStoodGetsItsOwnTexture) {
  // Both the pixels and the handle of the second image occupy the first's
  // storage, as an allocator may well arrange.
  alignas(image::RGBA) std::byte pixels[sizeof(image::RGBA)];
  std::optional<paint::ImageHandle> handle;
  auto* img = std::construct_at(reinterpret_cast<image::RGBA*>(pixels), image::Rect(0, 0, 4, 4));
  handle.emplace();
  addImage(o, img, iops::Ref::Of(&*handle));
  EXPECT_EQ(count(frame(), "Upload"), 1);
  const paint::ImageHandle* at = &*handle;
  o.Reset();
  std::destroy_at(img);
  handle.reset();
  img = std::construct_at(reinterpret_cast<image::RGBA*>(pixels), image::Rect(0, 0, 4, 4));
  handle.emplace();
  ASSERT_EQ(&*handle, at);
  addImage(o, img, iops::Ref::Of(&*handle));
  auto log = frame();
  std::destroy_at(img);
  EXPECT_EQ(count(log, "Upload"), 1);
  // The freed image's texture was not painted and goes at the frame's end.
  EXPECT_EQ(count(log, "Release tex"), 1);
  // The new one stays while it is painted.
  log = frame();
  EXPECT_EQ(count(log, "Upload"), 0);
  EXPECT_EQ(count(log, "Release tex"), 0);
}

TEST_F(FrameTest, AnImageWithAHandleOfAnotherKindIsCachedForOneFrame) {
  image::RGBA img(image::Rect(0, 0, 4, 4));
  const int other = 0;
  addImage(o, &img, iops::Ref::Of(&other));
  addImage(o, &img, iops::Ref::Of(&other));
  for (int i = 0; i < 2; i++) {
    auto log = frame();
    EXPECT_EQ(count(log, "Upload"), 1);  // once for both paints
    EXPECT_EQ(count(log, "Release tex"), 1);
  }
}

// Covers of one colour each, in a row through one mask page, are one draw of
// their rectangles (six indices each); anything else between them ends it.
TEST_F(FrameTest, SingleColourCoversInARowAreOneDraw) {
  auto colour = [](int k) { return image::NRGBA{uint8_t(40 * k), uint8_t(255 - 30 * k), 90, 200}; };
  auto ellipse = [&](int k, int at) {
    paint::FillShape(o, colour(k), clip::Ellipse{{at, 10}, {at + 20, 40}}.Op(o));
  };
  auto ellipses = [&](int from, int n) {
    for (int k = from; k < from + n; k++) ellipse(k, 4 * k);
  };
  struct Case {
    const char* name;
    std::function<void()> record;
    bool alone;                      // every cover drawn on its own, as before batching
    std::vector<std::string> draws;  // of the output pass
  };
  const std::vector<std::string> eachAlone(8, "DrawArrays 0 4");
  const Case cases[] = {
      {"eight colours", [&] { ellipses(0, 8); }, false, {"DrawElements 0 48"}},
      {"eight colours drawn alone", [&] { ellipses(0, 8); }, true, eachAlone},
      {"one alone", [&] { ellipses(0, 1); }, false, {"DrawArrays 0 4"}},
      {"a gradient between",
       [&] {
         ellipses(0, 3);
         paint::LinearGradientOp{{0, 0}, kRed, {40, 0}, kBlue}.Add(o);
         auto c = clip::Ellipse{{50, 40}, {90, 70}}.Push(o);
         paint::PaintOp{}.Add(o);
         c.Pop();
         ellipses(3, 3);
       },
       false,
       {"DrawElements 0 18", "DrawArrays 0 4", "DrawElements 0 18"}},
      {"a fill without a mask between",
       [&] {
         ellipses(0, 2);
         fillRect(o, image::Rect(0, 50, 30, 70), kRed);
         ellipses(2, 2);
       },
       false,
       {"DrawElements 0 12", "DrawArrays 0 4", "DrawElements 0 12"}},
      {"through nested clips, then through one",
       [&] {
         auto outer = clip::UniformRRect(image::Rect(0, 0, 90, 70), 6).Push(o);
         ellipses(0, 3);
         outer.Pop();
         ellipses(3, 2);
       },
       false,
       {"DrawElements 0 18", "DrawElements 0 12"}},
      // More than one draw's indices: the run goes on in a second draw.
      {"more than a draw holds",
       [&] {
         for (int k = 0; k <= pathBatchSize; k++) ellipse(k % 2, 0);
       },
       false,
       {fmt::format("DrawElements 0 {}", 6 * pathBatchSize), "DrawElements 0 6"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    if (tc.alone) testing::DrawEachCoverAlone(*gpu);
    o.Reset();
    tc.record();
    auto log = frame();
    auto out = std::find_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.starts_with("BeginRenderPass output"); });
    std::vector<std::string> draws;
    std::copy_if(out, log.end(), std::back_inserter(draws),
                 [](const std::string& l) { return l.starts_with("Draw"); });
    EXPECT_EQ(draws, tc.draws);
  }
}

// A window larger than the page size: the mask is clamped to a page instead
// of stopping the program.
TEST_F(FrameTest, ClipLargerThanThePageIsClamped) {
  dev->log.clear();
  auto s = clip::UniformRRect(image::Rect(0, 0, 9000, 20), 4).Push(o);
  paint::Fill(o, kRed);
  s.Pop();
  auto l = PushOpacity(o, 0.5f);
  fillRect(o, image::Rect(0, 30, 9000, 40), kBlue);
  PopOpacity(o, l);
  EXPECT_TRUE(gpu->Frame(o, nullptr, {9000, 40}).has_value());
  int draws = 0;
  for (const auto& line : dev->log) {
    if (line.starts_with("NewTexture")) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("9450")));
    }
    if (line.starts_with("Draw")) draws++;
  }
  EXPECT_GE(draws, 3);
}

// ---- drawing only what changed ---------------------------------------------------

TEST(DamageTest, CoversTheDrawsOutsideACommonSubsequence) {
  const Rectangle a = image::Rect(0, 0, 10, 10), b = image::Rect(20, 0, 30, 10), c = image::Rect(40, 0, 50, 10),
                  e = image::Rect(60, 0, 70, 10);
  struct Case {
    const char* name;
    std::vector<drawSig> prev, next;
    Rectangle want;
  };
  const Case cases[] = {
      {"same", {{1, a}, {2, b}}, {{1, a}, {2, b}}, {}},
      {"both empty", {}, {}, {}},
      {"one changed", {{1, a}, {2, b}, {3, c}}, {{1, a}, {9, b}, {3, c}}, b},
      {"one moved", {{1, a}, {2, b}}, {{1, a}, {2, c}}, b.Union(c)},
      {"appended", {{1, a}}, {{1, a}, {2, e}}, e},
      {"removed", {{1, a}, {2, b}, {3, c}}, {{1, a}, {3, c}}, b},
      {"inserted in the middle", {{1, a}, {3, c}}, {{1, a}, {2, b}, {3, c}}, b},
      // Swapping two draws changes where they overlap: one of them counts.
      {"swapped", {{1, a}, {2, b}}, {{2, b}, {1, a}}, a},
      {"first of equals changed", {{5, a}, {5, a}, {6, c}}, {{7, b}, {5, a}, {6, c}}, a.Union(b)},
      {"same record, other bounds", {{1, a}}, {{1, b}}, a.Union(b)},
      {"all new", {{1, a}, {2, b}}, {{3, c}}, a.Union(b).Union(c)},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(damage(tc.prev, tc.next), tc.want) << tc.name;
  }
}

// A draw of painted triangles told cell by cell, changed in a few cells,
// damages those cells alone, while its place among the other draws is the
// same; otherwise its bounds, as any draw's.
TEST(DamageTest, ADrawToldCellByCellDamagesTheCellsWhereItChanged) {
  const Rectangle a = image::Rect(0, 0, 10, 10), mesh = image::Rect(0, 0, 96, 32), b = image::Rect(100, 0, 110, 10);
  const Rectangle c0 = image::Rect(4, 4, 32, 30), c1 = image::Rect(32, 2, 64, 30), c2 = image::Rect(64, 6, 90, 20);
  const Rectangle c2moved = image::Rect(64, 6, 95, 24);
  // The mesh's cells in two frames: the last one changed, then one gone,
  // one new.
  const std::vector<cellSig> cells = {
      {11, 0, c0}, {12, 1, c1}, {13, 2, c2},  // frame A: 0..2
      {11, 0, c0}, {12, 1, c1}, {99, 2, c2moved},  // B: 3..5, cell 2 changed
      {12, 1, c1}, {13, 2, c2},  // C: 6..7, cell 0 gone
  };
  const drawSig meshA{7, mesh, 0, 3}, meshB{8, mesh, 3, 3}, meshC{9, mesh, 6, 2};
  const drawSig meshUntold{8, mesh};
  struct Case {
    const char* name;
    std::vector<drawSig> prev, next;
    std::vector<Rectangle> want;
  };
  const Case cases[] = {
      {"one cell changed", {{1, a}, meshA, {2, b}}, {{1, a}, meshB, {2, b}}, {c2.Union(c2moved)}},
      {"a cell gone", {meshA}, {meshC}, {c0}},
      {"a cell come", {meshC}, {meshA}, {c0}},
      {"the same draw matches whole", {meshA, {2, b}}, {meshA, {3, b}}, {b, b}},
      {"one side not told by cells", {meshA}, {meshUntold}, {mesh, mesh}},
      // Moved past another draw, its pixels there are drawn in another
      // order: the two are not paired.
      {"moved past another draw", {meshA, {1, a}}, {{1, a}, meshB}, {mesh, mesh}},
      {"with draws added around it", {meshA}, {{1, a}, meshB, {2, b}}, {a, c2.Union(c2moved), b}},
  };
  for (const auto& tc : cases) {
    std::vector<Rectangle> got;
    damageRects(tc.prev, cells, tc.next, cells, &got);
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(tc.want)) << tc.name;
  }
}

TEST(MergeRectsTest, JoinsWhatOverlapsAndTheCheapestPairsBeyondTheLimit) {
  const Rectangle a = image::Rect(0, 0, 10, 10), b = image::Rect(5, 5, 15, 15), c = image::Rect(14, 0, 20, 6),
                  far = image::Rect(80, 80, 90, 90), near = image::Rect(12, 20, 20, 28);
  struct Case {
    const char* name;
    std::vector<Rectangle> in;
    size_t most;
    std::vector<Rectangle> want;
  };
  const Case cases[] = {
      {"none", {}, 4, {}},
      {"empty ones dropped", {Rectangle{}, a}, 4, {a}},
      {"apart stay apart", {a, far}, 4, {a, far}},
      {"touching edges stay apart", {a, image::Rect(10, 0, 20, 10)}, 4, {a, image::Rect(10, 0, 20, 10)}},
      {"overlapping joined", {a, b}, 4, {a.Union(b)}},
      // c overlaps only what a and b became.
      {"joined again as it grows", {c, a, b}, 4, {a.Union(b).Union(c)}},
      {"beyond the limit the pair whose union adds least", {a, far, near}, 2, {far, a.Union(near)}},
      {"at most one", {a, far, near}, 1, {a.Union(far).Union(near)}},
  };
  for (const auto& tc : cases) {
    auto got = mergeRects(tc.in, tc.most);
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(tc.want)) << tc.name;
  }
  // A thousand scattered dots: a few rectangles that cover them all and do
  // not overlap.
  std::vector<Rectangle> dots;
  for (int i = 0; i < 1000; i++) {
    const int x = (i * 37) % 997, y = (i * 61) % 613;
    dots.push_back(image::Rect(x, y, x + 1, y + 1));
  }
  auto got = mergeRects(dots, kMaxDamageRects);
  EXPECT_LE(got.size(), kMaxDamageRects);
  for (const Rectangle& d : dots) {
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const Rectangle& r) { return r.Intersect(d) == d; })) << d.String();
  }
  for (size_t i = 0; i < got.size(); i++) {
    for (size_t j = i + 1; j < got.size(); j++) EXPECT_TRUE(got[i].Intersect(got[j]).Empty());
  }
}

class DamageFrameTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    dev->keeps = true;
  }
  // A frame of two rectangles, the second in `c`, over a white output.
  std::vector<std::string> twoRects(image::NRGBA c, Point view = kView, image::NRGBA bg = kWhite) {
    o.Reset();
    fillRect(o, image::Rect(0, 0, 10, 10), kRed);
    fillRect(o, image::Rect(20, 20, 40, 40), c);
    gpu->Clear(bg);
    dev->log.clear();
    EXPECT_TRUE(gpu->Frame(o, nullptr, view).has_value());
    return dev->log;
  }
  static constexpr image::NRGBA kWhite{255, 255, 255, 255};
};

TEST_F(DamageFrameTest, AnUnchangedFrameResumesAndDrawsNothing) {
  EXPECT_EQ(count(twoRects(kBlue), "DrawArrays"), 2);
  EXPECT_EQ(gpu->Changed(), image::Rect(0, 0, 100, 80));
  EXPECT_THAT(twoRects(kBlue),
              ElementsAre("ResumeFrame 100x80 area (0,0)-(0,0)", "BeginRenderPass output keep (1,1,1,1)",
                          "Viewport 0 0 100 80", "EndRenderPass", "EndFrame"));
  EXPECT_TRUE(gpu->Changed().Empty());
}

TEST_F(DamageFrameTest, AChangeRedrawsTheClearColourAndTheChangedDrawOnly) {
  twoRects(kBlue);
  dev->logAll = true;
  auto log = twoRects(kRed);
  // The device and the window presenting the frame are told what changed.
  EXPECT_EQ(log.front(), "ResumeFrame 100x80 area (20,20)-(40,40)");
  EXPECT_EQ(gpu->Changed(), image::Rect(20, 20, 40, 40));
  EXPECT_THAT(passes(log), ElementsAre(HasSubstr("output keep")));
  // The changed rectangle, opaque over all the changed area, hides the clear
  // colour there: it alone is drawn.
  EXPECT_EQ(count(log, "DrawArrays"), 1);
  // Translucent, it is drawn over the clear colour.
  log = twoRects({255, 0, 0, 128});
  EXPECT_EQ(log.front(), "ResumeFrame 100x80 area (20,20)-(40,40)");
  EXPECT_EQ(count(log, "DrawArrays"), 2);
}

TEST_F(DamageFrameTest, OutputsThatKeepNothingGetWholeFrames) {
  dev->keeps = false;
  twoRects(kBlue);
  auto log = twoRects(kRed);
  EXPECT_THAT(log, ::testing::Contains("BeginFrame clear=true 100x80"));
  EXPECT_EQ(gpu->Changed(), image::Rect(0, 0, 100, 80));
  EXPECT_THAT(passes(log), ElementsAre(HasSubstr("output clear")));
  EXPECT_EQ(count(log, "DrawArrays"), 2);
}

TEST_F(DamageFrameTest, ASizeClearColourOrNoClearRedrawsEverything) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> second;
  };
  const Case cases[] = {
      {"other size", [&] { return twoRects(kBlue, {90, 80}); }},
      {"other clear colour", [&] { return twoRects(kBlue, kView, {0, 0, 0, 255}); }},
      {"translucent clear", [&] { return twoRects(kBlue, kView, {255, 255, 255, 128}); }},
      {"no clear",
       [&] {
         dev->log.clear();
         EXPECT_TRUE(gpu->Frame(o, nullptr, kView).has_value());
         return dev->log;
       }},
  };
  for (const auto& tc : cases) {
    twoRects(kBlue);
    twoRects(kBlue);
    auto log = tc.second();
    EXPECT_EQ(count(log, "ResumeFrame"), 0) << tc.name;
    EXPECT_EQ(count(log, "BeginFrame"), 1) << tc.name;
    EXPECT_EQ(count(log, "DrawArrays"), 2) << tc.name;
  }
}

// Two changes far apart are redrawn each in its own area: what lies between
// them, unchanged, is not drawn again.
TEST_F(DamageFrameTest, ChangesFarApartRedrawTheirAreasNotTheSpaceBetween) {
  auto corners = [&](image::NRGBA c) {
    o.Reset();
    fillRect(o, image::Rect(0, 0, 10, 10), c);
    fillRect(o, image::Rect(30, 20, 40, 30), kBlue);
    fillRect(o, image::Rect(50, 40, 60, 50), kBlue);
    fillRect(o, image::Rect(80, 60, 90, 70), c);
    gpu->Clear(kWhite);
    dev->log.clear();
    EXPECT_TRUE(gpu->Frame(o, nullptr, kView).has_value());
    return dev->log;
  };
  corners(kBlue);
  auto log = corners(kRed);
  EXPECT_EQ(log.front(), "ResumeFrame 100x80 area (0,0)-(90,70)");
  EXPECT_EQ(gpu->Changed(), image::Rect(0, 0, 90, 70));
  // The changed rectangle in each area, which hides the clear colour there.
  EXPECT_EQ(count(log, "DrawArrays"), 2);
}

// A layer is composited as one: a change to one of its draws redraws them all.
TEST_F(DamageFrameTest, AChangeInALayerRedrawsTheWholeLayer) {
  auto layer = [&](image::NRGBA c) {
    o.Reset();
    fillRect(o, image::Rect(60, 0, 70, 10), kRed);
    auto l = PushOpacity(o, 0.5f);
    fillRect(o, image::Rect(0, 0, 10, 10), kRed);
    fillRect(o, image::Rect(20, 20, 40, 40), c);
    PopOpacity(o, l);
    gpu->Clear(kWhite);
    dev->log.clear();
    EXPECT_TRUE(gpu->Frame(o, nullptr, kView).has_value());
    return dev->log;
  };
  layer(kBlue);
  auto log = layer(kRed);
  EXPECT_EQ(log.front(), "ResumeFrame 100x80 area (0,0)-(40,40)");
  // Clear colour, both of the layer's fills and its composite; not the
  // rectangle outside.
  EXPECT_EQ(count(log, "DrawArrays"), 4);
}

}  // namespace
}  // namespace ruvo::gpu
