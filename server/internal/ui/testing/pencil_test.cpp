#include "server/internal/ui/testing/pencil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ruvo/io/pointer/pointer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

using namespace std::chrono_literals;
using ruvo::image::Point;
using ruvo::widget::testing::OpsView;
using ruvo::widget::testing::Paint;
using ruvo::widget::testing::view;
namespace layout = ruvo::layout;
namespace pointer = ruvo::pointer;

const base::WallTime kT0 = base::WallTime{} + 1000h;

std::vector<std::vector<chartReading>> readingsOf(const instrument& in) { return in.Readings; }

TEST(PencilGauges, PressureReadingAndFill) {
  auto th = testing::testTheme(ThemeDark);
  struct Case {
    float pressure;
    std::string reading;
    int fillH;  // of a 100 px body; 0: no fill drawn
  };
  const Case cases[] = {
      {-0.2f, "0%", 0}, {1.3f, "100%", 100}, {0.5f, "50%", 50}, {0.009f, "1%", 0}, {0.994f, "99%", 99}};
  for (const Case& c : cases) {
    const pressureBar bar{th.get(), c.pressure, {76, 100}};
    const instrument in = bar.instrument();
    EXPECT_EQ(in.Label, "Pressure");
    ASSERT_EQ(in.Readings.size(), 1u);
    EXPECT_EQ(in.Readings[0], (std::vector<chartReading>{{"", c.reading}})) << c.pressure;
    ruvo::widget::testing::Window w;
    w.frame([&](layout::Context g) {
      bar.draw(g);
      return layout::Dimensions{};
    });
    const auto fill = testing::paintsIn(view(w.ops), th->Palette.Primary);
    if (c.fillH == 0) {
      EXPECT_TRUE(fill.empty()) << c.pressure;
    } else {
      ASSERT_EQ(fill.size(), 1u) << c.pressure;
      EXPECT_EQ(fill[0].clip, (ruvo::image::Rectangle{{0, 100 - c.fillH}, {76, 100}})) << c.pressure;
    }
  }
}

TEST(PencilGauges, TitleStaysOnOneLineAboveItsBody) {
  // An instrument narrower than its title (the pressure bar with a wide
  // desktop font): the body stays level with its neighbours'.
  auto th = testing::testTheme(ThemeDark);
  auto bodyTop = [&](const std::string& label) {
    const instrument in{th.get(), label, {30, 50}, [&](const layout::Context& c) {
                          ruvo::op::paint::FillShape(*c.Ops, th->Palette.Danger,
                                                     ruvo::op::clip::Rect{{0, 0}, {30, 50}}.Op());
                        }};
    ruvo::widget::testing::Window w;
    layout::Dimensions d;
    w.frame([&](layout::Context g) { return d = in.Layout(g); });
    EXPECT_EQ(d.Size.X, 30) << label;
    const auto f = testing::paintsIn(view(w.ops), th->Palette.Danger);
    return f.empty() ? -1 : f[0].clip.Min.Y;
  };
  EXPECT_GT(bodyTop("X"), 0);
  EXPECT_EQ(bodyTop("Pressure"), bodyTop("X"));
}

TEST(PencilGauges, TiltReadings) {
  auto th = testing::testTheme(ThemeDark);
  struct Case {
    float x, y;
    std::string X, Y, angle, held;
  };
  const Case cases[] = {
      {0, 0, "50", "50", "0°", "Upright"},     {0, 90, "50", "100", "90°", "Flat"},
      {10, 0, "59", "50", "0°", "Upright"},    {30, 0, "74", "50", "0°", "Angled"},
      {-45, 0, "17", "50", "180°", "Leaning"}, {60, 0, "90", "50", "0°", "Flat"},
      {90, 90, "85", "85", "45°", "Flat"},     {0, -30, "50", "26", "270°", "Angled"},
  };
  for (const Case& c : cases) {
    const instrument in = tiltPlane{th.get(), c.x, c.y, {104, 104}}.instrument();
    EXPECT_EQ(in.Label, "Tilt");
    const std::vector<std::vector<chartReading>> want{
        {{"X", c.X}, {"Y", c.Y}}, {{"Angle", c.angle}}, {{"Held", c.held}}};
    EXPECT_EQ(readingsOf(in), want) << c.x << "," << c.y;
  }
}

