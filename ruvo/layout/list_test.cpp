#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/bytes.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/layout/layout.h"
#include "ruvo/layout/placements_testing.h"

namespace ruvo::layout {
namespace {

namespace iops = internal::ops;
using image::Pt;
using testing::mark;
using testing::placements;

// A window of one list: every frame lays the list out into a fresh op list
// and hands it to the router, as a window does.
struct ListWindow {
  input::Router r;
  op::Ops ops;
  List list;
  Constraints cs;
  // The main size of element i; cross size 10 + i % 3.
  std::function<int(int)> mainSize = [](int) { return 100; };
  std::vector<int> calls;
  Dimensions dims;
  int len = 0;
  base::WallTime now = base::WallTime{} + std::chrono::hours(1000);

  ListWindow(Axis a, image::Point view) {
    list.Axis = a;
    cs = {{}, view};
  }

  void frame(int n) {
    len = n;
    ops.Reset();
    calls.clear();
    Context gtx;
    gtx.Constraints = cs;
    gtx.Metric = {1, 1};
    gtx.Now = now;
    gtx.Ops = &ops;
    gtx.Source = input::Source(&r);
    dims = list.Layout(gtx, n, [&](Context c, int i) {
      calls.push_back(i);
      mark(*c.Ops, i);
      return Dimensions{c.Constraints.Constrain(list.Axis.Convert({mainSize(i), 10 + i % 3}))};
    });
    ASSERT_TRUE(r.Frame(ops));
  }
  // A wheel turn, and the frame before it that lets the router know the
  // list's current room to scroll (filters apply from the frame after they
  // were asked with).
  void wheel(float dy) {
    frame(len);
    pointer::Event e;
    e.Kind = pointer::Scroll;
    e.Position = {5, 5};
    e.Scroll = list.Axis.FConvert({dy, 0});
    r.Queue(e);
  }
};

TEST(List, LaysOutTheViewAndOneElementBeyondEachEdge) {
  ListWindow w(Vertical, {50, 230});
  w.list.Position.First = 3;
  w.list.Position.Offset = 50;
  w.frame(10);
  EXPECT_EQ(w.calls, (std::vector<int>{3, 4, 5, 6, 2}));
  EXPECT_EQ(
      w.list.Position,
      (Position{.BeforeEnd = true, .First = 3, .Offset = 50, .OffsetLast = -20, .Count = 3, .Length = 1000}));
  EXPECT_EQ(placements(w.ops),
            (std::map<int, image::Point>{
                {2, Pt(0, -150)}, {3, Pt(0, -50)}, {4, Pt(0, 50)}, {5, Pt(0, 150)}, {6, Pt(0, 250)}}));
  EXPECT_EQ(w.dims, (Dimensions{Pt(12, 230)}));
}

TEST(List, EmptyListIsAtStartAndEnd) {
  ListWindow w(Horizontal, {300, 40});
  w.cs.Min = {20, 7};
  w.frame(0);
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(w.dims.Size, Pt(20, 7));
  EXPECT_EQ(w.list.Position, (Position{.OffsetLast = 300}));
}

TEST(List, PositionRules) {
  struct Case {
    const char* name;
    Position set;
    int len;
    Position want;
    std::vector<int> calls;
  };
  // Ten elements of 100 px in a 230 px view.
  const std::vector<Case> cases = {
      {"start", {}, 10, {.BeforeEnd = true, .OffsetLast = -70, .Count = 3, .Length = 1000}, {0, 1, 2, 3}},
      {"negative first comes back to the start",
       {.First = -4, .Offset = 30},
       10,
       {.BeforeEnd = true, .OffsetLast = -70, .Count = 3, .Length = 1000},
       {0, 1, 2, 3}},
      {"negative offset at the start is cut",
       {.Offset = -40},
       10,
       {.BeforeEnd = true, .OffsetLast = -70, .Count = 3, .Length = 1000},
       {0, 1, 2, 3}},
      {"past the end stops at the end",
       {.First = 50, .Offset = 10},
       10,
       {.First = 7, .Offset = 70, .OffsetLast = 0, .Count = 3, .Length = 1000},
       {9, 8, 7, 6}},
      {"an offset past the end is pulled back",
       {.First = 8, .Offset = 90},
       10,
       {.First = 7, .Offset = 70, .OffsetLast = 0, .Count = 3, .Length = 1000},
       {8, 9, 7, 6}},
      {"a negative offset inside the list moves back",
       {.First = 5, .Offset = -30},
       10,
       {.BeforeEnd = true, .First = 4, .Offset = 70, .OffsetLast = 0, .Count = 3, .Length = 1000},
       {5, 6, 7, 4, 3}},
      {"short list", {}, 2, {.OffsetLast = 30, .Count = 2, .Length = 200}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListWindow w(Vertical, {50, 230});
    w.list.Position = c.set;
    w.frame(c.len);
    EXPECT_EQ(w.list.Position, c.want);
    EXPECT_EQ(w.calls, c.calls);
  }
}

TEST(List, ScrollBy) {
  ListWindow w(Vertical, {50, 230});
  w.mainSize = [](int) { return 50; };
  w.frame(10);
  ASSERT_EQ(w.list.Position.Length, 500);
  w.list.ScrollBy(1.5f);
  EXPECT_EQ(w.list.Position.First, 1);
  EXPECT_EQ(w.list.Position.Offset, 25);
  EXPECT_TRUE(w.list.Position.BeforeEnd);
  w.list.ScrollBy(-0.9f);  // 45 px back: into element 0
  w.frame(10);
  EXPECT_EQ(w.list.Position.First, 0);
  EXPECT_EQ(w.list.Position.Offset, 30);
  w.list.ScrollBy(-3.5f);  // before the start: clamped by the layout
  w.frame(10);
  EXPECT_EQ(w.list.Position.First, 0);
  EXPECT_EQ(w.list.Position.Offset, 0);
  w.list.ScrollBy(1e30f);  // far past the end
  w.frame(10);
  EXPECT_EQ(w.list.Position.First + w.list.Position.Count, 10);
  EXPECT_FALSE(w.list.Position.BeforeEnd);
}

TEST(List, ScrollByBeforeAnyLayoutLeavesAValidPosition) {
  ListWindow w(Vertical, {50, 230});
  w.list.ScrollBy(2.5f);
  w.frame(10);
  EXPECT_EQ(w.list.Position.First, 2);
  EXPECT_EQ(w.list.Position.Offset, 0);
}

TEST(List, WheelScrollsWithinTheContent) {
  ListWindow w(Vertical, {50, 230});
  w.frame(10);  // registers the scroll gesture
  w.frame(10);  // and its filter
  w.wheel(120);
  w.frame(10);
  EXPECT_EQ(w.list.Position.First, 1);
  EXPECT_EQ(w.list.Position.Offset, 20);
  w.wheel(-500);  // only 120 px lie before the view
  w.frame(10);
  EXPECT_EQ(w.list.Position.First, 0);
  EXPECT_EQ(w.list.Position.Offset, 0);
  w.wheel(5000);  // 770 px lie after it
  w.frame(10);
  EXPECT_EQ(w.list.Position,
            (Position{.First = 7, .Offset = 70, .OffsetLast = 0, .Count = 3, .Length = 1000}));
  w.wheel(10);  // at the end: the router has no room to offer
  w.frame(10);
  EXPECT_EQ(w.list.Position.Offset, 70);
}

TEST(List, FlingTowardTheStartStopsThere) {
  ListWindow w(Vertical, {50, 230});
  w.list.Position.First = 1;
  w.frame(100);
  w.frame(100);
  // A quick touch drag downwards, toward the start, and a release.
  const auto t0 = w.now.time_since_epoch();
  auto touch = [&](pointer::Kind k, float y, int ms) {
    pointer::Event e;
    e.Kind = k;
    e.Source = pointer::Source::Touch;
    e.Position = {5, y};
    e.Time = std::chrono::duration_cast<base::Duration>(t0) + std::chrono::milliseconds(ms);
    w.r.Queue(e);
  };
  touch(pointer::Press, 10, 0);
  for (int i = 1; i <= 5; i++) touch(pointer::Move, 10.0f + 10 * i, 10 * i);
  touch(pointer::Release, 60, 50);
  w.now += std::chrono::milliseconds(50);
  w.frame(100);
  int frames = 0;
  while ((w.list.Position.First != 0 || w.list.Position.Offset != 0) && frames < 100) {
    w.now += std::chrono::milliseconds(16);
    w.frame(100);
    frames++;
  }
  ASSERT_LT(frames, 100) << "the fling reached the start";
  EXPECT_GT(frames, 0);
  w.r.WakeupTime();
  w.now += std::chrono::milliseconds(16);
  w.frame(100);
  EXPECT_FALSE(w.r.WakeupTime().second) << "the fling was stopped: no more frames asked for";
  EXPECT_EQ(w.list.Position.First, 0);
  EXPECT_EQ(w.list.Position.Offset, 0);
}

TEST(List, TenThousandElementsCostWhatIsVisible) {
  ListWindow w(Vertical, {50, 600});
  w.mainSize = [](int i) { return 20 + i % 7; };
  w.frame(10'000);
  w.frame(10'000);
  EXPECT_LE(w.calls.size(), 600u / 20 + 2);
  EXPECT_TRUE(w.list.Position.BeforeEnd);
  // Elements scrolled over within one frame are laid out on the way.
  constexpr int kStep = 600;
  int frames = 0;
  while (w.list.Position.BeforeEnd && frames < 1000) {
    w.wheel(kStep);
    w.frame(10'000);
    ASSERT_LE(w.calls.size(), (600u + kStep) / 20 + 2);
    frames++;
  }
  EXPECT_FALSE(w.list.Position.BeforeEnd);
  EXPECT_EQ(w.list.Position.First + w.list.Position.Count, 10'000);
  EXPECT_EQ(w.list.Position.OffsetLast, 0);
  // The last element ends at the end of the view.
  auto at = placements(w.ops);
  ASSERT_TRUE(at.contains(9'999));
  EXPECT_EQ(at[9'999].Y + w.mainSize(9'999), 600);
}

TEST(List, ScrollToEnd) {
  ListWindow w(Vertical, {50, 230});
  w.list.ScrollToEnd = true;
  // A short list sits at the end of the view.
  w.mainSize = [](int) { return 50; };
  w.frame(3);
  EXPECT_EQ(placements(w.ops),
            (std::map<int, image::Point>{{0, Pt(0, 80)}, {1, Pt(0, 130)}, {2, Pt(0, 180)}}));
  EXPECT_EQ(w.list.Position.Offset, -80);
  EXPECT_FALSE(w.list.Position.BeforeEnd);
  // A long one shows its last element at the end, and follows new ones.
  w.mainSize = [](int) { return 100; };
  w.frame(10);
  w.frame(11);
  EXPECT_EQ(w.list.Position.First + w.list.Position.Count, 11);
  EXPECT_EQ(placements(w.ops)[10], Pt(0, 130));
  EXPECT_FALSE(w.list.Position.BeforeEnd);
  // Scrolling back leaves the end, and new elements no longer move the view.
  w.wheel(-30);
  w.frame(11);
  EXPECT_TRUE(w.list.Position.BeforeEnd);
  EXPECT_EQ(placements(w.ops)[10], Pt(0, 160));
  const Position back = w.list.Position;
  w.frame(12);
  EXPECT_EQ(w.list.Position.First, back.First);
  EXPECT_EQ(w.list.Position.Offset, back.Offset);
  EXPECT_TRUE(w.list.Position.BeforeEnd);
}

TEST(List, CrossAlignmentAndHorizontalAxis) {
  struct Case {
    Alignment align;
    std::vector<int> y;
  };
  // Cross sizes 10, 11, 12: the largest in view is 12.
  for (const auto& c :
       std::vector<Case>{{Start, {0, 0, 0}}, {Baseline, {0, 0, 0}}, {Middle, {1, 0, 0}}, {End, {2, 1, 0}}}) {
    ListWindow w(Horizontal, {250, 40});
    w.list.Alignment = c.align;
    w.frame(3);
    auto at = placements(w.ops);
    for (int i = 0; i < 3; i++) EXPECT_EQ(at[i], Pt(100 * i, c.y[i])) << int(c.align) << " " << i;
    EXPECT_EQ(w.dims.Size, Pt(250, 12));
  }
}

TEST(ListDeathTest, LayoutInsideItsOwnElement) {
  ListWindow w(Vertical, {50, 230});
  op::Ops o;
  Context gtx;
  gtx.Constraints = w.cs;
  gtx.Ops = &o;
  EXPECT_DEATH(w.list.Layout(gtx, 3,
                             [&](Context c, int) {
                               return w.list.Layout(c, 3, [](Context, int) { return Dimensions{}; });
                             }),
               "unfinished child");
}

}  // namespace
}  // namespace ruvo::layout
