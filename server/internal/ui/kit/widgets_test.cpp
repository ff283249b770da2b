/*
 * Checks the look of the kit's widgets without a screen. A test lays a widget out in a Window's
 * frame, reads what that frame recorded through view as a list of paints, and compares size,
 * colour, clip and order with the theme. Paints are in drawing order, so the first lies under the
 * rest. A pointer event is given between two frames and shows in the later one, so state that must
 * last, such as a Clickable, lives outside the frame's function. Sizes are in pixels and equal dp
 * wherever the density is left at one.
 */
#include "server/internal/ui/kit/widgets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ruvo/io/key/key.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace iops = ruvo::internal::ops;
using ruvo::image::Point;
using ruvo::image::Pt;
using ruvo::image::Rectangle;
using ruvo::widget::testing::view;
using ruvo::widget::testing::Window;
using testing::paintsIn;
using testing::testTheme;

// A test icon: a square of the requested size filled with the colour.
layout::Dimensions squareIcon(const layout::Context& gtx, float sizeDp, Color c) {
  const int s = gtx.Dp(ruvo::unit::Dp(sizeDp));
  ruvo::op::paint::FillShape(*gtx.Ops, c, ruvo::op::clip::Rect{{}, {s, s}}.Op());
  return {{s, s}, 0};
}

// A widget of a fixed size that draws nothing.
auto fixed(Point size) {
  return [size](layout::Context) { return layout::Dimensions{size, 0}; };
}

TEST(Buttons, Variants) {
  auto th = testTheme(ThemeDark);
  const Palette& p = th->Palette;
  ruvo::widget::Clickable c;
  struct Case {
    const char* name;
    ruvo::widget::material::ButtonStyle b;
    Color bg, fg;
    float insetH;
  };
  const std::vector<Case> cases = {
      {"primary", th->PrimaryButton(&c, "Pair"), p.Primary, p.White, SpaceS},
      {"secondary", th->SecondaryButton(&c, "Cancel"), p.BgLight, p.PrimaryText, SpaceS},
      {"danger", th->DangerButton(&c, "Delete"), p.Danger, p.White, SpaceS},
      {"ghost", th->GhostButton(&c, "Skip"), ColorTransparent, p.PrimaryText, SpaceM},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(cs.b.Background, cs.bg) << cs.name;
    EXPECT_EQ(cs.b.Color, cs.fg) << cs.name;
    EXPECT_EQ(cs.b.CornerRadius.V, ButtonRadius) << cs.name;
    EXPECT_EQ(cs.b.TextSize.V, TextButton) << cs.name;
    EXPECT_EQ(cs.b.Font.Weight, ruvo::font::SemiBold) << cs.name;
    EXPECT_EQ(cs.b.Inset.Top.V, ButtonInsetV) << cs.name;
    EXPECT_EQ(cs.b.Inset.Bottom.V, ButtonInsetV) << cs.name;
    EXPECT_EQ(cs.b.Inset.Left.V, cs.insetH) << cs.name;
    EXPECT_EQ(cs.b.Inset.Right.V, cs.insetH) << cs.name;
    EXPECT_EQ(cs.b.Button, &c) << cs.name;
  }

  // Laid out: the label and 11 dp above and below, 8 dp at the sides.
  Window w;
  layout::Dimensions d;
  d = w.frame([&](layout::Context g) { return th->PrimaryButton(&c, "Pair").Layout(g); });
  const Point text = testing::labelSize(*th, TextButton, "Pair", ruvo::font::SemiBold);
  // Two sides of 8 make 16 across, and two of 11 make 22 down.
  EXPECT_EQ(d.Size, text + Pt(16, 22));
  const auto bg = paintsIn(view(w.ops), p.Primary);
  ASSERT_EQ(bg.size(), 1u);
  EXPECT_EQ(bg[0].clip, (Rectangle{{}, d.Size}));
}

