#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/alloccount/alloccount.h"
#include "ruvo/font/basefont/basefont.h"
#include "ruvo/internal/f32color/f32color.h"
#include "ruvo/io/semantic/semantic.h"
#include "ruvo/widget/label.h"
#include "ruvo/widget/material/button.h"
#include "ruvo/widget/material/checkbox.h"
#include "ruvo/widget/material/decorations.h"
#include "ruvo/widget/material/label.h"
#include "ruvo/widget/material/list.h"
#include "ruvo/widget/material/material_testing.h"
#include "ruvo/widget/material/theme.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"

namespace ruvo::widget::material {
namespace {

using namespace std::chrono_literals;
using image::Pt;
using testing::OpsView;
using testing::Window;
namespace f32color = internal::f32color;
namespace iops = internal::ops;

TEST(Theme, Defaults) {
  Theme th = testTheme();
  EXPECT_EQ(th.Bg, (image::NRGBA{255, 255, 255, 255}));
  EXPECT_EQ(th.Fg, (image::NRGBA{0, 0, 0, 255}));
  EXPECT_EQ(th.ContrastBg, (image::NRGBA{63, 81, 181, 255}));
  EXPECT_EQ(th.ContrastFg, (image::NRGBA{255, 255, 255, 255}));
  EXPECT_EQ(th.TextSize.V, 16);
  EXPECT_EQ(th.FingerSize.V, 38);
  ASSERT_TRUE(th.Icon.CheckBoxChecked && th.Icon.CheckBoxUnchecked && th.Icon.RadioChecked &&
              th.Icon.RadioUnchecked);

  Clickable c;
  Bool b;
  EXPECT_EQ(Button(th, &c, "x").TextSize.V, 14);
  EXPECT_EQ(CheckBox(th, &b, "x").TextSize.V, 14);
  EXPECT_EQ(Body1(th, "x").TextSize.V, 16);
  EXPECT_EQ(Label(th, unit::Sp(20), "x").SelectionColor, (image::NRGBA{63, 81, 181, 96}));
  th.TextSize = unit::Sp(20);
  EXPECT_EQ(Button(th, &c, "x").TextSize.V, 17.5f);

  // The indicator's alpha is set, whatever the foreground's.
  th.Fg = {10, 20, 30, 40};
  widget::Scrollbar sbState;
  ScrollbarStyle sb = Scrollbar(th, &sbState);
  EXPECT_EQ(sb.Indicator.Color, (image::NRGBA{10, 20, 30, 150}));
  EXPECT_EQ(sb.Indicator.HoverColor, (image::NRGBA{10, 20, 30, 200}));
  EXPECT_EQ(sb.Indicator.MajorMinLen.V, 38);
  EXPECT_EQ(sb.Track.Color, (image::NRGBA{}));
  widget::List list;
  ListStyle ls = List(th, &list);
  EXPECT_EQ(ls.AnchorStrategy, Occupy);
  EXPECT_EQ(ls.Scrollbar.Scrollbar, &list.Scrollbar);
}

TEST(Theme, IconsDraw) {
  Theme th = testTheme();
  Window w;
  const image::NRGBA col{63, 81, 181, 255};
  for (const auto& ic :
       {th.Icon.CheckBoxChecked, th.Icon.CheckBoxUnchecked, th.Icon.RadioChecked, th.Icon.RadioUnchecked}) {
    w.frame([&](layout::Context g) { return ic->Layout(g, col); });
    auto v = testing::view(w.ops);
    ASSERT_EQ(v.paints.size(), 1u);
    const image::RGBA* img = v.paints[0].img;
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->Bounds().Size(), Pt(24, 24));
    // Drawn at the edge of the glyph, clear in the outer corner.
    EXPECT_EQ(img->At(12, 3), col);
    EXPECT_EQ(img->At(0, 0).A, 0);
  }
  // The check mark is cut out of the filled box; the blank box is hollow;
  // the checked radio button has a dot, the unchecked one none.
  auto pixel = [&](const std::shared_ptr<widget::Icon>& ic, int x, int y) {
    w.frame([&](layout::Context g) { return ic->Layout(g, col); });
    return testing::view(w.ops).paints[0].img->At(x, y).A;
  };
  EXPECT_EQ(pixel(th.Icon.CheckBoxChecked, 11, 14), 0);
  EXPECT_EQ(pixel(th.Icon.CheckBoxChecked, 6, 18), 255);
  EXPECT_EQ(pixel(th.Icon.CheckBoxUnchecked, 12, 12), 0);
  EXPECT_EQ(pixel(th.Icon.RadioChecked, 12, 12), 255);
  EXPECT_EQ(pixel(th.Icon.RadioUnchecked, 12, 12), 0);
}

// ---- Labels ----

TEST(LabelStyle, PlainAndSelectable) {
  Theme th = testTheme();
  Window w;
  LabelStyle l = Label(th, unit::Sp(16), "Hello");
  l.Color = {1, 2, 3, 255};
  auto d = w.frame([&](layout::Context g) { return l.Layout(g); });
  EXPECT_EQ(d.Size, textSize(th, unit::Sp(16), "Hello"));
  EXPECT_FALSE(paintsIn(testing::view(w.ops), {1, 2, 3, 255}).empty());

  Selectable sel;
  sel.SetText("Hello");
  l.State = &sel;
  l.MaxLines = 1;
  l.Text = "Hello again";
  auto d2 = w.frame([&](layout::Context g) { return l.Layout(g); });
  EXPECT_EQ(sel.Text(), "Hello again");
  EXPECT_EQ(sel.MaxLines, 1);
  EXPECT_EQ(d2.Size, textSize(th, unit::Sp(16), "Hello again"));
  // Unchanged text is not set again: the selection stays.
  sel.SetCaret(2, 4);
  w.frame([&](layout::Context g) { return l.Layout(g); });
  EXPECT_EQ(sel.Selection(), std::make_pair(2, 4));
}

// A selectable label whose text stays allocates nothing from frame to frame.
TEST(LabelStyle, SelectableFramesAllocateNothingOnceGrown) {
  Theme th = testTheme();
  Window w;
  Selectable sel;
  LabelStyle l = Label(th, unit::Sp(16), "A label longer than any short string");
  l.State = &sel;
  const std::function<layout::Dimensions(layout::Context)> lay = [&](layout::Context g) { return l.Layout(g); };
  for (int i = 0; i < 3; i++) w.frame(lay);
  base::testing::AllocCounter count;
  w.frame(lay);
  count.Stop();
  EXPECT_EQ(count.Allocs(), 0);
}

// ---- Buttons ----

struct ButtonWindow {
  Window w;
  Theme th = testTheme();
  Clickable c;
  bool disabled = false;
  layout::Dimensions dims;

