/*
 * Tests the pyramid build against plain references: tile hashes against a direct XXH64,
 * upper-level hashes against a separately written fold, level images against scaleBGRA of the
 * level below. The incremental tests build one frame, paint rectangles into the same image, build
 * again with the previous hashes and usually the same LevelBuffers, then compare with a build from
 * scratch. To see which work was skipped, some tests plant wrong data, in the previous hashes or
 * in a held level, and check whether it survives. Images come from fixed seeds, so failures
 * repeat.
 */
#include "server/internal/streamer/pyramid.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <random>
#include <string>
#include <vector>

#include "server/internal/streamer/downscale.h"

namespace kavrin::streamer {
namespace {

// Takes the low byte of each draw, so alpha is random too and the same seed gives the same pixels
// on every run.
Image randomOwnedImage(int w, int h, uint32_t seed) {
  Image img = Image::Owned(w, h);
  std::mt19937 rng(seed);
  for (auto& b : img.Pix) b = static_cast<uint8_t>(rng());
  return img;
}

// Copies the pixels out so that images living in different buffers compare by content.
std::vector<uint8_t> pixBytes(const Image& img) { return {img.Pix.begin(), img.Pix.end()}; }

// The value XORed in is odd, so bit 0 of every byte in r flips and each touched tile really has
// new content. XOR also undoes itself: painting the same rectangle twice with one seed restores
// the old pixels. There is no clipping, so r must lie inside the image.
void paint(Image& img, const Rect& r, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = r.Y; y < r.Y + r.H; ++y)
    for (int x = r.X * 4; x < (r.X + r.W) * 4; ++x)
      img.Pix[static_cast<size_t>(y) * img.Stride + x] ^= rng() | 1;
}

// Sizes round up, so 1080 goes 540, 270, 135, 68, and halving stops once both sides fit in a
// 128-pixel tile. 257x3 needs two halvings because 129 is still one pixel too wide. The last case
// stops at 480x270, which exceeds a tile, because maxLevel is 2.
TEST(PyramidExtentsTest, Table) {
  struct Case {
    int w, h, maxLevel;
    std::vector<levelExtent> want;
    std::vector<GridDim> grids;
  } cases[] = {
      {1920,
       1080,
       7,
       {{1920, 1080}, {960, 540}, {480, 270}, {240, 135}, {120, 68}},
       {{15, 9}, {8, 5}, {4, 3}, {2, 2}, {1, 1}}},
      {1366,
       768,
       7,
       {{1366, 768}, {683, 384}, {342, 192}, {171, 96}, {86, 48}},
       {{11, 6}, {6, 3}, {3, 2}, {2, 1}, {1, 1}}},
      {2560,
       1440,
       7,
       {{2560, 1440}, {1280, 720}, {640, 360}, {320, 180}, {160, 90}, {80, 45}},
       {{20, 12}, {10, 6}, {5, 3}, {3, 2}, {2, 1}, {1, 1}}},
      {100, 50, 7, {{100, 50}}, {{1, 1}}},
      {129, 1, 7, {{129, 1}, {65, 1}}, {{2, 1}, {1, 1}}},
      {257, 3, 7, {{257, 3}, {129, 2}, {65, 1}}, {{3, 1}, {2, 1}, {1, 1}}},
      {1920, 1080, 2, {{1920, 1080}, {960, 540}, {480, 270}}, {{15, 9}, {8, 5}, {4, 3}}},
  };
  for (const auto& c : cases) {
    auto ext = pyramidExtents(c.w, c.h, c.maxLevel);
    EXPECT_EQ(ext, c.want) << c.w << "x" << c.h;
    std::vector<GridDim> grids;
    // Grid sizes round up as well: 1080 rows of pixels make 9 tile rows, the last one 56 pixels
    // high.
    for (auto e : ext) grids.push_back(gridFor(e.W, e.H));
    EXPECT_EQ(grids, c.grids) << c.w << "x" << c.h;
  }
}

// Seven halvings take 16384 to exactly 128, so the limit and the one-tile rule meet there. 32768
// only comes down to 256, and the top level keeps two tiles; code above must not assume that the
// last grid is 1x1.
TEST(PyramidExtentsTest, HugeScreensStopAtTheLevelLimit) {
  auto square = pyramidExtents(16384, 16384, maxPyramidLevels);
  ASSERT_EQ(square.size(), 8u);
  EXPECT_EQ(square.back(), (levelExtent{128, 128}));
  auto wide = pyramidExtents(32768, 1000, maxPyramidLevels);
  ASSERT_EQ(wide.size(), 8u);
  EXPECT_EQ(wide.back(), (levelExtent{256, 8}));
  EXPECT_EQ(gridFor(256, 8), (GridDim{2, 1}));
}

TEST(TileHashTest, IsXXH64OfTheTileRowsBackToBack) {
  Image img = randomOwnedImage(300, 200, 1);
  // Covers full tiles, the partial bottom-right tile (256 + 44 = 300, 128 + 72 = 200), an area
  // larger than a tile, and a single pixel at an odd offset.
  struct Case {
    int px, py, tw, th;
  } cases[] = {{0, 0, 128, 128}, {256, 128, 44, 72}, {128, 0, 128, 128}, {0, 0, 300, 200}, {5, 7, 1, 1}};
  for (const auto& c : cases) {
    // The reference packs the rows without the stride gap between them, so a hash that ran on into
    // neighbouring pixels would differ.
    std::vector<uint8_t> rows;
    for (int y = 0; y < c.th; ++y) {
      const uint8_t* p = img.Pix.data() + static_cast<size_t>(c.py + y) * img.Stride + c.px * 4;
      rows.insert(rows.end(), p, p + c.tw * 4);
    }
    EXPECT_EQ(tileHash(img, c.px, c.py, c.tw, c.th), XXH64(rows.data(), rows.size(), 0))
        << c.px << "," << c.py << " " << c.tw << "x" << c.th;
  }
}

// Checks the mapping on its own, without needing a tile whose digest happens to be 0.
TEST(TileHashTest, ZeroDigestNeverMeansNoHash) {
  EXPECT_EQ(nonZeroHash(0), zeroHashStandIn);
  EXPECT_NE(zeroHashStandIn, 0u);
  EXPECT_EQ(nonZeroHash(12345), 12345u);
}

// A second implementation of the fold for comparison. It writes the bytes by shifting, so the
// result does not depend on the host's byte order, and it maps a zero digest to 1 as nonZeroHash
// does.
uint64_t foldOf(std::initializer_list<uint64_t> children) {
  XXH64_state_t* s = XXH64_createState();
  XXH64_reset(s, 0);
  for (uint64_t c : children) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(c >> (8 * i));
    XXH64_update(s, le, 8);
  }
  uint64_t h = XXH64_digest(s);
  XXH64_freeState(s);
  return h == 0 ? 1 : h;
}

