// Frames rendered on the platform's real device (Linux: Mesa's llvmpipe
// through a headless EGL context; Windows: Direct3D 11, under wine wined3d on
// the X display's OpenGL), read back and compared with the CPU reference:
// one table of cases for every back end. Without a device the tests skip,
// saying why. A failing case leaves both images in the test's temporary
// folder.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "ruvo/gpu/gpu.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/gpu/opacity_testing.h"
#include "ruvo/gpu/testdevice_testing.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::gpu {
namespace {

namespace driver = ::ruvo::gpu::internal::driver;
namespace iops = ::ruvo::internal::ops;
namespace ref = ::ruvo::gpu::internal::reference;
namespace clip = ::ruvo::op::clip;
namespace paint = ::ruvo::op::paint;
using image::Rect;

// The target texture, the read-back buffer and the reference canvases share this size, and the
// cases' coordinates are written for it: the grid of small paths fills it exactly, 12 cells of 8
// pixels across and 10 down. Changing it means going through the table again.
constexpr int W = 96, H = 80;
constexpr image::NRGBA kWhite{255, 255, 255, 255};
constexpr image::NRGBA kRed{220, 30, 40, 255};
constexpr image::NRGBA kBlue{20, 60, 230, 255};
constexpr image::NRGBA kGreenHalf{30, 200, 60, 128};

using testing::PopOpacity;
using testing::PushOpacity;

// Colour (x + 2y) % 4 makes row 0 red, green, blue, yellow and row 1 blue, yellow, red, green,
// then repeats. Texels that touch along a side differ, and a picture flipped or mirrored on either
// axis would not match. The colours are opaque, so premultiplying changes nothing.
std::shared_ptr<image::RGBA> checker() {
  auto img = std::make_shared<image::RGBA>(Rect(0, 0, 4, 4));
  const image::RGBAColor cs[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 4; x++) img->Set(x, y, cs[(x + 2 * y) % 4]);
  }
  return img;
}

// Gives each test its own device, renderer and target. A test records ops, passes them to render()
// for the bytes, draws the same picture on a reference canvas and hands both to check().
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto c = testing::NewTestDevice();
    // A missing device is a skip; from here on a device exists, so a failing step is a test
    // failure.
    if (!c) GTEST_SKIP() << "no GPU device: " << c.error().message();
    ctx = std::move(*c);
    auto d = driver::NewDevice(ctx->API());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // A bare pointer that owns nothing, taken before d is passed on to the renderer.
    dev = d->get();
    auto g = NewWithDevice(*d);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    gpu = std::move(*g);
    // The renderer draws into it and ReadPixels takes the result out, at one texel per output
    // pixel.
    auto t = dev->NewTexture(driver::TextureFormatSRGBA, W, H, driver::FilterNearest, driver::FilterNearest,
                             driver::BufferBindingTexture | driver::BufferBindingFramebuffer);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    target = std::move(*t);
  }
  // gtest runs this even after SetUp skipped or stopped at a failed assertion, so either pointer
  // may still be null.
  void TearDown() override {
    if (target) target->Release();
    if (gpu) gpu->Release();
  }

  // One frame on a white output, read back with row 0 at the top.
  std::vector<uint8_t> render(op::Ops& o) {
    // Set before the frame, so that nothing of an earlier frame stays in the target. The reference
    // canvases start from the same white.
    gpu->Clear(kWhite);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // the pixels.
    EXPECT_TRUE(gpu->Frame(o, target.get(), {W, H}).has_value());
    std::vector<uint8_t> px(size_t(W * H * 4));
    EXPECT_TRUE(target->ReadPixels(Rect(0, 0, W, H), px, W * 4).has_value());
    if (!dev->Caps().BottomLeftOrigin) return px;
    // GL rows run bottom to top.
    std::vector<uint8_t> out(px.size());
    for (int y = 0; y < H; y++) {
      // A row is 96 * 4 = 384 bytes. Output row 0 comes from row 79, at byte 30336, and output row
      // 79 from row 0.
      std::copy_n(&px[size_t((H - 1 - y) * W * 4)], W * 4, &out[size_t(y * W * 4)]);
    }
    return out;
  }

  // Interior pixels within 12 of the reference; edge pixels within 32, since
  // the reference's 16 × 16 samples per pixel step an edge's coverage by up
  // to 1/32 (and sRGB bytes magnify that near a dark colour); little
  // difference on average.
  void check(const std::string& name, const std::vector<uint8_t>& got, const ref::Canvas& want) {
    auto wb = want.Bytes();
    auto d = ref::Compare(got, wb, W, H, 12, 32);
    EXPECT_EQ(d.Over, 0) << name << " on " << ctx->Name() << ": max " << d.Max << ", max interior "
                         << d.MaxInterior;
    // Catches a slight error spread over the whole frame, which can stay inside the limits for
    // single pixels.
    EXPECT_LE(d.Mean, 0.6) << name << " on " << ctx->Name();
    if (d.Over > 0 || d.Mean > 0.6) {
      auto dir = std::filesystem::temp_directory_path();
      // The name becomes part of a file name, so it must hold no path separator, and two checks
      // under one name overwrite each other's images.
      ref::WritePNG((dir / (name + "-got.png")).string().c_str(), got, W, H);
      ref::WritePNG((dir / (name + "-want.png")).string().c_str(), wb, W, H);
    }
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the texture and
  // renderer were made from this context.
  std::unique_ptr<testing::TestDevice> ctx;
  driver::Device* dev = nullptr;
  std::unique_ptr<GPU> gpu;
  std::unique_ptr<driver::Texture> target;
};

