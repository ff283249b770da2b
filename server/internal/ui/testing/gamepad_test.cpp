/*
 * Checks the controller illustration and the tab around it, from the path data up to whole frames.
 * The first tests compare outlines, lit parts and stick offsets as plain values. The drawing tests
 * lay out a frame in a test window, then pick out paints by their colour and judge place and size
 * by the clip rectangles. Clicks and keys are followed by another frame before the tests look at
 * the state, since the layout is what reacts to them.
 */
#include "server/internal/ui/testing/gamepad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/testing/gamepad_art.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

using FPoint = ruvo::f32::Point;
using ruvo::image::Rectangle;
using ruvo::widget::testing::OpsView;
using ruvo::widget::testing::Paint;
using ruvo::widget::testing::view;
namespace layout = ruvo::layout;

TEST(GamepadArt, EveryBuiltInPathParses) {
  for (const artPathData& p : gamepadArtPaths()) {
    auto segs = parseSVGPath(p.d);
    // ASSERT ends the test at the first path that does not parse, naming it, so the line below
    // never reads segments that are not there.
    ASSERT_TRUE(segs) << p.name << ": " << segs.error().message();
    EXPECT_FALSE(segs->empty()) << p.name;
  }
  // The loop would pass just as well with a path missing, so the number is checked on its own.
  EXPECT_EQ(gamepadArtPaths().size(), 12u);
}

// The outlines pass through the points the artwork is defined by.
TEST(GamepadArt, OutlinesPassThroughTheirPoints) {
  // Collects the point where each segment ends, which is the last of its points: index 0 for a
  // move or line, 1 for a quadratic curve and 2 for a cubic one. The control points before it need
  // not lie on the outline.
  auto ends = [](const artShape& sh) {
    std::vector<FPoint> out;
    for (const svgSeg& s : sh.segs) {
      if (s.Op == svgMoveTo || s.Op == svgLineTo) out.push_back(s.Pts[0]);
      if (s.Op == svgQuadTo) out.push_back(s.Pts[1]);
      if (s.Op == svgCubeTo) out.push_back(s.Pts[2]);
    }
    return out;
  };
  auto has = [&](const artShape& sh, FPoint p) {
    // The expected points have at most two decimals, so a difference of just over 0.01 is accepted
    // as rounding.
    for (FPoint q : ends(sh))
      if (std::abs(q.X - p.X) < 0.011f && std::abs(q.Y - p.Y) < 0.011f) return true;
    return false;
  };
  const gamepadArtwork& a = gamepadArtworkData();
  struct Case {
    const char* name;
    const artShape* sh;
    std::vector<FPoint> pts;
  };
  // The shoulder shapes mirror each other about x = 186, which helps when changing one side: 97.35
  // in LT pairs with 274.65 in RT, and together they make 372.
  const Case cases[] = {
      {"LT",
       &a.LT,
       {{97.35f, 30.34f},
        {108.19f, 28.69f},
        {112.70f, 58.35f},
        {101.86f, 60},
        {84.78f, 47.42f},
        {125.27f, 41.26f}}},
      {"RT",
       &a.RT,
       {{263.81f, 28.69f},
        {274.65f, 30.34f},
        {270.14f, 60},
        {259.30f, 58.35f},
        {246.73f, 41.26f},
        {287.22f, 47.42f}}},
      {"LB",
       &a.LB,
       {{98.64f, 57.45f},
        {149.82f, 49.67f},
        {152.68f, 68.45f},
        {101.50f, 76.24f},
        {90.68f, 68.27f},
        {160.64f, 57.63f}}},
      {"RB",
       &a.RB,
       {{222.18f, 49.67f},
        {273.36f, 57.45f},
        {270.50f, 76.24f},
        {219.32f, 68.45f},
        {211.36f, 57.63f},
        {281.32f, 68.27f}}},
      {"Body",
       &a.Body,
       {{185.8f, 46},
        {311.3f, 68.1f},
        {322.2f, 78.8f},
        {339, 117.5f},
        {366.9f, 209.1f},
        {341.5f, 294},
        {289.1f, 261.3f},
        {278.4f, 240},
        {216.3f, 225.5f},
        {186.6f, 224.7f},
        {155.7f, 225.5f},
        {93.6f, 240},
        {82.9f, 261.3f},
        {30.5f, 294},
        {5.1f, 209.1f},
        {33, 117.5f},
        {49.8f, 78.8f},
        {60.7f, 68.1f}}},
  };
  for (const Case& c : cases)
    for (FPoint p : c.pts) EXPECT_TRUE(has(*c.sh, p)) << c.name << " " << p.X << "," << p.Y;
  EXPECT_EQ(a.LT.off, (FPoint{0.5294f, -1.5881f}));
  EXPECT_EQ(a.RB.off, (FPoint{21.1744f, -6.8817f}));
}

