/*
 * Lays out boxes of known size through the arrangers and compares the results with pixel values
 * worked out by hand. A Frame supplies an op list and a context over it; Box children note the
 * constraints they are handed and mark the list with an id. Once Layout has returned, placements
 * reads the list back and gives the offset at which an id was drawn. A test can thus check what
 * went down to a child, what size and baseline came back, and where the drawing landed. Layouts
 * that are compared use separate Frames, so that marks with the same id don't mix.
 */
#include "ruvo/layout/layout.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/layout/placements_testing.h"

namespace ruvo::layout {
namespace {

namespace iops = internal::ops;
using image::Pt;
using testing::placements;

// A test frame: an op list and a context over it.
struct Frame {
  // Contexts from gtx hold a plain pointer to this list, so the Frame must outlive them and stay
  // where it is.
  op::Ops ops;
  // One scale serves both dp and sp. Source keeps its zero value, so these layouts run without
  // input.
  Context gtx(Constraints cs, float pxPerDp = 1) {
    Context c;
    c.Constraints = cs;
    c.Metric = {pxPerDp, pxPerDp};
    c.Ops = &ops;
    return c;
  }
};

// A box of a fixed size that remembers the constraints it got and marks its
// drawing with its id.
struct Box {
  // Key under which placements reports the box; it must differ between the boxes of one frame.
  int id;
  image::Point size;
  int baseline = 0;
  // Where to copy the received constraints, or null when the test doesn't need them. The target
  // must live until Layout returns.
  Constraints* seen = nullptr;

