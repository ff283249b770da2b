// Borders and separators rendered on llvmpipe and read back: a 1 px border
// is one crisp row and column at every density and under scaled or
// fractional transforms, and a separator ends where it is asked to.
//
// With KAVRIN_RENDER_PNG_DIR set, the frames are also written there as PNG
// files to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "ruvo/gpu/internal/reference/reference.h"
#include "ruvo/gpu/readback_testing.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/clip/border.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/border.h"

namespace ruvo::gpu {
namespace {

namespace clip = ::ruvo::op::clip;
namespace paint = ::ruvo::op::paint;
namespace ref = ::ruvo::gpu::internal::reference;

constexpr int kW = 160, kH = 100;
constexpr image::NRGBA kBorderInk{0, 0, 0, 255};
constexpr image::NRGBA kBorderPaper{255, 255, 255, 255};
// Coverage adds up in half floats, so a fully covered pixel may come out
// some 1/1000 short: up to 4 levels of sRGB next to black, less than one
// for lighter colours.
constexpr int kSlack = 4;
// What a pixel's green reads fully inked with kBorderInk and untouched on kBorderPaper.
constexpr int kInked = 0, kUntouched = 255;

class Crisp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    rb = testing::Readback::New(kW, kH, &why);
    if (!rb) GTEST_SKIP() << "no headless GL context: " << why;
  }

  std::vector<uint8_t> render(op::Ops& o) {
    px = rb->Render(o, kBorderPaper);
    return px;
  }
  int at(int x, int y) const { return px[size_t((y * kW + x) * 4 + 1)]; }
  // Whether the pixels from (x0, y0) to (x1, y1), inclusive, along a row or
  // a column, are all fully inked or all untouched.
  bool all(int x0, int y0, int x1, int y1, int want) const {
    for (int y = y0; y <= y1; y++) {
      for (int x = x0; x <= x1; x++) {
        if (std::abs(at(x, y) - want) > kSlack) {
          ADD_FAILURE() << "(" << x << ", " << y << ") reads " << at(x, y) << ", want " << want;
          return false;
        }
      }
    }
    return true;
  }
  // Pixels from (x0, y0) to (x1, y1), inclusive, along a row or a column,
  // that should read all `want`: kInked or kUntouched.
  struct Span {
    const char* what;
    int x0, y0, x1, y1, want;
  };
  void expectSpans(std::initializer_list<Span> spans) const {
    for (const Span& s : spans) EXPECT_TRUE(all(s.x0, s.y0, s.x1, s.y1, s.want)) << s.what;
  }
  void keep(const std::string& name) {
    if (const char* dir = std::getenv("KAVRIN_RENDER_PNG_DIR"); dir != nullptr && *dir != 0) {
      ref::WritePNG((std::filesystem::path(dir) / (name + ".png")).string().c_str(), px, kW, kH);
    }
    if (HasFailure()) {
      ref::WritePNG((std::filesystem::path(::testing::TempDir()) / (name + ".png")).string().c_str(), px, kW,
                    kH);
    }
  }
  image::NRGBA rgb(int x, int y) const {
    const uint8_t* p = &px[size_t((y * kW + x) * 4)];
    return {p[0], p[1], p[2], p[3]};
  }
  // Whether every pixel of the frame reads as either `ink` or `paper`:
  // nothing is partly covered. Reports the first few others.
  bool onlyFull(image::NRGBA ink, image::NRGBA paper) const {
    auto near = [](image::NRGBA a, image::NRGBA b) {
      return std::abs(a.R - b.R) <= kSlack && std::abs(a.G - b.G) <= kSlack && std::abs(a.B - b.B) <= kSlack;
    };
    int bad = 0;
    for (int y = 0; y < kH; y++) {
      for (int x = 0; x < kW; x++) {
        const image::NRGBA c = rgb(x, y);
        if (near(c, ink) || near(c, paper)) continue;
        if (bad++ < 5) {
          ADD_FAILURE() << "(" << x << ", " << y << ") reads " << int(c.R) << "," << int(c.G) << ","
                        << int(c.B);
        }
      }
    }
    return bad == 0;
  }
  // How many rows (or columns) from `from` onwards, stepping by `step`, read
  // as `ink` along the line through (x, y).
  int run(int x, int y, int dx, int dy, image::NRGBA ink) const {
    int n = 0;
    while (x >= 0 && y >= 0 && x < kW && y < kH && std::abs(rgb(x, y).G - ink.G) <= kSlack &&
           std::abs(rgb(x, y).R - ink.R) <= kSlack) {
      n++;
      x += dx;
      y += dy;
    }
    return n;
  }

  std::unique_ptr<testing::Readback> rb;
  std::vector<uint8_t> px;
};

// The light and the dark theme's surface with their border colours (the
// popup and unfocused field border, and the focused field's accent).
struct BorderTheme {
  const char* name;
  image::NRGBA paper, border, accent;
};
constexpr BorderTheme kThemes[] = {
    {"light", {255, 255, 255, 255}, {220, 220, 224, 255}, {0, 104, 218, 255}},
    {"dark", {28, 28, 30, 255}, {63, 63, 66, 255}, {0, 104, 218, 255}},
};

