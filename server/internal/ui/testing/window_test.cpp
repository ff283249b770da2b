#include "server/internal/ui/testing/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ruvo/io/pointer/pointer.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/testing/keys_tab.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

using namespace std::chrono_literals;
using ruvo::image::Point;
using ruvo::image::Rectangle;
using ruvo::widget::testing::OpsView;
using ruvo::widget::testing::Paint;
using ruvo::widget::testing::view;
namespace pointer = ruvo::pointer;
namespace layout = ruvo::layout;

using testing::fillsIn;
using testing::strokesIn;

// The triangles painted in colour c.
std::vector<ruvo::widget::testing::Triangles> trianglesIn(const OpsView& v, Color c) {
  std::vector<ruvo::widget::testing::Triangles> out;
  for (const auto& t : v.triangles)
    if (t.color == c) out.push_back(t);
  return out;
}

// The Input Testing window at its own size, 1 px per dp.
struct testingWindow {
  std::unique_ptr<Theme> th = testing::testTheme(ThemeDark);
  ruvo::widget::testing::Window w;
  std::unique_ptr<TestingWindowState> st = NewTestingWindowState();
  layout::Dimensions d;

  testingWindow() {
    w.size = {static_cast<int>(TestingWindowWidth), static_cast<int>(TestingWindowHeight)};
    st->Keys->WindowOpened();
  }
  OpsView frame() {
    d = w.frame([&](layout::Context g) {
      st->Update(g);
      return TestingWindowStyle{th.get(), st.get()}.Layout(g);
    });
    return view(w.ops);
  }
  // The next frame the window asked for, if any.
  std::optional<base::WallTime> wakeup() {
    auto [t, ok] = w.r.WakeupTime();
    if (!ok) return std::nullopt;
    return t;
  }
  void click(int x, int y) {
    w.press(static_cast<float>(x), static_cast<float>(y));
    w.release(static_cast<float>(x), static_cast<float>(y));
  }
};

// The tab bar: four equal tabs across the width less 8 dp at each side.
constexpr int kTabW = (780 - 16) / 4;
int tabCentre(TestingTab t) { return 8 + kTabW * static_cast<int>(t) + kTabW / 2; }

TEST(TestingWindow, InitialTab) {
  struct Case {
    std::vector<uint8_t> modes;
    TestingTab want;
  };
  const Case cases[] = {
      {{}, TestingTabMouse},   {{0}, TestingTabMouse}, {{1}, TestingTabMouse},    {{2}, TestingTabGamepad},
      {{3}, TestingTabPencil}, {{7}, TestingTabMouse}, {{3, 0}, TestingTabMouse}, {{2, 2}, TestingTabMouse},
  };
  for (const Case& c : cases) EXPECT_EQ(InitialTestingTab(c.modes), c.want) << c.modes.size();
}

TEST(TestingWindow, NewStateStartsOnMouseWithItsOwnModels) {
  auto st = NewTestingWindowState();
  EXPECT_EQ(st->ActiveTab, TestingTabMouse);
  ASSERT_NE(st->Mouse, nullptr);
  ASSERT_NE(st->Keys, nullptr);
  ASSERT_NE(st->Pencil, nullptr);
  ASSERT_NE(st->Gamepad, nullptr);
  EXPECT_TRUE(st->Gamepad->Snapshot().Controllers.empty());
  EXPECT_TRUE(st->Mouse->trail.empty());
  st->SetTab(TestingTabPencil);
  EXPECT_EQ(st->ActiveTab, TestingTabPencil);
}