// The two functions must describe the same picture, one as ops for the renderer and one as fills
// of a canvas that is already white. The name appears in failure messages, in the image files and,
// with other characters replaced, in the test's name.
struct Case {
  const char* name;
  std::function<void(op::Ops&)> record;
  std::function<void(ref::Canvas&)> draw;
};

// The cases, one test each: under the sanitizers the reference's many
// samples per pixel take a while, and a table in one test would take longer
// than a test may.
const std::vector<Case>& referenceCases() {
  // Static, like the table, so that the lambdas can use the image without capturing it and it
  // lives as long as they do.
  static const std::shared_ptr<image::RGBA> img = checker();
  static const paint::ImageOp iop = paint::NewImageOp(img);
  static const std::vector<Case> cases = {
      {"rects",
       [](op::Ops& o) {
         paint::FillShape(o, kRed, clip::Rect{{4, 6}, {50, 40}}.Op());
         // The two overlap from (30, 20) to (50, 40), so the translucent green is blended over red
         // there and over white elsewhere.
         paint::FillShape(o, kGreenHalf, clip::Rect{{30, 20}, {90, 70}}.Op());
       },
       [](ref::Canvas& c) {
         c.Fill(ref::Rect(Rect(4, 6, 50, 40)), ref::Solid(kRed));
         c.Fill(ref::Rect(Rect(30, 20, 90, 70)), ref::Solid(kGreenHalf));
       }},
      {"rrect",
       [](op::Ops& o) { paint::FillShape(o, kBlue, clip::UniformRRect(Rect(8, 8, 88, 72), 16).Op(o)); },
       [](ref::Canvas& c) { c.Fill(ref::RRect(Rect(8, 8, 88, 72), 16), ref::Solid(kBlue)); }},
      {"ellipse",
       [](op::Ops& o) {
         paint::FillShape(o, kRed, clip::Ellipse{{10, 5}, {85, 75}}.Op(o));
       },
       [](ref::Canvas& c) { c.Fill(ref::Ellipse(Rect(10, 5, 85, 75)), ref::Solid(kRed)); }},
      // Covers of one colour each, drawn as one batch: they overlap, so a
      // batch that blended them out of order would show.
      {"overlapping translucent ellipses",
       [](op::Ops& o) {
         for (int k = 0; k < 6; k++) {
           // No channel wraps: the last ellipse, k = 5, has colour 200, 45, 210. It spans x 56 to
           // 96, just reaching the right edge of the frame.
           const image::NRGBA c{uint8_t(40 * k), uint8_t(220 - 35 * k), uint8_t(60 + 30 * k), 170};
           paint::FillShape(o, c, clip::Ellipse{{6 + 10 * k, 8 + 5 * k}, {46 + 10 * k, 52 + 4 * k}}.Op(o));
         }
       },
       [](ref::Canvas& c) {
         for (int k = 0; k < 6; k++) {
           const image::NRGBA col{uint8_t(40 * k), uint8_t(220 - 35 * k), uint8_t(60 + 30 * k), 170};
           c.Fill(ref::Ellipse(Rect(6 + 10 * k, 8 + 5 * k, 46 + 10 * k, 52 + 4 * k)), ref::Solid(col));
         }
       }},
      // Steep edges cross a pixel's whole height within a sliver of its
      // width; shallow ones cross a pixel column's top or bottom part way.
      {"nearly vertical and horizontal edges",
       [](op::Ops& o) {
         clip::Path p;
         p.Begin(o);
         p.MoveTo({20, 5});
         // Falls 2 pixels over 62 across. The right side moves 4 pixels over 66 down, the left
         // side 1 over 65.
         p.LineTo({82, 7});
         p.LineTo({78, 73});
         p.LineTo({21, 70});
         p.Close();
         paint::FillShape(o, kBlue, clip::Outline{p.End()}.Op());
       },
       [](ref::Canvas& c) {
         c.Fill(ref::Polygon({{20, 5}, {82, 7}, {78, 73}, {21, 70}}), ref::Solid(kBlue), 1, 64);
       }},
      {"stroked curve",
       [](op::Ops& o) {
         clip::Path p;
         p.Begin(o);
         p.MoveTo({10, 70});
         // The control point lies above the frame but the curve does not: at its middle y is 70/4
         // - 20/2 + 70/4 = 25, so the stroke of width 6 reaches up to about 22.
         p.QuadTo({48, -20}, {86, 70});
         paint::FillShape(o, kBlue, clip::Stroke{p.End(), 6}.Op());
       },
       [](ref::Canvas& c) {
         c.Fill(ref::StrokeQuad({10, 70}, {48, -20}, {86, 70}, 6), ref::Solid(kBlue));
       }},
      {"nested clips",
       [](op::Ops& o) {
         auto a = clip::Ellipse{{0, 0}, {70, 70}}.Push(o);
         auto b = clip::UniformRRect(Rect(30, 20, 94, 78), 10).Push(o);
         // Fills whatever the clips leave, so both must still be pushed; they are popped in
         // reverse order.
         paint::Fill(o, kRed);
         b.Pop();
         a.Pop();
       },
       [](ref::Canvas& c) {
         c.Fill(ref::Intersect(ref::Ellipse(Rect(0, 0, 70, 70)), ref::RRect(Rect(30, 20, 94, 78), 10)),
                ref::Solid(kRed));
       }},
      {"linear gradient",
       [](op::Ops& o) {
         auto s = clip::Rect{{0, 10}, {96, 70}}.Push(o);
         // Sets the material that the next PaintOp fills the clip with. The clip reaches past both
         // stops, so the colours beyond them are compared too: corner (0, 10) lies at about -0.07
         // along the gradient and (96, 70) at about 1.29.
         paint::LinearGradientOp{{10, 0}, kRed, {86, 30}, kBlue}.Add(o);
         paint::PaintOp{}.Add(o);
         s.Pop();
       },
       [](ref::Canvas& c) {
         c.Fill(ref::Rect(Rect(0, 10, 96, 70)), ref::Gradient({10, 0}, kRed, {86, 30}, kBlue));
       }},
      {"image nearest and linear",
       [](op::Ops& o) {
         for (auto [f, x] : {std::pair{paint::FilterNearest, 8}, std::pair{paint::FilterLinear, 52}}) {
           // Scaled about the origin and then moved: 4 texels of 9 pixels make 36, so the images
           // cover x 8 to 44 and 52 to 88, the rectangles of the reference.
           auto t = op::Affine(f32::AffineId().Scale({}, {9, 9}).Offset({float(x), 20})).Push(o);
           // A copy, since iop is shared with other cases and its filter must not change.
           auto im = iop;
           im.Filter = f;
           im.Add(o);
           paint::PaintOp{}.Add(o);
           t.Pop();
         }
       },
       [](ref::Canvas& c) {
         c.Fill(ref::Rect(Rect(8, 20, 44, 56)), ref::Image(*img, Rect(8, 20, 44, 56), true));
         c.Fill(ref::Rect(Rect(52, 20, 88, 56)), ref::Image(*img, Rect(52, 20, 88, 56), false));
       }},
      {"opacity layer",
       [](op::Ops& o) {
         // The shapes overlap, which tells a layer from two half-transparent shapes: in a layer
         // the blue hides the red first and the result is then faded, so no red shows through the
         // blue.
         auto l = PushOpacity(o, 0.5f);
         paint::FillShape(o, kRed, clip::UniformRRect(Rect(6, 6, 60, 60), 8).Op(o));
         paint::FillShape(o, kBlue, clip::Ellipse{{36, 20}, {90, 74}}.Op(o));
         PopOpacity(o, l);
       },
       [](ref::Canvas& c) {
         // Made without the white background, which must come from the canvas below when the layer
         // is composited at half opacity.
         ref::Canvas layer(W, H);
         layer.Fill(ref::RRect(Rect(6, 6, 60, 60), 8), ref::Solid(kRed));
         layer.Fill(ref::Ellipse(Rect(36, 20, 90, 74)), ref::Solid(kBlue));
         c.Composite(layer, 0.5f);
       }},
      // Materials drawn through a mask: an image sampled between texel
      // centres under one path, a gradient under the product of two.
      {"image under a rounded clip",
       [](op::Ops& o) {
         auto c = clip::UniformRRect(Rect(12, 14, 80, 70), 14).Push(o);
         // The image covers (6, 8) to (82, 68) and the clip (12, 14) to (80, 70), so the bottom
         // edge is the image's own and the other sides are the clip's.
         auto t = op::Affine(f32::AffineId().Scale({}, {19, 15}).Offset({6, 8})).Push(o);
         iop.Add(o);
         paint::PaintOp{}.Add(o);
         t.Pop();
         c.Pop();
       },
       [](ref::Canvas& c) {
         c.Fill(ref::Intersect(ref::Rect(Rect(6, 8, 82, 68)), ref::RRect(Rect(12, 14, 80, 70), 14)),
                ref::Image(*img, Rect(6, 8, 82, 68), false));
       }},
      {"gradient under two clips",
       [](op::Ops& o) {
         auto a = clip::Ellipse{{4, 4}, {92, 76}}.Push(o);
         auto b = clip::UniformRRect(Rect(20, 0, 76, 80), 20).Push(o);
         // One stop is translucent, so the colour's alpha varies along the gradient and is
         // multiplied by the coverage of both clips.
         paint::LinearGradientOp{{0, 10}, kBlue, {96, 70}, kGreenHalf}.Add(o);
         paint::PaintOp{}.Add(o);
         b.Pop();
         a.Pop();
       },
       [](ref::Canvas& c) {
         c.Fill(ref::Intersect(ref::Ellipse(Rect(4, 4, 92, 76)), ref::RRect(Rect(20, 0, 76, 80), 20)),
                ref::Gradient({0, 10}, kBlue, {96, 70}, kGreenHalf));
       }},
      // A layer inside a clip path: its page is drawn through the mask.
      {"opacity layer under a clip",
       [](op::Ops& o) {
         auto c = clip::Ellipse{{8, 4}, {88, 76}}.Push(o);
         auto l = PushOpacity(o, 0.6f);
         paint::FillShape(o, kRed, clip::Rect{{0, 0}, {60, 50}}.Op());
         paint::FillShape(o, kBlue, clip::UniformRRect(Rect(30, 30, 96, 80), 12).Op(o));
         PopOpacity(o, l);
         c.Pop();
       },
       [](ref::Canvas& c) {
         ref::Canvas layer(W, H);
         layer.Fill(ref::Rect(Rect(0, 0, 60, 50)), ref::Solid(kRed));
         layer.Fill(ref::RRect(Rect(30, 30, 96, 80), 12), ref::Solid(kBlue));
         c.Fill(
             ref::Ellipse(Rect(8, 4, 88, 76)),
             [&layer](float x, float y) { return layer.Px[size_t(int(y) * W + int(x))]; }, 0.6f);
       }},
      {"many small paths",
       [](op::Ops& o) {
         for (int y = 0; y < 10; y++) {
           for (int x = 0; x < 12; x++) {
             // Whole-pixel offsets, which the path cache's key leaves out, so the 120 draws share
             // the geometry of two shapes.
             auto t = op::Offset({x * 8, y * 8}).Push(o);
             if ((x + y) % 2 == 0) {
               paint::FillShape(o, kBlue, clip::Ellipse{{1, 1}, {7, 7}}.Op(o));
             } else {
               paint::FillShape(o, kRed, clip::UniformRRect(Rect(1, 2, 7, 6), 2).Op(o));
             }
             t.Pop();
           }
         }
       },
       [](ref::Canvas& c) {
         for (int y = 0; y < 10; y++) {
           for (int x = 0; x < 12; x++) {
             image::Point at{x * 8, y * 8};
             if ((x + y) % 2 == 0) {
               c.Fill(ref::Ellipse(Rect(1, 1, 7, 7).Add(at)), ref::Solid(kBlue), 1, 8);
             } else {
               c.Fill(ref::RRect(Rect(1, 2, 7, 6).Add(at), 2), ref::Solid(kRed), 1, 8);
             }
           }
         }
       }},
  };
  return cases;
}