// Builds a snapshot by hand, without a GamepadTestState, so a test can give it value lists of any
// length. The name lists are the defaults whatever those lengths are.
GamepadControllerSnapshot pad(std::vector<int16_t> axes, std::vector<bool> buttons) {
  GamepadControllerSnapshot c;
  c.DeviceID = "d";
  c.Name = "pad";
  c.Axes = std::move(axes);
  c.Buttons = std::move(buttons);
  c.AxisNames = std::make_shared<const std::vector<std::string>>(DefaultAxisNames());
  c.ButtonNames = std::make_shared<const std::vector<std::string>>(DefaultButtonNames());
  return c;
}

TEST(GamepadArt, PartsFromButtonsAndAxes) {
  // The ids are positions in DefaultButtonNames, so 4 means LB and 16 means Xbox. Ids that are not
  // listed stay released.
  auto buttons = [](std::initializer_list<int> ids) {
    std::vector<bool> b(GamepadButtonCount);
    for (int i : ids) b[static_cast<size_t>(i)] = true;
    return b;
  };
  struct Case {
    std::vector<int16_t> axes;
    std::vector<bool> buttons;
    std::vector<gamepadPart> lit;
  };
  const std::vector<int16_t> rest(6);
  // The d-pad axes light a part from 8192 on, while 8191 still counts as rest. Negative X is left
  // and negative Y is up. Buttons 2 and 3 give partY and partX, because the match goes by name and
  // not by number.
  const Case cases[] = {
      {rest, buttons({4}), {partLB}},
      {rest, buttons({16}), {partGuide}},
      {rest, buttons({8, 9}), {partView, partMenu}},
      {rest, buttons({2, 3}), {partY, partX}},
      {{0, 0, 0, 0, 8191, 0}, buttons({}), {}},
      {{0, 0, 0, 0, 8192, 0}, buttons({}), {partDRight}},
      {{0, 0, 0, 0, -8192, 0}, buttons({}), {partDLeft}},
      {{0, 0, 0, 0, 0, -32768}, buttons({}), {partDUp}},
      // An axis never clears what a button lit.
      {{0, 0, 0, 0, 0, 0}, buttons({13}), {partDDown}},
  };
  for (const Case& c : cases) {
    const gamepadArt a = gamepadArtOf(pad(c.axes, c.buttons));
    std::array<bool, gamepadPartCount> want{};
    for (gamepadPart p : c.lit) want[static_cast<size_t>(p)] = true;
    // Compares all parts at once, so one that is lit by mistake fails the case too.
    EXPECT_EQ(a.down, want);
  }
  // Sticks: -32768 is held at -1.
  const gamepadArt a = gamepadArtOf(pad({32767, -32768, 0, 16384, 0, 0}, buttons({})));
  EXPECT_EQ(a.lx, 1);
  EXPECT_EQ(a.ly, -1);
  // 16384 is just over half of 32767, hence the tolerance.
  EXPECT_NEAR(a.ry, 0.5f, 1e-4);
  // Triggers light from axes named so; lists shorter than the values name
  // nothing.
  GamepadControllerSnapshot t = pad({20000, 9000}, {});
  t.AxisNames =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"L2", " Right Trigger "});
  const gamepadArt ta = gamepadArtOf(t);
  EXPECT_TRUE(ta.down[partLT]);
  EXPECT_TRUE(ta.down[partRT]);
  // With both name lists null, neither the large axis values nor the pressed button can be matched
  // to a part, and the result has to equal an untouched gamepadArt.
  t.AxisNames = nullptr;
  t.ButtonNames = nullptr;
  t.Buttons = {true};
  EXPECT_EQ(gamepadArtOf(t), gamepadArt{});
}

