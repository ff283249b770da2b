// Tile grids of the screen pyramid: every level is cut into square tiles of
// TileSize pixels, and a tileGrid keeps one 64-bit value per tile of every
// level (content hashes here; the streamer keeps what a device holds on the
// same shape). Not safe for concurrent use, except that writers may fill
// disjoint tiles of one level at once.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kavrin::streamer {

inline constexpr int TileSize = 128;  // tile edge in pixels at every level

// A level's tile grid: columns and rows of tiles, the last ones possibly partial.
struct GridDim {
  int Cols = 0;
  int Rows = 0;
  friend bool operator==(const GridDim&, const GridDim&) = default;
};

// The grid of a level of w x h pixels.
GridDim gridFor(int w, int h);

// One 64-bit value per tile of every level, row-major per level (index
// ty * Cols + tx). Reads outside the grid give 0; writes there do nothing.
class tileGrid {
 public:
  tileGrid() = default;
  explicit tileGrid(std::vector<GridDim> grids);

  int numLevels() const { return static_cast<int>(grids_.size()); }
  GridDim dims(int level) const;  // {0, 0} for a level out of range
  // Inline: planning and the held-state walks read every tile of every level per frame.
  uint64_t get(int level, int tx, int ty) const {
    return inside(level, tx, ty) ? values_[level][static_cast<size_t>(ty) * grids_[level].Cols + tx] : 0;
  }
  void set(int level, int tx, int ty, uint64_t v) {
    if (inside(level, tx, ty)) values_[level][static_cast<size_t>(ty) * grids_[level].Cols + tx] = v;
  }
  const std::vector<GridDim>& grids() const { return grids_; }

  // The level's values, row-major; empty for a level out of range.
  std::span<uint64_t> level(int level);
  std::span<const uint64_t> level(int level) const;

 private:
  bool inside(int level, int tx, int ty) const {
    if (level < 0 || level >= numLevels()) return false;
    const GridDim& g = grids_[level];
    return tx >= 0 && ty >= 0 && tx < g.Cols && ty < g.Rows;
  }

  std::vector<GridDim> grids_;
  std::vector<std::vector<uint64_t>> values_;
};

// A content hash per tile of every level; 0 means that no hash is known.
class LevelHashes {
 public:
  LevelHashes() = default;
  explicit LevelHashes(std::vector<GridDim> grids) : grid_(std::move(grids)) {}

  int NumLevels() const { return grid_.numLevels(); }
  uint64_t Get(int level, int tx, int ty) const { return grid_.get(level, tx, ty); }
  void Set(int level, int tx, int ty, uint64_t hash) { grid_.set(level, tx, ty, hash); }
  GridDim GridDims(int level) const { return grid_.dims(level); }

  tileGrid& grid() { return grid_; }
  const tileGrid& grid() const { return grid_; }

 private:
  tileGrid grid_;
};

}  // namespace kavrin::streamer