  // The size is clamped to the constraints, so a box asking for 1000 px takes exactly the maximum
  // it is offered, and a box of size zero takes the minimum.
  Dimensions operator()(Context gtx) const {
    if (seen) *seen = gtx.Constraints;
    testing::mark(*gtx.Ops, id);
    return {gtx.Constraints.Constrain(size), baseline};
  }
};

TEST(Context, DpRoundsEachCallOnItsOwn) {
  Frame f;
  Context gtx = f.gtx({}, 1);
  EXPECT_EQ(gtx.Dp(unit::Dp(1.5f)), 2);
  EXPECT_EQ(gtx.Dp(unit::Dp(-1.5f)), -2);
  // A scale of zero counts as 1, so 10 dp still gives 10 px.
  gtx.Metric.PxPerDp = 0;
  EXPECT_EQ(gtx.Dp(unit::Dp(10)), 10);
  gtx.Metric = {1.5f, 2};
  // Rounding happens per call: 1 dp is 1.5 px and becomes 2, so two calls add up to 4, while 2 dp
  // in one call is exactly 3.
  EXPECT_EQ(gtx.Dp(unit::Dp(1)) + gtx.Dp(unit::Dp(1)), 4);
  EXPECT_EQ(gtx.Dp(unit::Dp(2)), 3);
  EXPECT_EQ(gtx.Sp(unit::Sp(1.25f)), 3);
}

TEST(Context, DisabledSourceYieldsAndExecutesNothing) {
  Frame f;
  Context gtx = f.gtx({}, 1);
  EXPECT_FALSE(gtx.Source.Enabled());  // the zero source is inert
  input::Router r;
  gtx.Source = input::Source(&r);
  // Only the address matters: it serves as the focus tag.
  int widget = 0;
  Context off = gtx.Disabled();
  EXPECT_FALSE(off.Source.Enabled());
  EXPECT_FALSE(off.Source.Event(key::FocusFilter{&widget}));
  off.Source.Execute(key::FocusCmd{&widget});
  EXPECT_TRUE(gtx.Source.Enabled());
  EXPECT_FALSE(gtx.Source.Focused(&widget));
  // The live source still has this event, so the earlier query through the disabled copy did not
  // use it up.
  EXPECT_TRUE(gtx.Source.Event(key::FocusFilter{&widget}));  // its first focus event
}

TEST(Constraints, MaxWinsWhenBoundsCross) {
  Constraints cs{Pt(10, 10), Pt(5, 20)};
  // X goes from 0 up to the minimum 10, then down to the maximum 5. Y is just cut from 30 to 20.
  EXPECT_EQ(cs.Constrain(Pt(0, 30)), Pt(5, 20));
  EXPECT_EQ(Exact(Pt(3, 4)).Constrain(Pt(100, 0)), Pt(3, 4));
}

// Each share is 33.33 px. The first rounds to 33 and carries 0.33, the second is 33.67 and rounds
// to 34, carrying -0.33, and the third is back at 33. The sizes add up to exactly 100, with no gap
// at the end.
TEST(Flex, EqualWeightsShareWithCarriedFraction) {
  Frame f;
  Constraints a, b, c;
  Dimensions d = Flex{}.Layout(f.gtx(Exact(Pt(100, 10))), Flexed(1, Box{1, Pt(1000, 5), 0, &a}),
                               Flexed(1, Box{2, Pt(1000, 5), 0, &b}), Flexed(1, Box{3, Pt(1000, 5), 0, &c}));
  EXPECT_EQ(a.Min.X, 33);
  EXPECT_EQ(a.Max.X, 33);
  EXPECT_EQ(b.Min.X, 34);
  EXPECT_EQ(c.Min.X, 33);
  EXPECT_EQ(a.Min.Y, 10);  // cross bounds pass through
  EXPECT_EQ(d.Size, Pt(100, 10));
  auto at = placements(f.ops);
  EXPECT_EQ(at[1], Pt(0, 0));
  EXPECT_EQ(at[2], Pt(33, 0));
  EXPECT_EQ(at[3], Pt(67, 0));
}

TEST(Flex, RigidFirstThenWeightsOfTheRest) {
  Frame f;
  Constraints rigid, wide, narrow;
  // The explicit weight sum of 4 exceeds the children's 3. The rigid child takes 20 of 100, so the
  // flexed ones get 2/4 and 1/4 of 80, and the last quarter stays unused.
  Flex{Vertical, SpaceEnd, Start, 4}.Layout(
      f.gtx({Pt(0, 0), Pt(50, 100)}), Flexed(2, Box{1, Pt(5, 1000), 0, &wide}),
      Rigid(Box{2, Pt(5, 20), 0, &rigid}), Flexed(1, Box{3, Pt(5, 1000), 0, &narrow}));
  // Although second in the list, the rigid child is offered the whole height, because rigid
  // children are measured before any room is shared out. Positions still follow list order.
  EXPECT_EQ(rigid, (Constraints{Pt(0, 0), Pt(50, 100)}));
  EXPECT_EQ(wide.Max.Y, 40);  // 80 x 2/4
  EXPECT_EQ(narrow.Max.Y, 20);
  auto at = placements(f.ops);
  EXPECT_EQ(at[1], Pt(0, 0));
  EXPECT_EQ(at[2], Pt(0, 40));
  EXPECT_EQ(at[3], Pt(0, 60));
}

TEST(Flex, FlexedChildrenAfterFullRigidsGetZero) {
  Frame f;
  Constraints seen;
  // The rigid box is clamped to 100 and leaves no room. The flexed child is still called and
  // placed, with a main size of 0.
  Flex{}.Layout(f.gtx({Pt(0, 0), Pt(100, 10)}), Rigid(Box{1, Pt(150, 10)}),
                Flexed(1, Box{2, Pt(5, 5), 0, &seen}));
  EXPECT_EQ(seen.Min.X, 0);
  EXPECT_EQ(seen.Max.X, 0);
  EXPECT_EQ(placements(f.ops).size(), 2u);
}

// Two boxes of 20 leave 60 of the 100 px free. SpaceAround puts 30 between them and half of that,
// 15, at each edge; SpaceEvenly makes three gaps of 20. With three boxes 40 px are free, and
// SpaceAround truncates to edges of 6 and gaps of 13, hence 6, 39 and 72.
TEST(Flex, SpacingTable) {
  struct Case {
    Spacing spacing;
    int n;
    std::vector<int> want;  // main positions
  };
  const Case cases[] = {
      {SpaceEnd, 2, {0, 20}},        {SpaceStart, 2, {60, 80}},  {SpaceSides, 2, {30, 50}},
      {SpaceAround, 2, {15, 65}},    {SpaceBetween, 2, {0, 80}}, {SpaceEvenly, 2, {20, 60}},
      {SpaceBetween, 1, {0}},        {SpaceAround, 0, {}},       {SpaceEvenly, 3, {10, 40, 70}},
      {SpaceAround, 3, {6, 39, 72}},  // ends at 98, raised to the minimum
  };
  for (const auto& c : cases) {
    Frame f;
    Box b1{1, Pt(20, 5)}, b2{2, Pt(20, 5)}, b3{3, Pt(20, 5)};
    // A FlexChild only refers to its widget, so the boxes are named variables that last until
    // Layout has returned.
    FlexChild all[] = {Rigid(b1), Rigid(b2), Rigid(b3)};
    Dimensions d = Flex{Horizontal, c.spacing}.Layout(f.gtx({Pt(100, 0), Pt(100, 50)}),
                                                      std::span<const FlexChild>(all, size_t(c.n)));
    auto at = placements(f.ops);
    // Stops here on a wrong count, before the loop looks up ids that may not be there.
    ASSERT_EQ(at.size(), size_t(c.n));
    for (int i = 0; i < c.n; i++)
      EXPECT_EQ(at[i + 1].X, c.want[size_t(i)]) << int(c.spacing) << " child " << i;
    // The size is the final position, clamped to the minimum of 100.
    EXPECT_EQ(d.Size.X, 100) << int(c.spacing);
  }
}

// Free space is measured against the minimum, not the maximum. With a minimum of 0 there is none
// to spread, even though 60 px remain below the maximum.
TEST(Flex, SpacingNeedsAMinimum) {
  Frame f;
  Dimensions d = Flex{Horizontal, SpaceEvenly}.Layout(f.gtx({Pt(0, 0), Pt(100, 50)}),
                                                      Rigid(Box{1, Pt(20, 5)}), Rigid(Box{2, Pt(20, 5)}));
  auto at = placements(f.ops);
  EXPECT_EQ(at[1].X, 0);
  EXPECT_EQ(at[2].X, 20);
  EXPECT_EQ(d.Size, Pt(40, 5));
}

// The cross size is that of the taller box, 30. Middle puts A at (30 - 10) / 2 = 10. Baseline
// lines up the top-to-baseline distances, so A moves down by 20 - 8 = 12. In a column, Baseline
// places like Start.
TEST(Flex, AlignmentTable) {
  struct Case {
    Axis axis;
    Alignment align;
    int crossA, crossB;
  };
  // Box A: 10 tall, baseline 2 (top-to-baseline 8); box B: 30 tall, baseline 10 (20).
  const Case cases[] = {
      {Horizontal, Start, 0, 0},     {Horizontal, End, 20, 0},   {Horizontal, Middle, 10, 0},
      {Horizontal, Baseline, 12, 0}, {Vertical, Baseline, 0, 0}, {Vertical, End, 20, 0},
  };
  for (const auto& c : cases) {
    Frame f;
    // Sizes are written as main, cross. Convert swaps or keeps the axes and is its own inverse, so
    // the same call turns the results back below.
    image::Point a = c.axis.Convert(Pt(5, 10)), b = c.axis.Convert(Pt(5, 30));
    Dimensions d = Flex{c.axis, SpaceEnd, c.align}.Layout(f.gtx({Pt(0, 0), Pt(200, 200)}),
                                                          Rigid(Box{1, a, c.axis == Horizontal ? 2 : 0}),
                                                          Rigid(Box{2, b, c.axis == Horizontal ? 10 : 0}));
    auto at = placements(f.ops);
    EXPECT_EQ(c.axis.Convert(at[1]).Y, c.crossA) << int(c.align) << "/" << int(c.axis.value());
    EXPECT_EQ(c.axis.Convert(at[2]).Y, c.crossB) << int(c.align) << "/" << int(c.axis.value());
    EXPECT_EQ(c.axis.Convert(d.Size).Y, 30);
    // The row reports this baseline under every alignment in the table, not just Baseline.
    if (c.axis == Horizontal) {
      EXPECT_EQ(d.Baseline, 10);  // 30 - the largest top-to-baseline (20)
    }
  }
}

TEST(Flex, ManyChildrenStillLaidOut) {
  Frame f;
  std::vector<Box> boxes;
  for (int i = 0; i < 40; i++) boxes.push_back(Box{i + 1, Pt(2, 2)});
  std::vector<FlexChild> children;
  // Runs only after boxes is complete: the children refer to its elements, and a later push_back
  // could move them.
  for (auto& b : boxes) children.push_back(Rigid(b));
  Dimensions d = Flex{}.Layout(f.gtx({Pt(0, 0), Pt(1000, 10)}), children);
  EXPECT_EQ(d.Size, Pt(80, 2));
  auto at = placements(f.ops);
  EXPECT_EQ(at[40], Pt(78, 0));
}

// A variable row built as it is laid out: each child is made by index, so
// nothing it is built from has to outlive a list of references.
TEST(Flex, IndexedChildrenMatchTheListForm) {
  struct Row {
    float weight;  // 0: rigid
    image::Point size;
  };
  // The rigid rows take 20 + 10 = 30 of the 110 px, leaving 80 to split 1:3 into 20 and 60. The
  // children then start at 0, 20, 40 and 50.
  const std::vector<Row> rows{{0, Pt(20, 5)}, {1, Pt(1000, 5)}, {0, Pt(10, 8)}, {3, Pt(1000, 5)}};
  // Sized up front, so the pointers to its elements stay valid while the boxes write through them.
  std::vector<Constraints> seen(rows.size());

  Frame indexed;
  Dimensions d = Flex{Horizontal, SpaceEnd, Middle}.Layout(
      indexed.gtx({Pt(0, 0), Pt(110, 50)}), rows.size(),
      [&](size_t i) -> std::optional<float> {
        if (rows[i].weight == 0) return std::nullopt;
        return rows[i].weight;
      },
      [&](Context gtx, size_t i) {
        // The box is a temporary that is called at once, so nothing refers to it after the lambda
        // returns.
        return Box{int(i) + 1, rows[i].size, 0, &seen[i]}(std::move(gtx));
      });

  Frame listed;
  std::vector<Box> boxes;
  for (size_t i = 0; i < rows.size(); i++) boxes.push_back(Box{int(i) + 1, rows[i].size});
  std::vector<FlexChild> children;
  for (size_t i = 0; i < rows.size(); i++) {
    children.push_back(rows[i].weight == 0 ? Rigid(boxes[i]) : Flexed(rows[i].weight, boxes[i]));
  }
  Dimensions want = Flex{Horizontal, SpaceEnd, Middle}.Layout(listed.gtx({Pt(0, 0), Pt(110, 50)}), children);

  EXPECT_EQ(d, want);
  EXPECT_EQ(placements(indexed.ops), placements(listed.ops));
  EXPECT_EQ(seen[1].Max.X, 20);  // (110 - 30) x 1/4
  EXPECT_EQ(seen[3].Max.X, 60);
  EXPECT_EQ(placements(indexed.ops)[3], Pt(40, 0));

  // All rigid, and no children at all.
  Frame rigid;
  d = Flex{Vertical}.Layout(rigid.gtx({Pt(0, 0), Pt(100, 100)}), 3, [](Context gtx, size_t i) {
    return Box{int(i) + 1, Pt(5, 7)}(std::move(gtx));
  });
  EXPECT_EQ(d.Size, Pt(5, 21));
  EXPECT_EQ(placements(rigid.ops)[3], Pt(0, 14));
  Frame none;
  // With no children the size falls back to the minimum, and the child callback must not run.
  d = Flex{}.Layout(none.gtx({Pt(4, 4), Pt(100, 100)}), 0, [](Context, size_t) -> Dimensions {
    ADD_FAILURE() << "no child to lay out";
    return {};
  });
  EXPECT_EQ(d.Size, Pt(4, 4));
}

// Weights come from callers as floats: infinite, NaN, negative or huge ones
// give sizes within the room instead of undefined conversions.
TEST(Flex, UnreasonableWeightsStayWithinTheRoom) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // A weightSum of 0 means the children's own sum. Two weights of 3e38 overflow a float when
    // added, and a sum of 1e-30 makes a share far larger than an int can hold.
    float weight, other, weightSum;
  } cases[] = {
      {"infinite weight", inf, 1, 0},   {"NaN weight", nan, 1, 0},         {"negative weight", -5, 1, 0},
      {"huge weight", 3e38f, 3e38f, 0}, {"tiny weight sum", 1, 1, 1e-30f}, {"infinite sum", 1, 1, inf},
  };
  for (const Case& c : cases) {
    Frame f;
    Constraints a, b;
    Dimensions d = Flex{Horizontal, SpaceEnd, Start, c.weightSum}.Layout(
        f.gtx({Pt(0, 0), Pt(100, 10)}), Flexed(c.weight, Box{1, Pt(1000, 5), 0, &a}),
        Flexed(c.other, Box{2, Pt(1000, 5), 0, &b}));
    // Only the bounds are checked, not how the room is split: no share is negative, and together
    // they fit in 100 px.
    EXPECT_GE(a.Max.X, 0) << c.name;
    EXPECT_GE(b.Max.X, 0) << c.name;
    EXPECT_LE(a.Max.X + b.Max.X, 100) << c.name;
    EXPECT_LE(d.Size.X, 100) << c.name;
  }
}