TEST(GamepadArt, StickOffsetStaysOnItsCircle) {
  // Full deflection moves a stick by 6.56. On the diagonal, each direction gets 6.56 / √2 =
  // 4.6386, so the stick stays on the circle and does not reach a corner of the square around it.
  EXPECT_EQ(gamepadStickOffset(1, 0), (FPoint{6.56f, 0}));
  const FPoint d = gamepadStickOffset(1, 1);
  EXPECT_NEAR(d.X, 4.6386f, 1e-4);
  EXPECT_NEAR(d.Y, 4.6386f, 1e-4);
  EXPECT_EQ(gamepadStickOffset(0, 0), (FPoint{}));
}

TEST(GamepadArt, ScaleAndSize) {
  auto th = testing::testTheme(ThemeDark);
  struct Case {
    ruvo::image::Point area;
    ruvo::image::Point want;
  };
  // The tighter side sets the scale and the 372 to 302 proportion is kept. An area 300 wide gives
  // a height of 300 * 302 / 372 = 243.5, expected as 243. If either side is zero, the size is zero
  // in both directions.
  const Case cases[] = {
      {{744, 302}, {372, 302}}, {{300, 1000}, {300, 243}}, {{0, 0}, {0, 0}}, {{1000, 0}, {0, 0}}};
  for (const Case& c : cases) {
    ruvo::widget::testing::Window w;
    w.size = c.area;
    const layout::Dimensions d =
        w.frame([&](layout::Context g) { return layoutGamepadArt(g, *th, gamepadArt{}); });
    EXPECT_EQ(d.Size, c.want) << c.area.X << "x" << c.area.Y;
    if (c.want.X == 0) {
      EXPECT_TRUE(view(w.ops).paints.empty());
    }
  }
}

TEST(GamepadArt, SmallLabelsAreLeftOut) {
  auto th = testing::testTheme(ThemeDark);
  const gamepadArtColors col = gamepadArtColorsFor(*th);
  // Draws through artCanvas at exactly the given scale, without fitting to the window, and returns
  // the number of paints. Fewer paints then mean that labels were left out.
  auto labelPaints = [&](float scale) {
    ruvo::widget::testing::Window w;
    w.frame([&](layout::Context g) {
      artCanvas(g, *th, col, scale).draw(gamepadArt{});
      return layout::Dimensions{};
    });
    return view(w.ops).paints.size();
  };
  const size_t full = labelPaints(1);
  // At 0.095 a 10-unit label shrinks to 0.95 while a 12-unit one is still 1.14. At 0.08 the larger
  // one is down to 0.96 as well.
  const size_t noTen = labelPaints(0.095f);  // the four 10-unit labels go
  const size_t noneAt = labelPaints(0.08f);  // and the four 12-unit ones
  EXPECT_LT(noTen, full);
  EXPECT_LT(noneAt, noTen);
}

TEST(GamepadArt, PressedPartsTakeTheAccent) {
  auto th = testing::testTheme(ThemeDark);
  const gamepadArtColors col = gamepadArtColorsFor(*th);
  EXPECT_EQ(col.on, th->Palette.Primary);
  EXPECT_EQ(col.onLine, colorGamepadOnDark);
  EXPECT_EQ(col.well, colorGamepadWellDark);
  // The shift halves the alpha and drops the remainder.
  EXPECT_EQ(col.ring.A, th->Palette.TextSecondary.A >> 1);
  EXPECT_EQ(gamepadArtColorsFor(*testing::testTheme(ThemeLight)).onLine, colorGamepadOnLight);
  // Each call uses a new window and passes no cache, so the count belongs to this one state of the
  // pad.
  auto onFills = [&](const gamepadArt& a) {
    ruvo::widget::testing::Window w;
    w.frame([&](layout::Context g) { return layoutGamepadArt(g, *th, a); });
    return testing::paintsIn(view(w.ops), col.on).size();
  };
  gamepadArt a;
  // With nothing pressed, the accent colour must not occur at all; otherwise the counts below
  // would prove nothing.
  EXPECT_EQ(onFills(a), 0u);
  a.down[partL3] = true;
  EXPECT_EQ(onFills(a), 1u);  // the left cap
  a.lx = 1;                   // deflection alone lights nothing
  a.down[partL3] = false;
  EXPECT_EQ(onFills(a), 0u);
}

