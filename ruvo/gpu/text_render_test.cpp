// Text drawn on llvmpipe and read back, as a person sees it: the same words
// weigh the same in the light and the dark theme, glyph coverage follows the
// CPU reference's rule for text while shapes keep linear coverage, and
// characters that no face covers get a box each.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/gpu/readback_testing.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/text/text.h"

namespace ruvo::gpu {
namespace {

namespace clip = ::ruvo::op::clip;
namespace paint = ::ruvo::op::paint;
namespace ref = ::ruvo::gpu::internal::reference;

// The two themes: dark text on white, and the same colours swapped.
constexpr image::NRGBA kThemeWhite{255, 255, 255, 255};
constexpr image::NRGBA kThemeDark{28, 28, 30, 255};
struct TextTheme {
  const char* name;
  image::NRGBA fg, bg;
};
constexpr TextTheme kLight{"light", kThemeDark, kThemeWhite};
constexpr TextTheme kDarkTheme{"dark", kThemeWhite, kThemeDark};

constexpr const char* kSample = "Hamburgefonstiv The quick brown fox 0123";

std::unique_ptr<text::Shaper> builtinShaper() {
  return text::NewShaper({text::WithCollection(font::basefont::Collection()), text::NoSystemFonts()});
}

// Lays `str` out on one line at `px` pixels per em and records it with its
// first pen position at (x, the line's baseline below y); returns the glyphs.
std::vector<text::Glyph> drawLine(op::Ops& o, text::Shaper& s, const std::string& str, int px, image::NRGBA c,
                                  int x, int y) {
  text::Parameters p;
  p.PxPerEm = px * 64;
  p.MaxWidth = 100000;
  s.LayoutString(str, p);
  std::vector<text::Glyph> gs;
  while (auto g = s.NextGlyph()) gs.push_back(*g);
  if (gs.empty()) return gs;
  clip::PathSpec path = s.Shape(gs);
  auto t = op::Affine(f32::AffineId().Offset({float(x) + float(gs[0].X) / 64, float(y + gs[0].Y)})).Push(o);
  paint::FillShape(o, c, clip::Outline{path}.Op());
  t.Pop();
  return gs;
}

// The ink a person sees: each pixel's sRGB distance from the background, as
// a fraction of the foreground's, summed (green channel).
double perceivedInk(const std::vector<uint8_t>& px, const TextTheme& t) {
  const double span = double(t.fg.G) - double(t.bg.G);
  double ink = 0;
  for (size_t i = 1; i < px.size(); i += 4) ink += (double(px[i]) - double(t.bg.G)) / span;
  return ink;
}

std::string pngPath(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) / (name + ".png")).string();
}

class TextRender : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    rb = testing::Readback::New(kW, kH, &why);
    if (!rb) GTEST_SKIP() << "no headless GL context: " << why;
    shaper = builtinShaper();
  }

  static constexpr int kW = 640, kH = 56;
  std::unique_ptr<testing::Readback> rb;
  std::unique_ptr<text::Shaper> shaper;
};

TEST_F(TextRender, WeightIsTheSameInBothThemes) {
  for (int px : {12, 14, 16, 20, 28}) {
    double ink[2];
    for (int i = 0; i < 2; i++) {
      const TextTheme& t = i == 0 ? kLight : kDarkTheme;
      op::Ops o;
      drawLine(o, *shaper, kSample, px, t.fg, 4, 8);
      auto got = rb->Render(o, t.bg);
      ink[i] = perceivedInk(got, t);
      ASSERT_GT(ink[i], 50) << t.name << " at " << px << " px: nothing drawn";
    }
    const double ratio = ink[1] / ink[0];
    // The ratio for the record, also when it passes.
    RecordProperty("ink_ratio_" + std::to_string(px), std::to_string(ratio));
    std::printf("perceived ink at %d px: light %.1f, dark %.1f, dark/light %.3f\n", px, ink[0], ink[1],
                ratio);
    EXPECT_LE(ratio, 1.15) << px << " px";
    EXPECT_GE(ratio, 1 / 1.15) << px << " px";
  }
}

