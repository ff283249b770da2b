#include "server/internal/ui/testing/pencil_model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ruvo/io/event/event.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/widget/window_testing.h"

namespace kavrin::ui {
namespace {

using namespace std::chrono_literals;
namespace pointer = ruvo::pointer;

// Frame times: a fixed start well after the epoch plus an offset.
const base::WallTime t0 = base::WallTime{} + std::chrono::hours(24 * 365 * 50);
base::WallTime at(base::Duration d) { return t0 + d; }

pointer::Event pen(pointer::Kind kind, float x, float y, bool down, float pressure = 0.5f) {
  pointer::Event e;
  e.Kind = kind;
  e.Source = pointer::Source::Pen;
  e.Position = {x, y};
  if (down) e.Buttons = pointer::ButtonPrimary;
  e.Pressure = pressure;
  return e;
}

TEST(PencilTilt, MaxLean) {
  EXPECT_NEAR(pencilMaxLean, 57.51836340947025, 1e-12);
  EXPECT_NEAR(tiltAngles(90, 0).first, pencilMaxLean, 1e-12);
}

TEST(PencilTilt, Angles) {
  struct tc {
    float x, y;
    double lean, azimuth;
  };
  std::vector<tc> cases = {
      {0, 0, 0, 0},
      {90, 0, 57.51836340947025, 0},
      {0, 90, 57.51836340947025, 90},
      {-45, 0, 38.146025987222544, 180},
      {0, -30, 27.63649933385704, 270},
      {30, 40, 41.110052861474614, 53.13010235415598},  // one length of 50°
      {-30, -40, 41.110052861474614, 233.13010235415598},
      {90, 90, 65.76471933564618, 45},
  };
  for (const auto& c : cases) {
    auto [lean, az] = tiltAngles(c.x, c.y);
    EXPECT_NEAR(lean, c.lean, 1e-6) << c.x << "," << c.y;
    EXPECT_NEAR(az, c.azimuth, 1e-6) << c.x << "," << c.y;
    EXPECT_GE(az, 0);
    EXPECT_LT(az, 360);
  }
}

TEST(PencilTilt, Vector) {
  struct tc {
    float x, y;
    float vx, vy;
  };
  const float r45 = static_cast<float>(38.146025987222544 / 57.51836340947025);
  const float h = static_cast<float>(std::sqrt(0.5));
  std::vector<tc> cases = {
      {0, 0, 0, 0},       {90, 0, 1, 0},     {0, 90, 0, 1},
      {-90, 0, -1, 0},    {-45, 0, -r45, 0}, {90, 90, h, h},  // beyond the full scale: length limited to 1
      {-90, -90, -h, -h},
  };
  for (const auto& c : cases) {
    auto v = tiltVector(c.x, c.y);
    EXPECT_NEAR(v.X, c.vx, 1e-6) << c.x << "," << c.y;
    EXPECT_NEAR(v.Y, c.vy, 1e-6) << c.x << "," << c.y;
    EXPECT_LE(std::hypot(v.X, v.Y), 1.0f + 1e-6f);
  }
}

TEST(PencilTilt, LeanWords) {
  struct tc {
    double lean;
    std::string_view word;
  };
  std::vector<tc> cases = {
      {0, "Upright"},  {9.99, "Upright"},  {10, "Angled"}, {29.99, "Angled"},
      {30, "Leaning"}, {44.99, "Leaning"}, {45, "Flat"},   {pencilMaxLean, "Flat"},
  };
  for (const auto& c : cases) EXPECT_EQ(leanWord(c.lean), c.word) << c.lean;
}

TEST(PencilModel, PenFieldsAndRange) {
  PencilTestState s;
  auto e = pen(pointer::Move, 10, 20, false, 0);
  e.Tilt = {12, -7};
  e.Rotation = 270;
  e.Eraser = true;
  s.HandlePointerEvent(e, at(0ms));
  auto snap = s.Snapshot();
  EXPECT_TRUE(snap.InRange);
  EXPECT_TRUE(snap.Hovering);
  EXPECT_FALSE(snap.Touching);
  EXPECT_TRUE(snap.Eraser);
  EXPECT_EQ(snap.HoverPos, (ruvo::f32::Point{10, 20}));
  EXPECT_EQ(snap.TiltX, 12);
  EXPECT_EQ(snap.TiltY, -7);
  EXPECT_EQ(snap.Rotation, 270);
  EXPECT_TRUE(snap.Trail.empty());  // hovering draws nothing

  auto press = pen(pointer::Press, 11, 20, true, 0.7f);
  press.Eraser = true;
  press.Rotation = 90;
  s.HandlePointerEvent(press, at(10ms));
  snap = s.Snapshot();
  EXPECT_TRUE(snap.Touching);
  EXPECT_FLOAT_EQ(snap.Pressure, 0.7f);
  ASSERT_EQ(snap.Trail.size(), 1u);
  EXPECT_FALSE(snap.Trail[0].newStroke);  // the first sample of an empty trail
  EXPECT_EQ(snap.Trail[0].t, at(10ms));

  // Leave ends the range and hides the mark; the trail stays.
  s.HandlePointerEvent(pen(pointer::Leave, 11, 20, false), at(20ms));
  snap = s.Snapshot();
  EXPECT_FALSE(snap.InRange);
  EXPECT_FALSE(snap.Hovering);
  EXPECT_FALSE(snap.Touching);
  EXPECT_EQ(snap.Pressure, 0);
  EXPECT_EQ(snap.Trail.size(), 1u);
  // Only the range fields change.
  EXPECT_TRUE(snap.Eraser);
  EXPECT_EQ(snap.Rotation, 90);
}

TEST(PencilModel, OtherSourcesIgnoredButCancelFromAny) {
  PencilTestState s;
  s.HandlePointerEvent(pen(pointer::Press, 1, 1, true, 0.4f), at(0ms));
  for (auto src : {pointer::Source::Mouse, pointer::Source::Touch}) {
    for (auto kind : {pointer::Press, pointer::Move, pointer::Drag, pointer::Leave, pointer::Release}) {
      auto e = pen(kind, 50, 50, true, 1);
      e.Source = src;
      s.HandlePointerEvent(e, at(5ms));
    }
  }
  auto snap = s.Snapshot();
  EXPECT_TRUE(snap.InRange);
  EXPECT_TRUE(snap.Touching);
  EXPECT_EQ(snap.HoverPos, (ruvo::f32::Point{1, 1}));
  EXPECT_EQ(snap.Trail.size(), 1u);
  EXPECT_EQ(snap.GraphSamples.size(), 1u);

  auto cancel = pen(pointer::Cancel, 0, 0, false);
  cancel.Source = pointer::Source::Touch;
  s.HandlePointerEvent(cancel, at(6ms));
  snap = s.Snapshot();
  EXPECT_FALSE(snap.InRange);
  EXPECT_FALSE(snap.Hovering);
  EXPECT_FALSE(snap.Touching);
  EXPECT_EQ(snap.Pressure, 0);
  EXPECT_EQ(snap.Trail.size(), 1u);
}

TEST(PencilModel, StrokeSegmentation) {
  PencilTestState s;
  // Stroke one: three samples 3 px apart, then lifted and moved away.
  s.HandlePointerEvent(pen(pointer::Press, 0, 0, true), at(0ms));
  s.HandlePointerEvent(pen(pointer::Drag, 3, 0, true), at(16ms));
  s.HandlePointerEvent(pen(pointer::Drag, 6, 0, true), at(32ms));
  s.HandlePointerEvent(pen(pointer::Release, 6, 0, false), at(48ms));
  s.HandlePointerEvent(pen(pointer::Move, 100, 100, false), at(64ms));
  // Stroke two, far away, two samples 4 px apart.
  s.HandlePointerEvent(pen(pointer::Press, 100, 100, true), at(80ms));
  s.HandlePointerEvent(pen(pointer::Drag, 100, 104, true), at(96ms));

  auto trail = s.Snapshot().Trail;
  ASSERT_EQ(trail.size(), 5u);
  std::vector<bool> flags;
  for (const auto& t : trail) flags.push_back(t.newStroke);
  EXPECT_EQ(flags, (std::vector<bool>{false, false, false, true, false}));

  auto [stats, ok] = s.DisplayStats(at(96ms));
  ASSERT_TRUE(ok);
  // The jump between strokes counts neither in the mean nor the maximum.
  EXPECT_DOUBLE_EQ(stats.AvgDist, (3 + 3 + 4) / 3.0);
  EXPECT_DOUBLE_EQ(stats.MaxDist, 4);
  EXPECT_DOUBLE_EQ(stats.AvgPressure, 0.5);
  EXPECT_DOUBLE_EQ(stats.UpdatesPerSec, 5 / 0.096);
}

TEST(PencilModel, DuplicateSamples) {
  struct tc {
    const char* what;
    float x, pressure;
    bool recorded;
  };
  std::vector<tc> cases = {
      {"resting at a steady pressure", 0, 0.5f, false},
      {"half a pixel, same pressure", 0.5f, 0.5f, false},
      {"pressure alone changes by 0.01", 0, 0.51f, false},
      {"half a pixel and 0.05 pressure", 0.5f, 0.55f, true},
      {"pressure alone changes by 0.05", 0, 0.45f, true},
      {"one pixel", 1, 0.5f, true},
  };
  for (const auto& c : cases) {
    PencilTestState s;
    s.HandlePointerEvent(pen(pointer::Press, 0, 0, true, 0.5f), at(0ms));
    s.HandlePointerEvent(pen(pointer::Drag, c.x, 0, true, c.pressure), at(8ms));
    s.HandlePointerEvent(pen(pointer::Drag, c.x, 0, true, c.pressure), at(16ms));
    EXPECT_EQ(s.Snapshot().Trail.size(), c.recorded ? 2u : 1u) << c.what;
  }

  // A new stroke on the very spot where the last one ended is kept.
  PencilTestState s;
  s.HandlePointerEvent(pen(pointer::Press, 0, 0, true), at(0ms));
  s.HandlePointerEvent(pen(pointer::Release, 0, 0, false), at(8ms));
  s.HandlePointerEvent(pen(pointer::Press, 0, 0, true), at(16ms));
  auto trail = s.Snapshot().Trail;
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_TRUE(trail[1].newStroke);
}

TEST(PencilModel, TrailCapKeepsNewest) {
  PencilTestState s;
  for (int i = 0; i < 1500; i++) {
    s.HandlePointerEvent(pen(i == 0 ? pointer::Press : pointer::Drag, float(i) * 2, 0, true), at(i * 5ms));
  }
  s.PruneTrail(at(1500 * 5ms));
  auto trail = s.Snapshot().Trail;
  ASSERT_EQ(trail.size(), maxTrailSamples);
  EXPECT_EQ(trail.front().pos.X, 1000);  // sample 500
  EXPECT_EQ(trail.back().pos.X, 2998);
}

TEST(PencilModel, UpdatesPerSecondCountsSamples) {
  PencilTestState s;
  for (int i = 0; i <= 10; i++) s.HandlePointerEvent(pen(pointer::Drag, float(i) * 2, 0, true), at(i * 50ms));
  auto [stats, ok] = s.DisplayStats(at(500ms));
  ASSERT_TRUE(ok);
  EXPECT_DOUBLE_EQ(stats.UpdatesPerSec, 22);
  EXPECT_DOUBLE_EQ(stats.AvgDist, 2);
}

TEST(PencilModel, ActiveTimeAndCumulativeRate) {
  PencilTestState s;
  EXPECT_EQ(s.CumulativeUPS(), 0);
  s.HandlePointerEvent(pen(pointer::Move, 0, 0, false), at(0ms));
  EXPECT_EQ(s.CumulativeUPS(), 0);  // no active time yet
  s.HandlePointerEvent(pen(pointer::Move, 1, 0, false), at(400ms));
  s.HandlePointerEvent(pen(pointer::Move, 2, 0, false), at(800ms));
  EXPECT_DOUBLE_EQ(s.CumulativeUPS(), 3 / 0.8);
  s.HandlePointerEvent(pen(pointer::Move, 3, 0, false), at(1400ms));  // 600 ms: no activity
  EXPECT_DOUBLE_EQ(s.CumulativeUPS(), 4 / 0.8);
  s.HandlePointerEvent(pen(pointer::Move, 3, 0, false), at(1900ms));  // exactly 500 ms counts
  EXPECT_DOUBLE_EQ(s.CumulativeUPS(), 5 / 1.3);
  // Leave and cancel are not updates.
  s.HandlePointerEvent(pen(pointer::Leave, 3, 0, false), at(2000ms));
  s.HandlePointerEvent(pen(pointer::Cancel, 3, 0, false), at(2100ms));
  EXPECT_DOUBLE_EQ(s.CumulativeUPS(), 5 / 1.3);
}

TEST(PencilModel, GraphSamples) {
  PencilTestState s;
  s.HandlePointerEvent(pen(pointer::Move, 0, 0, false), at(0ms));
  auto g = s.Snapshot().GraphSamples;
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], (pencilGraphSample{at(0ms), 0}));  // nothing to rate yet

