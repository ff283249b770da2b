// The hashed tile pyramid of a captured screen: level 0 is the capture, each
// further level half the size of the one below (rounding up), every level cut
// into TileSize tiles with a 64-bit content hash per tile. The work follows
// the change: with complete damage only damaged level-0 tiles are hashed
// again, and an upper level is recomputed only around changed tiles while few
// changed. One frame source builds its pyramids on its capture thread; the
// hashing and scaling inside fan out over the parallel row loop.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "server/internal/screen/damage.h"
#include "server/internal/streamer/tile_grid.h"

namespace kavrin::streamer {

using screen::Image;
using screen::Rect;

inline constexpr int maxPyramidLevels = 7;                // highest level index the frame source asks for
inline constexpr int64_t maxSerialReducePixels = 524288;  // largest area updated around changed tiles

// A level's size in pixels.
struct levelExtent {
  int W = 0;
  int H = 0;
  friend bool operator==(const levelExtent&, const levelExtent&) = default;
};

// Level images and tile grids. A level that was not built has no image.
// The images view buffers owned by the capture and by LevelBuffers (or, when
// built without reuse, buffers they own); they stay valid until the owner's
// next build.
class Pyramid {
 public:
  Pyramid() = default;
  Pyramid(std::vector<std::optional<Image>> levels, std::vector<GridDim> grids)
      : levels_(std::move(levels)), grids_(std::move(grids)) {}

  int NumLevels() const { return static_cast<int>(levels_.size()); }
  // Level n's image, or null when n is out of range or the level was not built.
  const Image* Level(int n) const;
  const std::vector<GridDim>& Grids() const { return grids_; }

 private:
  std::vector<std::optional<Image>> levels_;
  std::vector<GridDim> grids_;
};

// What changed since the previous capture, in level-0 pixels. Known means the
// rectangles cover every change.
struct Damage {
  std::vector<Rect> Rects;
  bool Known = false;
};

// Buffers one frame source reuses from frame to frame: a pixel buffer per
// upper level, which extent each still holds from the previous frame, and the
// tile flag lists. Never shared between sources.
class LevelBuffers {
 public:
  // The level's buffer cut to extent's W * H * 4 bytes, and whether it holds
  // that extent's pixels from the previous frame. A buffer too small is
  // replaced by a new one of exactly that size, which holds nothing.
  std::pair<std::vector<uint8_t>*, bool> take(int level, levelExtent extent);
  void markHeld(int level, levelExtent extent);
  void forget(int level);

  // The reused flag list, n entries, all clear.
  std::vector<uint8_t>& damageMap(size_t n) { return cleared(damaged_, n); }
  std::vector<uint8_t>& dirtyMap(size_t n) { return cleared(dirty_, n); }

 private:
  static std::vector<uint8_t>& cleared(std::vector<uint8_t>& flags, size_t n);

  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<levelExtent> held_;
  std::vector<uint8_t> dirty_;    // changed level-0 tiles
  std::vector<uint8_t> damaged_;  // damaged level-0 tiles
};

struct PyramidBuild {
  Pyramid pyramid;
  LevelHashes hashes;
};

// Builds the pyramid and tile hashes of src. maxLevel is the highest level
// index; depth how many levels get images (level 0 always has one); reuse
// (may be null) the caller's buffers; prev (may be null) the previous frame's
// hashes; dam the capture's damage. Hashes exist for every level.
PyramidBuild BuildPyramidHashed(const Image& src, int maxLevel, int depth, LevelBuffers* reuse,
                                const LevelHashes* prev, const Damage& dam);

// The level sizes: level 0 is (w, h); halves (rounding up) are added while
// the last level exceeds one tile and fewer than maxLevel levels were added.
std::vector<levelExtent> pyramidExtents(int w, int h, int maxLevel);

// XXH64 (seed 0) of the tile's rows, tw * 4 bytes each as stored, one after
// another. A digest of 0 is returned as zeroHashStandIn, since 0 means "no
// hash" to everything that compares tiles.
uint64_t tileHash(const Image& img, int px, int py, int tw, int th);

inline constexpr uint64_t zeroHashStandIn = 1;
inline uint64_t nonZeroHash(uint64_t h) { return h == 0 ? zeroHashStandIn : h; }

// The hash of a parent tile from its up to four children at level child:
// XXH64 over their hashes (8 bytes little-endian each, top-left, top-right,
// bottom-left, bottom-right), 0 when a child has no hash or none exists.
uint64_t foldChildHashes(const LevelHashes& h, int child, int tx, int ty, int childCols, int childRows);

// Flags (one per level-0 tile) for the tiles touched by known damage, or null
// when damage cannot be trusted against prev and every tile must be hashed.
std::vector<uint8_t>* damagedTiles(const Damage& dam, const LevelHashes* prev, GridDim g0,
                                   LevelBuffers* reuse, std::vector<uint8_t>& scratch);

}  // namespace kavrin::streamer
