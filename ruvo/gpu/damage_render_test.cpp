// Sequences of frames drawn over the last frame, where the renderer redraws
// only what changed, read back from llvmpipe and compared with the same
// frames drawn whole by a second renderer on a context of its own: equal to
// within one step of a byte; and each whole frame equal to the frame drawn
// with every cover on its own, unbatched. A failing frame leaves both images
// in the test's temporary folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/gpu/batch_testing.h"
#include "ruvo/gpu/gpu.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/gpu/opacity_testing.h"
#include "ruvo/internal/egl/egl.h"
#include "ruvo/internal/gl/gl.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/text/text.h"

// A namespace of its own: the test program is built in batches of files.
namespace ruvo::gpu::damage_test {
namespace {

namespace driver = ::ruvo::gpu::internal::driver;
namespace ref = ::ruvo::gpu::internal::reference;
namespace clip = ::ruvo::op::clip;
namespace paint = ::ruvo::op::paint;
using image::Rect;
using ::ruvo::gpu::testing::PopOpacity;
using ::ruvo::gpu::testing::PushOpacity;

constexpr int W = 160, H = 120;
constexpr image::NRGBA kBg{250, 250, 250, 255};
constexpr image::NRGBA kInk{30, 30, 40, 255};
constexpr image::NRGBA kRed{220, 30, 40, 255};
constexpr image::NRGBA kBlue{20, 60, 230, 255};
constexpr image::NRGBA kGreenHalf{30, 200, 60, 128};

// Passes everything to the back end, counting the frames it resumed and the
// draws.
class countingDevice final : public driver::Device {
 public:
  explicit countingDevice(std::unique_ptr<driver::Device> d) : d_(std::move(d)) {}
  int resumed = 0;
  int draws = 0;

  driver::Texture* BeginFrame(driver::RenderTarget* t, bool clear, image::Point vp) override {
    return d_->BeginFrame(t, clear, vp);
  }
  driver::Texture* ResumeFrame(driver::RenderTarget* t, image::Point vp, image::Rectangle area) override {
    driver::Texture* out = d_->ResumeFrame(t, vp, area);
    if (out != nullptr) resumed++;
    return out;
  }
  void BeginRenderPass(driver::Texture* t, const driver::LoadDesc& l) override { d_->BeginRenderPass(t, l); }
  void BindIndexBuffer(driver::Buffer* b) override { d_->BindIndexBuffer(b); }
  void BindPipeline(driver::Pipeline* p) override { d_->BindPipeline(p); }
  void BindTexture(int u, driver::Texture* t) override { d_->BindTexture(u, t); }
  void BindUniforms(driver::Buffer* b) override { d_->BindUniforms(b); }
  void BindVertexBuffer(driver::Buffer* b, int64_t off) override { d_->BindVertexBuffer(b, off); }
  driver::Caps Caps() const override { return d_->Caps(); }
  void DrawArrays(int64_t off, int64_t n) override {
    draws++;
    d_->DrawArrays(off, n);
  }
  void DrawElements(int64_t off, int64_t n) override {
    draws++;
    d_->DrawElements(off, n);
  }
  void EndFrame() override { d_->EndFrame(); }
  void EndRenderPass() override { d_->EndRenderPass(); }
  base::Result<std::unique_ptr<driver::Buffer>> NewBuffer(driver::BufferBinding b, int64_t n) override {
    return d_->NewBuffer(b, n);
  }
  base::Result<std::unique_ptr<driver::FragmentShader>> NewFragmentShader(const driver::ShaderSources& s) override {
    return d_->NewFragmentShader(s);
  }
  base::Result<std::unique_ptr<driver::Buffer>> NewImmutableBuffer(driver::BufferBinding b,
                                                                   std::span<const uint8_t> d) override {
    return d_->NewImmutableBuffer(b, d);
  }
  base::Result<std::unique_ptr<driver::Pipeline>> NewPipeline(const driver::PipelineDesc& d) override {
    return d_->NewPipeline(d);
  }
  base::Result<std::unique_ptr<driver::Texture>> NewTexture(driver::TextureFormat f, int64_t w, int64_t h,
                                                            driver::TextureFilter mn, driver::TextureFilter mg,
                                                            driver::BufferBinding b) override {
    return d_->NewTexture(f, w, h, mn, mg, b);
  }
  base::Result<std::unique_ptr<driver::VertexShader>> NewVertexShader(const driver::ShaderSources& s) override {
    return d_->NewVertexShader(s);
  }
  void PrepareTexture(driver::Texture* t) override { d_->PrepareTexture(t); }
  void Release() override { d_->Release(); }
  void Viewport(int64_t x, int64_t y, int64_t w, int64_t h) override { d_->Viewport(x, y, w, h); }
  void Scissor(std::optional<image::Rectangle> r) override { d_->Scissor(r); }