TEST(FoldChildHashesTest, OddGridsAndMissingHashes) {
  // A 3 x 3 child grid under a 2 x 2 parent grid.
  LevelHashes h({{3, 3}, {2, 2}, {1, 1}});
  // Each value spells its position, so a wrong or swapped child shows up: tile (2, 1) gets 112.
  // Parent (1, 0) covers child columns 2 and 3, of which only column 2 exists, hence 102 and 112.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) h.Set(0, x, y, 100 + 10 * y + x);
  EXPECT_EQ(foldChildHashes(h, 0, 0, 0, 3, 3), foldOf({100, 101, 110, 111}));
  EXPECT_EQ(foldChildHashes(h, 0, 1, 0, 3, 3), foldOf({102, 112})) << "last column: two children";
  EXPECT_EQ(foldChildHashes(h, 0, 0, 1, 3, 3), foldOf({120, 121})) << "last row: two children";
  EXPECT_EQ(foldChildHashes(h, 0, 1, 1, 3, 3), foldOf({122})) << "corner: one child";
  EXPECT_EQ(foldChildHashes(h, 0, 2, 2, 3, 3), 0u) << "no child at all";

  // Tile (1, 1) is the fourth child of parent (0, 0). One missing hash must void the whole parent,
  // since a fold of the other three would look like a valid hash.
  h.Set(0, 1, 1, 0);
  EXPECT_EQ(foldChildHashes(h, 0, 0, 0, 3, 3), 0u) << "a child without hash";
}

