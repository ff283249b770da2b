/*
 * Checks the glyphs and the path builders without a screen. The icon tests lay a glyph out in a
 * test window and read the recorded ops back as a list of paints, comparing size, colour, stroke
 * width, clip and transform. The builder tests need no window: a helper records a path into a bare
 * op list and returns its spec and the pen's last position, which show the bounds and where the
 * contour ended. Expected numbers follow from the 24-unit grid and the scale in use.
 */
#include "server/internal/ui/kit/icons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
using ruvo::image::Pt;
using ruvo::image::Rectangle;
using ruvo::widget::testing::view;
using ruvo::widget::testing::Window;

constexpr Color kInk{10, 20, 30, 255};

// The length of `strokes` is also the number of paints expected: the gamepad lists two, a 1.5 px
// stroke followed by a solid fill.
struct IconCase {
  const char* name;
  IconFunc f;
  // Stroke widths of the icon's paints at 24 px; 0 for a solid fill.
  std::vector<float> strokes;
};

TEST(Icons, EveryIconDrawsItsSquare) {
  const std::vector<IconCase> cases = {
      {"plus", layoutPlusIcon, {2}},           {"minus", layoutMinusIcon, {2}},
      {"menu", layoutMenuIcon, {2}},           {"power", layoutPowerIcon, {2}},
      {"info", layoutInfoIcon, {2}},           {"settings", layoutSettingsIcon, {2}},
      {"activity", layoutActivityIcon, {2}},   {"logout", layoutLogoutIcon, {2}},
      {"screen", layoutScreenIcon, {2}},       {"usb", layoutUSBIcon, {2}},
      {"touchpad", ModeIconTouchpad, {2}},     {"pointer", ModeIconPointer, {2}},
      {"gamepad", ModeIconGamepad, {1.5f, 0}}, {"mode pencil", ModeIconPencil, {2}},
      {"menu pencil", MenuIconPencil, {2}},    {"qr code", MenuIconQRCode, {2}},
      {"disconnect", MenuIconDisconnect, {2}}, {"trash", MenuIconTrash, {2}},
      {"error", DialogErrorIcon, {2}},         {"warning", DialogWarningIcon, {2}},
  };
  for (const auto& c : cases) {
    // A new window for each icon, so that the view holds the paints of this icon alone.
    Window w;
    const layout::Dimensions d = w.frame([&](layout::Context g) { return c.f(g, 24, kInk); });
    EXPECT_EQ(d, (layout::Dimensions{Pt(24, 24), 0})) << c.name;
    const auto v = view(w.ops);
    // Fatal on a mismatch, since the loop below indexes `strokes` by the paint's position.
    ASSERT_EQ(v.paints.size(), c.strokes.size()) << c.name;
    for (size_t i = 0; i < v.paints.size(); i++) {
      const auto& p = v.paints[i];
      EXPECT_EQ(p.color, kInk) << c.name;
      EXPECT_FLOAT_EQ(p.stroke, c.strokes[i]) << c.name << " " << i;
      // Inside the square, give or take the stroke's half width.
      EXPECT_FALSE(p.clip.Empty()) << c.name;
      // The union with the larger box equals that box only if the clip lies wholly inside it.
      EXPECT_EQ(p.clip.Union(Rectangle{{-2, -2}, {26, 26}}), (Rectangle{{-2, -2}, {26, 26}})) << c.name;
    }
  }
}

TEST(Icons, ScaleWithTheSize) {
  Window w;
  w.pxPerDp = 2;
  const layout::Dimensions d = w.frame([&](layout::Context g) { return MenuIconTrash(g, 24, kInk); });
  EXPECT_EQ(d.Size, Pt(48, 48));
  auto v = view(w.ops);
  ASSERT_EQ(v.paints.size(), 1u);
  EXPECT_FLOAT_EQ(v.paints[0].stroke, 4);
  // The trash can spans x 4..20 and y 3..21 on the grid.
  EXPECT_EQ(v.paints[0].clip, (Rectangle{{6, 4}, {42, 44}}));

  // Hand-built icons keep no one-pixel floor; the kit's do.
  w.pxPerDp = 1;
  // 6 px gives a scale of 0.25, and 2 units at that scale are 0.5 px, which a one-pixel floor
  // would have raised to 1.
  w.frame([&](layout::Context g) { return MenuIconTrash(g, 6, kInk); });
  EXPECT_FLOAT_EQ(view(w.ops).paints[0].stroke, 0.5f);
}