// The border's edge rows and columns, away from rounded corners, read as the
// ink; the rows and columns on either side of them as the paper.
TEST_F(Crisp, BorderIsWholeRowsAndColumns) {
  for (int width : {1, 2, 3}) {
    for (int radius : {0, 8}) {
      SCOPED_TRACE(::testing::Message() << "width " << width << ", radius " << radius);
      op::Ops o;
      const image::Rectangle r = image::Rect(20, 10, 140, 90);
      paint::FillShape(o, kBorderInk, clip::Border{r, width, radius, radius, radius, radius}.Op(o));
      render(o);
      // Along the edges, clear of the corners and the other edges.
      const int clear = std::max(radius, width) + 1;
      const int lo = 20 + clear, hi = 139 - clear;      // along the top and bottom edges
      const int top = 10 + clear, bottom = 89 - clear;  // along the left and right edges
      expectSpans({
          {"above", lo, 9, hi, 9, kUntouched},
          {"the top edge", lo, 10, hi, 10 + width - 1, kInked},
          {"inside the top edge", lo, 10 + width, hi, 10 + width, kUntouched},
          {"the bottom edge", lo, 89 - width + 1, hi, 89, kInked},
          {"below", lo, 90, hi, 90, kUntouched},
          {"left of it", 19, top, 19, bottom, kUntouched},
          {"the left edge", 20, top, 20 + width - 1, bottom, kInked},
          {"inside the left edge", 20 + width, top, 20 + width, bottom, kUntouched},
          {"the right edge", 139 - width + 1, top, 139, bottom, kInked},
          {"right of it", 140, top, 140, bottom, kUntouched},
      });
      // Every corner alike within a few levels: the shape is symmetric.
      for (int j = 0; j < radius + 2; j++) {
        for (int i = 0; i < radius + 2; i++) {
          EXPECT_NEAR(at(20 + i, 10 + j), at(139 - i, 89 - j), 6);
          EXPECT_NEAR(at(20 + i, 10 + j), at(139 - i, 10 + j), 6);
          EXPECT_NEAR(at(20 + i, 10 + j), at(20 + i, 89 - j), 6);
        }
      }
      keep("border-" + std::to_string(width) + "-" + std::to_string(radius));
    }
  }
}

TEST_F(Crisp, SeparatorsEndWhereAsked) {
  op::Ops o;
  paint::FillShape(o, kBorderInk, clip::HLine(20, 120, 30, 1).Op());
  paint::FillShape(o, kBorderInk, clip::VLine(140, 10, 90, 1).Op());
  render(o);
  // No cap makes either a pixel longer at either end.
  expectSpans({
      {"the horizontal one", 20, 30, 119, 30, kInked},
      {"above it", 20, 29, 119, 29, kUntouched},
      {"below it", 20, 31, 119, 31, kUntouched},
      {"before its start", 19, 30, 19, 30, kUntouched},
      {"past its end", 120, 30, 120, 30, kUntouched},
      {"the vertical one", 140, 10, 140, 89, kInked},
      {"left of it", 139, 10, 139, 89, kUntouched},
      {"right of it", 141, 10, 141, 89, kUntouched},
      {"above its start", 140, 9, 140, 9, kUntouched},
      {"below its end", 140, 90, 140, 90, kUntouched},
  });
  keep("separators");
}

// The widget's border, 1 dp wide at 1, 1.5, 2 and 3 pixels per dp, in both
// themes' colours: every pixel is border or surface, never a blend, and the
// edges are as many whole rows and columns as the dp is pixels.
TEST_F(Crisp, WidgetBorderHasOnlyFullPixelsAtEveryDensity) {
  for (const BorderTheme& th : kThemes) {
    for (float scale : {1.0f, 1.5f, 2.0f, 3.0f}) {
      for (image::NRGBA ink : {th.border, th.accent}) {
        SCOPED_TRACE(::testing::Message() << th.name << ", " << scale << " px per dp");
        op::Ops o;
        layout::Context gtx;
        gtx.Metric = {scale, scale};
        gtx.Ops = &o;
        paint::Fill(o, th.paper);
        auto t = op::Offset({10, 10}).Push(o);
        widget::Border{ink, unit::Dp(0), unit::Dp(1)}.Layout(gtx, [](layout::Context) {
          return layout::Dimensions{{120, 60}, 0};
        });
        t.Pop();
        render(o);
        EXPECT_TRUE(onlyFull(ink, th.paper));
        const int want = gtx.Dp(unit::Dp(1));
        EXPECT_EQ(run(60, 10, 0, 1, ink), want) << "top edge";
        EXPECT_EQ(run(60, 69, 0, -1, ink), want) << "bottom edge";
        EXPECT_EQ(run(10, 40, 1, 0, ink), want) << "left edge";
        EXPECT_EQ(run(129, 40, -1, 0, ink), want) << "right edge";
        EXPECT_EQ(rgb(60, 9), th.paper);
        EXPECT_EQ(rgb(60, 70), th.paper);
        keep(std::string("widget-border-") + th.name + "-" + std::to_string(int(scale * 10)) +
             (ink == th.accent ? "-accent" : ""));
      }
    }
  }
}