 private:
  std::unique_ptr<driver::Device> d_;
};

// A renderer on a headless context of its own, drawing into one target.
struct renderer {
  std::unique_ptr<::ruvo::internal::egl::HeadlessContext> ctx;
  countingDevice* dev = nullptr;
  std::unique_ptr<GPU> gpu;
  std::unique_ptr<driver::Texture> target;

  std::string open() {
    auto c = ::ruvo::internal::egl::HeadlessContext::New({});
    if (!c) return c.error().message();
    ctx = std::move(*c);
    auto d = driver::NewDevice(driver::OpenGL{});
    if (!d) return d.error().message();
    auto counting = std::make_unique<countingDevice>(std::move(*d));
    dev = counting.get();
    std::unique_ptr<driver::Device> owned = std::move(counting);
    auto g = NewWithDevice(owned);
    if (!g) return g.error().message();
    gpu = std::move(*g);
    newTarget();
    return "";
  }
  void newTarget() {
    ASSERT_TRUE(ctx->MakeCurrent().has_value());
    if (target) target->Release();
    auto t = dev->NewTexture(driver::TextureFormatSRGBA, W, H, driver::FilterNearest, driver::FilterNearest,
                             driver::BufferBindingTexture | driver::BufferBindingFramebuffer);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    target = std::move(*t);
  }
  ~renderer() {
    if (ctx == nullptr) return;
    (void)ctx->MakeCurrent();
    if (target) target->Release();
    if (gpu) gpu->Release();
  }

