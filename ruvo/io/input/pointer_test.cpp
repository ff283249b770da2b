/*
 * Checks how the router hands pointer events to receivers. A test records a scene of clip areas
 * and tags into an op list, primes a Router with it and with the receivers' filters, queues raw
 * pointer events in window coordinates, and compares what is drained per widget with the expected
 * kinds and order. The scene lambdas capture widgets and flags by reference, so a test can change
 * them between frames and record again. Draining is part of the script: it fixes which events are
 * still waiting when the next command or frame comes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/log.h"
#include "ruvo/io/input/router_testing.h"
#include "ruvo/io/system/system.h"

namespace ruvo::input {
namespace {

using namespace testing;
using PSource = pointer::Source;

// Which of the widgets got a Press, in the order they are listed.
std::vector<int> pressed(Router& r, std::initializer_list<const Widget*> ws) {
  // The result follows the order of ws, not the order of delivery: each widget is drained
  // completely before the next. An answer of {1, 3} therefore says that both got a Press, not
  // which one was first.
  std::vector<int> got;
  Source s(&r);
  for (const auto* w : ws) {
    for (const auto& e : drain(s, pf(*w, kAllKinds))) {
      // The filter asks for more kinds than Press, so Enter comes along and is skipped here.
      // std::get throws if an event of another type turns up, which fails the test.
      if (std::get<pointer::Event>(e).Kind == pointer::Press) got.push_back(w->id);
    }
  }
  return got;
}

// Presses once at a point of each small scene and lists the ids that got the Press. The ids are
// outer 1, a 2, b 3, c 4 and d 5; an empty list means that nobody did. The scenes run twice, alone
// and crowded, with the same expected answer.
TEST(Pointer, HitTestThroughAreasAndPass) {
  Widget outer{1}, a{2}, b{3}, c{4}, d{5};
  // The record function is called later, while the router is primed, and reaches the widgets by
  // reference, so these have to outlive the cases. The point is in window coordinates, whatever
  // transform the scene uses.
  struct Case {
    const char* name;
    std::function<void(op::Ops&)> record;
    f32::Point at;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"later sibling blocks the earlier",
       [&](op::Ops& o) {
         // outer is registered outside any clip, so it is hit wherever the press lands. At {50,
         // 50} both a (0 to 60) and b (40 to 100) hold the point; b was recorded later and stops
         // the search among siblings, which leaves 1 and 3.
         event::Op(o, outer.tag());
         area(o, image::Rect(0, 0, 60, 60), {a.tag()});
         area(o, image::Rect(40, 40, 100, 100), {b.tag()});
       },
       {50, 50},
       {1, 3}},
      {"pass lets the earlier sibling in",
       [&](op::Ops& o) {
         event::Op(o, outer.tag());
         area(o, image::Rect(0, 0, 60, 60), {a.tag()});
         // The pass surrounds b only. The hit on b no longer ends the search, so a beneath it is
         // found too and the answer grows from {1, 3} to {1, 2, 3}.
         auto p = pointer::PassOp{}.Push(o);
         area(o, image::Rect(40, 40, 100, 100), {b.tag()});
         p.Pop();
       },
       {50, 50},
       {1, 2, 3}},
      {"two handlers of one area both get it",
       [&](op::Ops& o) {
         // Both tags are registered within one clip, so neither lies above the other and no pass
         // is needed.
         area(o, image::Rect(0, 0, 10, 10), {c.tag(), d.tag()});
       },
       {5, 5},
       {4, 5}},
      {"handler after a popped area covers it",
       [&](op::Ops& o) {
         auto cl = op::clip::Rect{{0, 0}, {100, 100}}.Push(o);
         area(o, image::Rect(0, 0, 50, 50), {a.tag()});
         // This tag is added after a's area was popped, so it belongs to the surrounding 100 by
         // 100 clip but lies above a. The press at {10, 10} is inside both and goes to b alone.
         event::Op(o, b.tag());
         cl.Pop();
       },
       {10, 10},
       {3}},
      {"miss outside every area",
       [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag()}); },
       {10, 0},
       {}},
      {"right edge is outside, inside just before it",
       [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag()}); },
       {9.99f, 0},
       {2}},
      {"nested clip limits the inner area",
       [&](op::Ops& o) {
         // The inner rectangle runs from 10 to 100, but the clip around it ends at 20. What can be
         // hit is the overlap, 10 to 20, so {30, 30} misses although a's own rectangle holds it.
         auto cl = op::clip::Rect{{0, 0}, {20, 20}}.Push(o);
         area(o, image::Rect(10, 10, 100, 100), {a.tag()});
         cl.Pop();
       },
       {30, 30},
       {}},
      {"ellipse does not hold its corner",
       [&](op::Ops& o) {
         // The ellipse fills the box from 0 to 10: centre {5, 5}, radius 5. The corner {0, 0} is
         // about 7.07 from the centre and so outside, though it lies in the bounding box.
         auto cl = op::clip::Ellipse{{0, 0}, {10, 10}}.Push(o);
         event::Op(o, a.tag());
         cl.Pop();
       },
       {0, 0},
       {}},
      {"ellipse holds its centre",
       [&](op::Ops& o) {
         auto cl = op::clip::Ellipse{{0, 0}, {10, 10}}.Push(o);
         event::Op(o, a.tag());
         cl.Pop();
       },
       {5, 5},
       {2}},
      {"offset transform moves the area",
       [&](op::Ops& o) {
         // The press at {105, 5} becomes {5, 5} once the offset of 100 is undone, which is inside
         // the 10 by 10 area.
         auto t = op::Offset({100, 0}).Push(o);
         area(o, image::Rect(0, 0, 10, 10), {a.tag()});
         t.Pop();
       },
       {105, 5},
       {2}},
      {"scaled transform",
       [&](op::Ops& o) {
         // Scaling by 2 about the origin stretches the area to 0 to 20 in the window. The press at
         // {15, 15} maps back to {7.5, 7.5}, a hit that the unscaled area would miss.
         auto t = op::Affine(f32::AffineId().Scale({}, {2, 2})).Push(o);
         area(o, image::Rect(0, 0, 10, 10), {a.tag()});
         t.Pop();
         // Recorded after the pop, so b stands unscaled at 30 to 40, away from the point.
         area(o, image::Rect(30, 30, 40, 40), {b.tag()});
       },
       {15, 15},
       {2}},
      {"rotated area holds a point off its unrotated place",
       [&](op::Ops& o) {
         // Undoing the turn of 45 degrees takes {-9, 12} to about {2.1, 14.8}, inside the 20 by 20
         // square. The unrotated square has no negative x, so a test without the transform would
         // miss.
         auto t = op::Affine(f32::AffineId().Rotate({}, std::numbers::pi_v<float> / 4)).Push(o);
         area(o, image::Rect(0, 0, 20, 20), {a.tag()});
         t.Pop();
       },
       {-9, 12},
       {2}},
      {"rotated area misses inside its bounds' corner",
       [&](op::Ops& o) {
         // Here {10, 2} maps back to about {8.5, -5.7}, above the square's top edge. The point
         // does lie in the turned square's bounding box (x from -14.1 to 14.1, y from 0 to 28.3),
         // so the exact shape has to be checked after the bounds.
         auto t = op::Affine(f32::AffineId().Rotate({}, std::numbers::pi_v<float> / 4)).Push(o);
         area(o, image::Rect(0, 0, 20, 20), {a.tag()});
         t.Pop();
       },
       {10, 2},
       {}},
      {"area reaching far past any window",
       [&](op::Ops& o) {
         // The press has x 250000 and y 5. The y fits b as well, so the answer depends on telling
         // the two areas apart by x at this distance.
         area(o, image::Rect(-300000, -300000, 300000, 300000), {a.tag()});
         area(o, image::Rect(0, 0, 10, 10), {b.tag()});
       },
       {250000, 5},
       {2}},
      {"clip that nothing is left of",
       [&](op::Ops& o) {
         // The clip (0 to 10) and the area (20 to 30) do not overlap, so nothing of a can be hit,
         // not even at {25, 25} inside its own rectangle. outer is registered after the pop,
         // outside the empty clip, and gets the press.
         auto cl = op::clip::Rect{{0, 0}, {10, 10}}.Push(o);
         area(o, image::Rect(20, 20, 30, 30), {a.tag()});
         cl.Pop();
         event::Op(o, outer.tag());
       },
       {25, 25},
       {1}},
  };
  // Each case again among many receivers far from the point, which spread
  // the hit tree over a grid of cells: the answers must not change.
  std::vector<Widget> far(400);
  // Wraps a scene so that half of the far receivers are recorded before it and half after. The
  // scene's function is captured by copy, as the returned lambda outlives the call; the widgets
  // are captured by reference.
  auto among = [&far](const std::function<void(op::Ops&)>& record) {
    return [&far, record](op::Ops& o) {
      for (size_t i = 0; i < far.size() / 2; i++) {
        area(o, image::Rect(1000 + int(i % 20) * 30, 1000 + int(i / 20) * 30, 1025 + int(i % 20) * 30,
                            1025 + int(i / 20) * 30),
             {far[i].tag()});
      }
      record(o);
      // The second half repeats its 20 places, since i % 20 is the only thing that varies: ten
      // receivers lie on each other at every place. They sit at y 3000 to 3100, where no case
      // presses.
      for (size_t i = far.size() / 2; i < far.size(); i++) {
        area(o, image::Rect(-2000 + int(i % 20) * 40, 3000, -1970 + int(i % 20) * 40, 3100), {far[i].tag()});
      }
    };
  };
  for (const auto& tc : cases) {
    for (bool crowded : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (crowded ? ", among far receivers" : ""));
      Router r;
      std::vector<std::vector<event::Filter>> asks;
      // Filters are given for all five widgets, also for those a scene leaves out, so that an
      // unexpected hit would show up as a Press.
      for (const Widget* w : {&outer, &a, &b, &c, &d}) asks.push_back({pf(*w, kAllKinds)});
      for (const auto& w : far) asks.push_back({pf(w, kAllKinds)});
      prime(r, crowded ? among(tc.record) : tc.record, asks);
      r.Queue(ptr(pointer::Press, tc.at.X, tc.at.Y));
      EXPECT_EQ(pressed(r, {&outer, &a, &b, &c, &d}), tc.want);
    }
  }
}

// The receivers under points swept over a scene of overlapping, nested,
// passing, rotated and elliptic areas are the same alone and among a crowd
// of receivers elsewhere (which spread the hit tree over a grid's cells),
// and a receiver of the crowd is found where it is.
TEST(Pointer, HitsAreTheSameAmongManyReceivers) {
  // Only ws[0] to ws[8] have an area in the scene. The last three are asked for too and have to
  // stay without events.
  std::vector<Widget> ws(12), far(600);
  // The id equals the index, so a failing comparison prints indices into ws.
  for (size_t i = 0; i < ws.size(); i++) ws[i].id = int(i);
  auto scene = [&ws](op::Ops& o) {
    area(o, image::Rect(0, 0, 200, 200), {ws[0].tag()});
    {
      // The clip from 20 to 120 cuts ws[1] to 20 to 100, and ws[2] and ws[3] to 50 to 120. The
      // pass lets presses on those two reach ws[1] beneath them.
      auto cl = op::clip::Rect{{20, 20}, {120, 120}}.Push(o);
      area(o, image::Rect(0, 0, 100, 100), {ws[1].tag()});
      auto p = pointer::PassOp{}.Push(o);
      area(o, image::Rect(50, 50, 150, 150), {ws[2].tag(), ws[3].tag()});
      p.Pop();
      cl.Pop();
    }
    {
      // Both shapes turn by 0.6 radians about {100, 100}. The ellipse is recorded second, and
      // without a pass it takes the points it shares with the rectangle.
      auto t = op::Affine(f32::AffineId().Rotate({100, 100}, 0.6f)).Push(o);
      area(o, image::Rect(80, 80, 160, 110), {ws[4].tag()});
      auto e = op::clip::Ellipse{{90, 60}, {170, 140}}.Push(o);
      event::Op(o, ws[5].tag());
      e.Pop();
      t.Pop();
    }
    {
      // With the offset, ws[6] covers x 150 to 190 and y 10 to 190 and lets presses through. ws[7]
      // covers 160 to 180 by 20 to 40 on top of it, recorded after the pass is popped, so it
      // blocks.
      auto t = op::Offset({150, 10}).Push(o);
      auto p = pointer::PassOp{}.Push(o);
      area(o, image::Rect(0, 0, 40, 180), {ws[6].tag()});
      p.Pop();
      area(o, image::Rect(10, 10, 30, 30), {ws[7].tag()});
      t.Pop();
    }
    // A band 10 high that crosses the whole sweep and the crowd's columns as well, so it is wide
    // in any grid the hit tree may use.
    area(o, image::Rect(-300000, 150, 300000, 160), {ws[8].tag()});
  };
  auto crowd = [&far, &scene](op::Ops& o) {
    for (size_t i = 0; i < far.size(); i++) {
      // The crowd has 30 columns and 20 rows of 18 by 18 areas starting at x 400. The sweep ends
      // before 215, so the crowd never holds a swept point.
      int x = 400 + int(i % 30) * 20, y = int(i / 30) * 20;
      area(o, image::Rect(x, y, x + 18, y + 18), {far[i].tag()});
      // The scene is recorded once, in the middle of the crowd, so that it has receivers both
      // before and after it in the op list.
      if (i == far.size() / 2) scene(o);
    }
  };
  // The receivers pressed at each point, in the order of ws; -1 for extra.
  auto hits = [&](const std::function<void(op::Ops&)>& record, const std::vector<f32::Point>& at,
                  const Widget* extra) {
    Router r;
    std::vector<std::vector<event::Filter>> asks;
    for (const auto& w : ws) asks.push_back({pf(w, kAllKinds)});
    if (extra != nullptr) asks.push_back({pf(*extra, kAllKinds)});
    prime(r, record, asks);
    Source s(&r);
    std::vector<std::vector<int>> out;
    for (auto p : at) {
      r.Queue(ptr(pointer::Press, p.X, p.Y));
      // The release ends the capture that the press began, so the next point starts from an
      // unpressed mouse. One router serves all points of the list.
      r.Queue(ptr(pointer::Release, p.X, p.Y));
      auto& got = out.emplace_back();
      // Each widget is drained at every point, hit or not. Events left waiting would otherwise be
      // counted for a later point.
      for (const auto& w : ws) {
        for (const auto& e : drain(s, pf(w, kAllKinds))) {
          if (std::get<pointer::Event>(e).Kind == pointer::Press) got.push_back(w.id);
        }
      }
      if (extra != nullptr) {
        for (const auto& e : drain(s, pf(*extra, kAllKinds))) {
          if (std::get<pointer::Event>(e).Kind == pointer::Press) got.push_back(-1);
        }
      }
    }
    return out;
  };
  std::vector<f32::Point> at;
  // 31 steps per axis, from -5.5 to 212, give 961 points. The first row and column lie outside
  // ws[0], and the fractional start and step keep the points off the unrotated edges.
  for (float y = -5.5f; y < 215; y += 7.25f) {
    for (float x = -5.5f; x < 215; x += 7.25f) at.push_back({x, y});
  }
  const auto alone = hits(scene, at, nullptr);
  const auto crowded = hits(crowd, at, nullptr);
  size_t hit = 0;
  for (size_t i = 0; i < at.size(); i++) {
    EXPECT_EQ(crowded[i], alone[i]) << at[i].String();
    hit += alone[i].empty() ? 0 : 1;
  }
  // Guards against a hollow success: two empty answers are equal too, so more than half of the
  // points must hit something.
  EXPECT_GT(hit, at.size() / 2);
  // With 600 receivers this is number 593: column 23, row 19, top left corner {860, 380}. Adding 9
  // gives its middle, {869, 389}, which no area of the scene covers, so the answer is the extra's
  // -1 alone.
  const int i = int(far.size()) - 7;
  const f32::Point inFar{float(400 + (i % 30) * 20 + 9), float((i / 30) * 20 + 9)};
  EXPECT_EQ(hits(crowd, {inFar}, &far[size_t(i)]), std::vector<std::vector<int>>{{-1}});
}

// Receivers that come and go over frames keep being found: the handlers'
// index drops those gone and finds every one left.
TEST(Pointer, ReceiversComingAndGoingAreStillFound) {
  // The 300 widgets tile 20 columns and 15 rows of 10 by 10 areas that touch but do not overlap,
  // so a press in the middle of a tile has at most one receiver.
  std::vector<Widget> ws(300);
  auto record = [&ws](const std::vector<size_t>& present) {
    return [&ws, present](op::Ops& o) {
      for (size_t i : present) {
        int x = int(i % 20) * 10, y = int(i / 20) * 10;
        area(o, image::Rect(x, y, x + 10, y + 10), {ws[i].tag()});
      }
    };
  };
  Router r;
  Source s(&r);
  std::vector<size_t> all(ws.size());
  for (size_t i = 0; i < all.size(); i++) all[i] = i;
  // The rounds hold 300, then 200 (no multiples of 3), then 85 (multiples of 7 and those above
  // 250), then all 300 again. Widgets thus both vanish and return between rounds.
  std::vector<std::vector<size_t>> rounds = {all, {}, {}, all};
  for (size_t i = 0; i < ws.size(); i++) {
    if (i % 3 != 0) rounds[1].push_back(i);
    if (i % 7 == 0 || i > 250) rounds[2].push_back(i);
  }
  for (const auto& present : rounds) {
    SCOPED_TRACE(present.size());
    // Two frames: the first makes the receivers' filters known.
    for (int f = 0; f < 2; f++) {
      frame(r, record(present));
      for (const auto& w : ws) drain(s, pf(w, pointer::Press));
    }
    for (size_t i = 0; i < ws.size(); i += 5) {
      const float x = float(i % 20) * 10 + 5, y = float(i / 20) * 10 + 5;
      r.Queue(ptr(pointer::Press, x, y));
      r.Queue(ptr(pointer::Release, x, y));
      // Widget 5, for example, is there in the second round, as 5 is no multiple of 3, and missing
      // in the third, where its press must bring nothing.
      const bool there = std::find(present.begin(), present.end(), i) != present.end();
      EXPECT_EQ(drain(s, pf(ws[i], pointer::Press)).size(), there ? 1u : 0u) << i;
    }
  }
}

// The area's own origin is at {100, 50}, so a press at {103, 54} has to arrive as {3, 4}.
TEST(Pointer, PositionIsInTheReceiversCoordinates) {
  Router r;
  Widget a{1};
  auto rec = [&](op::Ops& o) {
    auto t = op::Offset({100, 50}).Push(o);
    area(o, image::Rect(0, 0, 10, 10), {a.tag()});
    t.Pop();
  };
  prime(r, rec, {{pf(a, kAllKinds)}});
  pointer::Event press = ptr(pointer::Press, 103, 54, PSource::Pen);
  press.Pressure = 0.5f;
  press.Tilt = {10, -20};
  press.Rotation = 90;
  press.Eraser = true;
  r.Queue(press);
  auto evs = drain(Source(&r), pf(a, kAllKinds));
  // An assertion that stops the test, because the second event is read by index below.
  ASSERT_EQ(kinds(evs), (std::vector<std::string>{"Enter", "Press"}));
  auto got = std::get<pointer::Event>(evs[1]);
  EXPECT_EQ(got.Position, (f32::Point{3, 4}));
  // The pen's fields pass untouched.
  EXPECT_EQ(got.Pressure, 0.5f);
  EXPECT_EQ(got.Tilt, (f32::Point{10, -20}));
  EXPECT_EQ(got.Rotation, 90);
  EXPECT_TRUE(got.Eraser);
  // A single receiver has no rival, so its events are marked Grabbed without any GrabCmd. With two
  // receivers they are Shared, as the grab test shows.
  EXPECT_EQ(got.Priority, pointer::Priority::Grabbed);
}

// Shows that a pressed pointer's capture outlives a frame even when its events were not read.
TEST(Pointer, CaptureEnterLeaveAcrossFrames) {
  Router r;
  Widget a{1}, b{2};
  auto rec = [&](op::Ops& o) {
    area(o, image::Rect(0, 0, 10, 10), {a.tag()});
    area(o, image::Rect(20, 0, 30, 10), {b.tag()});
  };
  prime(r, rec, {{pf(a, kAllKinds)}, {pf(b, kAllKinds)}});
  Source s(&r);
  r.Queue(ptr(pointer::Press, 5, 5));
  r.Queue(ptr(pointer::Move, 25, 5));
  // The frame throws away the unread events of the press and the first move but keeps the
  // pointer's state: captured by a and outside its area. That is why the next move, back to {5,
  // 5}, begins with an Enter.
  frame(r, rec);
  // The drag out of a's area stays with a: Leave, then Drag; b sees nothing.
  r.Queue(ptr(pointer::Move, 5, 5));
  r.Queue(ptr(pointer::Release, 25, 5));
  // The release comes first, then the fresh hit test moves the mouse to b.
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))),
            (std::vector<std::string>{"Enter", "Drag", "Release", "Leave"}));
  EXPECT_EQ(kinds(drain(s, pf(b, kAllKinds))), (std::vector<std::string>{"Enter"}));
}

// The press binds the mouse to a until the release. Going to x 25 gives Leave and Drag, back to 6
// gives Enter and Drag, out again Leave and Drag, and the release still goes to a. b lies under
// the mouse at x 25 but hears nothing before that release.
TEST(Pointer, ImplicitCaptureAndRelease) {
  Router r;
  Widget a{1}, b{2};
  auto rec = [&](op::Ops& o) {
    area(o, image::Rect(0, 0, 10, 10), {a.tag()});
    area(o, image::Rect(20, 0, 30, 10), {b.tag()});
  };
  prime(r, rec, {{pf(a, kAllKinds)}, {pf(b, kAllKinds)}});
  Source s(&r);
  r.Queue(ptr(pointer::Press, 5, 5));
  r.Queue(ptr(pointer::Move, 25, 5));
  r.Queue(ptr(pointer::Move, 6, 5));
  r.Queue(ptr(pointer::Move, 25, 5));
  r.Queue(ptr(pointer::Release, 25, 5));
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))),
            (std::vector<std::string>{"Enter", "Press", "Leave", "Drag", "Enter", "Drag", "Leave", "Drag",
                                      "Release"}));
  // After the release the mouse is hit-tested afresh.
  EXPECT_EQ(kinds(drain(s, pf(b, kAllKinds))), (std::vector<std::string>{"Enter"}));
}

TEST(Pointer, TouchReleaseLeavesAndForgets) {
  Router r;
  Widget a{1};
  auto rec = [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag()}); };
  prime(r, rec, {{pf(a, kAllKinds)}});
  Source s(&r);
  r.Queue(ptr(pointer::Press, 5, 5, PSource::Touch));
  r.Queue(ptr(pointer::Release, 5, 5, PSource::Touch));
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))),
            (std::vector<std::string>{"Enter", "Press", "Release", "Leave"}));
  // A hovering touch (never pressed) is outside every area.
  r.Queue(ptr(pointer::Move, 5, 5, PSource::Touch));
  EXPECT_TRUE(drain(s, pf(a, kAllKinds)).empty());
  // A hovering pen gets Enter, Move and Leave like a mouse.
  r.Queue(ptr(pointer::Move, 5, 5, PSource::Pen));
  // x 50 is past the area, so the pen's second move arrives as a Leave with no Move after it.
  r.Queue(ptr(pointer::Move, 50, 5, PSource::Pen));
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))), (std::vector<std::string>{"Enter", "Move", "Leave"}));
}

TEST(Pointer, LeavingTheWindowLeavesWhatTheMouseHovers) {
  Router r;
  Widget outer{1}, a{2};
  auto rec = [&](op::Ops& o) {
    auto cl = op::clip::Rect{{0, 0}, {100, 100}}.Push(o);
    event::Op(o, outer.tag());
    // a lies inside outer's clip, so the mouse hovers both, and the window's Leave has to reach
    // both.
    area(o, image::Rect(0, 0, 10, 10), {a.tag()});
    cl.Pop();
  };
  prime(r, rec, {{pf(outer, kAllKinds)}, {pf(a, kAllKinds)}});
  Source s(&r);
  r.Queue(ptr(pointer::Move, 5, 5));
  r.Queue(ptr(pointer::Leave, 5, 5));
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))), (std::vector<std::string>{"Enter", "Move", "Leave"}));
  EXPECT_EQ(kinds(drain(s, pf(outer, kAllKinds))), (std::vector<std::string>{"Enter", "Move", "Leave"}));
  // The pointer is forgotten: a new frame under the old position enters nothing.
  frame(r, rec);
  EXPECT_TRUE(drain(s, pf(a, kAllKinds)).empty());
  // A pressed mouse stays captured past the window's edge until its release.
  r.Queue(ptr(pointer::Press, 5, 5));
  // This Leave is passed on to a while the capture stays. The move to x 150 then comes as a Drag,
  // with no second Leave, because a was already left.
  r.Queue(ptr(pointer::Leave, 5, 5));
  r.Queue(ptr(pointer::Move, 150, 5));
  r.Queue(ptr(pointer::Release, 150, 5));
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))),
            (std::vector<std::string>{"Enter", "Press", "Leave", "Drag", "Release"}));
  // A leave of a pointer the router does not track changes nothing.
  r.Queue(ptr(pointer::Leave, 5, 5));
  EXPECT_TRUE(drain(s, pf(a, kAllKinds)).empty());
}

TEST(Pointer, WidgetMovingAwayGetsLeaveAtNextFrame) {
  Router r;
  Widget a{1};
  // Captured by reference: changing it moves the area the next time the scene is recorded.
  int x = 0;
  auto rec = [&](op::Ops& o) { area(o, image::Rect(x, 0, x + 10, 10), {a.tag()}); };
  prime(r, rec, {{pf(a, kAllKinds)}});
  Source s(&r);
  r.Queue(ptr(pointer::Move, 5, 5));
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))), (std::vector<std::string>{"Enter", "Move"}));
  // The mouse stays at {5, 5} while the area moves to 100 to 110. No raw event is queued, so the
  // Leave comes from the frame's own new hit test.
  x = 100;
  frame(r, rec);
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))), (std::vector<std::string>{"Leave"}));
  x = 0;
  frame(r, rec);
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))), (std::vector<std::string>{"Enter"}));
}

// Follows a grab from a tag that is no receiver, through one that has to wait for a frame, to the
// changed priority afterwards.
TEST(Pointer, GrabCancelsTheOtherReceivers) {
  Router r;
  Widget a{1}, b{2}, outsider{3};
  auto rec = [&](op::Ops& o) {
    area(o, image::Rect(0, 0, 10, 10), {a.tag(), b.tag()});
    area(o, image::Rect(50, 50, 60, 60), {outsider.tag()});
  };
  prime(r, rec, {{pf(a, kAllKinds)}, {pf(b, kAllKinds)}, {pf(outsider, kAllKinds)}});
  Source s(&r);
  r.Queue(ptr(pointer::Press, 5, 5));
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))), (std::vector<std::string>{"Enter", "Press"}));
  EXPECT_EQ(kinds(drain(s, pf(b, kAllKinds))), (std::vector<std::string>{"Enter", "Press"}));
  // Not a receiver: nothing happens.
  s.Execute(pointer::GrabCmd{outsider.tag(), 0});
  r.Queue(ptr(pointer::Move, 6, 5));
  auto ad = drain(s, pf(a, kAllKinds));
  ASSERT_EQ(kinds(ad), (std::vector<std::string>{"Drag"}));
  // a and b both still receive the pointer, so the grab by the outsider has left the priority at
  // Shared.
  EXPECT_EQ(std::get<pointer::Event>(ad[0]).Priority, pointer::Priority::Shared);
  // b has drained its events in this frame: its Cancel, and the grab with
  // it, wait for the next frame.
  drain(s, pf(b, kAllKinds));
  s.Execute(pointer::GrabCmd{a.tag(), 0});
  EXPECT_TRUE(drain(s, pf(b, kAllKinds)).empty());
  // The frame runs the stored command after reading the op list, and only then is there a Cancel
  // for b to drain.
  frame(r, rec);
  EXPECT_EQ(kinds(drain(s, pf(b, kAllKinds))), (std::vector<std::string>{"Cancel"}));
  r.Queue(ptr(pointer::Move, 7, 5));
  ad = drain(s, pf(a, kAllKinds));
  ASSERT_EQ(kinds(ad), (std::vector<std::string>{"Drag"}));
  EXPECT_EQ(std::get<pointer::Event>(ad[0]).Priority, pointer::Priority::Grabbed);
  EXPECT_TRUE(drain(s, pf(b, kAllKinds)).empty());
  EXPECT_TRUE(drain(s, pf(outsider, kAllKinds)).empty());
}

// A Cancel from the window goes to the handlers whose filter asks for it, whether or not they had
// the pointer: b gets one without ever being pressed.
TEST(Pointer, CancelReachesEveryHandlerOnce) {
  Router r;
  Widget a{1}, b{2}, noCancel{3};
  auto rec = [&](op::Ops& o) {
    area(o, image::Rect(0, 0, 10, 10), {a.tag()});
    area(o, image::Rect(20, 0, 30, 10), {b.tag(), noCancel.tag()});
  };
  const pointer::Kind withoutCancel = pointer::Press | pointer::Release;
  prime(r, rec, {{pf(a, kAllKinds)}, {pf(b, kAllKinds)}, {pf(noCancel, withoutCancel)}});
  Source s(&r);
  r.Queue(ptr(pointer::Press, 5, 5));
  // Takes a's Enter and Press out of the way, so that what is left below is the Cancel alone.
  drain(s, pf(a, kAllKinds));
  r.Queue(pointer::Event{.Kind = pointer::Cancel});
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))), (std::vector<std::string>{"Cancel"}));
  EXPECT_EQ(kinds(drain(s, pf(b, kAllKinds))), (std::vector<std::string>{"Cancel"}));
  EXPECT_TRUE(drain(s, pf(noCancel, withoutCancel)).empty());
  // Every pointer was forgotten: a release goes nowhere.
  r.Queue(ptr(pointer::Release, 5, 5));
  // The Release itself has no receiver any more. The Enter comes from the mouse being hit-tested
  // as a new pointer at {5, 5}.
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))), (std::vector<std::string>{"Enter"}));
}

// A scroll is offered to the inner receiver first and the rest to the outer one. With 80 and a
// range of -50 to 50, inner gets 50 and outer 30. With -1200, inner gets -50 and outer -1000, the
// end of its range, and the last 150 go to nobody.
TEST(Pointer, ScrollIsSplitByRanges) {
  Widget inner{1}, outer{2};
  struct Case {
    const char* name;
    float scroll;
    // An empty list means that no event came at all, which is not the same as an event with a
    // scroll of 0.
    std::vector<float> inner, outer;  // the Y of each event, in order
  };
  const Case cases[] = {
      {"first takes its part, second the rest", 80, {50}, {30}},
      {"first takes it whole", 40, {40}, {}},
      {"backwards", -1200, {-50}, {-1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    auto rec = [&](op::Ops& o) {
      auto cl = op::clip::Rect{{0, 0}, {100, 100}}.Push(o);
      event::Op(o, outer.tag());
      // Both tags share the clip. The pass lets the scroll go on from inner, recorded later, to
      // outer.
      auto p = pointer::PassOp{}.Push(o);
      event::Op(o, inner.tag());
      p.Pop();
      cl.Pop();
    };
    prime(r, rec,
          {{pf(inner, pointer::Scroll, {}, {-50, 50})}, {pf(outer, pointer::Scroll, {}, {-1000, 1000})}});
    pointer::Event e = ptr(pointer::Scroll, 5, 5);
    e.Scroll = {0, c.scroll};
    r.Queue(e);
    Source s(&r);
    auto ys = [](const std::vector<event::Event>& evs) {
      std::vector<float> out;
      for (const auto& e : evs) out.push_back(std::get<pointer::Event>(e).Scroll.Y);
      return out;
    };
    EXPECT_EQ(ys(drain(s, pf(inner, pointer::Scroll, {}, {-50, 50}))), c.inner);
    EXPECT_EQ(ys(drain(s, pf(outer, pointer::Scroll, {}, {-1000, 1000}))), c.outer);
  }
}

// Cursor follows the state that the drained events have reached, while ActionAt answers for
// whatever point it is given.
TEST(Pointer, CursorAndActionUnderThePointer) {
  Router r;
  Widget a{1};
  auto rec = [&](op::Ops& o) {
    auto outer = op::clip::Rect{{0, 0}, {100, 100}}.Push(o);
    pointer::AddCursor(o, pointer::CursorPointer);
    system::ActionInputOp{system::ActionMove}.Add(o);
    // The inner clip has a cursor of its own, which wins over the outer one at {5, 5}. At {50, 50}
    // only the outer clip is left.
    auto in = op::clip::Rect{{0, 0}, {10, 10}}.Push(o);
    pointer::AddCursor(o, pointer::CursorText);
    event::Op(o, a.tag());
    in.Pop();
    outer.Pop();
  };
  prime(r, rec, {{pf(a, kAllKinds)}});
  r.Queue(ptr(pointer::Move, 5, 5));
  EXPECT_EQ(r.Cursor(), pointer::CursorDefault);  // events wait: change 0 is older
  // Taking the waiting events brings the router's current state up to the move, after which the
  // cursor query sees it.
  drain(Source(&r), pf(a, kAllKinds));
  EXPECT_EQ(r.Cursor(), pointer::CursorText);
  r.Queue(ptr(pointer::Move, 50, 50));
  drain(Source(&r), pf(a, kAllKinds));
  EXPECT_EQ(r.Cursor(), pointer::CursorPointer);
  EXPECT_EQ(r.ActionAt({50, 50}), (std::pair{system::ActionMove, true}));
  EXPECT_EQ(r.ActionAt({500, 500}).second, false);
}

// Calls the area node directly, without a router. The corners land at {0, 0}, {7.07, 7.07}, {0,
// 14.14} and {-7.07, 7.07}; rounded outwards to whole pixels, that is -8 to 8 by 0 to 15.
TEST(Pointer, RotatedAreaBoundsCoverAllCorners) {
  detail::areaNode n;
  n.area.rect = image::Rect(0, 0, 10, 10);
  n.trans = f32::AffineId().Rotate({}, std::numbers::pi_v<float> / 4);
  auto b = n.bounds();
  // A square turned 45 degrees about its corner spans x from -7.07 to 7.07.
  EXPECT_EQ(b, image::Rect(-8, 0, 8, 15));
}

TEST(Pointer, OnlyAskedKindsAndKnownTagsAreRouted) {
  Router r;
  Widget a{1}, gone{2};
  // Read by the scene through a reference, so clearing it drops the second area from the following
  // frames.
  bool withGone = true;
  auto rec = [&](op::Ops& o) {
    area(o, image::Rect(0, 0, 10, 10), {a.tag()});
    if (withGone) area(o, image::Rect(0, 0, 10, 10), {gone.tag()});
  };
  prime(r, rec, {{pf(a, pointer::Press)}, {pf(gone, kAllKinds)}});
  Source s(&r);
  withGone = false;
  frame(r, rec);
  drain(s, pf(a, pointer::Press));
  // A handler that was neither recorded nor asked for since the frame before is dropped, so by
  // this second frame the router no longer knows the tag of gone.
  frame(r, rec);
  drain(s, pf(a, pointer::Press));
  r.Queue(ptr(pointer::Press, 5, 5));
  // a asked for Press only: no Enter is made for it.
  EXPECT_EQ(kinds(drain(s, pf(a, pointer::Press))), (std::vector<std::string>{"Press"}));
}

// An event of a kind the window never sends (the router's own Enter and
// Drag, no kind or several at once, or a transfer's own events) is dropped
// with a debug record: nothing reaches a handler, the pointer's state is as
// before, and the next press is routed as ever.
TEST(Pointer, EventsOfKindsNotRoutedAreDropped) {
  Router r;
  Widget a{1};
  auto rec = [&](op::Ops& o) { area(o, image::Rect(0, 0, 10, 10), {a.tag()}); };
  prime(r, rec, {{pf(a, kAllKinds)}});
  Source s(&r);
  struct Case {
    const char* name;
    event::Event e;
  } cases[] = {
      {"enter", ptr(pointer::Enter, 5, 5)},
      {"drag", ptr(pointer::Drag, 5, 5)},
      {"no kind", ptr(pointer::Kind{0}, 5, 5)},
      {"unknown bit", ptr(pointer::Kind{256}, 5, 5)},
      {"press and release", ptr(pointer::Press | pointer::Release, 5, 5)},
      {"transfer initiate", transfer::InitiateEvent{}},
      {"transfer request", transfer::RequestEvent{}},
      {"transfer cancel", transfer::CancelEvent{}},
  };
  // Debug records are needed here, so the level is lowered for the loop and put back after it. The
  // checks inside are EXPECTs, which do not return early and so cannot skip the restoring.
  const base::log::Level was = base::log::GetLevel();
  base::log::SetLevel(base::log::Level::kDebug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that a record left by an earlier case cannot count for
    // this one.
    base::log::Capture logs;
    r.Queue(c.e);
    EXPECT_TRUE(drain(s, pf(a, kAllKinds)).empty());
    bool logged = false;
    for (const auto& rec : logs.Records()) logged = logged || rec.level == base::log::Level::kDebug;
    EXPECT_TRUE(logged) << "no debug record of the drop";
  }
  base::log::SetLevel(was);
  r.Queue(ptr(pointer::Press, 5, 5));
  // The Enter before the Press shows that none of the dropped events had moved the mouse into the
  // area or pressed it.
  EXPECT_EQ(kinds(drain(s, pf(a, kAllKinds))), (std::vector<std::string>{"Enter", "Press"}));
}

}  // namespace
}  // namespace ruvo::input