TEST(GamepadArt, RecordedOnceWhileNothingChanges) {
  auto th = testing::testTheme(ThemeDark);
  ruvo::widget::testing::Window w;
  w.size = {744, 302};
  // Outlives the single frames; builds counts how often the drawing was recorded.
  gamepadArtCache cache;
  gamepadArt a;
  auto frame = [&] { w.frame([&](layout::Context g) { return layoutGamepadArt(g, *th, a, &cache); }); };
  frame();
  frame();
  EXPECT_EQ(cache.builds, 1);
  const size_t paints = view(w.ops).paints.size();
  // A newly pressed part needs a new recording, but the number of paints stays the same: the part
  // changes colour and nothing is added.
  a.down[partA] = true;
  frame();
  EXPECT_EQ(cache.builds, 2);
  EXPECT_EQ(view(w.ops).paints.size(), paints);
  // The width now limits the drawing, to 300 of its 372 units, so a recording made at the full
  // scale can't be used again.
  w.size = {300, 302};  // a smaller scale
  frame();
  EXPECT_EQ(cache.builds, 3);
}

TEST(GamepadTab, AxisBarFill) {
  struct Case {
    int16_t v;
    axisFill want;
  };
  // The bar is 200 wide and fills from its middle at 100 towards the value. 327 * 100 / 32767 is
  // 0.998 and fills nothing yet, while 328 gives 1.001 and one pixel. On the left, -1 lands at
  // 99.997, which is cut to 99 and so fills a pixel at once.
  const Case cases[] = {{0, {100, 100}}, {327, {100, 100}},   {328, {100, 101}},
                        {-1, {99, 100}}, {32767, {100, 200}}, {-32768, {0, 100}}};
  for (const Case& c : cases) EXPECT_EQ(axisBarFill(c.v, 200), c.want) << c.v;
}

TEST(GamepadTab, AxisBarTick) {
  auto th = testing::testTheme(ThemeDark);
  for (float density : {1.0f, 2.0f}) {
    ruvo::widget::testing::Window w;
    w.pxPerDp = density;
    w.size = {200, 50};
    w.frame([&](layout::Context g) { return GamepadTabStyle{th.get(), nullptr}.layoutAxisBar(g, 0); });
    const auto tick = testing::paintsIn(view(w.ops), colorAxisTick);
    ASSERT_EQ(tick.size(), 1u);
    // The tick is one pixel wide at density 1 and three at density 2. Both are centred on 100.5,
    // and the height doubles from 12 to 24.
    if (density == 1) {
      EXPECT_EQ(tick[0].clip, (Rectangle{{100, 0}, {101, 12}}));
    } else {
      EXPECT_EQ(tick[0].clip, (Rectangle{{99, 0}, {102, 24}}));
    }
  }
}

// Keeps theme, window and state together, so that the open list, the click targets and the focus
// carry over from one frame to the next. click() draws nothing itself: call frame() once before
// it, so that there is something to hit, and once after it, so that the tab can react.
struct gamepadTab {
  std::unique_ptr<Theme> th = testing::testTheme(ThemeDark);
  ruvo::widget::testing::Window w;
  GamepadTestState st;
  gamepadTab() { w.size = {780, 620}; }
  OpsView frame() {
    w.frame([&](layout::Context g) { return GamepadTabStyle{th.get(), &st}.Layout(g); });
    return view(w.ops);
  }
  void click(int x, int y) {
    w.press(static_cast<float>(x), static_cast<float>(y));
    w.release(static_cast<float>(x), static_cast<float>(y));
  }
};

