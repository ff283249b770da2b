/*
 * Checks how pixel sizes round up to tiles, how a grid treats addresses outside it, and that
 * LevelHashes forwards to its grid.
 */
#include "server/internal/streamer/tile_grid.h"

#include <gtest/gtest.h>

namespace kavrin::streamer {
namespace {

TEST(GridForTest, Table) {
  struct Case {
    int w, h;
    GridDim want;
  } cases[] = {{1920, 1080, {15, 9}}, {128, 128, {1, 1}}, {129, 1, {2, 1}},
               {1, 1, {1, 1}},        {0, 0, {0, 0}},     {1366, 768, {11, 6}}};
  for (const auto& c : cases) EXPECT_EQ(gridFor(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(TileGridTest, OutOfRangeReadsZeroAndIgnoresWrites) {
  tileGrid g({{3, 2}, {2, 1}});
  EXPECT_EQ(g.numLevels(), 2);
  EXPECT_EQ(g.dims(1), (GridDim{2, 1}));
  EXPECT_EQ(g.dims(2), (GridDim{}));
  EXPECT_EQ(g.dims(-1), (GridDim{}));

  g.set(0, 2, 1, 42);
  EXPECT_EQ(g.get(0, 2, 1), 42u);
  EXPECT_EQ(g.level(0)[1 * 3 + 2], 42u) << "row-major: ty * Cols + tx";

  // On level 0, {3, 0} would give index 0 * 3 + 3 = 3, which is the valid tile (0, 1), so only the
  // column check in inside() stops it.
  struct Case {
    int level, tx, ty;
  } outside[] = {{0, 3, 0}, {0, 0, 2}, {0, -1, 0}, {1, 2, 0}, {2, 0, 0}, {-1, 0, 0}};
  for (const auto& c : outside) {
    g.set(c.level, c.tx, c.ty, 7);
    EXPECT_EQ(g.get(c.level, c.tx, c.ty), 0u);
  }
  // The reads above give 0 even if a write had landed on another tile, so the stored values are
  // scanned too.
  for (int l = 0; l < 2; ++l)
    for (uint64_t v : g.level(l)) EXPECT_TRUE(v == 0 || v == 42) << "a write outside landed inside";
}

TEST(LevelHashesTest, WrapsTheGrid) {
  LevelHashes h({{2, 2}, {1, 1}});
  EXPECT_EQ(h.NumLevels(), 2);
  h.Set(1, 0, 0, 9);
  EXPECT_EQ(h.Get(1, 0, 0), 9u);
  EXPECT_EQ(h.Get(1, 1, 0), 0u);
  EXPECT_EQ(h.GridDims(0), (GridDim{2, 2}));
}

}  // namespace
}  // namespace kavrin::streamer