// Builds the pyramid of `img` from scratch, for comparison.
PyramidBuild fresh(const Image& img, int depth = 8) {
  // Without previous hashes and with Known false, every tile is hashed. Depth 8 gives an image to
  // each level from 0 up to maxPyramidLevels.
  return BuildPyramidHashed(img, maxPyramidLevels, depth, nullptr, nullptr, Damage{});
}

TEST(BuildPyramidHashedTest, FullBuild) {
  Image img = randomOwnedImage(1920, 1080, 2);
  PyramidBuild b = fresh(img);
  ASSERT_EQ(b.pyramid.NumLevels(), 5);
  ASSERT_EQ(b.hashes.NumLevels(), 5);
  EXPECT_EQ(b.pyramid.Grids(), (std::vector<GridDim>{{15, 9}, {8, 5}, {4, 3}, {2, 2}, {1, 1}}));
  EXPECT_EQ(b.pyramid.Level(0)->Pix.data(), img.Pix.data()) << "level 0 is the capture itself";
  EXPECT_EQ(b.pyramid.Level(5), nullptr);
  EXPECT_EQ(b.pyramid.Level(-1), nullptr);
  // Tiles in the bottom row are hashed at their real height, 1080 - 8 * 128 = 56, not padded to
  // 128.
  for (int ty = 0; ty < 9; ++ty)
    for (int tx = 0; tx < 15; ++tx)
      ASSERT_EQ(b.hashes.Get(0, tx, ty), tileHash(img, tx * 128, ty * 128, std::min(128, 1920 - tx * 128),
                                                  std::min(128, 1080 - ty * 128)));
  for (int l = 1; l < 5; ++l) {
    // Each level is expected to come from the level directly below, not from the capture; with
    // repeated rounding the two could give different pixels.
    const Image* below = b.pyramid.Level(l - 1);
    const Image* level = b.pyramid.Level(l);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(pixBytes(*level),
              pixBytes(scaleBGRA(*below, (below->Width + 1) / 2, (below->Height + 1) / 2, nullptr)));
    const GridDim g = b.hashes.GridDims(l), child = b.hashes.GridDims(l - 1);
    for (int ty = 0; ty < g.Rows; ++ty)
      for (int tx = 0; tx < g.Cols; ++tx) {
        EXPECT_NE(b.hashes.Get(l, tx, ty), 0u);
        // An upper tile's hash is a fold of its children's hashes, not a hash of the level's own
        // pixels. That is why hashes can exist for levels without images.
        EXPECT_EQ(b.hashes.Get(l, tx, ty), foldChildHashes(b.hashes, l - 1, tx, ty, child.Cols, child.Rows));
      }
  }
}