TEST(TestingWindow, TabBarIndicatorAndClick) {
  testingWindow tw;
  const Palette& p = tw.th->Palette;
  OpsView v = tw.frame();
  EXPECT_EQ(tw.d.Size, (Point{780, 660}));
  // The whole window on Surface, the 2 dp indicator under the Mouse tab.
  auto bg = fillsIn(v, p.Surface);
  ASSERT_FALSE(bg.empty());
  EXPECT_EQ(bg[0].clip, (Rectangle{{0, 0}, {780, 660}}));
  auto indicator = [&](const OpsView& ops) {
    for (const Paint& f : fillsIn(ops, p.Primary))
      if (f.clip.Dy() == 2) return f.clip;
    return Rectangle{};
  };
  const Rectangle mouse = indicator(v);
  EXPECT_EQ(mouse.Min.X, 8);
  EXPECT_EQ(mouse.Dx(), kTabW);

  // A click on "Keys" switches in the same frame: the Keys content (its
  // empty band) is drawn and the indicator sits under "Keys".
  tw.click(tabCentre(TestingTabKeys), mouse.Min.Y - 10);
  v = tw.frame();
  EXPECT_EQ(tw.st->ActiveTab, TestingTabKeys);
  const Rectangle keys = indicator(v);
  EXPECT_EQ(keys.Min.X, 8 + kTabW);
  EXPECT_EQ(keys.Min.Y, mouse.Min.Y);
  // The Keys model ran its update: its tab holds the key focus.
  EXPECT_TRUE(ruvo::input::Source(&tw.w.r).Focused(&tw.st->Keys->tag));

  // Clicking the active tab changes nothing.
  tw.click(tabCentre(TestingTabKeys), mouse.Min.Y - 10);
  tw.frame();
  EXPECT_EQ(tw.st->ActiveTab, TestingTabKeys);
}

TEST(TestingWindow, LabelsLevelWhetherActiveOrNot) {
  testingWindow tw;
  const Palette& p = tw.th->Palette;
  // "Keys" inactive (TextSecondary, in its tab's column) and active
  // (PrimaryText): its glyphs sit on the same rows (within the semi-bold
  // outline's pixel).
  auto keysGlyphs = [&](const OpsView& v, Color c) {
    Rectangle r{{1 << 20, 1 << 20}, {0, 0}};
    for (const Paint& f : testing::paintsIn(v, c)) {
      if (f.clip.Max.Y > 45 || f.clip.Min.X < 8 + kTabW || f.clip.Max.X > 8 + 2 * kTabW) continue;
      r.Min.Y = std::min(r.Min.Y, f.clip.Min.Y);
      r.Max.Y = std::max(r.Max.Y, f.clip.Max.Y);
    }
    return r;
  };
  const Rectangle inactive = keysGlyphs(tw.frame(), p.TextSecondary);
  tw.st->SetTab(TestingTabKeys);
  const Rectangle active = keysGlyphs(tw.frame(), p.PrimaryText);
  ASSERT_LT(inactive.Min.Y, inactive.Max.Y);
  ASSERT_LT(active.Min.Y, active.Max.Y);
  EXPECT_NEAR(active.Min.Y, inactive.Min.Y, 1);
  EXPECT_NEAR(active.Max.Y, inactive.Max.Y, 1);
}

TEST(TestingWindow, OnlyTheActiveTabDrainsItsInput) {
  testingWindow tw;
  tw.st->SetTab(TestingTabGamepad);
  tw.frame();
  // A key typed while the Gamepad tab is shown is not recorded; on the Keys
  // tab it is.
  tw.w.key("A", ruvo::key::State::Press);
  tw.frame();
  EXPECT_TRUE(tw.st->Keys->snapshotAt(tw.w.now).Log.empty());
  tw.st->SetTab(TestingTabKeys);
  tw.frame();
  tw.w.key("A", ruvo::key::State::Press);
  tw.frame();
  const auto log = tw.st->Keys->snapshotAt(tw.w.now).Log;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (KeyLogEntry{30, true}));
}