  for (int i = 1; i <= 4; i++) s.HandlePointerEvent(pen(pointer::Move, 0, 0, false), at(i * 100ms));
  EXPECT_EQ(s.Snapshot().GraphSamples.size(), 1u);  // not due before 500 ms
  s.HandlePointerEvent(pen(pointer::Move, 0, 0, false), at(500ms));
  g = s.Snapshot().GraphSamples;
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1], (pencilGraphSample{at(500ms), 5 / 0.5}));

  // While the pen is away the chart gets nothing; the next event's rate
  // spreads its count over the whole gap.
  s.HandlePointerEvent(pen(pointer::Move, 0, 0, false), at(2500ms));
  g = s.Snapshot().GraphSamples;
  ASSERT_EQ(g.size(), 3u);
  EXPECT_DOUBLE_EQ(g[2].ups, 1 / 2.0);

  // The chart's prune and clear; after a clear the next sample is due at once.
  s.PruneGraph(at(2500ms), 2000ms);
  EXPECT_EQ(s.Snapshot().GraphSamples.size(), 1u);
  s.ClearGraph();
  EXPECT_TRUE(s.Snapshot().GraphSamples.empty());
  s.HandlePointerEvent(pen(pointer::Move, 0, 0, false), at(2600ms));
  g = s.Snapshot().GraphSamples;
  ASSERT_EQ(g.size(), 1u);
  EXPECT_DOUBLE_EQ(g[0].ups, 1 / 0.1);
}