// The parameter is an index into the table rather than a Case, so a new entry becomes a test of
// its own without further changes.
class ReferenceTest : public RenderTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ReferenceTest, MatchesTheReference) {
  const Case& c = referenceCases()[GetParam()];
  op::Ops o;
  c.record(o);
  auto got = render(o);
  // Starts from the colour render() clears to, in the linear form the canvas works in.
  ref::Canvas want(W, H, ref::Linear(kWhite));
  c.draw(want);
  check(c.name, got, want);
}

// The range excludes its end, so the last index is size - 1. gtest wants unique names of letters,
// digits and underscores: "stroked curve" becomes stroked_curve, and two case names differing only
// in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Render, ReferenceTest, ::testing::Range<size_t>(0, referenceCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = referenceCases()[info.param].name;
                           for (char& ch : name) {
                             // The cast matters because isalnum is undefined for a negative char.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(RenderTest, ASecondFrameFromTheCacheIsTheSame) {
  op::Ops o;
  paint::FillShape(o, kRed, clip::Ellipse{{10, 5}, {85, 75}}.Op(o));
  paint::FillShape(o, kBlue, clip::UniformRRect(Rect(20, 20, 70, 60), 6).Op(o));
  auto first = render(o);
  auto second = render(o);
  // Compared byte for byte, without check()'s tolerances: the same ops on the same device should
  // give the same pixels whether the geometry is built or found.
  EXPECT_EQ(first, second);
  // And moved by whole pixels, the cached geometry lands in the new place.
  op::Ops moved;
  auto t = op::Offset({3, 2}).Push(moved);
  // What is recorded up to Stop() draws only where the call is added, here under the offset of (3,
  // 2).
  auto m = op::Record(moved);
  paint::FillShape(moved, kRed, clip::Ellipse{{10, 5}, {85, 75}}.Op(moved));
  auto call = m.Stop();
  call.Add(moved);
  t.Pop();
  // The result is dropped on purpose. A mask is also known by its place, so this frame can find
  // the vertices but not yet a mask at the new position; the frame after it can find both.
  render(moved);
  auto again = render(moved);
  ref::Canvas want(W, H, ref::Linear(kWhite));
  // The ellipse from (10, 5) to (85, 75), moved by (3, 2).
  want.Fill(ref::Ellipse(Rect(13, 7, 88, 77)), ref::Solid(kRed));
  check("cached moved", again, want);
}

