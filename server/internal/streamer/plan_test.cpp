/*
 * Exercises the tile planner on one fixed screen pyramid. Interest and coverage are checked first
 * through planInterest, then the two planners that build on them, PlanSend and PlanRefine.
 * Planning takes the held state as const, so a plan changes nothing by itself: the tests move that
 * state along with MarkHeld and Invalidate between calls. Plans are compared as vectors where
 * order and hashes count, and as sets of (level, x, y) where only membership does.
 */
#include "server/internal/streamer/plan.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

#include "server/internal/streamer/tile_grid_testing.h"

namespace kavrin::streamer {
namespace {

// The stream id is fixed at 1; planning never reads it.
WatchRect rect(int level, int x, int y, int w, int h) { return {1, level, x, y, w, h}; }

using TileSet = std::set<std::tuple<int, int, int>>;

// Drops the hashes and the order, and a tile planned twice would count once.
TileSet tilesOf(const std::vector<PlannedTile>& plan) {
  TileSet s;
  for (const PlannedTile& t : plan) s.insert({t.Level, t.TileX, t.TileY});
  return s;
}

// Ends are exclusive: levelTiles(1, 6, 3, 8, 5) gives columns 6 and 7 in rows 3 and 4, four tiles.
TileSet levelTiles(int level, int x0, int y0, int x1, int y1) {
  TileSet s;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) s.insert({level, x, y});
  return s;
}

// A rectangle counts towards deepest once its level and size are valid, even if clipping leaves no
// tile: "wholly outside" starts at column 20 of 15 and still gives 0. For "negative origin",
// columns [-1, 2) clip to 0 and 1, and rows [-2, 1) to row 0.
TEST(PlanInterestTest, RectanglesAreClippedAndBadOnesIgnored) {
  const LevelHashes cur = hashesFor(kScreen);
  struct Case {
    const char* name;
    WatchRect r;
    TileSet want;
    int deepest;
  } cases[] = {
      {"inside", rect(0, 2, 3, 2, 1), {{0, 2, 3}, {0, 3, 3}}, 0},
      {"past the right and bottom", rect(1, 6, 3, 100, 100), levelTiles(1, 6, 3, 8, 5), 1},
      {"negative origin", rect(2, -1, -2, 3, 3), levelTiles(2, 0, 0, 2, 1), 2},
      {"huge size", rect(4, 0, 0, 2147483647, 2147483647), {{4, 0, 0}}, 4},
      {"level beyond the grid", rect(5, 0, 0, 1, 1), {}, -1},
      {"negative level", rect(-1, 0, 0, 1, 1), {}, -1},
      {"zero width", rect(0, 0, 0, 0, 4), {}, -1},
      {"negative height", rect(0, 0, 0, 4, -1), {}, -1},
      {"wholly outside", rect(0, 20, 0, 2, 2), {}, 0},
  };
  for (const Case& c : cases) {
    const WatchRect rects[] = {c.r};
    const interestMap m = planInterest(rects, cur);
    TileSet got;
    // Every level is scanned, so a flag set on the wrong level fails the case too.
    for (int l = 0; l < cur.NumLevels(); ++l) {
      const GridDim g = cur.GridDims(l);
      for (int y = 0; y < g.Rows; ++y)
        for (int x = 0; x < g.Cols; ++x)
          if (m.interest.get(l, x, y)) got.insert({l, x, y});
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(m.deepest, c.deepest) << c.name;
  }
}

// Odd grids matter here: level-1 column 7 has only child column 14, as 15 lies outside the grid,
// and the children that exist must suffice. Full coverage has to be asked for, since with
// watchedOnly the climb would stop at level 0, the deepest watched one.
TEST(PlanInterestTest, CoverageClimbsThroughLevels) {
  const LevelHashes cur = hashesFor(kScreen);
  const WatchRect rects[] = {rect(0, 0, 0, 15, 9)};
  const interestMap m = planInterest(rects, cur);
  for (int l = 1; l < 5; ++l) {
    const GridDim g = cur.GridDims(l);
    for (int y = 0; y < g.Rows; ++y)
      for (int x = 0; x < g.Cols; ++x) EXPECT_TRUE(m.covered.get(l, x, y)) << l << " " << x << "," << y;
  }
  for (int x = 0; x < 15; ++x) EXPECT_FALSE(m.covered.get(0, x, 0));  // level 0 is never covered
}

TEST(PlanInterestTest, WatchedOnlyCoverageMatchesUpToTheDeepestLevel) {
  const LevelHashes cur = hashesFor(kScreen);
  // In the second case 8 by 4 watched tiles cover 4 by 2 on level 1 and 2 by 1 on level 2, the
  // deepest level watched.
  const std::vector<std::vector<WatchRect>> cases = {
      {rect(0, 0, 0, 15, 9)},
      {rect(0, 0, 0, 8, 4), rect(2, 0, 0, 4, 3)},
      {rect(1, 2, 1, 4, 3), rect(3, 0, 0, 1, 1)},
      {rect(0, 4, 2, 1, 1)},
      {},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const interestMap full = planInterest(cases[i], cur);
    const interestMap watched = planInterest(cases[i], cur, true);
    ASSERT_EQ(watched.deepest, full.deepest) << i;
    // Above the deepest level the two maps may differ, so the comparison ends there; without
    // rectangles deepest is -1 and the loop does not run.
    for (int l = 0; l <= full.deepest; ++l) {
      const GridDim g = cur.GridDims(l);
      for (int y = 0; y < g.Rows; ++y)
        for (int x = 0; x < g.Cols; ++x) {
          EXPECT_EQ(watched.interest.get(l, x, y), full.interest.get(l, x, y)) << i << ": " << l;
          EXPECT_EQ(watched.covered.get(l, x, y), full.covered.get(l, x, y)) << i << ": " << l;
        }
    }
  }
}

TEST(PlanSendTest, FirstFrameSendsEveryWatchedTileInOrder) {
  const LevelHashes cur = hashesFor(kScreen);
  TileState held(kScreen);
  // The coarse rectangle comes first, yet level 0 must lead the plan: order follows the walk over
  // the levels, not the rectangles.
  const WatchRect rects[] = {rect(1, 6, 3, 4, 4), rect(0, 0, 0, 2, 1)};
  const std::vector<PlannedTile> plan = PlanSend(rects, cur, held);
  const std::vector<PlannedTile> want = {
      {0, 0, 0, cur.Get(0, 0, 0)}, {0, 1, 0, cur.Get(0, 1, 0)}, {1, 6, 3, cur.Get(1, 6, 3)},
      {1, 7, 3, cur.Get(1, 7, 3)}, {1, 6, 4, cur.Get(1, 6, 4)}, {1, 7, 4, cur.Get(1, 7, 4)},
  };
  EXPECT_EQ(plan, want);

  for (const PlannedTile& t : plan) held.MarkHeld(t.Level, t.TileX, t.TileY, t.Hash, gradeLossy);
  EXPECT_TRUE(PlanSend(rects, cur, held).empty());  // nothing changed

  LevelHashes changed = cur;
  changed.Set(1, 7, 3, 424242);
  changed.Set(0, 5, 5, 434343);  // not watched
  EXPECT_EQ(PlanSend(rects, changed, held), (std::vector<PlannedTile>{{1, 7, 3, 424242}}));
}

TEST(PlanSendTest, FinerWatchHidesCoarseTiles) {
  const LevelHashes cur = hashesFor(kScreen);
  TileState held(kScreen);
  {
    const WatchRect rects[] = {rect(0, 0, 0, 15, 9), rect(1, 0, 0, 8, 5)};
    const TileSet got = tilesOf(PlanSend(rects, cur, held));
    EXPECT_EQ(got, levelTiles(0, 0, 0, 15, 9));
  }
  {
    // Level-1 columns 0..3 have both children in the left half (columns 0..7).
    const WatchRect rects[] = {rect(0, 0, 0, 8, 9), rect(1, 0, 0, 8, 5)};
    TileSet want = levelTiles(0, 0, 0, 8, 9);
    // Level-1 column 4 has children 8 and 9, outside the watched columns 0..7, so from there on
    // the coarse tiles are needed.
    const TileSet right = levelTiles(1, 4, 0, 8, 5);
    want.insert(right.begin(), right.end());
    EXPECT_EQ(tilesOf(PlanSend(rects, cur, held)), want);
  }
}

TEST(PlanSendTest, ForcedTilesGoUpToTheDeepestWatchedLevel) {
  const LevelHashes cur = hashesFor(kScreen);
  TileState held(kScreen);
  const WatchRect rects[] = {rect(1, 0, 0, 1, 1)};
  // The one watched tile is held as it is, so whatever is planned comes from forcing.
  held.MarkHeld(1, 0, 0, cur.Get(1, 0, 0), gradeLossy);
  held.Invalidate(0, 14, 8);  // outside every rectangle, level 0 <= 1
  held.Invalidate(1, 7, 4);   // outside, level 1 <= 1
  held.Invalidate(2, 0, 0);   // above every watched level
  EXPECT_EQ(tilesOf(PlanSend(rects, cur, held)), (TileSet{{0, 14, 8}, {1, 7, 4}}));

  // A forced tile whose level-0 area the device watches is still sent.
  const WatchRect full[] = {rect(0, 0, 0, 15, 9), rect(1, 0, 0, 8, 5)};
  TileState all(kScreen);
  // With level 0 held in full it adds nothing, and the level-1 tiles, though not held, are all
  // covered; only forcing can bring one in.
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 15; ++x) all.MarkHeld(0, x, y, cur.Get(0, x, y), gradeLossy);
  all.Invalidate(1, 2, 2);
  EXPECT_EQ(tilesOf(PlanSend(full, cur, all)), (TileSet{{1, 2, 2}}));
}

// Hash 0 means no known content, and neither watching (tile 0) nor forcing (tile 1) gets such a
// tile planned.
TEST(PlanSendTest, TilesWithoutHashAreNeverPlanned) {
  LevelHashes cur = hashesFor(kScreen);
  cur.Set(0, 0, 0, 0);
  cur.Set(0, 1, 0, 0);
  TileState held(kScreen);
  held.Invalidate(0, 1, 0);
  const WatchRect rects[] = {rect(0, 0, 0, 3, 1)};
  EXPECT_EQ(tilesOf(PlanSend(rects, cur, held)), (TileSet{{0, 2, 0}}));
}

// A held state of another shape (the frame's grid changed under it) is read
// tile by tile at the frame's addresses; what lies outside it is not held.
TEST(PlanSendTest, HeldStateOfAnotherShapeIsReadByAddress) {
  const LevelHashes cur = hashesFor(kScreen);
  // Level 0 is 10 columns wide here against the frame's 15, so tile (0, 1) has index 10 in one and
  // 15 in the other; reading by index would mix up tiles.
  const std::vector<GridDim> smaller = {{10, 6}, {5, 3}, {3, 2}, {2, 1}, {1, 1}};
  TileState held(smaller);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) held.MarkHeld(0, x, y, cur.Get(0, x, y), gradeLossless);
  // PlanSend turns down a matching hash before it looks at the forced flag, so this tile is
  // planned only if Invalidate also makes Held stop returning the current hash.
  held.Invalidate(0, 3, 2);
  held.MarkHeld(0, 4, 4, 99, gradeLossless);  // a stale copy
  const WatchRect rects[] = {rect(0, 0, 0, 15, 9)};
  TileSet want = levelTiles(0, 10, 0, 15, 9);  // right of the held grid
  const TileSet below = levelTiles(0, 0, 6, 10, 9);
  want.insert(below.begin(), below.end());
  want.insert({0, 3, 2});
  want.insert({0, 4, 4});
  EXPECT_EQ(tilesOf(PlanSend(rects, cur, held)), want);
}