struct IconButtonCase {
  const char* name;
  bool hover, active;
  Color fill;
  // No background when its alpha is 0.
  Color wantBg;
  // Set where the icon should take the theme's TextPrimary instead of the colour passed in:
  // hovered or active, but only without a fill.
  bool wantPrimaryIcon;
};

TEST(IconButton, StatesAndSize) {
  auto th = testTheme(ThemeLight);
  const Palette& p = th->Palette;
  const Color icon{1, 2, 3, 255};
  // A hovered fill is expected at 88 % of its red, green and blue with the fraction dropped: 104
  // gives 91.52, so 91, and 218 gives 191.84, so 191. Alpha is left alone, as the last case shows
  // with 128.
  const std::vector<IconButtonCase> cases = {
      {"idle", false, false, {}, {}, false},
      {"hovered", true, false, {}, p.BgLight, true},
      {"active", false, true, {}, p.BgLight, true},
      {"filled", false, false, {0, 104, 218, 255}, {0, 104, 218, 255}, false},
      {"filled and hovered", true, false, {0, 104, 218, 255}, {0, 91, 191, 255}, false},
      {"filled, hovered, translucent", true, false, {200, 100, 50, 128}, {176, 88, 44, 128}, false},
  };
  for (const auto& c : cases) {
    Window w;
    ruvo::widget::Clickable click;
    auto frame = [&] {
      return w.frame([&](layout::Context g) {
        IconButtonStyle b = th->IconButton(&click, icon, squareIcon);
        b.Active = c.active;
        b.Fill = c.fill;
        return b.Layout(g);
      });
    };
    // The first frame puts the button's area in place for the pointer to hit. The move to (16,
    // 16), the middle of the square, then shows in the second frame, and that is the one measured.
    frame();
    if (c.hover) w.move(16, 16);
    const layout::Dimensions d = frame();
    EXPECT_EQ(d.Size, Pt(32, 32)) << c.name;
    EXPECT_EQ(click.Hovered(), c.hover) << c.name;
    const auto v = view(w.ops);
    // The icon sits inside the 6 dp padding in the right colour.
    const Color wantIcon = c.wantPrimaryIcon ? p.TextPrimary : icon;
    const auto ic = paintsIn(v, wantIcon);
    ASSERT_EQ(ic.size(), 1u) << c.name;
    EXPECT_EQ(ic[0].clip, (Rectangle{{6, 6}, {26, 26}})) << c.name;
    if (c.wantBg.A == 0) {
      EXPECT_EQ(v.paints.size(), 1u) << c.name << ": no background";
      continue;
    }
    const auto bg = paintsIn(v, c.wantBg);
    ASSERT_EQ(bg.size(), 1u) << c.name;
    EXPECT_EQ(bg[0].clip, (Rectangle{{}, {32, 32}})) << c.name;
    EXPECT_EQ(bg[0].shape, iops::Path) << c.name << ": rounded corners";
    EXPECT_EQ(v.paints.front().color, c.wantBg) << c.name << ": under the icon";
  }
}

TEST(IconButton, WholeSquareIsTheClickArea) {
  auto th = testTheme();
  Window w;
  ruvo::widget::Clickable click;
  auto frame = [&] {
    w.frame([&](layout::Context g) { return th->IconButton(&click, {}, squareIcon).Layout(g); });
  };
  // Without this frame there would be no area yet for the press to land on.
  frame();
  // In the padding, outside the icon itself.
  w.press(1, 1);
  w.release(1, 1);
  bool clicked = false;
  w.frame([&](layout::Context g) {
    clicked = click.Clicked(g);
    return th->IconButton(&click, {}, squareIcon).Layout(g);
  });
  EXPECT_TRUE(clicked);
}