TEST(Inset, InsetsPixelsAndDrops) {
  struct Case {
    float pxPerDp;
    unit::Dp inset;
    Constraints cs;
    // What the child must be offered: each bound less the insets on both sides, such as 100 - 10 -
    // 10 = 80.
    Constraints child;
    image::Point at;
    image::Point size;
  };
  using unit::Dp;
  const Case cases[] = {
      {1, Dp(10), Exact(Pt(100, 100)), Exact(Pt(80, 80)), Pt(10, 10), Pt(100, 100)},
      // 1.5 px per dp: 1 dp rounds to 2 px (1.5 half away from zero) on every side.
      {1.5f, Dp(1), Exact(Pt(100, 100)), Exact(Pt(96, 96)), Pt(2, 2), Pt(100, 100)},
      // 0.3 dp at 1.5 is 0.45 px: no inset at all.
      {1.5f, Dp(0.3f), Exact(Pt(100, 100)), Exact(Pt(100, 100)), Pt(0, 0), Pt(100, 100)},
      // Too narrow: the horizontal insets are dropped, the child gets width 0.
      {1, Dp(10), {Pt(15, 0), Pt(15, 100)}, {Pt(0, 0), Pt(0, 80)}, Pt(0, 10), Pt(0, 20)},
  };
  for (const auto& c : cases) {
    Frame f;
    Constraints seen;
    Dimensions d = UniformInset(c.inset).Layout(f.gtx(c.cs, c.pxPerDp), Box{1, Pt(0, 0), 3, &seen});
    EXPECT_EQ(seen, c.child) << c.inset.V;
    EXPECT_EQ(placements(f.ops)[1], c.at) << c.inset.V;
    EXPECT_EQ(d.Size, c.size) << c.inset.V;
  }
  Frame f;
  // The fields run Top, Bottom, Left, Right. Width is 10 + 2 + 3 and height 10 + 1 + 4; the four
  // values differ, so mixed-up sides show in the position or the baseline.
  Dimensions d = Inset{unit::Dp(1), unit::Dp(4), unit::Dp(2), unit::Dp(3)}.Layout(
      f.gtx({Pt(0, 0), Pt(100, 100)}), Box{1, Pt(10, 10), 0});
  EXPECT_EQ(d.Size, Pt(15, 15));
  EXPECT_EQ(d.Baseline, 4);  // bottom inset added even without a baseline
  EXPECT_EQ(placements(f.ops)[1], Pt(2, 1));
}