TEST(PencilGauges, ArrowsOfDialAndPlane) {
  auto th = testing::testTheme(ThemeDark);
  auto arrowBounds = [&](auto gauge) {
    ruvo::widget::testing::Window w;
    w.frame([&](layout::Context g) {
      gauge.draw(g);
      return layout::Dimensions{};
    });
    return testing::paintsIn(view(w.ops), th->Palette.Primary);
  };
  // Rotation 90 points straight up from the centre (52, 52); 0 right.
  auto up = arrowBounds(rollDial{th.get(), 90, {104, 104}});
  ASSERT_EQ(up.size(), 1u);
  EXPECT_LT(up[0].clip.Min.Y, 52 - 35);
  EXPECT_GE(up[0].clip.Max.Y, 52);
  EXPECT_LE(up[0].clip.Max.Y, 54);
  EXPECT_EQ((rollDial{th.get(), 90, {}}.instrument().Readings[0][0].value), "90°");
  auto right = arrowBounds(rollDial{th.get(), 0, {104, 104}});
  ASSERT_EQ(right.size(), 1u);
  EXPECT_GT(right[0].clip.Max.X, 52 + 35);
  // The plane: no arrow at a lean of exactly 0.5° or less; straight down at
  // full scale for tilt (0, 90).
  const float halfDegree =
      static_cast<float>(std::tan(0.5 * std::numbers::pi / 180) * 180 / std::numbers::pi) - 1e-4f;
  EXPECT_TRUE(arrowBounds(tiltPlane{th.get(), halfDegree, 0, {104, 104}}).empty());
  auto down = arrowBounds(tiltPlane{th.get(), 0, 90, {104, 104}});
  ASSERT_EQ(down.size(), 1u);
  EXPECT_NEAR(down[0].clip.Max.Y, 52 + 51 + 1, 1);
}

TEST(PencilTrail, AlphaWidthAndHue) {
  struct alphaCase {
    base::Duration age;
    uint8_t want;
  };
  for (const alphaCase& c : {alphaCase{0s, 248}, alphaCase{6400ms, 248}, alphaCase{8s, 144},
                             alphaCase{9990ms, 0}, alphaCase{10s, 0}}) {
    const double a = trailAlpha(kT0 + c.age, kT0);
    EXPECT_EQ(a > 0 ? quantizeU8(255 * a, trailAlphaStep) : 0, c.want) << c.age.count();
  }
  EXPECT_EQ(trailAlpha(kT0 + 10s, kT0), 0);
  struct widthCase {
    float pressure, want;
  };
  for (const widthCase& c : {widthCase{0, 6}, widthCase{1, 69}, widthCase{0.5f, 37.5f}}) {
    EXPECT_EQ(quantizeF32(static_cast<float>(2 * (3 + (35 - 3) * c.pressure)), 1.5f), c.want) << c.pressure;
  }
  EXPECT_EQ(trailHue(1, 48), 0);
  EXPECT_EQ(trailHue(47, 48), 23);
}

std::vector<pencilTrailSample> line(int n, base::WallTime t, float pressure = 0.5f) {
  std::vector<pencilTrailSample> out;
  for (int i = 0; i < n; i++) out.push_back({{static_cast<float>(i * 10), 0}, t, pressure, false});
  return out;
}

TEST(PencilTrail, RunsShareAPathUntilSomethingChanges) {
  // 48 samples of one age and pressure: the hue steps make the runs.
  auto trail = line(48, kT0);
  auto runs = trailRuns(trail, kT0, {}, 35);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().hue, 0);
  EXPECT_EQ(runs.back().hue, 23);
  EXPECT_EQ(runs.front().start, 0);
  EXPECT_EQ(runs.back().end, 47);
  for (size_t i = 1; i < runs.size(); i++) EXPECT_EQ(runs[i].start, runs[i - 1].end);
  EXPECT_EQ(runs.front().alpha, 248);
  EXPECT_EQ(runs.front().width, 37.5f);
  // A second stroke is never joined to the first.
  trail[24].newStroke = true;
  runs = trailRuns(trail, kT0, std::move(runs), 35);
  for (const trailRun& r : runs) EXPECT_FALSE(r.start < 24 && r.end >= 24);
  // One sample: nothing.
  EXPECT_TRUE(trailRuns(line(1, kT0), kT0, {}, 35).empty());
}