// The levels built along with the hashes, tile row by tile row and in
// column groups, are the plain halvings of the level below at every size,
// odd ones and ones smaller than a tile included.
TEST(BuildPyramidHashedTest, LevelsBuiltWithTheHashesAreHalvings) {
  // 257x131 has a last tile column one pixel wide and 3000x129 a last tile row one pixel high. 1x1
  // has no upper level, so only its hash is checked.
  struct Case {
    int w, h;
  } cases[] = {{1, 1}, {129, 3}, {257, 131}, {1366, 768}, {3000, 129}, {8200, 260}};
  for (const auto& c : cases) {
    Image img = randomOwnedImage(c.w, c.h, 13);
    for (bool reused : {false, true}) {
      // New for each build, so nothing is held and every level is halved in full. It is declared
      // before b because b's images view its memory.
      LevelBuffers buffers;
      LevelBuffers* reuse = reused ? &buffers : nullptr;
      PyramidBuild b = BuildPyramidHashed(img, maxPyramidLevels, 8, reuse, nullptr, Damage{});
      for (int l = 1; l < b.pyramid.NumLevels(); ++l) {
        const Image* below = b.pyramid.Level(l - 1);
        ASSERT_NE(b.pyramid.Level(l), nullptr);
        EXPECT_EQ(pixBytes(*b.pyramid.Level(l)),
                  pixBytes(scaleBGRA(*below, (below->Width + 1) / 2, (below->Height + 1) / 2, nullptr)))
            << c.w << "x" << c.h << " level " << l << (reused ? " reused" : "");
      }
      const GridDim g0 = b.hashes.GridDims(0);
      for (int ty = 0; ty < g0.Rows; ++ty)
        for (int tx = 0; tx < g0.Cols; ++tx)
          ASSERT_EQ(b.hashes.Get(0, tx, ty), tileHash(img, tx * 128, ty * 128, std::min(128, c.w - tx * 128),
                                                      std::min(128, c.h - ty * 128)));
    }
  }
}

// A 0x0 image does not exceed one tile, so no halving is added, and its empty grid leaves nothing
// to hash.
TEST(BuildPyramidHashedTest, EmptyImageGivesOneEmptyLevel) {
  Image empty;
  PyramidBuild b = BuildPyramidHashed(empty, maxPyramidLevels, 8, nullptr, nullptr, Damage{});
  EXPECT_EQ(b.pyramid.NumLevels(), 1);
  EXPECT_EQ(b.hashes.GridDims(0), (GridDim{0, 0}));
}

TEST(BuildPyramidHashedTest, DepthOneStillHashesEveryLevel) {
  Image img = randomOwnedImage(1366, 768, 3);
  PyramidBuild shallow = fresh(img, 1), deep = fresh(img);
  EXPECT_NE(shallow.pyramid.Level(0), nullptr);
  for (int l = 1; l < 5; ++l) EXPECT_EQ(shallow.pyramid.Level(l), nullptr) << l;
  // Only tile (0, 0) of each level is compared, but at level 4 it is the sole tile and folds
  // everything beneath it, so a difference anywhere would show there.
  for (int l = 0; l < 5; ++l) EXPECT_EQ(shallow.hashes.grid().level(l)[0], deep.hashes.grid().level(l)[0]);
}

// A previous frame whose level-0 hashes are all marked, so that a build can
// show which tiles it hashed again and which it copied.
LevelHashes markedPrev(const Image& img) {
  LevelHashes prev = fresh(img).hashes;
  auto level0 = prev.grid().level(0);
  // The marks are distinct and not 0, so they count as present hashes. Upper levels keep their
  // real hashes and no longer match a fold of level 0.
  for (size_t i = 0; i < level0.size(); ++i) level0[i] = 0xF00D0000 + i;
  return prev;
}