  // The frame's `vp` pixels, row 0 at the top.
  std::vector<uint8_t> frame(op::Ops& o, image::Point vp) {
    EXPECT_TRUE(ctx->MakeCurrent().has_value());
    gpu->Clear(kBg);
    EXPECT_TRUE(gpu->Frame(o, target.get(), vp).has_value());
    std::vector<uint8_t> px(size_t(vp.X * vp.Y * 4));
    EXPECT_TRUE(target->ReadPixels(Rect(0, 0, vp.X, vp.Y), px, vp.X * 4).has_value());
    std::vector<uint8_t> out(px.size());
    for (int y = 0; y < vp.Y; y++) {
      std::copy_n(&px[size_t((vp.Y - 1 - y) * vp.X * 4)], vp.X * 4, &out[size_t(y * vp.X * 4)]);
    }
    return out;
  }
};

std::unique_ptr<text::Shaper> builtinShaper() {
  return text::NewShaper({text::WithCollection(font::basefont::Collection()), text::NoSystemFonts()});
}

// One line of text with its first pen position at (x, baseline y).
void textLine(op::Ops& o, text::Shaper& s, const std::string& str, int x, int y) {
  text::Parameters p;
  p.PxPerEm = 14 * 64;
  p.MaxWidth = 100000;
  s.LayoutString(str, p);
  std::vector<text::Glyph> gs;
  while (auto g = s.NextGlyph()) gs.push_back(*g);
  if (gs.empty()) return;
  clip::PathSpec path = s.Shape(gs);
  auto t = op::Affine(f32::AffineId().Offset({float(x) + float(gs[0].X) / 64, float(y + gs[0].Y)})).Push(o);
  paint::FillShape(o, kInk, clip::Outline{path}.Op());
  t.Pop();
}

// What every frame has around the part that moves.
void scenery(op::Ops& o, text::Shaper& s) {
  paint::FillShape(o, {230, 230, 240, 255}, clip::Rect{{0, 0}, {W, 22}}.Op());
  textLine(o, s, "Pressure 0.5", 4, 16);
  paint::FillShape(o, kBlue, clip::UniformRRect(Rect(120, 4, 156, 18), 5).Op(o));
  paint::FillShape(o, kGreenHalf, clip::Ellipse{{100, 70}, {150, 110}}.Op(o));
}

struct sequence {
  const char* name;
  int frames;
  // Records frame `i` into `o` and says its size.
  std::function<image::Point(op::Ops& o, text::Shaper& s, int i)> record;
  // The frames after the first that must have been drawn over the last one.
  int resumedAtLeast;
};

// A band of painted quadrilaterals along a wave from sample `from` to `to`,
// each in a colour that steps along the band as the pencil's trail does, so
// that a sample more or less moves where the colours change.
void triangleTrail(op::Ops& o, int from, int to, uint8_t alpha) {
  std::vector<paint::Vertex> v;
  auto at = [](int k) { return f32::Point{float(6 + 3 * k), float(64 + 30 * std::sin(k * 0.21))}; };
  const int n = to - from;
  for (int k = from + 1; k < to; k++) {
    const f32::Point a = at(k - 1), b = at(k), d = b - a;
    const float l = std::hypot(d.X, d.Y);
    const f32::Point side{-d.Y / l * 5.5f, d.X / l * 5.5f};
    const int step = (k - from) * 4 / n;
    const image::NRGBA c{uint8_t(60 * step), uint8_t(220 - 50 * step), 90, alpha};
    const paint::Vertex a0{a + side, c, {5.5f, 5.5f}}, b0{b + side, c, {5.5f, 5.5f}};
    const paint::Vertex a1{a - side, c, {-5.5f, 5.5f}}, b1{b - side, c, {-5.5f, 5.5f}};
    v.insert(v.end(), {a0, b0, b1, a0, b1, a1});
  }
  paint::PaintTriangles(o, v);
}

clip::PathSpec polyline(op::Ops& o, const std::vector<f32::Point>& pts) {
  clip::Path p;
  p.Begin(o);
  p.MoveTo(pts[0]);
  for (size_t i = 1; i < pts.size(); i++) p.LineTo(pts[i]);
  return p.End();
}

const std::vector<sequence>& sequences() {
  static const std::shared_ptr<image::RGBA> img = [] {
    auto m = std::make_shared<image::RGBA>(Rect(0, 0, 8, 8));
    for (int y = 0; y < 8; y++) {
      for (int x = 0; x < 8; x++) {
        m->Set(x, y, (x + y) % 2 ? image::RGBAColor{255, 0, 0, 255} : image::RGBAColor{0, 0, 255, 255});
      }
    }
    return m;
  }();
  static const paint::ImageOp iop = paint::NewImageOp(img);
  static const std::vector<sequence> seqs = {
      // Drawn cell by cell: the frames redraw where the trail changed, its
      // ends and where its colours step, through what lies over and under it.
      {"triangle_trail_moving_on", 10,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         triangleTrail(o, 2 * i, 30 + 3 * i, 200);
         paint::FillShape(o, kGreenHalf, clip::Stroke{polyline(o, {{30, 40}, {90, 100}}), 5}.Op());
         return image::Point{W, H};
       },
       9},
      // Still for a frame, recoloured in place, then on again: a still
      // frame's cells are the last frame's, which the next frame is
      // compared with.
      {"triangle_trail_pausing_and_recoloured", 12,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         triangleTrail(o, i / 4, 30 + i / 4, i % 4 == 2 ? 150 : 220);
         return image::Point{W, H};
       },
       10},
      // Offset, clipped, and inside a layer, whose draws are never told by
      // cells; a mark blinking over a part of the layer's trail redraws
      // that part of it.
      {"triangle_trails_clipped_and_in_a_layer", 8,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         auto t = op::Offset({3, 2}).Push(o);
         auto c = clip::Rect{{20, 30}, {130, 100}}.Push(o);
         triangleTrail(o, i, 36 + i, 255);
         c.Pop();
         t.Pop();
         auto l = PushOpacity(o, 0.7f);
         paint::FillShape(o, kBlue, clip::Rect{{0, 60}, {W, H}}.Op());
         auto lc = clip::Rect{{0, 80}, {W, H}}.Push(o);
         auto lt = op::Offset({0, 30}).Push(o);
         triangleTrail(o, 10, 30 + (i % 4 == 3 ? 1 : 0), 255);
         lt.Pop();
         lc.Pop();
         PopOpacity(o, l);
         paint::FillShape(o, i % 2 ? kGreenHalf : kRed, clip::Rect{{40, 64}, {52, 100}}.Op());
         return image::Point{W, H};
       },
       7},
      // A canvas, opaque, hides the clear colour and what changes under it;
      // what changes over it is drawn over it.
      {"changes_under_and_over_an_opaque_canvas", 6,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         paint::FillShape(o, i % 2 ? kRed : kBlue, clip::Rect{{40, 50}, {60, 70}}.Op());
         auto c = clip::Rect{{8, 26}, {152, 116}}.Push(o);
         paint::Fill(o, {240, 236, 220, 255});
         triangleTrail(o, i, 40 + i, 180);
         paint::FillShape(o, kGreenHalf, clip::Ellipse{{90 + 4 * i, 60}, {120 + 4 * i, 90}}.Op(o));
         c.Pop();
         return image::Point{W, H};
       },
       5},
      {"growing_pen_trail", 8,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         std::vector<f32::Point> pts;
         for (int k = 0; k < 3 + 2 * i; k++) {
           pts.push_back({float(20 + 6 * k), float(60 + 20 * std::sin(k * 0.7))});
         }
         paint::FillShape(o, kRed, clip::Stroke{polyline(o, pts), 4}.Op());
         return image::Point{W, H};
       },
       6},
      // Translucent strokes, one path each, that keep their places while
      // their colours step along the growing trail: their masks are kept.
      {"recoloured_strokes", 8,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         const int n = 10 + i;
         auto at = [](int k) { return f32::Point{float(10 + 7 * k), float(60 + 20 * std::sin(k * 0.7))}; };
         for (int k = 1; k < n; k++) {
           const auto step = uint8_t(255 * (k * 4 / n) / 4);
           paint::FillShape(o, {step, uint8_t(255 - step), 120, 230},
                            clip::Stroke{polyline(o, {at(k - 1), at(k)}), 10}.Op());
         }
         return image::Point{W, H};
       },
       6},
      // Two marks in opposite corners change colour, one under a translucent
      // stroke; what lies between them stays.
      {"far_apart_changes", 6,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         const image::NRGBA c = i % 2 ? kRed : kBlue;
         paint::FillShape(o, c, clip::Ellipse{{4, 26}, {20, 42}}.Op(o));
         paint::FillShape(o, kGreenHalf, clip::Stroke{polyline(o, {{20, 60}, {60, 80}}), 6}.Op());
         paint::FillShape(o, c, clip::UniformRRect(Rect(136, 96, 156, 116), 4).Op(o));
         paint::FillShape(o, kGreenHalf, clip::Stroke{polyline(o, {{120, 100}, {158, 112}}), 6}.Op());
         return image::Point{W, H};
       },
       5},
      {"moving_chart_line", 6,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         auto c = clip::Rect{{10, 30}, {110, 90}}.Push(o);
         for (int g = 0; g < 4; g++) paint::FillShape(o, {200, 200, 210, 255}, clip::Rect{{10, 40 + 15 * g}, {110, 41 + 15 * g}}.Op());
         std::vector<f32::Point> pts;
         for (int k = 0; k < 12; k++) {
           pts.push_back({float(10 + 10 * k - 3 * i), float(60 + 25 * std::sin((k + i) * 0.9))});
         }
         paint::FillShape(o, kBlue, clip::Stroke{polyline(o, pts), 1.5f}.Op());
         c.Pop();
         return image::Point{W, H};
       },
       5},
      {"blinking_caret", 6,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         textLine(o, s, "Typed text", 10, 50);
         if (i % 2 == 0) paint::FillShape(o, kInk, clip::Rect{{84, 38}, {85, 54}}.Op());
         return image::Point{W, H};
       },
       5},
      {"window_resize", 6,
       [](op::Ops& o, text::Shaper& s, int i) {
         const image::Point sizes[] = {{W, H}, {W, H}, {140, 100}, {140, 100}, {W, H}, {W, H}};
         const image::Point vp = sizes[i];
         scenery(o, s);
         paint::FillShape(o, kRed, clip::Rect{{vp.X - 20, vp.Y - 20}, {vp.X - 4, vp.Y - 4}}.Op());
         return vp;
       },
       3},
      {"scrolled_content", 6,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         auto c = clip::Rect{{0, 24}, {90, 120}}.Push(o);
         auto t = op::Offset({0, -5 * i}).Push(o);
         for (int r = 0; r < 10; r++) {
           paint::FillShape(o, r % 2 ? kBlue : kRed, clip::Rect{{4, 26 + 14 * r}, {80, 36 + 14 * r}}.Op());
           textLine(o, s, "row", 20, 36 + 14 * r);
         }
         t.Pop();
         c.Pop();
         return image::Point{W, H};
       },
       5},
      // Translucent covers in many colours, overlapping, through masks of
      // one path and of several, inside and outside a layer, with text and
      // with a gradient and an image breaking the runs.
      {"covers_in_many_colours", 4,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         auto colour = [](int k) {
           return image::NRGBA{uint8_t(37 * k % 256), uint8_t(255 - 23 * k % 256), uint8_t(90 + 11 * k), 160};
         };
         auto strokes = [&](int from, int n, float y) {
           for (int k = from; k < from + n; k++) {
             const f32::Point a{float(6 + 9 * k + 2 * i), y + 6 * std::sin(k * 0.9f)};
             paint::FillShape(o, colour(k), clip::Stroke{polyline(o, {a, a + f32::Point{14, 9}}), 7}.Op());
           }
         };
         strokes(0, 12, 32);
         auto r = clip::UniformRRect(Rect(10, 50, 120, 80), 9).Push(o);
         strokes(0, 12, 58);
         paint::LinearGradientOp{{0, 0}, kRed, {W, 0}, kBlue}.Add(o);
         auto e = clip::Ellipse{{40, 55}, {70, 78}}.Push(o);
         paint::PaintOp{}.Add(o);
         e.Pop();
         strokes(3, 6, 66);
         r.Pop();
         textLine(o, s, "red", 110, 40);
         auto l = PushOpacity(o, 0.6f);
         strokes(4, 8, 92);
         paint::FillShape(o, kRed, clip::Ellipse{{20, 84}, {40, 104}}.Op(o));
         PopOpacity(o, l);
         auto t = op::Offset({130, 90}).Push(o);
         auto ic = clip::Ellipse{{0, 0}, {16, 16}}.Push(o);
         iop.Add(o);
         paint::PaintOp{}.Add(o);
         ic.Pop();
         t.Pop();
         strokes(10, 5, 100);
         return image::Point{W, H};
       },
       3},
      {"layer_image_and_gradient", 6,
       [](op::Ops& o, text::Shaper& s, int i) {
         scenery(o, s);
         paint::LinearGradientOp{{0, 0}, kRed, {W, 0}, kBlue}.Add(o);
         auto g = clip::Rect{{0, 100}, {W, 120}}.Push(o);
         paint::PaintOp{}.Add(o);
         g.Pop();
         auto l = PushOpacity(o, i < 3 ? 0.5f : 0.8f);
         paint::FillShape(o, kRed, clip::Rect{{30, 40}, {70, 80}}.Op());
         paint::FillShape(o, kBlue, clip::Rect{{50, 60}, {90, 90}}.Op());
         PopOpacity(o, l);
         auto t = op::Offset({110 + 4 * (i / 2), 30}).Push(o);
         auto ic = clip::Rect{{0, 0}, {16, 16}}.Push(o);
         auto sc = op::Affine(f32::AffineId().Scale({}, {2, 2})).Push(o);
         iop.Add(o);
         paint::PaintOp{}.Add(o);
         sc.Pop();
         ic.Pop();
         t.Pop();
         return image::Point{W, H};
       },
       4},
  };
  return seqs;
}