  ButtonWindow() {
    frame();
    frame();
  }
  void frame() {
    dims = w.frame([&](layout::Context g) {
      if (disabled) g = g.Disabled();
      return Button(th, &c, "OK").Layout(g);
    });
  }
};

TEST(ButtonStyle, SizeAndColours) {
  ButtonWindow bw;
  const image::Point text = textSize(bw.th, unit::Sp(14), "OK");
  EXPECT_EQ(bw.dims.Size, text + Pt(24, 20));
  auto v = testing::view(bw.w.ops);
  EXPECT_EQ(v.classes, std::vector<int>{ruvo::semantic::Button});
  auto bg = paintsIn(v, bw.th.ContrastBg);
  ASSERT_EQ(bg.size(), 1u);
  EXPECT_EQ(bg[0].clip, (image::Rectangle{{}, bw.dims.Size}));
  EXPECT_EQ(bg[0].shape, iops::Path);  // rounded corners
  EXPECT_FALSE(paintsIn(v, bw.th.ContrastFg).empty()) << "the text";

  struct Case {
    const char* name;
    bool hover, focus, disabled;
    image::NRGBA want;
  };
  const image::NRGBA accent = bw.th.ContrastBg;
  const std::vector<Case> cases = {
      {"hovered", true, false, false, f32color::Hovered(accent)},
      {"focused", false, true, false, f32color::Hovered(accent)},
      {"disabled", false, false, true, f32color::Disabled(accent)},
      {"disabled while hovered", true, false, true, f32color::Disabled(accent)},
  };
  for (const auto& c : cases) {
    ButtonWindow b;
    if (c.hover) b.w.move(5, 5);
    if (c.focus) {
      b.w.frame([&](layout::Context g) {
        g.Source.Execute(key::FocusCmd{&b.c});
        return Button(b.th, &b.c, "OK").Layout(g);
      });
    }
    b.frame();
    b.disabled = c.disabled;
    b.frame();
    EXPECT_EQ(paintsIn(testing::view(b.w.ops), c.want).size(), 1u) << c.name;
  }
}

TEST(ButtonStyle, InkRipples) {
  ButtonWindow bw;
  bw.w.press(10, 10);
  bw.frame();
  auto ink = [&] {
    std::vector<testing::Paint> out;
    for (const auto& p : testing::view(bw.w.ops).paints)
      if (p.color.R == 204 && p.color.G == 204 && p.img == nullptr) out.push_back(p);
    return out;
  };
  ASSERT_EQ(ink().size(), 1u);
  EXPECT_TRUE(bw.w.r.WakeupTime().second) << "the ripple asks for frames";
  bw.w.advance(1s);
  bw.frame();
  ASSERT_EQ(ink().size(), 1u);
  EXPECT_EQ(ink()[0].color.A, 178) << "held at 70 %";
  bw.w.release(10, 10);
  bw.frame();
  bw.w.advance(460ms);
  bw.frame();
  EXPECT_TRUE(ink().empty()) << "faded";
}

struct InkCase {
  const char* name;
  base::Duration end;  // from the press; 0 while held
  bool cancelled;
  base::Duration now;
};

// The drawn ripple: its size and alpha, or -1 when nothing is drawn.
std::pair<int, int> ripple(const InkCase& c) {
  Window w;
  const base::WallTime t0 = w.now;
  const Press p{{50, 20}, t0, c.end == 0s ? base::WallTime{} : t0 + c.end, c.cancelled};
  w.now = t0 + c.now;
  w.frame([&](layout::Context g) {
    g.Constraints.Min = {100, 40};
    drawInk(g, p);
    return layout::Dimensions{};
  });
  auto v = testing::view(w.ops);
  if (v.paints.empty()) return {-1, -1};
  return {v.paints[0].clip.Dx(), v.paints[0].color.A};
}

TEST(Ink, GrowthAndFade) {
  // Full size is the larger side × 2√2: 282 px for 100 × 40.
  EXPECT_EQ(ripple({"held long", 0s, false, 2s}), std::make_pair(282, 178));
  EXPECT_EQ(ripple({"faded in at 0.45 s", 0s, false, 450ms}).second, 178);
  EXPECT_LT(ripple({"still growing at 0.45 s", 0s, false, 450ms}).first, 282);
  EXPECT_EQ(ripple({"at the press", 0s, false, 0s}), std::make_pair(0, 0));
  // A quick tap keeps growing after its release.
  EXPECT_GT(ripple({"tap", 100ms, false, 300ms}).first, ripple({"tap", 100ms, false, 100ms}).first);
  EXPECT_EQ(ripple({"tap, 0.45 s after release", 100ms, false, 550ms}).second, 0);
  EXPECT_EQ(ripple({"tap, later", 100ms, false, 560ms}).first, -1);
  // A cancelled press stops growing at once and fades out faster.
  EXPECT_EQ(ripple({"cancelled", 100ms, true, 200ms}).first, ripple({"cancelled", 100ms, true, 100ms}).first);
  EXPECT_EQ(ripple({"cancelled, later", 100ms, true, 250ms}).first, -1);
}

// ---- Check boxes ----

TEST(CheckBoxStyle, LayoutAndToggle) {
  Theme th = testTheme();
  Window w;
  Bool b;
  bool disabled = false;
  auto frame = [&] {
    return w.frame([&](layout::Context g) {
      if (disabled) g = g.Disabled();
      return CheckBox(th, &b, "Remember").Layout(g);
    });
  };
  frame();
  auto d = frame();
  const image::Point text = textSize(th, unit::Sp(14), "Remember");
  // The icon's stack is the 34 px hover disc (26 × 4 / 3); the label has 2 px around it.
  EXPECT_EQ(d.Size, Pt(34 + text.X + 4, std::max(34, text.Y + 4)));
  auto icon = [&] {
    for (const auto& p : testing::view(w.ops).paints)
      if (p.img != nullptr) return p;
    return testing::Paint{};
  };
  const image::RGBA* unchecked = icon().img;
  ASSERT_NE(unchecked, nullptr);
  EXPECT_EQ(unchecked->Bounds().Size(), Pt(26, 26));
  EXPECT_EQ(unchecked->At(13, 13).A, 0);

  w.press(10, 10);
  w.release(10, 10);
  frame();
  EXPECT_TRUE(b.Value);
  auto v = testing::view(w.ops);
  EXPECT_EQ(v.classes, std::vector<int>{ruvo::semantic::CheckBox});
  EXPECT_EQ(v.selected, std::vector<bool>{true});
  ASSERT_NE(icon().img, nullptr);
  EXPECT_EQ(icon().img->At(4, 13), th.ContrastBg);
  // Hovered: a disc in the icon colour at alpha 70.
  EXPECT_EQ(paintsIn(v, f32color::MulAlpha(th.ContrastBg, 70)).size(), 1u);
  w.move(300, 200);
  frame();
  EXPECT_TRUE(paintsIn(testing::view(w.ops), f32color::MulAlpha(th.ContrastBg, 70)).empty());
  // Focused by the keyboard: the ring round box and label, 1 px out and
  // 2 px wide, and no hover disc; a pointer press hides it again.
  auto ring = [&] {
    std::vector<image::Rectangle> out;
    for (const auto& p : paintsIn(testing::view(w.ops), th.ContrastBg))
      if (p.img == nullptr && p.shape == internal::ops::Path) out.push_back(p.clip);
    return out;
  };
  w.r.MoveFocus(key::FocusForward);
  frame();
  EXPECT_EQ(ring(), (std::vector<image::Rectangle>{{{-3, -3}, d.Size + Pt(3, 3)}}));
  EXPECT_TRUE(paintsIn(testing::view(w.ops), f32color::MulAlpha(th.ContrastBg, 70)).empty());
  w.press(300, 200);
  w.release(300, 200);
  frame();
  EXPECT_TRUE(ring().empty());
  disabled = true;
  frame();
  // The disabled tint's alpha; the colour bytes are weighted in linear light.
  EXPECT_EQ(icon().img->At(4, 13).A, f32color::Disabled(th.ContrastBg).A);
}

// ---- Scroll bars and lists ----

struct BarCase {
  const char* name;
  float start, end;
  bool hover;
  image::Rectangle indicator;  // 0 when nothing is drawn
};

TEST(ScrollbarStyle, Indicator) {
  Theme th = testTheme();
  // A vertical bar 200 px long: 10 px wide, a 196 px track inside 2 px padding.
  const std::vector<BarCase> cases = {
      {"a quarter", 0.25f, 0.5f, false, image::Rect(2, 51, 8, 100)},
      {"short views get the finger size", 0.5f, 0.55f, false, image::Rect(2, 100, 8, 138)},
      {"pulled back from the end", 0.9f, 0.95f, false, image::Rect(2, 160, 8, 198)},
      {"hovered", 0.25f, 0.5f, true, image::Rect(2, 51, 8, 100)},
      {"all visible", 0, 1, false, {}},
  };
  for (const auto& c : cases) {
    Window w;
    widget::Scrollbar state;
    ScrollbarStyle sb = Scrollbar(th, &state);
    layout::Dimensions d;
    auto frame = [&] {
      d = w.frame([&](layout::Context g) {
        g.Constraints = {{}, {100, 200}};
        return sb.Layout(g, layout::Vertical, c.start, c.end);
      });
    };
    frame();
    frame();
    if (c.hover) {
      w.move(5, 60);
      frame();
    }
    auto v = testing::view(w.ops);
    if (c.indicator.Empty()) {
      EXPECT_EQ(d, layout::Dimensions{}) << c.name;
      EXPECT_TRUE(v.paints.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(d.Size, Pt(10, 200)) << c.name;
    const image::NRGBA want = c.hover ? sb.Indicator.HoverColor : sb.Indicator.Color;
    auto ind = paintsIn(v, want);
    ASSERT_EQ(ind.size(), 1u) << c.name;
    EXPECT_EQ(ind[0].clip, c.indicator) << c.name;
  }
}

struct ListWindow {
  Window w;
  Theme th = testTheme();
  widget::List list;
  AnchorStrategy anchor = Occupy;
  int rows = 100;
  int elementWidth = -1;
  std::function<int(int)> rowHeight = [](int) { return 30; };
  layout::Dimensions dims;

  ListWindow() {
    list.Axis = layout::Vertical;
    w.size = {200, 300};
    frame();
    frame();
  }
  void frame() {
    dims = w.frame([&](layout::Context g) {
      ListStyle ls = List(th, &list);
      ls.AnchorStrategy = anchor;
      return ls.Layout(g, rows, [&](layout::Context e, int i) {
        elementWidth = e.Constraints.Max.X;
        return layout::Dimensions{{e.Constraints.Max.X, rowHeight(i)}};
      });
    });
  }
};

TEST(ListStyle, BarRoom) {
  struct Case {
    AnchorStrategy anchor;
    int rows;
    int elementWidth;
    bool bar;
  };
  for (const auto& c : std::vector<Case>{{Occupy, 100, 190, true},
                                         {Overlay, 100, 200, true},
                                         {Occupy, 3, 190, false},
                                         {Overlay, 3, 200, false}}) {
    ListWindow lw;
    lw.anchor = c.anchor;
    lw.rows = c.rows;
    lw.frame();
    EXPECT_EQ(lw.elementWidth, c.elementWidth);
    EXPECT_EQ(lw.dims.Size, Pt(200, std::min(300, 30 * c.rows)));
    auto ind = paintsIn(testing::view(lw.w.ops), List(lw.th, &lw.list).Scrollbar.Indicator.Color);
    ASSERT_EQ(ind.size(), c.bar ? 1u : 0u);
    if (c.bar) {
      EXPECT_EQ(ind[0].clip.Min.X, 192);  // against the east edge
    }
  }
}

TEST(ListStyle, TrackClickScrollsTheList) {
  ListWindow lw;
  ASSERT_EQ(lw.list.Position.First, 0);
  // The view shows a tenth; a click at the track's middle centres it there.
  lw.w.press(195, 150);
  lw.w.release(195, 150);
  lw.frame();
  lw.frame();
  EXPECT_EQ(lw.list.Position.First, 45);
}

TEST(ListStyle, ScrollbarMovesTheListWithoutFurtherInput) {
  // The list takes the bar's distance in the frame after the one that read
  // the click or drag: that frame is asked for, else the view stays where it
  // was until some other input happens to redraw the window.
  struct Case {
    const char* name;
    std::function<void(ListWindow&)> input;
  };
  for (const auto& c : std::vector<Case>{
           {"track click",
            [](ListWindow& lw) {
              lw.w.press(195, 150);
              lw.w.release(195, 150);
            }},
           {"indicator drag",
            [](ListWindow& lw) {
              lw.w.press(195, 10);
              lw.frame();
              lw.w.drag(195, 40);
              lw.w.drag(195, 70);
            }},
       }) {
    SCOPED_TRACE(c.name);
    ListWindow lw;
    ASSERT_FALSE(lw.w.r.WakeupTime().second);
    // The indicator, plain or under the pointer.
    auto indicatorTop = [&] {
      const ScrollbarStyle sb = List(lw.th, &lw.list).Scrollbar;
      for (const auto& p : testing::view(lw.w.ops).paints) {
        if (p.img == nullptr && (p.color == sb.Indicator.Color || p.color == sb.Indicator.HoverColor)) {
          return p.clip.Min.Y;
        }
      }
      return -1;
    };
    c.input(lw);
    lw.frame();
    const int before = indicatorTop();
    ASSERT_GE(before, 0);
    EXPECT_TRUE(lw.w.r.WakeupTime().second) << "the frame that shows the new position is asked for";
    // Each frame asked for is drawn, as a window does, until none is.
    bool wake = true;
    for (int i = 0; i < 3 && wake; i++) {
      lw.frame();
      wake = lw.w.r.WakeupTime().second;
    }
    EXPECT_FALSE(wake) << "and no more once it is shown";
    EXPECT_GT(indicatorTop(), before + 20);
  }
}

TEST(ListStyle, BarDraggedPastAnEndReachesIt) {
  // One element far taller than the others: the list's length and the
  // bar's fractions are estimates from the elements in view, so moving by
  // a fraction of the element count lands well off the end it aims at.
  struct Case {
    const char* name;
    bool fromEnd;
    float to;  // the pointer's last y, beyond the track
  };
  for (const auto& c : std::vector<Case>{{"up to the start", true, -50}, {"down to the end", false, 400}}) {
    SCOPED_TRACE(c.name);
    ListWindow lw;
    lw.rows = 12;
    lw.rowHeight = [](int i) { return i == 9 ? 3000 : 60; };
    if (c.fromEnd) lw.list.ScrollBy(100);
    for (int i = 0; i < 3; i++) lw.frame();
    auto ind = paintsIn(testing::view(lw.w.ops), List(lw.th, &lw.list).Scrollbar.Indicator.Color);
    ASSERT_EQ(ind.size(), 1u);
    const float y = static_cast<float>(ind[0].clip.Min.Y + ind[0].clip.Max.Y) / 2;
    lw.w.press(195, y);
    lw.frame();
    for (float at = y; c.to < y ? at > c.to : at < c.to; at += c.to < y ? -50.0f : 50.0f) {
      lw.w.drag(195, at);
      lw.frame();
    }
    lw.w.drag(195, c.to);
    lw.frame();
    lw.w.release(195, c.to);
    for (int i = 0; i < 3; i++) lw.frame();
    if (c.fromEnd) {
      EXPECT_EQ(lw.list.Position.First, 0);
      EXPECT_EQ(lw.list.Position.Offset, 0);
    } else {
      EXPECT_FALSE(lw.list.Position.BeforeEnd);
      EXPECT_EQ(lw.list.Position.First + lw.list.Position.Count, 12);
    }
  }
}

TEST(ListStyle, ViewportFractions) {
  struct Case {
    layout::Position pos;
    int elements, viewport;
    float start, end;
  };
  const std::vector<Case> cases = {
      {{.First = 3, .Offset = 50, .OffsetLast = -20, .Count = 3, .Length = 1000}, 10, 230, 0.35f, 0.58f},
      {{.Count = 3, .Length = 300}, 3, 300, 0, 1},
      {{}, 0, 300, 0, 1},
      // The estimate says 0.2 of the content shows, the view 0.25: both
      // ends move out in proportion to the room beyond them.
      {{.First = 4, .Count = 2, .Length = 1000}, 10, 250, 0.375f, 0.625f},
  };
  for (const auto& c : cases) {
    auto [s, e] = fromListPosition(c.pos, c.elements, c.viewport);
    EXPECT_NEAR(s, c.start, 1e-6);
    EXPECT_NEAR(e, c.end, 1e-6);
  }
}

// ---- Window decorations ----

struct DecoWindow {
  Window w;
  Theme th = testTheme();
  widget::Decorations deco;
  system::Action actions = system::ActionMinimize | system::ActionMaximize | system::ActionClose;
  unit::Sp titleSize{16};
  layout::Dimensions dims;
  system::Action clicked;

  DecoWindow() {
    frame();
    frame();
  }
  void frame() {
    dims = w.frame([&](layout::Context g) {
      clicked = deco.Update(g);
      DecorationsStyle d = Decorations(th, &deco, actions, "Title");
      d.Title.TextSize = titleSize;
      return d.Layout(g);
    });
  }
  // The buttons' areas: the 40 px squares that take clicks.
  std::vector<image::Rectangle> buttons() {
    std::vector<image::Rectangle> out;
    for (const auto& c : testing::view(w.ops).clips)
      if (c.shape == iops::Rect && c.bounds.Size() == Pt(40, 40) && c.stroke == 0) out.push_back(c.bounds);
    // Each button pushes its area twice: the clickable's and the ink's.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
};

TEST(DecorationsStyle, Buttons) {
  using system::Action;
  struct Case {
    const char* name;
    Action actions;
    int buttons;
  };
  const std::vector<Case> cases = {
      {"close only", system::ActionClose, 1},
      {"unmaximize alone", system::ActionUnmaximize, 0},
      {"the three", system::ActionMinimize | system::ActionMaximize | system::ActionClose, 3},
      {"others add nothing",
       system::ActionMinimize | system::ActionFullscreen | system::ActionRaise | system::ActionCenter |
           system::ActionMove | system::ActionClose,
       2},
  };
  for (const auto& c : cases) {
    DecoWindow dw;
    dw.actions = c.actions;
    dw.frame();
    auto b = dw.buttons();
    ASSERT_EQ(static_cast<int>(b.size()), c.buttons) << c.name;
    // Side by side at the right end of the bar.
    for (int i = 0; i < c.buttons; i++) {
      EXPECT_EQ(b[i].Min.X, 400 - 40 * (c.buttons - i)) << c.name;
    }
  }
}

TEST(DecorationsStyle, BandTitleAndGlyphs) {
  DecoWindow dw;
  const image::Point title = textSize(dw.th, unit::Sp(16), "Title");
  ASSERT_LE(title.Y + 20, 40);
  EXPECT_EQ(dw.dims.Size, Pt(400, 40));
  auto v = testing::view(dw.w.ops);
  auto band = paintsIn(v, dw.th.ContrastBg);
  ASSERT_EQ(band.size(), 1u);
  EXPECT_EQ(band[0].clip, image::Rect(0, 0, 400, 40));
  EXPECT_EQ(v.actions, std::vector<uint64_t>{system::ActionMove.v});
  // Glyph strokes 2 px wide in the foreground; the minimize line runs from
  // x 4 to 12 at y 16 of its 20 px box, inside the 10 px inset.
  auto strokes = paintsIn(v, dw.th.ContrastFg);
  std::vector<testing::Paint> glyphs;
  for (const auto& p : strokes)
    if (p.stroke == 2) glyphs.push_back(p);
  ASSERT_EQ(glyphs.size(), 3u);  // minimize, maximize outline, close
  EXPECT_EQ(glyphs[0].clip, image::Rect(280 + 10 + 3, 10 + 15, 280 + 10 + 13, 10 + 17));
  // Maximize: the filled title band of the window glyph, y 4 to 8.
  bool band8 = false;
  for (const auto& p : strokes)
    if (p.stroke == 0 && p.clip == image::Rect(320 + 14, 14, 320 + 26, 18)) band8 = true;
  EXPECT_TRUE(band8);

  // Maximized: two overlapping outlines instead.
  dw.deco.Maximized = true;
  dw.frame();
  int outlines = 0;
  for (const auto& p : paintsIn(testing::view(dw.w.ops), dw.th.ContrastFg))
    if (p.stroke == 2) outlines++;
  EXPECT_EQ(outlines, 4);  // minimize, two outlines, close
}

TEST(DecorationsStyle, TallTitleAndClicks) {
  DecoWindow dw;
  dw.titleSize = unit::Sp(40);
  dw.frame();
  const image::Point title = textSize(dw.th, unit::Sp(40), "Title");
  ASSERT_GT(title.Y, 20);
  EXPECT_EQ(dw.dims.Size.Y, title.Y + 20);
  auto b = dw.buttons();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].Min.Y, (dw.dims.Size.Y - 40) / 2) << "centred";

  // No hover tint on the buttons: only the band and the glyphs are painted.
  dw.w.move(static_cast<float>(b[2].Min.X + 5), static_cast<float>(b[2].Min.Y + 5));
  dw.frame();
  for (const auto& p : testing::view(dw.w.ops).paints) {
    EXPECT_TRUE(p.color == dw.th.ContrastBg || p.color == dw.th.ContrastFg || p.img != nullptr)
        << int(p.color.R) << "," << int(p.color.G) << "," << int(p.color.B) << "," << int(p.color.A);
  }
  dw.w.press(static_cast<float>(b[2].Min.X + 5), static_cast<float>(b[2].Min.Y + 5));
  dw.frame();
  dw.w.release(static_cast<float>(b[2].Min.X + 5), static_cast<float>(b[2].Min.Y + 5));
  dw.frame();
  EXPECT_EQ(dw.clicked, system::ActionClose);
}

}  // namespace
}  // namespace ruvo::widget::material