// The pixels equal those behind prev, so only the marks tell the two paths apart: a copied tile
// keeps its mark, a rehashed one gets its true hash. Rectangle ends are exclusive, so 0 + 128
// stays in tile 0. The rectangle at (-50, 1000) is cut to x 0 to 49 and y 1000 to 1079, which
// touches rows 7 and 8.
TEST(BuildPyramidHashedTest, DamagedTilesTable) {
  Image img = randomOwnedImage(1920, 1080, 4);
  const LevelHashes prev = markedPrev(img);
  struct Case {
    std::string name;
    Damage dam;
    std::vector<std::pair<int, int>> want;  // rehashed tiles; nullopt-like {-1,-1} = all
  } cases[] = {
      {"inside one tile", {{{130, 130, 10, 10}}, true}, {{1, 1}}},
      {"across four tiles", {{{120, 250, 20, 20}}, true}, {{0, 1}, {1, 1}, {0, 2}, {1, 2}}},
      {"ends on a tile edge", {{{0, 0, 128, 128}}, true}, {{0, 0}}},
      {"partly outside the screen", {{{-50, 1000, 100, 500}}, true}, {{0, 7}, {0, 8}}},
      {"wholly outside", {{{5000, 0, 10, 10}, {-300, 0, 100, 10}}, true}, {}},
      {"empty rectangles ignored", {{{100, 100, 0, 50}, {100, 100, 50, -1}}, true}, {}},
      {"nothing changed", {{}, true}, {}},
      {"unknown damage hashes all", {{{130, 130, 10, 10}}, false}, {{-1, -1}}},
  };
  for (const auto& c : cases) {
    PyramidBuild b = BuildPyramidHashed(img, maxPyramidLevels, 1, nullptr, &prev, c.dam);
    // An empty list means that no tile may be rehashed, so it has to be told apart from the {-1,
    // -1} entry.
    const bool all = !c.want.empty() && c.want[0].first == -1;
    for (int ty = 0; ty < 9; ++ty)
      for (int tx = 0; tx < 15; ++tx) {
        const bool rehashed =
            all || std::find(c.want.begin(), c.want.end(), std::make_pair(tx, ty)) != c.want.end();
        EXPECT_EQ(b.hashes.Get(0, tx, ty) != prev.Get(0, tx, ty), rehashed)
            << c.name << " tile " << tx << "," << ty;
      }
  }
}

TEST(BuildPyramidHashedTest, NoUsablePreviousFrameHashesEverything) {
  Image img = randomOwnedImage(1920, 1080, 5);
  Image other = randomOwnedImage(1900, 1200, 6);  // another grid (15 x 10)
  const LevelHashes otherPrev = fresh(other).hashes;
  // Known and empty is the strictest input: if prev were accepted, no tile would be hashed and
  // stale or absent hashes would be carried over.
  const Damage none{{}, true};
  const PyramidBuild want = fresh(img);
  for (const LevelHashes* prev : {static_cast<const LevelHashes*>(nullptr), &otherPrev}) {
    PyramidBuild b = BuildPyramidHashed(img, maxPyramidLevels, 8, nullptr, prev, none);
    for (int l = 0; l < 5; ++l)
      EXPECT_TRUE(std::ranges::equal(b.hashes.grid().level(l), want.hashes.grid().level(l))) << l;
  }
}

// Which tiles of every level differ between two hash sets.
std::vector<std::vector<bool>> diff(const LevelHashes& a, const LevelHashes& b) {
  // Flags are in row order, index ty * Cols + tx. Both sets must have the same grids, as b is
  // indexed with a's sizes.
  std::vector<std::vector<bool>> out;
  for (int l = 0; l < a.NumLevels(); ++l) {
    auto x = a.grid().level(l), y = b.grid().level(l);
    std::vector<bool> d(x.size());
    for (size_t i = 0; i < x.size(); ++i) d[i] = x[i] != y[i];
    out.push_back(d);
  }
  return out;
}