TEST(Direction, PositionTable) {
  struct Case {
    Direction d;
    image::Point want;
  };
  // The free space is 11 by 7, both odd, to pin down that halves round down to 5 and 3.
  const Case cases[] = {{NW, Pt(0, 0)}, {N, Pt(5, 0)},  {NE, Pt(11, 0)}, {E, Pt(11, 3)},    {SE, Pt(11, 7)},
                        {S, Pt(5, 7)},  {SW, Pt(0, 7)}, {W, Pt(0, 3)},   {Center, Pt(5, 3)}};
  for (const auto& c : cases) EXPECT_EQ(c.d.Position(Pt(10, 10), Pt(21, 17)), c.want) << int(c.d.value());
}

TEST(Direction, CenterInsideMinimum) {
  Frame f;
  Constraints seen;
  Dimensions d = Center.Layout(f.gtx({Pt(50, 50), Pt(100, 100)}), Box{1, Pt(10, 10), 4, &seen});
  EXPECT_EQ(seen.Min, Pt(0, 0));
  EXPECT_EQ(d.Size, Pt(50, 50));
  EXPECT_EQ(placements(f.ops)[1], Pt(20, 20));
  // The child's own baseline plus the space below it: 50 - 10 - 20 = 20, giving 24.
  EXPECT_EQ(d.Baseline, 4 + 50 - 10 - 20);

  Frame g;
  N.Layout(g.gtx({Pt(50, 50), Pt(100, 100)}), Box{1, Pt(10, 10), 0, &seen});
  // N relaxes only the vertical minimum; the child must still fill the width of 50.
  EXPECT_EQ(seen.Min, Pt(50, 0));
}