// Tab and Shift+Tab come from the window as keys that move the focus unless
// a receiver takes them: on the Keys tab they are recorded like any other
// key, press and release, and the window has no focus to move.
TEST(TestingWindow, KeysTabRecordsTabPresses) {
  testingWindow tw;
  tw.st->SetTab(TestingTabKeys);
  tw.frame();
  tw.frame();
  const ruvo::key::Modifiers shift = ruvo::key::ModShift;
  for (const auto mods : {ruvo::key::Modifiers{}, shift}) {
    tw.w.r.Queue(ruvo::input::SystemEvent{ruvo::key::Event{ruvo::key::NameTab, mods, ruvo::key::State::Press}});
    EXPECT_TRUE(tw.w.r.WakeupTime().second) << "the press was left to move the focus";
    tw.w.key(ruvo::key::NameTab, ruvo::key::State::Release, mods);
    tw.frame();
  }
  const auto log = tw.st->Keys->snapshotAt(tw.w.now).Log;
  const std::vector<KeyLogEntry> want{{15, false}, {15, true}, {15, false}, {15, true}};
  EXPECT_EQ(log, want);
  EXPECT_TRUE(ruvo::input::Source(&tw.w.r).Focused(&tw.st->Keys->tag));
}

// ---- Mouse model ----

TEST(MouseModel, TrailRatesCountPoints) {
  MouseTestState m;
  const base::WallTime t0 = base::WallTime{} + 100h;
  m.RecordTrail({1, 1}, t0);
  EXPECT_EQ(m.TrailStats().UpdatesPerSec, 0);
  m.RecordTrail({2, 1}, t0 + 500ms);
  EXPECT_EQ(m.TrailStats().UpdatesPerSec, 4);  // two points in half a second
  // Points of one frame share its time; a zero span gives 0.
  MouseTestState same;
  same.RecordTrail({1, 1}, t0);
  same.RecordTrail({2, 2}, t0);
  EXPECT_EQ(same.TrailStats().UpdatesPerSec, 0);
}

TEST(MouseModel, TrailTakesDistinctPositionsInsideTheCanvas) {
  MouseTestState m;
  const base::WallTime t = base::WallTime{} + 100h;
  // Before the first layout every position counts as inside.
  m.RecordTrail({5000, -3}, t);
  EXPECT_EQ(m.trail.size(), 1u);
  m.trail.clear();
  m.canvas = {100, 80};
  struct Case {
    ruvo::f32::Point p;
    size_t want;
  };
  const Case cases[] = {{{50, 50}, 1},  {{50, 50}, 1}, {{150, 50}, 1},
                        {{100, 80}, 2}, {{0, 0}, 3},   {{-0.5f, 0}, 3}};
  for (const Case& c : cases) {
    m.RecordTrail(c.p, t);
    EXPECT_EQ(m.trail.size(), c.want) << c.p.X << "," << c.p.Y;
  }
}

TEST(MouseModel, ScrollDirectionSumsTheLastHalfSecond) {
  const base::WallTime t = base::WallTime{} + 100h;
  MouseTestState m;
  m.RecordScroll({0, 5}, t);
  m.RecordScroll({0, -5}, t + 100ms);
  m.UpdateScrollDir(t + 100ms);
  EXPECT_EQ(m.ScrollDir, (ruvo::f32::Point{}));  // opposite scrolls cancel
  m.RecordScroll({3, 0}, t + 200ms);
  m.UpdateScrollDir(t + 200ms);
  EXPECT_EQ(m.ScrollDir, (ruvo::f32::Point{1, 0}));
  // 500 ms after the first two only the rightward one is left; after it too
  // nothing.
  m.UpdateScrollDir(t + 500ms);
  EXPECT_EQ(m.scrollHistory.size(), 2u);
  m.UpdateScrollDir(t + 700ms);
  EXPECT_TRUE(m.scrollHistory.empty());
  EXPECT_EQ(m.ScrollDir, (ruvo::f32::Point{}));
}

TEST(MouseModel, PressLingersFiftyMilliseconds) {
  MouseTestState m;
  const base::WallTime t = base::WallTime{} + 100h;
  m.LeftPressed = true;
  m.Press(t);
  m.LeftPressed = false;  // released at once
  EXPECT_TRUE(m.VisualPressed(t + 49ms));
  EXPECT_TRUE(m.VisualLeftPressed(t + 49ms));
  EXPECT_FALSE(m.VisualRightPressed(t + 49ms));
  EXPECT_FALSE(m.VisualPressed(t + 50ms));
  EXPECT_FALSE(m.VisualLeftPressed(t + 50ms));
}