// Incremental frames through one set of level buffers: every build must equal
// a build from scratch, and only the damaged tiles and their ancestors change.
TEST(BuildPyramidHashedTest, IncrementalFramesMatchFullBuilds) {
  struct Case {
    std::string name;
    int w, h;
    std::vector<Rect> damage;
  } cases[] = {
      {"one tile", 1920, 1080, {{300, 300, 128, 128}}},
      {"small rect across tiles", 1920, 1080, {{250, 120, 20, 20}}},
      {"bottom-right partial tile", 1920, 1080, {{1900, 1070, 20, 10}}},
      {"odd screen, last column", 1366, 768, {{1300, 700, 66, 68}}},
      {"several rects", 2560, 1440, {{0, 0, 10, 10}, {1000, 500, 300, 40}, {2500, 1400, 60, 40}}},
      {"large change halves in full", 1920, 1080, {{0, 0, 1920, 700}}},
  };
  for (const auto& c : cases) {
    Image img = randomOwnedImage(c.w, c.h, 7);
    LevelBuffers reuse;
    PyramidBuild first = BuildPyramidHashed(img, maxPyramidLevels, 8, &reuse, nullptr, Damage{});
    // Only the hashes of the first build stay usable. Its level 0 views img, which is painted
    // next, and its upper levels view buffers that the second build writes to.
    const LevelHashes firstHashes = first.hashes;

    for (const Rect& r : c.damage) paint(img, r, 99);
    PyramidBuild next =
        BuildPyramidHashed(img, maxPyramidLevels, 8, &reuse, &firstHashes, Damage{c.damage, true});
    PyramidBuild want = fresh(img);

    for (int l = 0; l < want.hashes.NumLevels(); ++l) {
      ASSERT_TRUE(std::ranges::equal(next.hashes.grid().level(l), want.hashes.grid().level(l)))
          << c.name << " level " << l;
      ASSERT_NE(next.pyramid.Level(l), nullptr);
      ASSERT_EQ(pixBytes(*next.pyramid.Level(l)), pixBytes(*want.pyramid.Level(l)))
          << c.name << " level " << l;
    }
    // Changed tiles at every level are exactly those over the damage.
    auto changed = diff(next.hashes, firstHashes);
    for (int l = 0; l < want.hashes.NumLevels(); ++l) {
      const GridDim g = want.hashes.GridDims(l);
      const int span = 128 << l;  // level-0 pixels per tile edge at level l
      for (int ty = 0; ty < g.Rows; ++ty)
        for (int tx = 0; tx < g.Cols; ++tx) {
          // Half-open overlap test in level-0 pixels. The rectangle at (1900, 1070) at level 2,
          // where a tile spans 512 pixels, touches only tile (3, 2).
          bool touched = false;
          for (const Rect& r : c.damage)
            touched |= r.X < (tx + 1) * span && tx * span < r.X + r.W && r.Y < (ty + 1) * span &&
                       ty * span < r.Y + r.H;
          EXPECT_EQ(changed[l][ty * g.Cols + tx], touched)
              << c.name << " level " << l << " tile " << tx << "," << ty;
        }
    }
  }
}

// Levels above 7 exist only when a caller asks for them; a level-0 tile is
// smaller than one of their pixels, and they must still come out right.
TEST(BuildPyramidHashedTest, LevelsBeyondSevenAreRebuiltCorrectly) {
  // Nine halvings bring 65536 down to 128, which gives ten levels. A level-9 pixel spans 512
  // capture pixels, four level-0 tiles, so mapping a changed tile upwards must still yield at
  // least one whole pixel: x = 60000 falls in pixel 117.
  Image img = randomOwnedImage(65536, 2, 11);
  LevelBuffers reuse;
  const LevelHashes prev = BuildPyramidHashed(img, 9, 10, &reuse, nullptr, Damage{}).hashes;
  const Rect r{60000, 0, 10, 2};
  paint(img, r, 3);
  PyramidBuild next = BuildPyramidHashed(img, 9, 10, &reuse, &prev, Damage{{r}, true});
  PyramidBuild want = BuildPyramidHashed(img, 9, 10, nullptr, nullptr, Damage{});
  ASSERT_EQ(want.pyramid.NumLevels(), 10);
  for (int l = 0; l < 10; ++l)
    EXPECT_EQ(pixBytes(*next.pyramid.Level(l)), pixBytes(*want.pyramid.Level(l))) << "level " << l;
}

