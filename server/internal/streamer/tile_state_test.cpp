#include "server/internal/streamer/tile_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/internal/streamer/tile_grid_testing.h"

namespace kavrin::streamer {
namespace {

// Marks every tile of `level` held at its current hash.
void holdLevel(TileState& s, const LevelHashes& cur, int level, uint8_t grade) {
  const GridDim g = cur.GridDims(level);
  for (int y = 0; y < g.Rows; ++y)
    for (int x = 0; x < g.Cols; ++x) s.MarkHeld(level, x, y, cur.Get(level, x, y), grade);
}

TEST(TileStateTest, NewStateHoldsNothing) {
  auto s = NewTileState(kScreen);
  ASSERT_EQ(s->NumLevels(), 5);
  EXPECT_EQ(s->GridDims(1), (GridDim{8, 5}));
  for (int l = 0; l < 5; ++l) {
    EXPECT_EQ(s->Held(l, 0, 0), 0u);
    EXPECT_EQ(s->Grade(l, 0, 0), gradeUnknown);
    EXPECT_FALSE(s->Forced(l, 0, 0));
  }
}

TEST(TileStateTest, TileTransitions) {
  TileState s(kScreen);
  s.MarkHeld(0, 3, 2, 77, gradeLossy);
  EXPECT_EQ(s.Held(0, 3, 2), 77u);
  EXPECT_EQ(s.Grade(0, 3, 2), gradeLossy);

  s.MarkNoRefine(0, 3, 2);
  EXPECT_EQ(s.Held(0, 3, 2), 77u);
  EXPECT_EQ(s.Grade(0, 3, 2), gradeNoRefine);

  s.Invalidate(0, 3, 2);
  EXPECT_EQ(s.Held(0, 3, 2), 0u);
  EXPECT_EQ(s.Grade(0, 3, 2), gradeUnknown);
  EXPECT_TRUE(s.Forced(0, 3, 2));

  s.MarkHeld(0, 3, 2, 78, gradeLossless);
  EXPECT_FALSE(s.Forced(0, 3, 2));
  EXPECT_EQ(s.Held(0, 3, 2), 78u);
  EXPECT_EQ(s.Grade(0, 3, 2), gradeLossless);
}

TEST(TileStateTest, AddressesOutsideTheGridChangeNothing) {
  TileState s(kScreen);
  struct Case {
    int level, x, y;
  } cases[] = {{0, 15, 0}, {0, 0, 9}, {0, -1, 0}, {5, 0, 0}, {255, 65535, 65535}, {-1, 0, 0}};
  for (const Case& c : cases) {
    s.Invalidate(c.level, c.x, c.y);
    s.MarkHeld(c.level, c.x, c.y, 5, gradeLossy);
    s.MarkNoRefine(c.level, c.x, c.y);
    EXPECT_FALSE(s.Forced(c.level, c.x, c.y));
    EXPECT_EQ(s.Held(c.level, c.x, c.y), 0u);
    EXPECT_EQ(s.Grade(c.level, c.x, c.y), gradeUnknown);
  }
  for (int l = 0; l < s.NumLevels(); ++l) {
    const GridDim g = s.GridDims(l);
    for (int y = 0; y < g.Rows; ++y)
      for (int x = 0; x < g.Cols; ++x) ASSERT_FALSE(s.Forced(l, x, y) || s.Held(l, x, y) != 0);
  }
}

TEST(TileStateTest, ParentsDeriveFromHeldChildrenThroughEveryLevel) {
  const LevelHashes cur = hashesFor(kScreen);
  TileState s(kScreen);
  holdLevel(s, cur, 0, gradeLossless);
  // 8x5 + 4x3 + 2x2 + 1x1 parents, all in one pass.
  EXPECT_EQ(s.PropagateDerived(cur), 40 + 12 + 4 + 1);
  for (int l = 1; l < 5; ++l) {
    EXPECT_EQ(s.Held(l, 0, 0), cur.Get(l, 0, 0)) << l;
    EXPECT_EQ(s.Grade(l, 0, 0), gradeLossless) << l;
  }
  EXPECT_EQ(s.PropagateDerived(cur), 0);  // already held
}

TEST(TileStateTest, DerivedGradeIsLossyUnlessEveryChildIsLossless) {
  const LevelHashes cur = hashesFor(kScreen);
  TileState s(kScreen);
  holdLevel(s, cur, 0, gradeLossless);
  s.MarkHeld(0, 1, 1, cur.Get(0, 1, 1), gradeLossy);
  s.MarkNoRefine(0, 2, 0);
  s.PropagateDerived(cur);
  EXPECT_EQ(s.Grade(1, 0, 0), gradeLossy);
  EXPECT_EQ(s.Grade(1, 1, 0), gradeLossy);  // a child of grade 3 is not lossless either
  EXPECT_EQ(s.Grade(1, 2, 0), gradeLossless);
  EXPECT_EQ(s.Grade(2, 0, 0), gradeLossy);
}

TEST(TileStateTest, EdgeParentsDeriveFromTheChildrenThatExist) {
  const LevelHashes cur = hashesFor(kScreen);
  TileState s(kScreen);
  // Level 1 column 7 has only level-0 column 14; row 4 only level-0 row 8.
  s.MarkHeld(0, 14, 8, cur.Get(0, 14, 8), gradeLossless);
  s.MarkHeld(0, 14, 6, cur.Get(0, 14, 6), gradeLossy);
  s.MarkHeld(0, 14, 7, cur.Get(0, 14, 7), gradeLossy);
  EXPECT_EQ(s.PropagateDerived(cur), 2);
  EXPECT_EQ(s.Held(1, 7, 4), cur.Get(1, 7, 4));
  EXPECT_EQ(s.Grade(1, 7, 4), gradeLossless);
  EXPECT_EQ(s.Held(1, 7, 3), cur.Get(1, 7, 3));
  EXPECT_EQ(s.Grade(1, 7, 3), gradeLossy);
}

TEST(TileStateTest, ParentsAreNotDerivedFromStaleMissingOrUnknownChildren) {
  const LevelHashes cur = hashesFor(kScreen);
  struct Case {
    const char* name;
    void (*setup)(TileState&, const LevelHashes&);
  } cases[] = {
      {"child holds old content",
       [](TileState& s, const LevelHashes&) { s.MarkHeld(0, 1, 0, 12345, gradeLossy); }},
      {"child lost", [](TileState& s, const LevelHashes&) { s.Invalidate(0, 0, 1); }},
      {"parent forced", [](TileState& s, const LevelHashes&) { s.Invalidate(1, 0, 0); }},
  };
  for (const Case& c : cases) {
    TileState s(kScreen);
    holdLevel(s, cur, 0, gradeLossless);
    c.setup(s, cur);
    s.PropagateDerived(cur);
    EXPECT_EQ(s.Held(1, 0, 0), 0u) << c.name;
    EXPECT_EQ(s.Held(2, 0, 0), 0u) << c.name;
    EXPECT_EQ(s.Held(1, 1, 0), cur.Get(1, 1, 0)) << c.name;
  }

  LevelHashes unknown = cur;
  unknown.Set(1, 2, 2, 0);
  TileState s(kScreen);
  holdLevel(s, cur, 0, gradeLossless);
  s.PropagateDerived(unknown);
  EXPECT_EQ(s.Held(1, 2, 2), 0u);  // no hash to hold
  EXPECT_EQ(s.Held(2, 1, 1), 0u);  // and so no parent of it either
}

TEST(HeldTilesTest, NothingBeforeTheFirstFrameButTheCounter) {
  base::FakeClock clock;
  heldTiles h(clock);
  const protocol::FrameTile tiles[] = {{0, 1, 1}};
  h.InvalidateTilesLocked(tiles);
  EXPECT_TRUE(h.InvalidateAllThrottledLocked());
  h.InvalidateAllLocked();
  EXPECT_EQ(h.held(), nullptr);
  EXPECT_EQ(h.FullInvalidations(), 2);
}

TEST(HeldTilesTest, TileNackForcesListedTiles) {
  base::FakeClock clock;
  heldTiles h(clock);
  h.resetLocked(kScreen);
  const LevelHashes cur = hashesFor(kScreen);
  holdLevel(*h.held(), cur, 0, gradeLossy);
  const protocol::FrameTile tiles[] = {{0, 3, 4}, {1, 7, 4}, {0, 15, 0}, {9, 0, 0}, {0, 65535, 65535}};
  h.InvalidateTilesLocked(tiles);
  EXPECT_TRUE(h.held()->Forced(0, 3, 4));
  EXPECT_EQ(h.held()->Held(0, 3, 4), 0u);
  EXPECT_TRUE(h.held()->Forced(1, 7, 4));
  EXPECT_EQ(h.held()->Held(0, 2, 4), cur.Get(0, 2, 4));
  EXPECT_EQ(h.FullInvalidations(), 0);
}

TEST(HeldTilesTest, FullRefreshAtMostOncePerSecond) {
  base::FakeClock clock;
  heldTiles h(clock);
  h.resetLocked(kScreen);
  h.held()->MarkHeld(0, 0, 0, 9, gradeLossy);
  const auto first = h.held();

  EXPECT_TRUE(h.InvalidateAllThrottledLocked());
  const auto second = h.held();
  EXPECT_NE(second, first);  // replaced as a whole
  EXPECT_EQ(second->Held(0, 0, 0), 0u);
  EXPECT_EQ(second->NumLevels(), 5);

  clock.Advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(h.InvalidateAllThrottledLocked());
  EXPECT_EQ(h.held(), second);
  clock.Advance(std::chrono::milliseconds(499));
  EXPECT_FALSE(h.InvalidateAllThrottledLocked());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(h.InvalidateAllThrottledLocked());
  EXPECT_NE(h.held(), second);
  EXPECT_EQ(h.FullInvalidations(), 2);
}

TEST(HeldTilesTest, InvalidateAllIgnoresTheThrottle) {
  base::FakeClock clock;
  heldTiles h(clock);
  h.resetLocked(kScreen);
  EXPECT_TRUE(h.InvalidateAllThrottledLocked());
  const auto before = h.held();
  h.InvalidateAllLocked();  // neither refused nor stamping
  EXPECT_NE(h.held(), before);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(h.InvalidateAllThrottledLocked());
  EXPECT_EQ(h.FullInvalidations(), 3);
}

TEST(HeldTilesTest, NewGridGivesAnEmptyStateOfItsShape) {
  heldTiles h;
  h.resetLocked(kScreen);
  h.held()->MarkHeld(0, 0, 0, 9, gradeLossy);
  const std::vector<GridDim> smaller = {{2, 1}, {1, 1}};
  h.resetLocked(smaller);
  EXPECT_EQ(h.grids(), smaller);
  EXPECT_EQ(h.held()->NumLevels(), 2);
  EXPECT_EQ(h.held()->Held(0, 0, 0), 0u);
}

}  // namespace
}  // namespace kavrin::streamer