void PrintTo(const sequence& s, std::ostream* os) { *os << s.name; }

class DamageRender : public ::testing::TestWithParam<sequence> {};

TEST_P(DamageRender, EachFrameEqualsTheFrameDrawnWhole) {
  renderer kept;
  if (auto why = kept.open(); !why.empty()) GTEST_SKIP() << "no headless GL context: " << why;
  auto shaper = builtinShaper();
  const sequence& seq = GetParam();
  for (int i = 0; i < seq.frames; i++) {
    op::Ops o;
    const image::Point vp = seq.record(o, *shaper, i);
    auto got = kept.frame(o, vp);
    // A renderer of its own every frame: the whole frame is drawn, with
    // nothing kept from earlier frames.
    renderer whole;
    ASSERT_EQ(whole.open(), "");
    auto want = whole.frame(o, vp);
    EXPECT_EQ(whole.dev->resumed, 0);
    // And every cover drawn on its own, as before covers were batched: the
    // batches blend in the same order, so the pixels are the same.
    renderer alone;
    ASSERT_EQ(alone.open(), "");
    ::ruvo::gpu::testing::DrawEachCoverAlone(*alone.gpu);
    const auto unbatched = alone.frame(o, vp);
    EXPECT_LT(whole.dev->draws, alone.dev->draws) << seq.name << " frame " << i;
    if (unbatched != want) {
      size_t n = 0;
      for (size_t k = 0; k < want.size(); k++) n += want[k] != unbatched[k];
      ADD_FAILURE() << seq.name << " frame " << i << ": " << n << " bytes differ from the covers drawn alone";
      auto dir = std::filesystem::path(::testing::TempDir());
      const std::string base = std::string(seq.name) + "-" + std::to_string(i);
      ref::WritePNG((dir / (base + "-batched.png")).string().c_str(), want, vp.X, vp.Y);
      ref::WritePNG((dir / (base + "-alone.png")).string().c_str(), unbatched, vp.X, vp.Y);
      return;
    }
    int maxd = 0, n = 0;
    image::Rectangle where;
    for (size_t k = 0; k < got.size(); k++) {
      const int d = std::abs(int(got[k]) - int(want[k]));
      if (d == 0) continue;
      n++;
      maxd = std::max(maxd, d);
      const int px = int(k / 4);
      where = where.Union(Rect(px % vp.X, px / vp.X, px % vp.X + 1, px / vp.X + 1));
    }
    // A mask drawn at another place in its atlas, or for a smaller area,
    // may round a pixel's coverage the other way.
    const bool same = maxd <= 1;
    EXPECT_TRUE(same) << seq.name << " frame " << i << ": " << n << " bytes differ, at most by " << maxd
                      << ", within " << where.String();
    if (!same) {
      auto dir = std::filesystem::path(::testing::TempDir());
      const std::string base = std::string(seq.name) + "-" + std::to_string(i);
      ref::WritePNG((dir / (base + "-got.png")).string().c_str(), got, vp.X, vp.Y);
      ref::WritePNG((dir / (base + "-want.png")).string().c_str(), want, vp.X, vp.Y);
      return;
    }
  }
  EXPECT_GE(kept.dev->resumed, seq.resumedAtLeast) << seq.name;
}