TEST(MouseModel, ChartTakesAPointEveryHalfSecondWhileTheTrailMoves) {
  MouseTestState m;
  const base::WallTime t = base::WallTime{} + 100h;
  m.RecordTrail({1, 1}, t);
  m.PruneTrail(t);
  EXPECT_TRUE(m.graph.samples.empty());  // one point: no rate yet
  m.RecordTrail({2, 1}, t + 250ms);
  m.PruneTrail(t + 250ms);
  ASSERT_EQ(m.graph.samples.size(), 1u);
  EXPECT_EQ(m.graph.samples[0].ups, 8);
  m.RecordTrail({3, 1}, t + 500ms);
  m.PruneTrail(t + 500ms);
  EXPECT_EQ(m.graph.samples.size(), 1u);  // not yet due
  m.RecordTrail({4, 1}, t + 750ms);
  m.PruneTrail(t + 750ms);
  EXPECT_EQ(m.graph.samples.size(), 2u);
  // Resting: the frame that empties the trail still takes its figure from
  // it; after that the chart gets nothing.
  m.PruneTrail(t + 1750ms);
  EXPECT_TRUE(m.trail.empty());
  EXPECT_EQ(m.graph.samples.size(), 3u);
  m.PruneTrail(t + 2500ms);
  EXPECT_EQ(m.graph.samples.size(), 3u);
}

// ---- Mouse tab ----

// The canvas lies below the chart band; a point well inside it.
struct mouseTab : testingWindow {
  int canvasTop = 0;
  mouseTab() {
    frame();
    canvasTop = tw_canvasTop();
  }
  int tw_canvasTop() {
    // The canvas's Surface fill is the one that reaches the bottom edge below
    // the band.
    for (const Paint& f : fillsIn(view(w.ops), th->Palette.Surface))
      if (f.clip.Min.Y > 0 && f.clip.Max.Y == 660) return f.clip.Min.Y;
    return -1;
  }
};

TEST(MouseTab, PointerMovesDrawTrailAndHoverCircle) {
  mouseTab m;
  ASSERT_GT(m.canvasTop, 100);
  EXPECT_EQ(m.st->Mouse->canvas, (Point{780, 660 - m.canvasTop}));
  EXPECT_FALSE(m.wakeup());  // nothing moves: no frames asked for

  m.w.advance(16ms);
  m.w.move(100, static_cast<float>(m.canvasTop + 100));
  m.w.move(140, static_cast<float>(m.canvasTop + 120));
  OpsView v = m.frame();
  const MouseTestState& s = *m.st->Mouse;
  EXPECT_TRUE(s.Hovering);
  EXPECT_EQ(s.HoverPos, (ruvo::f32::Point{140, 120}));  // canvas coordinates
  ASSERT_EQ(s.trail.size(), 2u);
  // One 12 px wide segment in the trail's first hue (2 × 1 / 2 is a whole
  // turn: red), fully opaque at age 0: a band from (100, 100) to (140, 120)
  // reaching 6 px to either side (and the half pixel its edges fade over);
  // the hover ring around the pointer.
  const auto seg = trianglesIn(v, trailSegmentColor(1, 2, 1));
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_EQ(seg[0].vertices.size(), 6u);  // one quadrilateral
  EXPECT_EQ(seg[0].Bounds(), (Rectangle{{97, m.canvasTop + 94}, {143, m.canvasTop + 126}}));
  const auto ring = strokesIn(v, colorHoverStroke);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].clip.Min, (Point{140 - 17, m.canvasTop + 120 - 17}));
  EXPECT_TRUE(fillsIn(v, colorHoverFill).empty());
  // The trail fades: frames every 16 ms.
  EXPECT_EQ(m.wakeup(), m.w.now + 16ms);

  // Half a second later the segment is at half alpha; after a second gone.
  m.w.advance(500ms);
  v = m.frame();
  EXPECT_EQ(trianglesIn(v, trailSegmentColor(1, 2, 0.5)).size(), 1u);
  m.w.advance(500ms);
  v = m.frame();
  EXPECT_TRUE(m.st->Mouse->trail.empty());
}