TEST(GamepadTab, NoControllers) {
  gamepadTab t;
  const OpsView v = t.frame();
  // Surface, the centred text and nothing else.
  EXPECT_TRUE(testing::paintsIn(v, t.th->Palette.BgLight).empty());
  const auto text = testing::paintsIn(v, t.th->Palette.TextSecondary);
  ASSERT_FALSE(text.empty());
  // The window is 620 high, so its middle is at 310 and the limits leave 20 on either side.
  EXPECT_GT(text.front().clip.Min.Y, 290);
  EXPECT_LT(text.front().clip.Max.Y, 330);
}

TEST(GamepadTab, PickerOpensSelectsAndCloses) {
  gamepadTab t;
  t.st.RegisterController("one", "First pad", DefaultAxisNames(), DefaultButtonNames());
  t.st.RegisterController("two", "Second pad", DefaultAxisNames(), DefaultButtonNames());
  t.frame();
  // A click target exists for each controller after the first frame, although the list has not
  // been opened yet.
  EXPECT_EQ(t.st.itemClicks.size(), 2u);
  // The picker button: 14 dp in, under the heading, 36 dp high.
  const int buttonY = 14 + 20 + 4 + 18;
  // The button's top edge is at 14 + 20 + 4 = 38, and 18 more gives 56, the middle of its 36 dp.
  t.click(300, buttonY);
  OpsView v = t.frame();
  EXPECT_TRUE(t.st.dropdownOpen);
  // The selected row in PrimaryText, the other in TextPrimary; the list
  // pushes the rest down.
  const auto selRow = testing::paintsIn(v, t.th->Palette.PrimaryText);
  ASSERT_FALSE(selRow.empty());
  // The lower edge of the selected row's first paint. Measuring it from the frame avoids a fixed
  // list position, and 18 below it lies the next row.
  const int rowY = selRow.front().clip.Max.Y;
  // Click the second row, about one row below the first.
  t.click(300, rowY + 18);
  v = t.frame();
  EXPECT_FALSE(t.st.dropdownOpen);
  EXPECT_EQ(t.st.Snapshot().SelectedID, "two");
  // A second click on the button closes an open list.
  t.click(300, buttonY);
  t.frame();
  EXPECT_TRUE(t.st.dropdownOpen);
  t.click(300, buttonY);
  t.frame();
  EXPECT_FALSE(t.st.dropdownOpen);
}

// Picked from the keyboard (Tab to the picker, Return, Tab to a row,
// Return), the list closes with the focus back on the picker's button, shown,
// so that Return opens it again; the row that had it has left the window.
TEST(GamepadTab, AKeyboardPickGivesTheFocusBackToThePicker) {
  gamepadTab t;
  t.st.RegisterController("one", "First pad", DefaultAxisNames(), DefaultButtonNames());
  t.st.RegisterController("two", "Second pad", DefaultAxisNames(), DefaultButtonNames());
  t.frame();
  const ruvo::input::Source src(&t.w.r);
  // Moves the focus one step and draws a frame, so that the tab has seen the change before the
  // next key or check.
  auto tab = [&] {
    t.w.r.MoveFocus(ruvo::key::FocusForward);
    t.frame();
  };
  auto enter = [&] {
    t.w.key(ruvo::key::NameReturn, ruvo::key::State::Press);
    t.w.key(ruvo::key::NameReturn, ruvo::key::State::Release);
    t.frame();
  };
  tab();
  ASSERT_TRUE(src.FocusShown(&t.st.dropdownBtn));
  enter();
  ASSERT_TRUE(t.st.dropdownOpen);
  // The focus starts on the picker's button: the first step goes to row 0 and the second to row 1,
  // whose target is itemClicks[1].
  tab();
  tab();
  ASSERT_TRUE(src.FocusShown(&t.st.itemClicks[1]));
  enter();
  EXPECT_FALSE(t.st.dropdownOpen);
  EXPECT_EQ(t.st.Snapshot().SelectedID, "two");
  // One more frame is drawn after the one that closed the list, and only then is the focus
  // expected on the button.
  t.frame();
  EXPECT_TRUE(src.FocusShown(&t.st.dropdownBtn)) << "the focus is back on the picker";
  enter();
  EXPECT_TRUE(t.st.dropdownOpen) << "Return opens the list again";
}