TEST(Spacer, ConstrainedDp) {
  Frame f;
  // 10 dp is 15 px; 1000 dp would be 1500 px and is cut to the maximum of 100.
  Dimensions d = Spacer{unit::Dp(10), unit::Dp(1000)}.Layout(f.gtx({Pt(0, 0), Pt(100, 100)}, 1.5f));
  EXPECT_EQ(d, (Dimensions{Pt(15, 100), 0}));
  EXPECT_TRUE(f.ops.Internal.Data().empty());
}

TEST(Stack, AlignmentAndExpandedChildren) {
  Frame f;
  Constraints first, expanded;
  // The expanded child is listed first but laid out last. Its minimum, 30 by 40, takes the width
  // from one stacked child and the height from the other.
  Dimensions d = Stack{SE}.Layout(f.gtx({Pt(10, 10), Pt(100, 100)}), Expanded(Box{1, Pt(0, 0), 0, &expanded}),
                                  Stacked(Box{2, Pt(30, 20), 5, &first}), Stacked(Box{3, Pt(10, 40)}));
  // The stack's own minimum of 10 by 10 is not passed on to stacked children.
  EXPECT_EQ(first.Min, Pt(0, 0));
  EXPECT_EQ(expanded.Min, Pt(30, 40));
  EXPECT_EQ(d.Size, Pt(30, 40));
  auto at = placements(f.ops);
  EXPECT_EQ(at[1], Pt(0, 0));
  EXPECT_EQ(at[2], Pt(0, 20));
  EXPECT_EQ(at[3], Pt(20, 0));
  // The second child sits on the bottom edge, so the space below it is 0 and its baseline of 5 is
  // unchanged.
  EXPECT_EQ(d.Baseline, 5 + 40 - 20 - 20);
}