TEST(MouseTab, QuickClickShowsPressedForFiftyMilliseconds) {
  mouseTab m;
  const float y = static_cast<float>(m.canvasTop + 60);
  m.w.move(300, y);
  m.frame();
  m.w.advance(16ms);
  m.click(300, static_cast<int>(y));
  OpsView v = m.frame();
  EXPECT_FALSE(m.st->Mouse->AnyButtonPressed());
  EXPECT_EQ(fillsIn(v, colorHoverFill).size(), 1u);
  EXPECT_EQ(fillsIn(v, colorButtonPressed).size(), 1u);  // the left button lit
  ASSERT_TRUE(m.wakeup());
  m.w.advance(50ms);
  v = m.frame();
  EXPECT_TRUE(fillsIn(v, colorHoverFill).empty());
  EXPECT_TRUE(fillsIn(v, colorButtonPressed).empty());
}

TEST(MouseTab, ScrollArrowPointsAlongTheScroll) {
  mouseTab m;
  pointer::Event e = m.w.ptr(pointer::Scroll, 200, static_cast<float>(m.canvasTop + 50));
  e.Scroll = {4, 0};
  m.w.r.Queue(e);
  const OpsView v = m.frame();
  EXPECT_EQ(m.st->Mouse->ScrollDir, (ruvo::f32::Point{1, 0}));
  // The shaft and the head, stroked 2.5 px in Primary, right of the centre.
  const auto arrow = strokesIn(v, m.th->Palette.Primary);
  std::vector<Paint> thick;
  for (const Paint& a : arrow)
    if (a.stroke == 2.5f) thick.push_back(a);
  ASSERT_EQ(thick.size(), 2u);
  const mouseMetrics mm = computeMouseMetrics(m.st->Mouse->canvas);
  const float left = (780 - (mm.gap + mm.mouseW + 2 * mm.scrollR)) / 2;
  const float sx = left + mm.mouseW + mm.gap + mm.scrollR;
  EXPECT_NEAR(thick[0].clip.Min.X, sx, 3);
  EXPECT_NEAR(thick[0].clip.Max.X, sx + 0.85f * mm.scrollR, 3);
}

// ---- charts ----

TEST(MouseTab, ChartIsRecordedOnceAndScrolls) {
  mouseTab m;
  MouseTestState& s = *m.st->Mouse;
  const base::WallTime t = m.w.now;
  s.graph.add(t - 2s, {t - 2s, 10});
  s.graph.add(t - 1s, {t - 1s, 20});
  // Counted from here: the empty chart of the first frame was recorded too.
  const int frames0 = s.chart.frameBuilds, lines0 = s.chart.lineBuilds;
  OpsView v = m.frame();
  EXPECT_EQ(s.chart.frameBuilds, frames0 + 1);
  EXPECT_EQ(s.chart.lineBuilds, lines0 + 1);
  // The line: 2 px in Primary, its newest point 20 px left of the right edge.
  auto line = [&](const OpsView& ops) {
    for (const Paint& p : strokesIn(ops, m.th->Palette.Primary))
      if (p.stroke == 2) return p;
    return Paint{};
  };
  const Paint l0 = line(v);
  ASSERT_EQ(l0.stroke, 2);
  // The band asks for frames while its line scrolls.
  EXPECT_EQ(m.wakeup(), m.w.now + 16ms);

  m.w.advance(500ms);
  v = m.frame();
  EXPECT_EQ(s.chart.frameBuilds, frames0 + 1);
  EXPECT_EQ(s.chart.lineBuilds, lines0 + 1);  // replayed, moved 10 px left
  const Paint l1 = line(v);
  EXPECT_NEAR(l1.t.Elems().ox - l0.t.Elems().ox, -10, 1e-3);

  // A new point records the line again; the frame stays.
  s.graph.add(m.w.now, {m.w.now, 15});
  m.frame();
  EXPECT_EQ(s.chart.lineBuilds, lines0 + 2);
  EXPECT_EQ(s.chart.frameBuilds, frames0 + 1);
  // A value outside the range records the frame and labels again.
  s.graph.add(m.w.now + 1ms, {m.w.now + 1ms, 500});
  m.frame();
  EXPECT_EQ(s.chart.frameBuilds, frames0 + 2);
}