TEST(PencilModel, TrailAgesOutAndStatsLinger) {
  PencilTestState s;
  s.HandlePointerEvent(pen(pointer::Press, 0, 0, true), at(0ms));
  s.HandlePointerEvent(pen(pointer::Drag, 10, 0, true), at(100ms));
  s.HandlePointerEvent(pen(pointer::Release, 10, 0, false), at(200ms));

  struct tc {
    base::Duration frame;
    size_t trail;
    bool shown;
  };
  // Frames at these times, in order: the first sample leaves at exactly
  // 10 s, the second at 10.1 s. The 10 s frame still had both before its
  // pruning, so the statistics stay until 13 s.
  std::vector<tc> frames = {
      {1s, 2, true},      {9900ms, 2, true}, {10s, 1, true},  {10100ms, 0, true},
      {12999ms, 0, true}, {13s, 0, false},   {20s, 0, false},
  };
  for (const auto& f : frames) {
    s.PruneTrail(at(f.frame));
    EXPECT_EQ(s.Snapshot().Trail.size(), f.trail) << f.frame.count();
    auto [stats, ok] = s.DisplayStats(at(f.frame));
    EXPECT_EQ(ok, f.shown) << f.frame.count();
    if (ok) {
      EXPECT_DOUBLE_EQ(stats.MaxDist, 10) << f.frame.count();
    } else {
      EXPECT_EQ(stats, PencilStatsResult{});
    }
  }
}