// A name wider than the picker button stays on the button's one line, cut
// short, instead of wrapping onto a second line that the 36 dp box cuts in
// half.
TEST(GamepadTab, ALongNameStaysOnThePickerButtonsLine) {
  gamepadTab t;
  std::string name = "Tablet";
  while (name.size() < 300) name += " with a name longer than the button";
  t.st.RegisterController("one", name, DefaultAxisNames(), DefaultButtonNames());
  const OpsView v = t.frame();
  // The button: under the 14 dp inset, the heading and its 4 dp gap.
  const int top = 14 + 20 + 4, bottom = top + 36;
  // lowest collects the smallest Y, which is the upper edge of the text, and highest the largest.
  // Each starts at the opposite edge of the box, so that text inside the box replaces both.
  int lowest = bottom, highest = top, hidden = 0;
  for (const Paint& p : testing::paintsIn(v, t.th->Palette.TextPrimary)) {
    if (p.clip.Empty()) {
      hidden++;  // a line clipped away whole
      continue;
    }
    if (p.clip.Min.Y >= bottom) continue;  // the axis names below
    lowest = std::min(lowest, p.clip.Min.Y);
    highest = std::max(highest, p.clip.Max.Y);
    // The text must end before the 14 dp inset at the right of the 780 wide window.
    EXPECT_LE(p.clip.Max.X, 780 - 14);
  }
  EXPECT_EQ(hidden, 0);
  // One line of 15 sp text, inside the box.
  EXPECT_GE(lowest, top);
  EXPECT_LE(highest, bottom);
  // A second line of 15 sp text would need at least 30, so 22 leaves room for just one.
  EXPECT_LE(highest - lowest, 22);
  // The chevron stays where a short name leaves it.
  auto chevron = [](const gamepadTab& tab, const OpsView& ops) {
    // The chevron is taken to be the first paint in this colour beyond x = 700, near the right end
    // of the button. An empty rectangle means that none was found.
    for (const Paint& p : testing::paintsIn(ops, tab.th->Palette.TextSecondary))
      if (p.clip.Min.X > 700) return p.clip;
    return Rectangle{};
  };
  // A second tab with a short name supplies the reference position. It is checked not to be empty,
  // since two missing chevrons would also compare equal.
  gamepadTab named;
  named.st.RegisterController("one", "Tablet", DefaultAxisNames(), DefaultButtonNames());
  const Rectangle want = chevron(named, named.frame());
  ASSERT_FALSE(want.Empty());
  EXPECT_EQ(chevron(t, v), want);
}

TEST(GamepadTab, ShowsTheSelectedControllersAxes) {
  gamepadTab t;
  t.st.RegisterController("one", "First pad", DefaultAxisNames(), DefaultButtonNames());
  t.st.HandleAxisEvent("one", 0, 32767);
  const OpsView v = t.frame();
  // Six axis bars: a full-right fill for the first.
  int tracks = 0;
  // Other surfaces may share this colour, so the bars are recognised by their height of 12.
  for (const Paint& p : testing::paintsIn(v, t.th->Palette.BgLight))
    if (p.clip.Dy() == 12) tracks++;
  EXPECT_EQ(tracks, 6);
  ASSERT_TRUE(t.st.artRender);
  EXPECT_EQ(t.st.artRender->builds, 1);
  t.frame();
  // A second frame with the same values reuses the recording kept in the state. Only the press of
  // button 0 below makes it record again.
  EXPECT_EQ(t.st.artRender->builds, 1);
  t.st.HandleButtonEvent("one", 0, true);
  t.frame();
  EXPECT_EQ(t.st.artRender->builds, 2);
}

}  // namespace
}  // namespace kavrin::ui