INSTANTIATE_TEST_SUITE_P(Sequences, DamageRender, ::testing::ValuesIn(sequences()),
                         [](const auto& info) { return std::string(info.param.name); });

// A long trail of painted triangles that moves on by a sample at each end
// redraws its ends and the places where its colours step, not all it spans:
// that was the whole trail's bounds every frame.
TEST(DamageAreas, ATrailMovingOnRedrawsWhereItChanged) {
  renderer kept;
  if (auto why = kept.open(); !why.empty()) GTEST_SKIP() << "no headless GL context: " << why;
  auto shaper = builtinShaper();
  for (int i = 0; i < 6; i++) {
    op::Ops o;
    scenery(o, *shaper);
    // From one side of the output to the other.
    triangleTrail(o, i, 48 + i, 255);
    kept.frame(o, {W, H});
    if (i == 0) continue;
    int64_t redrawn = 0;
    for (const image::Rectangle& r : kept.gpu->ChangedAreas()) redrawn += int64_t(r.Dx()) * r.Dy();
    EXPECT_GT(redrawn, 0) << "frame " << i;
    EXPECT_LT(redrawn * 2, W * H) << "frame " << i;
  }
}

// A window's framebuffer: the frame is kept in the back end's own, and the
// window's takes what changed since the frame it holds, as its age tells
// (EGL's buffer age), or everything when that is unknown. Between frames the
// test stains the window's framebuffer: a stain must stay exactly where
// nothing was copied.
TEST(WindowOutput, TakesWhatChangedSinceTheFrameItHolds) {
  namespace gl = ::ruvo::internal::gl;
  auto c = ::ruvo::internal::egl::HeadlessContext::New({});
  if (!c) GTEST_SKIP() << "no headless GL context: " << c.error().message();
  auto fs = gl::NewFunctions(nullptr, false);
  ASSERT_TRUE(fs.has_value()) << fs.error().message();
  gl::Functions& f = *fs;
  // The window's framebuffer, made before the back end reads the state.
  const gl::Texture tex = f.CreateTexture();
  f.BindTexture(gl::GL_TEXTURE_2D, tex);
  f.TexImage2D(gl::GL_TEXTURE_2D, 0, gl::GL_RGBA8, W, H, gl::GL_RGBA, gl::GL_UNSIGNED_BYTE);
  const gl::Framebuffer fbo = f.CreateFramebuffer();
  f.BindFramebuffer(gl::GL_FRAMEBUFFER, fbo);
  f.FramebufferTexture2D(gl::GL_FRAMEBUFFER, gl::GL_COLOR_ATTACHMENT0, gl::GL_TEXTURE_2D, tex, 0);
  ASSERT_EQ(f.CheckFramebufferStatus(gl::GL_FRAMEBUFFER), gl::GL_FRAMEBUFFER_COMPLETE);
  f.BindFramebuffer(gl::GL_FRAMEBUFFER, {});
  f.BindTexture(gl::GL_TEXTURE_2D, {});
  auto d = driver::NewDevice(driver::OpenGL{});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto g = NewWithDevice(*d);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  std::unique_ptr<GPU> gpu = std::move(*g);
  driver::OpenGLRenderTarget window(uint32_t(fbo.V));
  // Runs `step` on the window's framebuffer, the state the back end
  // mirrors put back after.
  auto onWindow = [&](const std::function<void()>& step) {
    const gl::Framebuffer prev{uint64_t(f.GetBinding(gl::GL_FRAMEBUFFER_BINDING))};
    const auto clear = f.GetFloat4(gl::GL_COLOR_CLEAR_VALUE);
    const int rowLength = f.GetInteger(gl::GL_PACK_ROW_LENGTH);
    f.BindFramebuffer(gl::GL_FRAMEBUFFER, fbo);
    f.PixelStorei(gl::GL_PACK_ROW_LENGTH, 0);
    step();
    f.PixelStorei(gl::GL_PACK_ROW_LENGTH, rowLength);
    f.ClearColor(clear[0], clear[1], clear[2], clear[3]);
    f.BindFramebuffer(gl::GL_FRAMEBUFFER, prev);
  };
  constexpr image::NRGBA kStain{255, 0, 255, 255};
  auto near = [](const uint8_t* px, image::NRGBA c) {
    return std::abs(px[0] - c.R) <= 2 && std::abs(px[1] - c.G) <= 2 && std::abs(px[2] - c.B) <= 2;
  };
  // The red box of frame i.
  auto box = [](int i) { return Rect(10 + 18 * i, 8 + 14 * i, 26 + 18 * i, 24 + 14 * i); };
  struct Case {
    int age;
    const char* name;
  };
  const Case frames[] = {
      {0, "the first frame: everything"},  {1, "the last frame held"},
      {1, "the last frame held, again"},   {2, "the frame before the last held"},
      {0, "unknown: everything"},          {9, "older than the frames remembered: everything"},
      {3, "three frames back"},
  };
  std::vector<image::Rectangle> changed;  // the last first
  for (int i = 0; i < int(std::size(frames)); i++) {
    const Case& fr = frames[size_t(i)];
    SCOPED_TRACE(fr.name);
    onWindow([&] {
      f.ClearColor(1, 0, 1, 1);
      f.Clear(gl::GL_COLOR_BUFFER_BIT);
    });
    op::Ops o;
    paint::FillShape(o, kRed, clip::Rect{box(i).Min, box(i).Max}.Op());
    gpu->Clear(kBg);
    window.Age = fr.age;
    ASSERT_TRUE(gpu->Frame(o, &window, {W, H}).has_value());
    changed.insert(changed.begin(), gpu->Changed());
    if (i > 0) {
      EXPECT_EQ(changed[0], box(i - 1).Union(box(i)));
    }
    image::Rectangle want = Rect(0, 0, W, H);
    if (fr.age > 0 && fr.age <= i) {
      want = {};
      for (int k = 0; k < fr.age; k++) want = want.Union(changed[size_t(k)]);
    }
    std::vector<uint8_t> px(size_t(W * H * 4));
    onWindow([&] { f.ReadPixels(0, 0, W, H, gl::GL_RGBA, gl::GL_UNSIGNED_BYTE, px.data()); });
    std::string bad;
    for (int y = 0; y < H && bad.empty(); y++) {
      for (int x = 0; x < W; x++) {
        // Rows from the bottom.
        const uint8_t* p = &px[(size_t(H - 1 - y) * W + size_t(x)) * 4];
        const bool copied = want.Min.X <= x && x < want.Max.X && want.Min.Y <= y && y < want.Max.Y;
        const bool inBox = box(i).Min.X <= x && x < box(i).Max.X && box(i).Min.Y <= y && y < box(i).Max.Y;
        const image::NRGBA c = !copied ? kStain : inBox ? kRed : kBg;
        if (!near(p, c)) {
          bad = fmt::format("({},{}) is {},{},{}", x, y, p[0], p[1], p[2]);
          break;
        }
      }
    }
    EXPECT_EQ(bad, "") << "frame " << i << ", copied " << want.String();
  }
  gpu->Release();
  f.DeleteFramebuffer(fbo);
  f.DeleteTexture(tex);
}

}  // namespace
}  // namespace ruvo::gpu::damage_test