TEST(PencilTrail, DecimationKeepsStrokeEnds) {
  std::vector<pencilTrailSample> t;
  for (int i = 0; i < 10; i++) t.push_back({{static_cast<float>(i), 0}, kT0, 0.5f, false});
  t[5].newStroke = true;
  const auto d = decimateTrail(t, {}, 2.5f);
  std::vector<float> xs;
  for (const auto& s : d) xs.push_back(s.pos.X);
  // First, every 3 px, the end of the first stroke (4), the start of the
  // second (5), and the last.
  EXPECT_EQ(xs, (std::vector<float>{0, 3, 4, 5, 8, 9}));
  EXPECT_TRUE(decimateTrail({}, {}, 2.5f).empty());
}

TEST(PencilShadow, Shape) {
  EXPECT_FALSE(penShadow(0, 0, 35));
  const float halfDegree =
      static_cast<float>(std::tan(0.5 * std::numbers::pi / 180) * 180 / std::numbers::pi) - 1e-4f;
  EXPECT_FALSE(penShadow(halfDegree, 0, 35));
  const auto full = penShadow(90, 0, 35);
  ASSERT_TRUE(full);
  EXPECT_NEAR(full->length(), 13.55 * 35, 1e-3);
  EXPECT_NEAR(2 * full->halfW, 1.2 * 35, 1e-4);
  EXPECT_NEAR(full->angle, 0, 1e-6);
  const auto down = penShadow(0, 45, 35);
  ASSERT_TRUE(down);
  EXPECT_NEAR(down->angle, std::numbers::pi / 2, 1e-6);
}

TEST(PencilStats, Text) {
  const PencilStatsResult s{22, 10.25, 30.05, 0.495, 99};
  EXPECT_EQ(pencilStatsText(s, 61.5),
            "22 updates/s    avg: 62 updates/s    pressure: 50%    avg gap: 10.2 px    max gap: 30.1 px");
}

// The Pencil tab alone in a window of the testing window's content size.
struct pencilTab {
  std::unique_ptr<Theme> th = testing::testTheme(ThemeDark);
  ruvo::widget::testing::Window w;
  PencilTestState st;

  pencilTab() { w.size = {780, 620}; }
  OpsView frame() {
    w.frame([&](layout::Context g) {
      st.Update(g);
      return PencilTabStyle{th.get(), &st}.Layout(g);
    });
    return view(w.ops);
  }
  void pen(pointer::Kind k, float x, float y, bool down, float pressure = 0.5f) {
    pointer::Event e = w.ptr(k, x, y);
    e.Source = pointer::Source::Pen;
    e.Buttons = down ? pointer::ButtonPrimary : pointer::Buttons{};
    e.Pressure = pressure;
    st.HandlePointerEvent(e, w.now);
  }
  std::optional<base::WallTime> wakeup() {
    auto [t, ok] = w.r.WakeupTime();
    if (!ok) return std::nullopt;
    return t;
  }
};

TEST(PencilTab, CachesRebuildOnlyWhenTheirKeysChange) {
  pencilTab p;
  p.frame();
  pencilRenderCache& c = *p.st.render;
  EXPECT_EQ(c.dots.builds, 1);
  EXPECT_EQ(c.trailRender.builds, 0);
  EXPECT_FALSE(p.wakeup());  // nothing moves

  p.pen(pointer::Press, 100, 100, true);
  p.pen(pointer::Drag, 150, 100, true);
  p.frame();
  EXPECT_EQ(c.trailRender.builds, 1);
  EXPECT_EQ(p.wakeup(), p.w.now + 16ms);
  // Within one 80 ms step only replays; the next step records again.
  const int64_t step =
      std::chrono::duration_cast<std::chrono::nanoseconds>(p.w.now.time_since_epoch()).count() /
      trailFadeTick.count();
  for (int i = 0; i < 10; i++) {
    p.w.advance(16ms);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(p.w.now.time_since_epoch()).count() /
        trailFadeTick.count();
    p.frame();
    EXPECT_EQ(c.trailRender.builds, 1 + now - step);
  }
  EXPECT_EQ(c.trailRender.builds, 3);  // 160 ms: two more steps
  EXPECT_EQ(c.dots.builds, 1);
  // A new size records the dots once again; a new theme too.
  p.w.size = {700, 600};
  p.frame();
  p.frame();
  EXPECT_EQ(c.dots.builds, 2);
  p.th = testing::testTheme(ThemeLight);
  p.frame();
  EXPECT_EQ(c.dots.builds, 3);
}