TEST(SectionLabelAndHeader, TextAndBand) {
  auto th = testTheme(ThemeDark);
  Window w;
  w.size = {300, 200};
  SectionLabelStyle l = SectionLabel(th.get(), "Devices");
  EXPECT_EQ(l.Color, th->Palette.TextSecondary);
  layout::Dimensions d = w.frame([&](layout::Context g) { return l.Layout(g); });
  EXPECT_EQ(d.Size, testing::labelSize(*th, TextTiny, "Devices", ruvo::font::Bold));

  // The header shows the text in capitals (Unicode's, so ß becomes SS):
  // its glyphs are those of a label of the upper-case text, 20 dp in and
  // 10 dp down.
  struct Case {
    std::string text, upper;
  };
  // The second text goes beyond ASCII: é must become É, and ß grows to two letters, so 12
  // characters turn into 13.
  for (const Case& c : {Case{"paired devices", "PAIRED DEVICES"}, Case{"größe réglée", "GRÖSSE RÉGLÉE"}}) {
    // The reference frame: SectionLabel, checked above, draws the upper-case text at the offset
    // the header should use. Inset takes top, bottom, left, right.
    w.frame([&](layout::Context g) {
      const layout::Inset in{ruvo::unit::Dp(10), {}, ruvo::unit::Dp(20), {}};
      return in.Layout(g, [&](layout::Context g2) { return SectionLabel(th.get(), c.upper).Layout(g2); });
    });
    // Taken before the header is laid out, because w.ops then holds the header's frame instead.
    const auto want = paintsIn(view(w.ops), th->Palette.TextSecondary);
    ASSERT_FALSE(want.empty());

    const SectionHeaderStyle h = th->SectionHeader(c.text);
    d = w.frame([&](layout::Context g) { return h.Layout(g); });
    const Point label = testing::labelSize(*th, TextTiny, c.upper, ruvo::font::Bold);
    // The 18 px beyond the label are the 10 above it and 8 below.
    EXPECT_EQ(d.Size, Pt(300, label.Y + 18)) << c.text;
    const auto v = view(w.ops);
    const auto band = paintsIn(v, th->Palette.BgLight);
    ASSERT_EQ(band.size(), 1u);
    EXPECT_EQ(band[0].clip, (Rectangle{{}, d.Size}));
    const auto got = paintsIn(v, th->Palette.TextSecondary);
    ASSERT_EQ(got.size(), want.size()) << c.text;
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].clip, want[i].clip) << c.text << " " << i;
  }
}

TEST(TextInput, BorderFollowsFocus) {
  auto th = testTheme(ThemeLight);
  const Palette& p = th->Palette;
  Window w;
  TextInput in;
  const TextInputStyle s{th.get(), &in, "Device name"};
  // The border is found by its form, a snapped Path, not by its colour, which is the thing under
  // test. Comparing the whole vector also demands that there is exactly one such paint.
  auto borderColour = [&] {
    std::vector<Color> out;
    for (const auto& paint : view(w.ops).paints)
      if (paint.snap && paint.shape == iops::Path) out.push_back(paint.color);
    return out;
  };
  const layout::Dimensions d = w.frame([&](layout::Context g) { return s.Layout(g); });
  EXPECT_EQ(borderColour(), std::vector<Color>{p.SeparatorDark});
  EXPECT_EQ(d.Size.Y, testing::labelSize(*th, TextBody, "Device name").Y + 20);
  EXPECT_FALSE(paintsIn(view(w.ops), p.TextSecondary).empty()) << "the hint";

  w.frame([&](layout::Context g) {
    // Focus is asked for before the layout of the same frame, so this also checks that the border
    // does not lag a frame behind.
    g.Source.Execute(ruvo::key::FocusCmd{&in.Editor});
    return s.Layout(g);
  });
  EXPECT_EQ(borderColour(), std::vector<Color>{p.Primary}) << "in the frame focus arrives";
  w.frame([&](layout::Context g) { return s.Layout(g); });
  EXPECT_EQ(borderColour(), std::vector<Color>{p.Primary});
  // Nothing moves the focus here; laying out with a disabled context is enough to bring back the
  // idle border.
  w.frame([&](layout::Context g) { return s.Layout(g.Disabled()); });
  EXPECT_EQ(borderColour(), std::vector<Color>{p.SeparatorDark}) << "a disabled source";
  w.frame([&](layout::Context g) {
    g.Source.Execute(ruvo::key::FocusCmd{});
    return s.Layout(g);
  });
  EXPECT_EQ(borderColour(), std::vector<Color>{p.SeparatorDark}) << "focus left";
}