TEST(Stack, OnlyExpandedStartsFromZero) {
  Frame f;
  Constraints a, b;
  // Without stacked children the first expanded one starts from a zero minimum, and the next must
  // be at least as large as it, 20 by 5.
  Stack{}.Layout(f.gtx({Pt(10, 10), Pt(100, 100)}), Expanded(Box{1, Pt(20, 5), 0, &a}),
                 Expanded(Box{2, Pt(5, 5), 0, &b}));
  EXPECT_EQ(a.Min, Pt(0, 0));
  EXPECT_EQ(b.Min, Pt(20, 5));
}

TEST(Stack, IndexedChildrenMatchTheListForm) {
  const std::vector<std::pair<bool, image::Point>> kids{
      {true, Pt(0, 0)}, {false, Pt(30, 20)}, {false, Pt(10, 40)}};
  Constraints expanded;
  Frame indexed;
  Dimensions d = Stack{SE}.Layout(
      indexed.gtx({Pt(10, 10), Pt(100, 100)}), kids.size(), [&](size_t i) { return kids[i].first; },
      [&](Context gtx, size_t i) {
        return Box{int(i) + 1, kids[i].second, 0, i == 0 ? &expanded : nullptr}(std::move(gtx));
      });
  EXPECT_EQ(d.Size, Pt(30, 40));
  EXPECT_EQ(expanded.Min, Pt(30, 40));
  auto at = placements(indexed.ops);
  EXPECT_EQ(at[1], Pt(0, 0));
  EXPECT_EQ(at[2], Pt(0, 20));
  EXPECT_EQ(at[3], Pt(20, 0));

  Frame stacked;
  d = Stack{Center}.Layout(stacked.gtx({Pt(0, 0), Pt(100, 100)}), 2, [](Context gtx, size_t i) {
    return Box{int(i) + 1, Pt(10 * int(i + 1), 10)}(std::move(gtx));
  });
  EXPECT_EQ(d.Size, Pt(20, 10));
  // The stack is as wide as the second box, 20, so the first, 10 wide, is centred at 5.
  EXPECT_EQ(placements(stacked.ops)[1], Pt(5, 0));
}