// With rounded corners the straight parts stay crisp at every density.
TEST_F(Crisp, RoundedWidgetBorderHasCrispEdges) {
  for (float scale : {1.0f, 1.5f, 2.0f}) {
    SCOPED_TRACE(scale);
    op::Ops o;
    layout::Context gtx;
    gtx.Metric = {scale, scale};
    gtx.Ops = &o;
    auto t = op::Offset({10, 10}).Push(o);
    widget::Border{kBorderInk, unit::Dp(8), unit::Dp(1.5f)}.Layout(gtx, [](layout::Context) {
      return layout::Dimensions{{120, 60}, 0};
    });
    t.Pop();
    render(o);
    const int w = gtx.Dp(unit::Dp(1.5f)), r = gtx.Dp(unit::Dp(8));
    expectSpans({
        {"above", 10 + r, 9, 129 - r, 9, kUntouched},
        {"the top edge", 10 + r, 10, 129 - r, 10 + w - 1, kInked},
        {"inside the top edge", 10 + r, 10 + w, 129 - r, 10 + w, kUntouched},
        {"left of it", 9, 10 + r, 9, 69 - r, kUntouched},
        {"the left edge", 10, 10 + r, 10 + w - 1, 69 - r, kInked},
        {"inside the left edge", 10 + w, 10 + r, 10 + w, 69 - r, kUntouched},
    });
    keep("widget-border-rounded-" + std::to_string(int(scale * 10)));
  }
}

// Drawn under a scale or an offset that is not whole pixels, a border and a
// separator still cover whole pixels only: their edges move to the nearest
// pixel boundary, and a line thinner than a pixel keeps one.
TEST_F(Crisp, SnapsUnderScaledAndFractionalTransforms) {
  struct Case {
    const char* name;
    float scale;
    f32::Point offset;
  };
  for (const Case& c : std::vector<Case>{
           {"fractional offset", 1, {10.4f, 7.6f}},
           {"scale 1.5", 1.5f, {10, 7}},
           {"scale 1.25 and fractional offset", 1.25f, {9.3f, 6.5f}},
           {"scale 0.6", 0.6f, {10.5f, 7.5f}},
       }) {
    SCOPED_TRACE(c.name);
    op::Ops o;
    auto t = op::Affine(f32::Affine2D{}.Scale({}, {c.scale, c.scale}).Offset(c.offset)).Push(o);
    paint::FillShape(o, kBorderInk, clip::Border{image::Rect(0, 0, 80, 50), 1}.Op(o));
    paint::FillShape(o, kBorderInk, clip::HLine(0, 80, 60, 1).Op());
    paint::FillShape(o, kBorderInk, clip::VLine(90, 0, 50, 1).Op());
    t.Pop();
    render(o);
    EXPECT_TRUE(onlyFull(kBorderInk, kBorderPaper));
    // Each line is there, whole pixels thick.
    const f32::Point mid = f32::Affine2D{}.Scale({}, {c.scale, c.scale}).Offset(c.offset).Transform({40, 25});
    const int mx = int(mid.X), my = int(mid.Y);
    EXPECT_GE(run(mx, int(c.offset.Y + 0.5f), 0, 1, kBorderInk), 1) << "the border's top";
    EXPECT_GE(run(int(c.offset.X + 0.5f), my, 1, 0, kBorderInk), 1) << "the border's left";
    keep(std::string("snapped-") + c.name);
  }
}

// A rounded border under a fractional offset: its straight edges are crisp,
// and its four corners alike.
TEST_F(Crisp, RoundedBorderSnapsUnderFractionalOffset) {
  op::Ops o;
  auto t = op::Affine(f32::Affine2D{}.Offset({20.3f, 10.7f})).Push(o);
  paint::FillShape(o, kBorderInk, clip::Border{image::Rect(0, 0, 120, 80), 1, 8, 8, 8, 8}.Op(o));
  t.Pop();
  render(o);
  // Snapped to (20, 11)-(140, 91).
  expectSpans({
      {"above", 30, 10, 129, 10, kUntouched},
      {"the top edge", 30, 11, 129, 11, kInked},
      {"inside the top edge", 30, 12, 129, 12, kUntouched},
      {"the bottom edge", 30, 90, 129, 90, kInked},
      {"below", 30, 91, 129, 91, kUntouched},
      {"the left edge", 20, 21, 20, 80, kInked},
      {"the right edge", 139, 21, 139, 80, kInked},
  });
  for (int j = 0; j < 10; j++) {
    for (int i = 0; i < 10; i++) {
      EXPECT_NEAR(at(20 + i, 11 + j), at(139 - i, 90 - j), 6);
      EXPECT_NEAR(at(20 + i, 11 + j), at(139 - i, 11 + j), 6);
    }
  }
  keep("snapped-rounded");
}

}  // namespace
}  // namespace ruvo::gpu