TEST(StatusDotAndBadge, SizesAndColours) {
  auto th = testTheme(ThemeDark);
  const Palette& p = th->Palette;
  Window w;
  for (bool online : {true, false}) {
    const StatusDotStyle s = th->StatusDot(online);
    const layout::Dimensions d = w.frame([&](layout::Context g) { return s.Layout(g); });
    EXPECT_EQ(d, (layout::Dimensions{Pt(10, 10), 0}));
    const auto dot = paintsIn(view(w.ops), online ? p.Online : p.Offline);
    ASSERT_EQ(dot.size(), 1u) << online;
    EXPECT_EQ(dot[0].clip, (Rectangle{{}, {10, 10}}));
    EXPECT_EQ(dot[0].shape, iops::Ellipse);
  }
  // At two pixels per dp the 10 dp dot becomes 20 px. The density is then put back, as the badge's
  // numbers below assume one.
  w.pxPerDp = 2;
  EXPECT_EQ(w.frame([&](layout::Context g) { return th->StatusDot(true).Layout(g); }).Size, Pt(20, 20));
  w.pxPerDp = 1;

  const layout::Dimensions d =
      w.frame([&](layout::Context g) { return th->LatencyBadge("12 ms").Layout(g); });
  EXPECT_EQ(d.Size, testing::labelSize(*th, TextTiny, "12 ms") + Pt(16, 4));
  const auto v = view(w.ops);
  const auto bg = paintsIn(v, p.BgLight);
  ASSERT_EQ(bg.size(), 1u);
  EXPECT_EQ(bg[0].clip, (Rectangle{{}, d.Size}));
  EXPECT_EQ(bg[0].shape, iops::Path);
  EXPECT_EQ(v.paints.front().color, p.BgLight) << "under the text";
  EXPECT_FALSE(paintsIn(v, p.TextSecondary).empty());
}

TEST(Separator, OnePixelAtEveryDensity) {
  Window w;
  const Color c{9, 8, 7, 255};
  // At 2.5 px per dp a line of 1 dp would come out thicker than one pixel, so the second density
  // shows that the thickness does not scale.
  for (float density : {1.0f, 2.5f}) {
    w.pxPerDp = density;
    w.size = {300, 100};
    const layout::Dimensions d = w.frame([&](layout::Context g) { return Separator(g, c); });
    EXPECT_EQ(d, (layout::Dimensions{Pt(300, 1), 0})) << density;
    const auto v = view(w.ops);
    ASSERT_EQ(v.paints.size(), 1u);
    EXPECT_EQ(v.paints[0].color, c);
    EXPECT_EQ(v.paints[0].clip, (Rectangle{{}, {300, 1}}));
    EXPECT_EQ(v.paints[0].shape, iops::Rect) << "whole pixels, no anti-aliased edge";
  }
  // With no width the line still reports its one pixel of height. The density here is still 2.5
  // from the loop.
  w.size = {0, 100};
  EXPECT_EQ(w.frame([&](layout::Context g) { return Separator(g, c); }).Size, Pt(0, 1));
}