TEST(StrokeIcon, WidthHasAOnePixelFloor) {
  struct Case {
    float dp, want;
  };
  // The width is 2 * dp / 24: 8 dp would give 0.67 and is raised to 1, 12 dp gives exactly 1, and
  // 24 and 48 dp lie above the floor with 2 and 4.
  for (const Case c : {Case{8, 1}, Case{12, 1}, Case{24, 2}, Case{48, 4}}) {
    Window w;
    int calls = 0;
    float scale = 0;
    const layout::Dimensions d = w.frame([&](layout::Context g) {
      return strokeIcon(g, c.dp, kInk, [&](clip::Path& p, float s) {
        calls++;
        scale = s;
        line(p, s, 5, 12, 19, 12);
      });
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FLOAT_EQ(scale, c.dp / 24);
    EXPECT_EQ(d.Size, Pt(static_cast<int>(c.dp), static_cast<int>(c.dp)));
    const auto v = view(w.ops);
    ASSERT_EQ(v.paints.size(), 1u);
    EXPECT_FLOAT_EQ(v.paints[0].stroke, c.want) << c.dp;
  }
}

TEST(StrokeIcon, USBIsTurnedAQuarter) {
  Window w;
  w.frame([&](layout::Context g) { return layoutUSBIcon(g, 24, kInk); });
  const auto v = view(w.ops);
  ASSERT_EQ(v.paints.size(), 1u);
  // x' = −y, y' = x about the centre (12, 12): the tip at (12, 3) lands at (21, 12).
  const ruvo::f32::Point tip = v.paints[0].t.Transform({12, 3});
  // The tip's offset from the centre, (0, −9), turns into (9, 0). The comparison leaves room for
  // the rounding of a rotation in floats.
  EXPECT_NEAR(tip.X, 21, 1e-4);
  EXPECT_NEAR(tip.Y, 12, 1e-4);
}

// Records `build` into a fresh path and returns its spec and the pen.
template <typename F>
std::pair<clip::PathSpec, ruvo::f32::Point> record(ruvo::op::Ops& o, F build) {
  clip::Path p;
  p.Begin(o);
  build(p);
  const ruvo::f32::Point pen = p.Pos();
  return {p.End(), pen};
}

TEST(PathBuilders, Polyline) {
  ruvo::op::Ops o;
  // The 3 has no partner, so only the move to (1, 2) is left.
  auto [odd, pen] = record(o, [](clip::Path& p) {
    const float c[] = {1, 2, 3};
    polyline(p, 1, c);
  });
  EXPECT_FALSE(odd.hasSegments) << "only a move";
  EXPECT_EQ(pen, (ruvo::f32::Point{1, 2}));
  auto [none, pen0] = record(o, [](clip::Path& p) { polyline(p, 1, {}); });
  EXPECT_FALSE(none.hasSegments);
  EXPECT_EQ(pen0, (ruvo::f32::Point{}));
  // At scale 2 the pairs (1, 2), (3, 4), (5, 0) become (2, 4), (6, 8), (10, 0), and the trailing 9
  // is dropped. Had it been used, the pen would not rest at (10, 0).
  auto [two, pen2] = record(o, [](clip::Path& p) {
    const float c[] = {1, 2, 3, 4, 5, 0, 9};
    polyline(p, 2, c);
  });
  EXPECT_TRUE(two.hasSegments);
  EXPECT_EQ(two.bounds, (Rectangle{{2, 0}, {10, 8}}));
  EXPECT_EQ(pen2, (ruvo::f32::Point{10, 0}));
}

// With radius 0 the path must match a plain rectangle segment for segment, which the equal hashes
// check; with a radius, the contour starts after the first corner, at x = 2 + 3 = 5 on the top
// edge.
TEST(PathBuilders, RoundRect) {
  ruvo::op::Ops o;
  auto [square, pen] = record(o, [](clip::Path& p) { roundRect(p, 0, 0, 10, 10, 0); });
  auto [byHand, penHand] = record(o, [](clip::Path& p) {
    p.MoveTo({0, 0});
    p.LineTo({10, 0});
    p.LineTo({10, 10});
    p.LineTo({0, 10});
    p.Close();
  });
  EXPECT_EQ(square.hash, byHand.hash) << "four lines, closed";
  EXPECT_EQ(square.bounds, (Rectangle{{0, 0}, {10, 10}}));
  EXPECT_EQ(pen, penHand);

  auto [rounded, pen2] = record(o, [](clip::Path& p) { roundRect(p, 2, 4, 20, 16, 3); });
  // The corners stay inside, give or take the outward rounding of the bounds.
  EXPECT_EQ(rounded.bounds.Union(Rectangle{{1, 3}, {21, 17}}), (Rectangle{{1, 3}, {21, 17}}));
  EXPECT_EQ(rounded.bounds.Min.Y, 4);
  EXPECT_EQ(rounded.bounds.Max.X, 20);
  EXPECT_NE(rounded.hash, square.hash);
  EXPECT_NEAR(pen2.X, 5, 1e-4) << "closed back to its start";
  EXPECT_NEAR(pen2.Y, 4, 1e-4);
}

TEST(PathBuilders, ArcAndDot) {
  ruvo::op::Ops o;
  // The power ring: from (7, 6) through the bottom to (17, 6).
  constexpr double kCy = 11.921359641163505;
  double a1 = std::atan2(6 - kCy, -5.0);
  const double a2 = std::atan2(6 - kCy, 5.0);
  // Both angles come out negative, about −2.27 and −0.87, and a sweep between them would cross the
  // top. A full turn added to the first makes it about 4.01, so the angle falls through π, π/2
  // (the bottom, as y grows downwards) and 0.
  a1 += 2 * std::numbers::pi;
  auto [ring, end] = record(o, [&](clip::Path& p) { arc(p, 1, 12, kCy, 7.75, a1, a2); });
  EXPECT_NEAR(end.X, 17, 1e-3);
  EXPECT_NEAR(end.Y, 6, 1e-3);
  EXPECT_EQ(ring.bounds.Max.Y, 20) << "the bottom of the ring, 19.67";
  EXPECT_EQ(ring.bounds.Min.Y, 6) << "open at the top: nothing above its ends";

  // At scale 2 the centre is (24, 24) and the radius 18, hence bounds of 6..42 both ways.
  auto [full, fullEnd] = record(o, [](clip::Path& p) { arc(p, 2, 12, 12, 9, 0, 2 * std::numbers::pi); });
  EXPECT_NEAR(fullEnd.X, 42, 1e-3) << "a full turn ends on its start";
  EXPECT_NEAR(fullEnd.Y, 24, 1e-3);
  EXPECT_EQ(full.bounds, (Rectangle{{6, 6}, {42, 42}}));

  // The dot is a real segment, 0.1 px long from (10, 10), and not a bare move, which would leave
  // the path without segments.
  auto [d, dotEnd] = record(o, [](clip::Path& p) { dot(p, 10, 1, 1); });
  EXPECT_TRUE(d.hasSegments);
  EXPECT_NEAR(dotEnd.X, 10.1f, 1e-4);
  EXPECT_EQ(dotEnd.Y, 10);
}

// 4 is the first value past the known modes and 255 the largest that a uint8_t holds.
TEST(Icons, ModeIcon) {
  EXPECT_EQ(ModeIcon(0), ModeIconTouchpad);
  EXPECT_EQ(ModeIcon(1), ModeIconPointer);
  EXPECT_EQ(ModeIcon(2), ModeIconGamepad);
  EXPECT_EQ(ModeIcon(3), ModeIconPencil);
  EXPECT_EQ(ModeIcon(4), nullptr);
  EXPECT_EQ(ModeIcon(255), nullptr);
}

}  // namespace
}  // namespace kavrin::ui