// An unchanged frame with held buffers leaves every level alone; a sparse
// change touches only the area above the changed tiles, a large or
// untrustworthy one halves whole levels.
TEST(BuildPyramidHashedTest, HeldLevelsAreUpdatedOnlyAroundChanges) {
  Image img = randomOwnedImage(1920, 1080, 8);
  LevelBuffers reuse;
  PyramidBuild first = BuildPyramidHashed(img, maxPyramidLevels, 8, &reuse, nullptr, Damage{});
  LevelHashes prev = first.hashes;
  // Scribble on level 1 far from any change: only a full halving repairs it.
  uint8_t* marker = first.pyramid.Level(1)->Pix.data() + (500 * 960 + 900) * 4;
  struct Case {
    std::string name;
    std::vector<Rect> damage;
    bool known;
    bool withPrev;
    bool repaired;
  } cases[] = {
      {"no change", {}, true, true, false},
      {"one tile", {{0, 0, 50, 50}}, true, true, false},
      // Unknown damage hashes every tile, yet the hashes still show that one
      // tile changed.
      {"damage unknown, one tile", {{200, 200, 50, 50}}, false, true, false},
      {"half the screen", {{0, 0, 1920, 600}}, true, true, true},
      {"no previous hashes", {}, true, false, true},
  };
  // The cases run in order on shared state: each one builds on the image, buffers and hashes left
  // by the one before.
  for (const auto& c : cases) {
    for (const Rect& r : c.damage) paint(img, r, 5);
    const uint8_t want = fresh(img).pyramid.Level(1)->Pix[(500 * 960 + 900) * 4];
    // Differs from the right value for certain. The build cannot notice it through hashes, because
    // upper-level hashes are folded from level 0 and never read these pixels.
    marker[0] = want ^ 0xFF;
    PyramidBuild b = BuildPyramidHashed(img, maxPyramidLevels, 8, &reuse, c.withPrev ? &prev : nullptr,
                                        Damage{c.damage, c.known});
    EXPECT_EQ(b.pyramid.Level(1)->Pix.data() + (500 * 960 + 900) * 4, marker) << "level buffers are reused";
    EXPECT_EQ(marker[0] == want, c.repaired) << c.name;
    prev = b.hashes;
  }
}

// Walks one entry through its states; each step relies on the one before it. 10x5 and 5x10 both
// need 200 bytes, but their rows differ in length, so old pixels must not count as held.
TEST(LevelBuffersTest, TakeHoldsOnlyAfterMarkHeld) {
  LevelBuffers lb;
  auto [buf, held] = lb.take(2, {10, 5});
  EXPECT_FALSE(held);
  EXPECT_EQ(buf->size(), 200u);
  lb.markHeld(2, {10, 5});
  EXPECT_TRUE(lb.take(2, {10, 5}).second);
  EXPECT_FALSE(lb.take(2, {5, 10}).second) << "same bytes, another extent";
  lb.markHeld(2, {5, 10});
  auto [smaller, heldSmaller] = lb.take(2, {5, 10});
  EXPECT_TRUE(heldSmaller);
  EXPECT_EQ(smaller->size(), 200u);
  // The 200-byte buffer is too small for 40x40, which needs 6400 bytes, so take replaces it.
  lb.markHeld(2, {4, 4});
  EXPECT_FALSE(lb.take(2, {40, 40}).second) << "a grown buffer holds nothing";
  lb.markHeld(2, {40, 40});
  lb.forget(2);
  EXPECT_FALSE(lb.take(2, {40, 40}).second);
  // Only level 2 has been taken so far, so level 7 has no entry to mark, and the take after it
  // must still report nothing held.
  lb.markHeld(7, {1, 1});  // no entry yet: ignored
  EXPECT_FALSE(lb.take(7, {1, 1}).second);
}

}  // namespace
}  // namespace kavrin::streamer