TEST(PencilModel, StatsOfShortTrails) {
  PencilTestState s;
  EXPECT_FALSE(s.DisplayStats(at(0ms)).second);
  s.HandlePointerEvent(pen(pointer::Press, 0, 0, true), at(0ms));
  s.PruneTrail(at(0ms));
  EXPECT_FALSE(s.DisplayStats(at(0ms)).second);  // one sample: nothing to show
  // Two samples in the same frame: no time span, so no rate.
  s.HandlePointerEvent(pen(pointer::Drag, 5, 0, true), at(0ms));
  auto [stats, ok] = s.DisplayStats(at(0ms));
  ASSERT_TRUE(ok);
  EXPECT_EQ(stats.UpdatesPerSec, 0);
  EXPECT_DOUBLE_EQ(stats.AvgDist, 5);
}

// Through the window's router: the canvas's area carries the model's tag,
// Update drains what reached it at the frame's time, and prunes.
TEST(PencilModel, UpdateDrainsTheCanvasEvents) {
  ruvo::widget::testing::Window w;
  PencilTestState s;
  auto canvas = [&](ruvo::layout::Context g) {
    s.Update(g);
    ruvo::op::clip::Stack area = ruvo::op::clip::Rect{{0, 0}, g.Constraints.Max}.Push(*g.Ops);
    ruvo::event::Op(*g.Ops, &s.tag);
    area.Pop();
    return ruvo::layout::Dimensions{g.Constraints.Max};
  };
  w.frame(canvas);

  auto penAt = [&](pointer::Kind k, float x, float y, bool down) {
    pointer::Event e = w.ptr(k, x, y);
    e.Source = pointer::Source::Pen;
    e.Buttons = down ? pointer::ButtonPrimary : pointer::Buttons{};
    e.Pressure = down ? 0.6f : 0;
    e.Tilt = {20, 10};
    return e;
  };
  w.advance(16ms);
  w.r.Queue(penAt(pointer::Move, 10, 10, false));
  w.r.Queue(penAt(pointer::Press, 10, 10, true));
  w.r.Queue(penAt(pointer::Move, 20, 10, true));  // the router makes it a drag
  w.r.Queue(w.ptr(pointer::Move, 300, 200));      // a mouse over the canvas changes nothing
  w.frame(canvas);
  const base::WallTime first = w.now;
  auto snap = s.Snapshot();
  EXPECT_TRUE(snap.Touching);
  EXPECT_EQ(snap.HoverPos, (ruvo::f32::Point{20, 10}));
  EXPECT_EQ(snap.TiltX, 20);
  ASSERT_EQ(snap.Trail.size(), 2u);
  EXPECT_EQ(snap.Trail[0].t, first);  // every event of a frame carries its time
  EXPECT_EQ(snap.Trail[1].t, first);

  // Frames go on without input: eleven seconds later the trail is gone.
  w.advance(11s);
  w.frame(canvas);
  EXPECT_TRUE(s.Snapshot().Trail.empty());
  EXPECT_TRUE(s.Snapshot().InRange);
}

}  // namespace
}  // namespace kavrin::ui
