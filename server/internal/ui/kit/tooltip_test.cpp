/*
 * Runs the tip through whole window frames at chosen times and finds its background among the
 * recorded paints, to tell whether and where it was drawn. Every frame keeps the order the state
 * needs: BeginFrame, an optional Show, then Layout. The expected positions count one pixel per dp.
 */
#include "server/internal/ui/kit/tooltip.h"

#include <gtest/gtest.h>

#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

using namespace std::chrono_literals;
using ruvo::image::Point;
using ruvo::image::Rectangle;
using testing::paintsIn;

// One window frame at w.now + at: `publish` (when set) stands for the hovered
// rows, then the tip is laid out last.
struct tipWindow {
  std::unique_ptr<Theme> th = testing::testTheme();
  ruvo::widget::testing::Window w;
  TooltipState st;
  // Reads w, so it must stay declared after it: members are initialised in the order of their
  // declaration.
  base::WallTime t0 = w.now;
  ruvo::layout::Dimensions dims;

  // `at` counts from t0, not from the previous frame. A null text stands for a frame in which
  // nothing is hovered. The result is empty while the tip waits or is absent.
  std::vector<ruvo::widget::testing::Paint> frame(base::Duration at, const char* text,
                                                  Point anchor = {50, 50}) {
    w.now = t0 + at;
    dims = w.frame([&](ruvo::layout::Context g) {
      st.BeginFrame();
      if (text != nullptr) st.Show(text, anchor, g.Now);
      return TooltipStyle{th.get(), &st, g.Now}.Layout(g);
    });
    return paintsIn(ruvo::widget::testing::view(w.ops), th->Palette.TooltipBg);
  }
  bool drawn() const { return dims.Size != Point{}; }
};

TEST(Tooltip, ShownAfterTheDelayOfAnUnbrokenPublication) {
  tipWindow tw;
  for (auto at : {0ms, 100ms, 200ms, 300ms}) {
    EXPECT_TRUE(tw.frame(at, "Rename").empty()) << at.count();
    EXPECT_FALSE(tw.drawn());
    // The frame asks for the redraw at the end of the delay.
    EXPECT_EQ(tw.w.r.WakeupTime(), std::make_pair(tw.t0 + 400ms, true));
  }
  EXPECT_EQ(tw.frame(400ms, "Rename").size(), 1u);
  EXPECT_TRUE(tw.drawn());
  EXPECT_TRUE(tw.st.Visible(tw.w.now));

  // One frame without a publication forgets the tip; the delay starts over.
  tw.frame(500ms, nullptr);
  EXPECT_TRUE(tw.st.text().empty());
  EXPECT_EQ(tw.st.anchor(), (Point{50, 50})) << "the anchor stays";
  // Published again at 600ms, the tip is due at 1000ms; the time it had waited before the gap does
  // not count, so 999ms is still too early.
  EXPECT_TRUE(tw.frame(600ms, "Rename").empty());
  EXPECT_TRUE(tw.frame(999ms, "Rename").empty());
  EXPECT_EQ(tw.frame(1000ms, "Rename").size(), 1u);

  // Another text restarts the delay; moving the anchor alone does not.
  EXPECT_TRUE(tw.frame(1100ms, "Delete").empty());
  // "Delete" came at 1100ms and stays due at 1500ms, although the anchor differs in both of these
  // frames.
  EXPECT_TRUE(tw.frame(1400ms, "Delete", {80, 60}).empty());
  EXPECT_EQ(tw.frame(1500ms, "Delete", {90, 70}).size(), 1u);
}

TEST(Tooltip, ZeroValueAndSetAnchorY) {
  tipWindow tw;
  EXPECT_FALSE(tw.st.Visible(tw.w.now));
  tw.frame(0ms, nullptr);
  EXPECT_FALSE(tw.drawn());
  EXPECT_FALSE(tw.w.r.WakeupTime().second) << "nothing to wait for";
  tw.st.Show("Settings", {30, 0}, tw.w.now);
  tw.st.SetAnchorY(44);
  EXPECT_EQ(tw.st.anchor(), (Point{30, 44}));
}

TEST(Tooltip, Placement) {
  auto th = testing::testTheme();
  const Point text = testing::labelSize(*th, TextSmall, "Regenerate QR Code");
  // The padding on both sides: twice 9 across and twice 5 down.
  const int w = text.X + 18, h = text.Y + 10;
  const Point win{400, 300};
  struct Case {
    const char* name;
    Point anchor;
    Point at;
  };
  // The gap of 6 puts a tip anchored at y 100 at 106. A tip that ends exactly on the window's
  // bottom edge still counts as fitting, so an anchor at 294 - h keeps it below.
  const std::vector<Case> cases = {
      {"centred below", {200, 100}, {200 - w / 2, 106}},
      {"pushed in from the left edge", {10, 100}, {0, 106}},
      {"flush with the right edge", {win.X - 10, 100}, {win.X - w, 106}},
      {"above when below does not fit", {200, win.Y - 5}, {200 - w / 2, win.Y - 5 - 6 - h}},
      {"just fits below", {200, win.Y - 6 - h}, {200 - w / 2, win.Y - h}},
      {"fits neither way: stays below", {200, 6 + h - 1}, {200 - w / 2, 6 + h - 1 + 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tipWindow tw;
    // The anchor at h + 5 would put a tip above at -1, and one below would end at 2h + 11 in a
    // window 2h + 10 high: each side misses by one pixel. The name is compared as a std::string
    // because two char pointers would compare by address.
    tw.w.size = c.name == std::string("fits neither way: stays below") ? Point{400, 2 * h + 10} : win;
    // This frame only starts the delay; the next one, 400ms later, draws the tip.
    tw.frame(0ms, "Regenerate QR Code", c.anchor);
    auto bg = tw.frame(400ms, "Regenerate QR Code", c.anchor);
    ASSERT_EQ(bg.size(), 1u);
    EXPECT_EQ(tw.dims.Size, (Point{w, h}));
    EXPECT_EQ(bg[0].clip, (Rectangle{c.at, c.at + Point{w, h}}));
    EXPECT_FALSE(paintsIn(ruvo::widget::testing::view(tw.w.ops), th->Palette.TooltipFg).empty());
  }
}

TEST(Tooltip, OneLineWithinTheWindow) {
  tipWindow tw;
  tw.w.size = {120, 300};
  const char* longTip = "A tip far longer than the narrow window it is shown in";
  tw.frame(0ms, longTip);
  auto bg = tw.frame(400ms, longTip);
  ASSERT_EQ(bg.size(), 1u);
  const int line = testing::labelSize(*tw.th, TextSmall, "x").Y;
  EXPECT_LE(tw.dims.Size.X, 120);
  // One line and its padding: the long text must not wrap to fit the narrow window.
  EXPECT_EQ(tw.dims.Size.Y, line + 10);
  EXPECT_GE(bg[0].clip.Min.X, 0);
  EXPECT_LE(bg[0].clip.Max.X, 120);
}

}  // namespace
}  // namespace kavrin::ui