TEST(MouseTab, ClearEmptiesTheChart) {
  mouseTab m;
  MouseTestState& s = *m.st->Mouse;
  s.graph.add(m.w.now - 1s, {m.w.now - 1s, 10});
  s.graph.add(m.w.now, {m.w.now, 20});
  m.frame();
  // The single chart's Clear sits at the right end of its reading row.
  const auto& hist = s.ClearClick;
  (void)hist;
  bool found = false;
  for (int x = 779; x > 600 && !found; x -= 10) {
    for (int y = 150; y < m.canvasTop && !found; y += 4) {
      m.click(x, y);
      m.frame();
      found = s.graph.samples.empty();
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(s.graph.last == base::WallTime{});
}

TEST(ChartBand, WithoutPointsNothingAsksForFrames) {
  mouseTab m;
  MouseTestState& s = *m.st->Mouse;
  s.graph.add(m.w.now, {m.w.now, 10});  // one point: no line, nothing moves
  m.frame();
  // No frames every 16 ms: only the one in which the point leaves the chart,
  // (780 − 16) / 20 s after it was taken.
  EXPECT_EQ(m.wakeup(), m.w.now + 38200ms);
}

// The last point of a chart whose line has scrolled away leaves on time,
// though the band no longer asks for frames: its readings do not stay.
TEST(ChartBand, LastPointLeavesWithoutOtherInput) {
  mouseTab m;
  MouseTestState& s = *m.st->Mouse;
  const base::Duration span = 38200ms;
  const base::WallTime t0 = m.w.now - 38s, t1 = m.w.now - 37500ms;
  s.graph.add(t0, {t0, 10});
  s.graph.add(t1, {t1, 20});
  m.frame();
  EXPECT_EQ(m.wakeup(), m.w.now + 16ms);  // the line scrolls
  m.w.advance(300ms);
  m.frame();
  ASSERT_EQ(s.graph.samples.size(), 1u);  // no line left
  ASSERT_EQ(m.wakeup(), t1 + span);
  m.w.advance(t1 + span - m.w.now);
  m.frame();
  EXPECT_TRUE(s.graph.samples.empty());  // the readings show "—" again
  EXPECT_FALSE(m.wakeup());
}

TEST(ChartBand, SeveralCardsPutClearUnderTheRows) {
  auto th = testing::testTheme(ThemeLight);
  ruvo::widget::testing::Window w;
  w.size = {780, 400};
  ruvo::widget::Clickable clear;
  const std::vector<graphSample> none;
  layout::Dimensions d = w.frame([&](layout::Context g) {
    chartBandStyle band{th.get(), &clear, nullptr, {}, 104};
    auto fixed = [&](int wd) {
      return bandItem{wd, [&](Point size) {
                        instrument in;
                        in.Theme = th.get();
                        in.Label = "Tilt";
                        in.Size = size;
                        in.Readings = {{{"X", "50"}}};
                        return in;
                      }};
    };
    band.Rows = {
        {chartItem(th.get(), seriesOf("Updates per second", none, [](const graphSample& p) { return p.ups; }),
                   g),
         fixed(76), fixed(104)}};
    return band.Layout(g);
  });
  // Band: 8 dp around the panel, the row (title, 4, body 104, 6, readings),
  // the Clear button under it and the separator.
  EXPECT_EQ(d.Size.X, 780);
  const OpsView v = view(w.ops);
  const auto sep = fillsIn(v, th->Palette.SeparatorDark);
  ASSERT_FALSE(sep.empty());
  EXPECT_EQ(sep.back().clip, (Rectangle{{0, d.Size.Y - 1}, {780, d.Size.Y}}));
  // The chart's frame spans what the fixed cards leave: 764 − 16 − 180.
  const auto frames = strokesIn(v, th->Palette.Separator);
  ASSERT_FALSE(frames.empty());
  EXPECT_NEAR(frames[0].clip.Min.X, 8, 1);
  EXPECT_NEAR(frames[0].clip.Max.X, 8 + 764 - 16 - 180, 1);
  // Clear under the rows, at the left: its text in PrimaryText.
  const auto txt = testing::paintsIn(v, th->Palette.PrimaryText);
  ASSERT_FALSE(txt.empty());
  EXPECT_LT(txt[0].clip.Min.X, 60);
}

TEST(Charts, RainbowRamp) {
  struct Case {
    double t;
    Color want;
  };
  const Case cases[] = {
      {0, {255, 0, 0, 255}},     {1.0 / 6, {255, 255, 0, 255}}, {0.25, {127, 255, 0, 255}},
      {0.5, {0, 255, 255, 255}}, {2.0 / 3, {0, 0, 255, 255}},   {-0.25, {127, 0, 255, 255}},
      {1.5, {0, 255, 255, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(rainbowColor(c.t), c.want) << c.t;
}

// ---- Keys tab ----

struct keysTab : testingWindow {
  keysTab() { st->SetTab(TestingTabKeys); }
};

TEST(KeysTab, EmptyTextsAndHint) {
  keysTab k;
  const OpsView v = k.frame();
  const auto band = fillsIn(v, k.th->Palette.BgLight);
  ASSERT_FALSE(band.empty());
  // The band: SpaceM above, 52 dp of content, SpaceS below.
  Rectangle b;
  for (const Paint& p : band)
    if (p.clip.Dx() == 780) b = p.clip;
  EXPECT_EQ(b.Dy(), 14 + 52 + 8);
  EXPECT_FALSE(k.wakeup());
}

TEST(KeysTab, PillsHeldThenFadedThenGone) {
  keysTab k;
  base::FakeClock clock;
  KeysTestState keys(clock);
  keys.WindowOpened();
  k.st->Keys = &keys;
  k.frame();
  clock.SetWall(k.w.now);
  keys.HandleKeyEvent(30, true);  // A
  keys.HandleKeyEvent(42, true);  // L-Shift
  const keysTabColors c = keysColorsFor(*k.th);
  OpsView v = k.frame();
  // Modifier first: the L-Shift pill left of the A pill.
  const auto mod = fillsIn(v, c.modBg);
  const auto key = fillsIn(v, c.keyBg);
  ASSERT_EQ(mod.size(), 1u);
  ASSERT_EQ(key.size(), 1u);
  EXPECT_LT(mod[0].clip.Max.X, key[0].clip.Min.X);
  EXPECT_EQ(mod[0].clip.Min.X, 14);
  EXPECT_EQ(key[0].clip.Min.X - mod[0].clip.Max.X, 4);
  EXPECT_EQ(strokesIn(v, c.modBorder).size(), 1u);
  EXPECT_FALSE(k.wakeup());

  // Released within 200 ms: faded until 200 ms after the press.
  keys.HandleKeyEvent(30, false);
  keys.HandleKeyEvent(42, false);
  k.w.advance(100ms);
  v = k.frame();
  EXPECT_EQ(fillsIn(v, c.recentBg).size(), 2u);
  EXPECT_EQ(k.wakeup(), k.w.now + 16ms);
  k.w.advance(100ms);
  v = k.frame();
  EXPECT_TRUE(fillsIn(v, c.recentBg).empty());
  EXPECT_FALSE(k.wakeup());
}

TEST(KeysTab, LogRowsFitTheArea) {
  struct Case {
    int events;
    int rows;
  };
  keysTab k;
  k.frame();
  // The log's area: the window less the tab bar, the band and the hint.
  for (const Case& c : {Case{2, 2}, Case{100, -1}}) {
    keysTab t;
    for (int i = 0; i < c.events; i++)
      t.st->Keys->HandleKeyEvent(static_cast<uint16_t>(200 + i % 2), i % 4 < 2);
    const OpsView v = t.frame();
    // Odd rows are BgLight bands 22 px high across the width.
    int odd = 0;
    for (const Paint& p : fillsIn(v, t.th->Palette.BgLight))
      if (p.clip.Dy() == 22 && p.clip.Dx() == 780) odd++;
    if (c.rows >= 0) {
      EXPECT_EQ(odd, c.rows / 2) << c.events;
    } else {
      EXPECT_GT(odd, 5);
      EXPECT_LT(odd, 50);
    }
  }
}

// However many rows fit, a full log keeps to its area: the tab is as high as
// it is given and its hint keeps its place and its 8 dp below.
TEST(KeysTab, FullLogKeepsTheHintInPlace) {
  auto th = testing::testTheme(ThemeDark);
  ruvo::widget::testing::Window w;
  auto hintBottom = [&](const OpsView& v) {
    int bottom = -1;  // the hint is the last text in TextSecondary
    for (const Paint& p : testing::paintsIn(v, th->Palette.TextSecondary)) bottom = p.clip.Max.Y;
    return bottom;
  };
  // Every remainder of the log's height by the 22 px row.
  for (int h = 500; h < 522; h++) {
    KeysTestState k;
    k.WindowOpened();
    w.size = {780, h};
    w.frame([&](layout::Context g) { return KeysTabStyle{th.get(), &k}.Layout(g); });
    const int emptyBottom = hintBottom(view(w.ops));
    for (int i = 0; i < 100; i++) k.HandleKeyEvent(static_cast<uint16_t>(30 + i % 2), i % 4 < 2);
    const layout::Dimensions d =
        w.frame([&](layout::Context g) { return KeysTabStyle{th.get(), &k}.Layout(g); });
    EXPECT_EQ(d.Size.Y, h);
    EXPECT_EQ(hintBottom(view(w.ops)), emptyBottom) << "area " << h;
    EXPECT_LE(emptyBottom, h - 8) << "area " << h;
  }
}

TEST(KeysTab, UnnamedCodeAndRowColours) {
  keysTab k;
  k.st->Keys->HandleKeyEvent(200, true);
  k.st->Keys->HandleKeyEvent(200, false);
  const keysTabColors c = keysColorsFor(*k.th);
  const OpsView v = k.frame();
  // Newest first: the release (red arrow) on the Surface row, then the press.
  EXPECT_FALSE(testing::paintsIn(v, c.arrowRelease).empty());
  EXPECT_FALSE(testing::paintsIn(v, c.arrowPress).empty());
  EXPECT_LT(testing::paintsIn(v, c.arrowRelease)[0].clip.Min.Y,
            testing::paintsIn(v, c.arrowPress)[0].clip.Min.Y);
  EXPECT_EQ(KeyName(200), "Key 200");
}

TEST(KeysTab, ColoursFollowTheMode) {
  auto dark = testing::testTheme(ThemeDark);
  auto light = testing::testTheme(ThemeLight);
  const keysTabColors d = keysColorsFor(*dark), l = keysColorsFor(*light);
  EXPECT_EQ(d.keyText, (Color{75, 162, 255, 255}));
  EXPECT_EQ(l.keyText, (Color{0, 94, 204, 255}));
  EXPECT_EQ(d.modText, (Color{255, 159, 10, 255}));
  EXPECT_EQ(l.modText, (Color{148, 90, 0, 255}));
  EXPECT_EQ(d.arrowPress, dark->Palette.Online);
  EXPECT_EQ(l.arrowPress, (Color{32, 124, 56, 255}));
  EXPECT_EQ(d.keyBg, l.keyBg);
  EXPECT_EQ(d.recentText, dark->Palette.TextSecondary);
  EXPECT_EQ(d.arrowRelease, dark->Palette.DangerText);
}

TEST(KeysTab, WindowKeysMapThroughToolkitNames) {
  keysTab k;
  k.frame();
  k.w.key("Shift", ruvo::key::State::Press);
  k.w.key("⏎", ruvo::key::State::Press);
  k.w.key("NoSuchKey", ruvo::key::State::Press);
  k.frame();
  const auto snap = k.st->Keys->snapshotAt(k.w.now);
  EXPECT_EQ(snap.Held, (std::vector<uint16_t>{42, 28}));
  EXPECT_EQ(snap.TotalEvents, 2);
}

}  // namespace
}  // namespace kavrin::ui