TEST(Stack, ReplaysInListOrder) {
  Frame f;
  // The expanded box is laid out after the stacked one yet must be drawn beneath it, as list order
  // demands.
  Stack{}.Layout(f.gtx({Pt(0, 0), Pt(100, 100)}), Expanded(Box{1, Pt(1, 1)}), Stacked(Box{2, Pt(1, 1)}));
  iops::Reader r;
  r.Reset(&f.ops.Internal);
  std::vector<int> order;
  while (auto e = r.Decode()) {
    // The marks come back as save ops, in the order in which the reader reaches them.
    if (e->Data[0] == iops::TypeSave) order.push_back(iops::DecodeSave(e->Data));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Background, SizedToTheWidgetAndCentred) {
  Frame f;
  Constraints bg;
  Dimensions d =
      Background{}.Layout(f.gtx({Pt(0, 0), Pt(100, 100)}), Box{1, Pt(40, 30), 0, &bg}, Box{2, Pt(20, 10), 3});
  // The widget is measured first, though passed second, and its size becomes the background's
  // minimum.
  EXPECT_EQ(bg.Min, Pt(20, 10));
  EXPECT_EQ(d.Size, Pt(40, 30));
  // The larger background leaves (30 - 10) / 2 = 10 px below the centred widget, which raises its
  // baseline by as much.
  EXPECT_EQ(d.Baseline, 3 + 10);
  auto at = placements(f.ops);
  EXPECT_EQ(at[1], Pt(0, 0));
  EXPECT_EQ(at[2], Pt(10, 10));
}

TEST(Axis, Convert) {
  EXPECT_EQ(Horizontal.Convert(Pt(1, 2)), Pt(1, 2));
  EXPECT_EQ(Vertical.Convert(Pt(1, 2)), Pt(2, 1));
  EXPECT_EQ(Vertical.FConvert({1, 2}), (f32::Point{2, 1}));
  EXPECT_EQ(FPt(Pt(3, -4)), (f32::Point{3, -4}));
}

}  // namespace
}  // namespace ruvo::layout