TEST_F(RenderTest, AnImageMadeWhereAFreedOneStoodShowsItsOwnPixels) {
  // The second image's pixels and handle occupy the first's storage, as an
  // allocator may well arrange, while the first one's texture is cached.
  alignas(image::RGBA) std::byte pixels[sizeof(image::RGBA)];
  std::optional<paint::ImageHandle> handle;
  const paint::ImageHandle* at = nullptr;
  // Both rounds use the one renderer of the fixture, so what it cached for the red image is still
  // there when the blue one is drawn.
  for (image::NRGBA c : {kRed, kBlue}) {
    handle.reset();
    handle.emplace();
    if (at != nullptr) {
      // Checks the premise of the test: the new handle must stand at the old one's address, or a
      // cache keyed by address would pass unnoticed.
      ASSERT_EQ(&*handle, at);
    }
    at = &*handle;
    // Runs the destructor alone, since the memory is the local array and must not be freed.
    struct destroy {
      void operator()(image::RGBA* p) const { std::destroy_at(p); }
    };
    // Declared inside the loop, so the first image is destroyed at the end of its round, before
    // the second is built in the same bytes.
    std::unique_ptr<image::RGBA, destroy> img(
        std::construct_at(reinterpret_cast<image::RGBA*>(pixels), Rect(0, 0, 20, 20)));
    for (int y = 0; y < 20; y++) {
      for (int x = 0; x < 20; x++) img->Set(x, y, {c.R, c.G, c.B, c.A});
    }
    op::Ops o;
    auto t = op::Offset({10, 10}).Push(o);
    // The image op is written by hand so that it refers to this very image and handle. Both must
    // outlive the render below. The filter is the same in both rounds, which leaves the handle's
    // ID as what tells the two textures apart in the cache.
    auto b = iops::Write2(o.Internal, iops::TypeImageLen, iops::Ref::Of(img.get()), iops::Ref::Of(&*handle));
    b[0] = iops::TypeImage;
    b[1] = paint::FilterNearest;
    paint::PaintOp{}.Add(o);
    t.Pop();
    auto got = render(o);
    ref::Canvas want(W, H, ref::Linear(kWhite));
    // The 20 by 20 image at offset (10, 10), unscaled. If the first texture were used again, the
    // second round would show red here instead of blue.
    want.Fill(ref::Rect(Rect(10, 10, 30, 30)), ref::Solid(c));
    check(c == kRed ? "first image" : "second image", got, want);
  }
}

}  // namespace
}  // namespace ruvo::gpu