// A sample of every size in each theme, to look at.
TEST_F(TextRender, SampleInEachTheme) {
  std::string why;
  auto big = testing::Readback::New(kW, 200, &why);
  ASSERT_NE(big, nullptr) << why;
  for (const TextTheme& t : {kLight, kDarkTheme}) {
    op::Ops o;
    int y = 4;
    for (int px : {12, 14, 16, 20, 28}) {
      drawLine(o, *shaper, kSample, px, t.fg, 6, y);
      y += px * 3 / 2;
    }
    auto got = big->Render(o, t.bg);
    EXPECT_GT(perceivedInk(got, t), 1000) << t.name;
    const std::string path = pngPath(std::string("text-sample-") + t.name);
    EXPECT_TRUE(ref::WritePNG(path.c_str(), got, kW, 200));
    std::printf("wrote %s\n", path.c_str());
  }
}

// Glyph coverage goes through the text curve, the same on the GPU as in the
// CPU reference, while the same outline not marked as glyphs stays linear.
TEST_F(TextRender, GlyphCoverageFollowsTheReference) {
  for (const TextTheme& t : {kLight, kDarkTheme}) {
    for (bool glyphs : {true, false}) {
      op::Ops o;
      clip::Path p;
      p.Begin(o);
      p.MoveTo({10.3f, 8.2f});
      p.LineTo({200.7f, 14.6f});
      p.LineTo({150.2f, 47.9f});
      p.LineTo({30.5f, 40.1f});
      p.Close();
      clip::PathSpec spec = p.End();
      spec.glyphs = glyphs;
      paint::FillShape(o, t.fg, clip::Outline{spec}.Op());
      // A shape beside it is never text.
      paint::FillShape(o, t.fg, clip::Ellipse{{300, 6}, {420, 50}}.Op(o));
      auto got = rb->Render(o, t.bg);

      ref::Canvas want(kW, kH, ref::Linear(t.bg));
      auto quad = ref::Polygon({{10.3f, 8.2f}, {200.7f, 14.6f}, {150.2f, 47.9f}, {30.5f, 40.1f}});
      if (glyphs) {
        want.FillText(quad, t.fg, 32);
      } else {
        want.Fill(quad, ref::Solid(t.fg), 1, 32);
      }
      want.Fill(ref::Ellipse(image::Rect(300, 6, 420, 50)), ref::Solid(t.fg));
      auto wb = want.Bytes();
      auto d = ref::Compare(got, wb, kW, kH, 6, 24);
      const std::string name = std::string(t.name) + (glyphs ? "-glyphs" : "-shape");
      EXPECT_EQ(d.Over, 0) << name << ": max " << d.Max << ", max interior " << d.MaxInterior;
      EXPECT_LE(d.Mean, 0.3) << name;
      if (HasFailure()) {
        ref::WritePNG(pngPath(name + "-got").c_str(), got, kW, kH);
        ref::WritePNG(pngPath(name + "-want").c_str(), wb, kW, kH);
      }
    }
  }
}

TEST_F(TextRender, EachUncoveredCharacterGetsItsOwnBox) {
  constexpr int kPx = 20;
  op::Ops o;
  // Five characters that no built-in face covers, between covered ones.
  auto gs = drawLine(o, *shaper, "a\u4e00\u4e01\u4e02\u4e03\u4e04b", kPx, kThemeDark, 10, 8);
  ASSERT_EQ(gs.size(), 7u);
  auto got = rb->Render(o, kThemeWhite);

  // Columns with ink, grouped into runs: one run per box (and per letter).
  std::vector<bool> inked(kW);
  for (int x = 0; x < kW; x++) {
    for (int y = 0; y < kH; y++)
      inked[size_t(x)] = inked[size_t(x)] || got[size_t((y * kW + x) * 4 + 1)] < 160;
  }
  std::vector<int> starts;
  for (int x = 0; x < kW; x++) {
    if (inked[size_t(x)] && (x == 0 || !inked[size_t(x - 1)])) starts.push_back(x);
  }
  ASSERT_EQ(starts.size(), 7u) << "a, five boxes, b";
  // Each box starts at the same place relative to its caret stop, and the
  // stops are one em apart.
  for (size_t i = 1; i <= 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gs[i].Runes, 1);
    EXPECT_EQ(gs[i].X - gs[1].X, int(i - 1) * kPx * 64);
    const double caret = 10 + double(gs[i].X) / 64;
    const double firstCaret = 10 + double(gs[1].X) / 64;
    EXPECT_NEAR(starts[i] - caret, starts[1] - firstCaret, 1.0);
  }
  if (HasFailure()) ref::WritePNG(pngPath("uncovered-boxes").c_str(), got, kW, kH);
}

}  // namespace
}  // namespace ruvo::gpu
