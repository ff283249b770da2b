/*
 * Checks small widgets by what they report, how large they are and what they paint. A test window
 * runs them: events queued before a frame are read by the widget during that frame, and the
 * recorded operations can then be viewed as a list of paints. DecoWindow and BarWindow pair a
 * widget with such a window and lay it out before sending input, since events need input areas
 * from an earlier frame. The table tests that use a window build a new one for each case, so no
 * click or drag state leaks between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruvo/internal/iconvg/iconvg.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/border.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/decorations.h"
#include "ruvo/widget/icon.h"
#include "ruvo/widget/image.h"
#include "ruvo/widget/keyed.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/scrollbar.h"
#include "ruvo/widget/window_testing.h"

namespace ruvo::widget {
namespace {

using namespace std::chrono_literals;
using image::Pt;
using testing::Window;

const auto square40 = [](layout::Context) { return layout::Dimensions{{40, 40}}; };

// ---- Decorations ----

struct DecoWindow {
  Window w;
  Decorations d;
  system::Action got;
  // The index sets the place: button i starts at x = 40 * i, which click() relies on.
  const std::vector<system::Action> buttons = {system::ActionMinimize, system::ActionMaximize,
                                               system::ActionUnmaximize, system::ActionClose};
  DecoWindow() {
    frame();
    frame();
  }
  // The buttons side by side, 40 px each, below a 200 x 30 move area.
  void frame() {
    w.frame([&](layout::Context g) {
      // Reads the clicks queued since the last frame, so got holds one frame's actions and is
      // replaced by the next.
      got = d.Update(g);
      auto t = op::Offset({0, 30}).Push(*g.Ops);
      for (size_t i = 0; i < buttons.size(); i++) {
        auto o = op::Offset({static_cast<int>(40 * i), 0}).Push(*g.Ops);
        d.Clickable(buttons[i]).Layout(g, square40);
        o.Pop();
      }
      t.Pop();
      return d.LayoutMove(g, [](layout::Context) { return layout::Dimensions{{200, 30}}; });
    });
  }
  // Hits 5 px inside the button's top left corner: button 2 is pressed at (85, 35), as the row
  // starts at y = 30. The second that passes first keeps it apart from an earlier click.
  system::Action click(int button) {
    w.advance(1s);
    w.press(40.0f * button + 5, 35);
    w.release(40.0f * button + 5, 35);
    frame();
    return got;
  }
};

TEST(Decorations, Actions) {
  struct Case {
    int button;
    bool maximized;
    system::Action want;
  };
  // Buttons 1 and 2 both toggle: the reported action follows Maximized and not the button, so the
  // unmaximize button gives maximize while the window is not maximized.
  const std::vector<Case> cases = {
      {0, false, system::ActionMinimize},  {1, false, system::ActionMaximize},
      {1, true, system::ActionUnmaximize}, {2, false, system::ActionMaximize},
      {2, true, system::ActionUnmaximize}, {3, true, system::ActionClose},
  };
  for (const auto& c : cases) {
    DecoWindow dw;
    dw.d.Maximized = c.maximized;
    EXPECT_EQ(dw.click(c.button), c.want) << c.button << " " << c.maximized;
    dw.frame();
    EXPECT_EQ(dw.got, system::Action{}) << "a click counts once";
  }
}

TEST(Decorations, MoveAreaAndStableClickables) {
  DecoWindow dw;
  // The Clickable is an input tag, so its address has to stay the same from call to call.
  EXPECT_EQ(&dw.d.Clickable(system::ActionClose), &dw.d.Clickable(system::ActionClose));
  EXPECT_EQ(testing::view(dw.w.ops).actions, std::vector<uint64_t>{system::ActionMove.v});
  EXPECT_EQ(dw.w.r.ActionAt({100, 10}), std::make_pair(system::ActionMove, true));
  // y = 50 falls in the row of buttons, below the 30 px move area.
  EXPECT_FALSE(dw.w.r.ActionAt({100, 50}).second);
}

// The DeathTest suffix makes GoogleTest run this suite ahead of the others. Both a combination of
// two actions and an empty one must abort.
TEST(DecorationsDeathTest, NotASingleAction) {
  Decorations d;
  EXPECT_DEATH(d.Clickable(system::ActionMinimize | system::ActionClose), "not a single action");
  EXPECT_DEATH(d.Clickable(system::Action{}), "not a single action");
}

// ---- Border ----

TEST(Border, FillsWholePixelsInsideTheWidget) {
  struct Case {
    float width, pxPerDp;
    int radius;  // in pixels: 4 dp
  };
  // The widths in pixels include fractions, such as 1 dp at 1.5 px, and one below a pixel, 0.2.
  // Each still has to give exactly one fill.
  for (const auto& c : std::vector<Case>{{1, 1, 4}, {1.5f, 1, 4}, {1, 1.5f, 6}, {1, 2, 8}, {0.2f, 1, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.width << " dp at " << c.pxPerDp);
    Window w;
    w.pxPerDp = c.pxPerDp;
    const image::NRGBA red{255, 0, 0, 255};
    auto dims = w.frame([&](layout::Context g) {
      return Border{red, unit::Dp(4), unit::Dp(c.width)}.Layout(g, [](layout::Context) {
        // The baseline of 7 is there to show that the border hands on the child's dimensions
        // whole, not just the size.
        return layout::Dimensions{{100, 50}, 7};
      });
    });
    EXPECT_EQ(dims, (layout::Dimensions{{100, 50}, 7}));
    auto v = testing::view(w.ops);
    ASSERT_EQ(v.paints.size(), 1u);
    EXPECT_EQ(v.paints[0].color, red);
    // A fill, not a stroke, over exactly the widget's rectangle, whose edges
    // the renderer keeps on whole pixels.
    EXPECT_EQ(v.paints[0].stroke, 0);
    EXPECT_TRUE(v.paints[0].snap);
    EXPECT_EQ(v.paints[0].shape, testing::iops::Path);
    EXPECT_EQ(v.paints[0].clip, image::Rect(0, 0, 100, 50));
  }
}

TEST(Border, ZeroWidthDrawsNothing) {
  Window w;
  w.frame([&](layout::Context g) {
    return Border{{255, 0, 0, 255}, unit::Dp(4), unit::Dp(0)}.Layout(g, square40);
  });
  EXPECT_TRUE(testing::view(w.ops).paints.empty());
}

// ---- Fit and Image ----

TEST(Fit, Scale) {
  struct Case {
    const char* name;
    Fit fit;
    layout::Direction pos;
    layout::Constraints cs;
    layout::Dimensions in;
    layout::Dimensions want;
    f32::Point far;  // where the widget's far corner lands
  };
  // No minimum here, so the result shrinks to the scaled content; is100 below forces the full 100
  // x 100 and leaves spare room in which the position matters.
  const layout::Constraints upTo100{{}, {100, 100}};
  const layout::Constraints is100{{100, 100}, {100, 100}};
  // The far corner shows scale and offset together. Contain halves 200 x 100 to 100 x 50; centred
  // in 100 x 100 it starts at y = 25 and ends at 75. Cover keeps a factor of 1, so the 200 px
  // width starts at x = -50 and ends at 150. Fill scales by 0.5 across and 2 down. The empty
  // content has no width to divide by and must keep its size.
  const std::vector<Case> cases = {
      {"contain", Contain, layout::Center, upTo100, {{200, 100}}, {{100, 50}}, {100, 50}},
      {"contain in a larger minimum",
       Contain,
       layout::Center,
       is100,
       {{200, 100}},
       {{100, 100}, 25},
       {100, 75}},
      {"scale down never enlarges", ScaleDown, layout::Center, upTo100, {{50, 20}}, {{50, 20}}, {50, 20}},
      {"scale down shrinks", ScaleDown, layout::NW, upTo100, {{400, 100}}, {{100, 25}}, {100, 25}},
      {"cover overflows", Cover, layout::Center, upTo100, {{200, 100}}, {{100, 100}}, {150, 100}},
      {"fill stretches", Fill, layout::NW, upTo100, {{200, 50}, 10}, {{100, 100}, 20}, {100, 100}},
      {"unscaled, placed", Unscaled, layout::SE, is100, {{50, 20}, 10}, {{100, 100}, 90}, {100, 100}},
      {"empty content", Contain, layout::Center, upTo100, {{0, 30}}, {{0, 30}}, {0, 30}},
  };
  for (const auto& c : cases) {
    auto [dims, t] = scale(c.fit, c.cs, c.pos, c.in);
    EXPECT_EQ(dims, c.want) << c.name;
    EXPECT_EQ(t.Transform(layout::FPt(c.in.Size)), c.far) << c.name;
  }
}

std::shared_ptr<image::RGBA> solid(int w, int h) {
  auto img = std::make_shared<image::RGBA>(image::Rect(0, 0, w, h));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) img->Set(x, y, {255, 0, 0, 255});
  return img;
}

TEST(Image, ScaleInDpPerPixel) {
  struct Case {
    float scale, pxPerDp;
    image::Point size;
  };
  // The size is pixels times Scale times pixels per dp, so 10 at 0.5 and 2 stays 10. A Scale of 0
  // counts as 1: at 2 px per dp the 10 px image becomes 20.
  for (const auto& c :
       std::vector<Case>{{0, 1, {10, 10}}, {0, 2, {20, 20}}, {0.5f, 2, {10, 10}}, {3, 1, {30, 30}}}) {
    Window w;
    w.pxPerDp = c.pxPerDp;
    Image img{op::paint::NewImageOp(solid(10, 10))};
    img.Scale = c.scale;
    auto dims = w.frame([&](layout::Context g) { return img.Layout(g); });
    EXPECT_EQ(dims.Size, c.size);
    auto v = testing::view(w.ops);
    ASSERT_EQ(v.paints.size(), 1u);
    ASSERT_NE(v.paints[0].img, nullptr);
    // The image's own far corner must land on the far corner of the widget, so the picture is
    // really scaled and not merely cut by the clip.
    EXPECT_EQ(v.paints[0].t.Transform({10, 10}), layout::FPt(c.size));
    EXPECT_EQ(v.paints[0].clip, (image::Rectangle{{}, c.size}));
  }
}

// ---- Icon ----

std::vector<uint8_t> squareIcon() {
  // The path fills the whole view box, which is twice as wide as high, so the sizes below have
  // half their width as height.
  auto b = internal::iconvg::EncodePath({0, 0, 24, 12}, {0, 0, 0, 255}, "M0 0H24V12H0Z");
  // A fatal assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(b);
  return *b;
}

TEST(Icon, RasterisesOncePerSizeAndColour) {
  auto ic = NewIcon(squareIcon());
  ASSERT_TRUE(ic);
  Window w;
  auto layoutIcon = [&](image::NRGBA col, layout::Constraints cs) {
    layout::Dimensions d = w.frame([&](layout::Context g) {
      g.Constraints = cs;
      return ic->Layout(g, col);
    });
    auto v = testing::view(w.ops);
    EXPECT_EQ(v.paints.size(), 1u);
    // The image pointer tells whether the icon was drawn anew. The check for an empty list keeps a
    // failed expectation above from indexing into nothing.
    return std::make_pair(d, v.paints.empty() ? nullptr : v.paints[0].img);
  };
  const image::NRGBA green{0, 200, 0, 255};
  auto [d1, img1] = layoutIcon(green, {{}, {100, 100}});
  EXPECT_EQ(d1.Size, Pt(24, 12));  // 24 dp wide, the view box's aspect
  ASSERT_NE(img1, nullptr);
  // The middle of the 24 x 12 image, well away from its edges.
  EXPECT_EQ(img1->At(12, 6), green);
  auto [d2, img2] = layoutIcon(green, {{}, {100, 100}});
  EXPECT_EQ(img2, img1);
  // Only the alpha differs from the first colour, and that alone must lead to a new image.
  auto [d3, img3] = layoutIcon({0, 200, 0, 128}, {{}, {100, 100}});
  EXPECT_NE(img3, img1);
  EXPECT_EQ(img3->At(12, 6).A, 128);
  // A minimum width of 40 raises the default 24, and the maximum of 16 further down lowers it; the
  // height follows at half the width.
  auto [d4, img4] = layoutIcon(green, {{40, 0}, {100, 100}});
  EXPECT_EQ(d4.Size, Pt(40, 20));
  auto [d5, img5] = layoutIcon(green, {{}, {16, 100}});
  EXPECT_EQ(d5.Size, Pt(16, 8));
}

TEST(Icon, InvalidData) {
  EXPECT_FALSE(NewIcon(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(NewIcon(std::vector<uint8_t>{}));
}

// ---- Scrollbar ----

struct BarWindow {
  Window w;
  Scrollbar sb;
  float start = 0.25f, end = 0.5f;
  float delta = 0;

  BarWindow() {
    frame();
    frame();
  }
  // A vertical track 20 x 200 with the drag and, passing through, the track click.
  void frame() {
    w.frame([&](layout::Context g) {
      // The maximum of 200 is the track length that Update divides by, so y = 150 stands for 0.75
      // of the content.
      g.Constraints = layout::Exact({20, 200});
      sb.Update(g, layout::Vertical, start, end);
      // Copied right after Update, which sets the distance back to 0 at the start of the next
      // frame.
      delta = sb.ScrollDistance();
      auto c = op::clip::Rect{{}, {20, 200}}.Push(*g.Ops);
      sb.AddDrag(*g.Ops);
      // Both areas cover the same rectangle. The track is added on top, so it has to let events
      // through for the drag below to get them.
      auto p = pointer::PassOp{}.Push(*g.Ops);
      sb.AddTrack(*g.Ops);
      p.Pop();
      c.Pop();
      return layout::Dimensions{{20, 200}};
    });
  }
  float click(float y) {
    w.press(10, y);
    w.release(10, y);
    frame();
    return delta;
  }
};

TEST(Scrollbar, TrackClicks) {
  struct Case {
    const char* name;
    float y;
    float want;
  };
  // The view shows 0.25 to 0.5 of the content: 50 to 100 px of the track.
  const std::vector<Case> cases = {
      {"below the indicator centres it there", 150, 0.375f},
      {"on the indicator: nothing", 60, 0},
      {"near the end: as far as the content goes", 190, 0.5f},
      {"above it", 10, -0.25f},
  };
  for (const auto& c : cases) {
    BarWindow bw;
    // Clicking at 150 means 0.75: the view is 0.25 long, so it should start at 0.625, which is
    // 0.375 further on. At 190 the sum gives 0.575 but only 0.5 is left below the view, and at 10
    // it gives -0.325 with 0.25 left above.
    EXPECT_FLOAT_EQ(bw.click(c.y), c.want) << c.name;
    bw.frame();
    EXPECT_EQ(bw.delta, 0) << "the distance lasts one frame";
  }
  BarWindow bw;
  EXPECT_FLOAT_EQ(bw.click(150), 0.375f);
  bw.w.advance(50ms);
  // The window does not apply the distance to start and end, so if this click counted it would
  // give 0.375 again.
  EXPECT_EQ(bw.click(150), 0) << "the second click of a double click";
}

TEST(Scrollbar, Drags) {
  BarWindow bw;
  bw.w.press(10, 60);
  bw.frame();
  bw.w.drag(10, 80);  // the first drag event only anchors the drag
  bw.frame();
  EXPECT_TRUE(bw.sb.Dragging());
  EXPECT_EQ(bw.delta, 0);
  // The anchor was 80 px, or 0.4 of the track, and 100 px is 0.5, which leaves 0.1.
  bw.w.drag(10, 100);
  bw.frame();
  EXPECT_FLOAT_EQ(bw.delta, 0.1f);
  // Past the start: stops at the start, and the overshoot must be undone.
  bw.start = 0.05f;
  bw.end = 0.3f;
  // 20 px is 0.1, a move of -0.4, but the view can go back just 0.05. The remaining 0.35 is added
  // to the stored position, which becomes 0.45.
  bw.w.drag(10, 20);
  bw.frame();
  EXPECT_FLOAT_EQ(bw.delta, -0.05f);
  // The test moves the view itself, as a list would after applying the distance.
  bw.start = 0;
  bw.end = 0.25f;
  bw.w.drag(10, 30);  // still within the overshoot
  bw.frame();
  EXPECT_FLOAT_EQ(bw.delta, 0);
  bw.w.drag(10, 70);  // 0.35: the pointer is still past where the indicator stopped (0.45)
  bw.frame();
  EXPECT_EQ(bw.delta, 0);
  bw.w.drag(10, 110);  // 0.55
  bw.frame();
  // The stored position is still 0.45 after the two drags inside the overshoot, so 0.55 moves the
  // view by 0.1.
  EXPECT_NEAR(bw.delta, 0.1f, 1e-6);
  bw.w.release(10, 70);
  bw.frame();
  EXPECT_FALSE(bw.sb.Dragging());
}

TEST(Scrollbar, PointerPastAnEndShowsThatEnd) {
  // The view's fractions are estimates that jump when elements of other
  // sizes come into view; a pointer held past an end still gets that end.
  struct Case {
    const char* name;
    float start, end, y;
    float want;
  };
  // The anchor is 0.4. Dragging to the top alone would give -0.4 and leave the view starting at
  // 0.2; the end rule makes it -0.6. Below the track the move would be 0.6, which takes the view's
  // end from 0.3 to 0.9, and the rule makes it 0.7.
  for (const auto& c : std::vector<Case>{{"above the track", 0.6f, 0.8f, -10, -0.6f},
                                         {"at its top edge", 0.6f, 0.8f, 0, -0.6f},
                                         {"below the track", 0.1f, 0.3f, 230, 0.7f}}) {
    BarWindow bw;
    bw.w.press(10, 60);
    bw.frame();
    bw.w.drag(10, 80);
    bw.frame();
    // Changed between two frames of one drag, which stands for an estimate that jumps while the
    // pointer is held.
    bw.start = c.start;
    bw.end = c.end;
    bw.w.drag(10, c.y);
    bw.frame();
    EXPECT_FLOAT_EQ(bw.delta, c.want) << c.name;
  }
}

// ---- Keyed ----

TEST(Keyed, StatesStayPutAndGoAfterTwoFramesAway) {
  Keyed<std::string, Clickable> k;
  Clickable* a = &k["a"];
  Clickable* b = &k["b"];
  // Sweep closes a frame: states asked for since the previous Sweep count as used.
  k.Sweep();
  // Reordered, with one added: the others stay where they were.
  for (int i = 0; i < 50; i++) k["n" + std::to_string(i)];
  // Fifty insertions make the container grow, and neither state may move. Asking for them here
  // also marks both as used in this frame.
  EXPECT_EQ(&k["b"], b);
  EXPECT_EQ(&k["a"], a);
  k.Sweep();
  k["a"];
  k.Sweep();  // b and the n's missed one frame
  // Find does not count as a use, since b still goes at the next Sweep. Looking it up with []
  // would keep it alive.
  EXPECT_EQ(k.Find("b"), b);
  k["a"];
  k.Sweep();  // and a second one
  EXPECT_EQ(k.Find("b"), nullptr);
  EXPECT_EQ(k.size(), 1u);
  EXPECT_EQ(&k["a"], a);
}

TEST(Keyed, RowsReorderedBetweenPressAndRelease) {
  Window w;
  Keyed<std::string, Clickable> rows;
  std::vector<std::string> order = {"a", "b", "c"};
  std::vector<std::string> clicked;
  auto frame = [&] {
    w.frame([&](layout::Context g) {
      for (size_t i = 0; i < order.size(); i++) {
        Clickable& c = rows[order[i]];
        // Clicks are read before the row is laid out, and the state is found by the row's name and
        // not by its index.
        if (c.Clicked(g)) clicked.push_back(order[i]);
        auto t = op::Offset({0, static_cast<int>(50 * i)}).Push(*g.Ops);
        c.Layout(g, [](layout::Context) { return layout::Dimensions{{100, 50}}; });
        t.Pop();
      }
      // Comes after the loop, when the rows still in use have been asked for.
      rows.Sweep();
      return layout::Dimensions{{100, 150}};
    });
  };
  frame();
  frame();
  w.press(10, 60);  // row b
  frame();
  // b now covers y from 0 to 50, and c lies where b was pressed.
  order = {"b", "c"};  // a removed; b moves to the top
  frame();
  // The press is still in b's history after the move, so the state went along with the row.
  EXPECT_EQ(rows["b"].History().size(), 1u);
  w.move(10, 10);  // follows the row
  frame();
  w.release(10, 10);
  frame();
  // With states kept by index, the press at index 1 would now belong to c.
  EXPECT_EQ(clicked, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace ruvo::widget