// Without levels both planners return before reading the rectangles or the held state, so the
// forced tile changes nothing.
TEST(PlanSendTest, NoLevelsNoPlan) {
  const LevelHashes none;
  TileState held(kScreen);
  held.Invalidate(0, 0, 0);
  const WatchRect rects[] = {rect(0, 0, 0, 3, 1)};
  EXPECT_TRUE(PlanSend(rects, none, held).empty());
  EXPECT_TRUE(PlanRefine(rects, none, held).empty());
}

TEST(PlanRefineTest, OnlyCurrentLossyCopiesOfWatchedUncoveredTiles) {
  LevelHashes cur = hashesFor(kScreen);
  TileState held(kScreen);
  const WatchRect rects[] = {rect(0, 0, 0, 4, 1), rect(1, 0, 0, 2, 1)};
  held.MarkHeld(0, 0, 0, cur.Get(0, 0, 0), gradeLossy);     // refinable
  held.MarkHeld(0, 1, 0, cur.Get(0, 1, 0), gradeLossless);  // already lossless
  held.MarkHeld(0, 2, 0, cur.Get(0, 2, 0), gradeNoRefine);  // tried and failed
  held.MarkHeld(0, 3, 0, 99, gradeLossy);                   // stale: needs sending, not refining
  held.MarkHeld(1, 1, 0, cur.Get(1, 1, 0), gradeLossy);     // level 1, refinable
  held.MarkHeld(1, 0, 0, cur.Get(1, 0, 0), gradeLossy);     // covered by level 0? no: row 1 unwatched
  held.MarkHeld(0, 9, 0, cur.Get(0, 9, 0), gradeLossy);     // unwatched
  held.Invalidate(0, 5, 0);
  const std::vector<PlannedTile> want = {
      {0, 0, 0, cur.Get(0, 0, 0)}, {1, 0, 0, cur.Get(1, 0, 0)}, {1, 1, 0, cur.Get(1, 1, 0)}};
  EXPECT_EQ(PlanRefine(rects, cur, held), want);

  // Row 1 completes the four children of level-1 tiles 0 and 1, which drop out although their
  // lossy copies are still held.
  const WatchRect fine[] = {rect(0, 0, 0, 4, 2), rect(1, 0, 0, 2, 1)};
  held.MarkHeld(0, 0, 1, cur.Get(0, 0, 1), gradeLossy);
  EXPECT_EQ(tilesOf(PlanRefine(fine, cur, held)), (TileSet{{0, 0, 0}, {0, 0, 1}}));  // level 1 now covered
}

}  // namespace
}  // namespace kavrin::streamer