TEST(TickAndCheckbox, Marks) {
  auto th = testTheme(ThemeLight);
  const Palette& p = th->Palette;
  Window w;
  const Color c{5, 6, 7, 255};
  layout::Dimensions d = w.frame([&](layout::Context g) { return Tick(g, TickSize, c); });
  EXPECT_EQ(d, (layout::Dimensions{Pt(18, 18), 0}));
  auto v = view(w.ops);
  ASSERT_EQ(v.paints.size(), 1u);
  EXPECT_EQ(v.paints[0].color, c);
  // The stroke scales with the mark, from 2.5 at a side of 20: here 2.5 * 18 / 20 = 2.25.
  EXPECT_FLOAT_EQ(v.paints[0].stroke, 2.5f * 18 / 20);

  d = w.frame([&](layout::Context g) { return CheckboxStyle{th.get(), true}.Layout(g); });
  EXPECT_EQ(d, (layout::Dimensions{Pt(20, 20), 0}));
  v = view(w.ops);
  // The box comes first, then the tick on top. A stroke of 0 marks the box as filled, and the tick
  // at the full side of 20 keeps the whole 2.5.
  ASSERT_EQ(v.paints.size(), 2u);
  EXPECT_EQ(v.paints[0].color, p.Primary);
  EXPECT_EQ(v.paints[0].clip, (Rectangle{{}, {20, 20}}));
  EXPECT_EQ(v.paints[0].stroke, 0);
  EXPECT_EQ(v.paints[1].color, p.White);
  EXPECT_FLOAT_EQ(v.paints[1].stroke, 2.5f);

  d = w.frame([&](layout::Context g) { return CheckboxStyle{th.get(), false}.Layout(g); });
  EXPECT_EQ(d, (layout::Dimensions{Pt(20, 20), 0}));
  v = view(w.ops);
  // Unticked, the outline is the only paint: no fill and no tick. The union check below holds just
  // when the outline's clip lies within the square.
  ASSERT_EQ(v.paints.size(), 1u);
  EXPECT_EQ(v.paints[0].color, p.TextTertiary);
  EXPECT_EQ(v.paints[0].stroke, 2) << "1.5 dp rounds to 2 px";
  // The outline stays inside the square.
  EXPECT_EQ(v.paints[0].clip.Union(Rectangle{{}, {20, 20}}), (Rectangle{{}, {20, 20}}));
}

TEST(Backgrounds, LayoutBgVariants) {
  const Color bg{1, 1, 1, 255};
  Window w;
  w.size = {400, 600};

  layout::Dimensions d = w.frame([&](layout::Context g) { return LayoutBg(g, bg, fixed({120, 40})); });
  EXPECT_EQ(d.Size, Pt(120, 40));
  auto v = view(w.ops);
  ASSERT_EQ(v.paints.size(), 1u);
  EXPECT_EQ(v.paints[0].clip, (Rectangle{{}, {120, 40}}));

  // The full variants fill the whole maximum and relax the minimum height.
  int minY = -1;
  // Records the minimum height it is handed and clamps its wanted size to the constraints, so the
  // size that comes back shows what the background passed down.
  auto content = [&](Point size) {
    return [&minY, size](layout::Context g) {
      minY = g.Constraints.Min.Y;
      return layout::Dimensions{g.Constraints.Constrain(size), 0};
    };
  };
  d = w.frame([&](layout::Context g) {
    // The minimum is set to the maximum, the strictest case, so that a height of 0 seen by the
    // content proves the background dropped it.
    g.Constraints.Min = g.Constraints.Max;
    return LayoutBgFull(g, bg, content({100, 5000}));
  });
  EXPECT_EQ(minY, 0);
  // The width of 100 is raised to the minimum of 400, which is kept, and the height of 5000 is cut
  // to the maximum of 600.
  EXPECT_EQ(d.Size, Pt(400, 600)) << "held to the window";
  v = view(w.ops);
  ASSERT_EQ(v.paints.size(), 1u);
  EXPECT_EQ(v.paints[0].clip, (Rectangle{{}, {400, 600}}));

  d = w.frame([&](layout::Context g) {
    g.Constraints.Min = g.Constraints.Max;
    return LayoutBgFit(g, bg, content({100, 5000}));
  });
  EXPECT_EQ(minY, 0);
  // The same content keeps its 5000 here, so this variant also lifts the maximum height.
  EXPECT_EQ(d.Size, Pt(400, 5000)) << "the content's natural height";
  v = view(w.ops);
  ASSERT_EQ(v.paints.size(), 1u);
  // The fill still covers only the 400 by 600 area, although the reported size is taller.
  EXPECT_EQ(v.paints[0].clip, (Rectangle{{}, {400, 600}}));
}

}  // namespace
}  // namespace kavrin::ui