TEST(PencilTab, ClearEmptiesOnlyTheChart) {
  pencilTab p;
  p.frame();
  for (int i = 0; i < 4; i++) {
    p.pen(pointer::Drag, 100.0f + 10 * i, 100, true);
    p.w.advance(500ms);
  }
  ASSERT_GE(p.st.Snapshot().GraphSamples.size(), 2u);
  p.frame();
  // The band's Clear sits under the rows at the left.
  bool cleared = false;
  for (int y = 200; y < 330 && !cleared; y += 4) {
    p.w.press(30, static_cast<float>(y));
    p.w.release(30, static_cast<float>(y));
    p.frame();
    cleared = p.st.Snapshot().GraphSamples.empty();
  }
  EXPECT_TRUE(cleared);
  EXPECT_EQ(p.st.Snapshot().Trail.size(), 4u);
}

// Once the pen is gone and the trail has faded, the chart's last point
// still leaves the chart on time: the tab asks for the frame that drops it.
TEST(PencilTab, LastChartPointLeavesWithoutPenEvents) {
  pencilTab p;
  p.frame();
  p.pen(pointer::Press, 100, 100, true);
  p.pen(pointer::Release, 100, 100, false);
  const base::WallTime sampled = p.w.now;
  p.pen(pointer::Leave, 100, 100, false);
  ASSERT_EQ(p.st.Snapshot().GraphSamples.size(), 1u);
  p.frame();
  // The chart spans (780 − 16) / 20 s.
  const base::WallTime leaves = sampled + 38200ms;
  EXPECT_EQ(p.wakeup(), leaves);
  p.w.advance(leaves - p.w.now);
  p.frame();
  EXPECT_TRUE(p.st.Snapshot().GraphSamples.empty());
  EXPECT_FALSE(p.wakeup());
}

// The statistics line leaves 3 s after the trail has gone, though no pen
// event or fading trail draws the window any more.
TEST(PencilTab, StatisticsLeaveOnTimeAfterTheTrail) {
  pencilTab p;
  p.frame();
  const base::WallTime pressed = p.w.now;
  p.pen(pointer::Press, 100, 100, true);
  p.w.advance(100ms);
  p.pen(pointer::Drag, 110, 100, true);
  p.pen(pointer::Release, 110, 100, false);
  p.pen(pointer::Leave, 110, 100, false);
  p.frame();
  EXPECT_EQ(p.wakeup(), p.w.now + 16ms);  // the trail fades
  // The frame in which the stroke's first sample leaves: the statistics of
  // the stroke are kept from there, for 3 s.
  p.w.advance(pressed + 10s - p.w.now);
  p.frame();
  ASSERT_EQ(p.st.Snapshot().Trail.size(), 1u);
  ASSERT_TRUE(p.st.DisplayStats(p.w.now).second);
  const base::WallTime hidden = p.w.now + 3s;
  EXPECT_EQ(p.wakeup(), hidden);
  p.w.advance(3s);
  p.frame();
  EXPECT_FALSE(p.st.DisplayStats(p.w.now).second);
  // Nothing left to hide: the next frame is the chart's, when its one point
  // leaves.
  EXPECT_EQ(p.wakeup(), pressed + 38200ms);
}

TEST(PencilTab, MarkAndShadowFollowTheHoveringPen) {
  pencilTab p;
  p.frame();
  pointer::Event e = p.w.ptr(pointer::Move, 300, 300);
  e.Source = pointer::Source::Pen;
  e.Tilt = {90, 0};
  p.st.HandlePointerEvent(e, p.w.now);
  const OpsView v = p.frame();
  Color shadow = p.th->Palette.TextPrimary;
  shadow.A = pencilShadowAlpha;
  // The mark, then the shadow (a gradient, read back under the mark's
  // colour).
  EXPECT_EQ(testing::paintsIn(v, shadow).size(), 2u);
  // Upright: the mark alone.
  e.Tilt = {0, 0};
  p.st.HandlePointerEvent(e, p.w.now);
  const OpsView v2 = p.frame();
  EXPECT_EQ(testing::paintsIn(v2, shadow).size(), 1u);
  EXPECT_LT(v2.paints.size(), v.paints.size());
}

}  // namespace
}  // namespace kavrin::ui
