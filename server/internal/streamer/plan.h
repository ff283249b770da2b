// Tile planning: which tiles a frame must carry to a device, from its watch
// rectangles, the frame's tile hashes and what the device holds. Pure
// functions over their arguments; the streamer calls them under its lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "server/internal/streamer/tile_grid.h"
#include "server/internal/streamer/tile_state.h"

namespace kavrin::streamer {

// A watched rectangle of one stream, in tiles of its level. It may reach
// past the grid; planning clips it.
struct WatchRect {
  uint8_t StreamID = 0;
  int Level = 0;  // 0 = full resolution, each level above halves it
  int OriginX = 0;
  int OriginY = 0;
  int TilesW = 0;
  int TilesH = 0;
  friend bool operator==(const WatchRect&, const WatchRect&) = default;
};

// One tile of a plan and the content hash it will carry.
struct PlannedTile {
  uint8_t Level = 0;
  uint16_t TileX = 0;
  uint16_t TileY = 0;
  uint64_t Hash = 0;
  friend bool operator==(const PlannedTile&, const PlannedTile&) = default;
};

// One flag per tile per level, row-major like tileGrid, all levels in one
// block: planning builds two of these for every frame.
class tileFlags {
 public:
  tileFlags() = default;
  explicit tileFlags(const LevelHashes& shape);

  int numLevels() const { return static_cast<int>(grids_.size()); }
  bool get(int level, int tx, int ty) const {
    const size_t i = index(level, tx, ty);
    return i != npos && flags_[i] != 0;
  }
  void set(int level, int tx, int ty) {
    const size_t i = index(level, tx, ty);
    if (i != npos) flags_[i] = 1;
  }
  // Sets columns [x0, x1) of row ty, clipped to the grid.
  void setRun(int level, int ty, int64_t x0, int64_t x1);
  // The level's flags, row-major; empty for a level out of range.
  std::span<const uint8_t> level(int level) const;

 private:
  static constexpr size_t npos = ~size_t{0};
  // The flag's place in the block, npos outside the grid.
  size_t index(int level, int tx, int ty) const {
    if (level < 0 || level >= numLevels()) return npos;
    const GridDim& g = grids_[level];
    if (tx < 0 || ty < 0 || tx >= g.Cols || ty >= g.Rows) return npos;
    return starts_[level] + static_cast<size_t>(ty) * g.Cols + tx;
  }

  std::vector<GridDim> grids_;
  std::vector<size_t> starts_;  // per level, then the total
  std::vector<uint8_t> flags_;
};

struct interestMap {
  tileFlags interest;  // inside some watch rectangle
  tileFlags covered;   // every child is interesting or covered, so the finer level shows it
  int deepest = -1;    // highest level of an accepted rectangle, -1 without one
};

// Interest and coverage over the levels of `current`; with watchedOnly,
// coverage only up to the deepest watched level, all that planning reads.
interestMap planInterest(std::span<const WatchRect> rects, const LevelHashes& current,
                         bool watchedOnly = false);

// The tiles the device lacks: watched and uncovered (or forced, up to the
// deepest watched level), with a known hash that differs from the held one.
// Ordered by level, row, column.
std::vector<PlannedTile> PlanSend(std::span<const WatchRect> rects, const LevelHashes& current,
                                  const TileState& held);

// The watched, uncovered tiles that the device holds at their current
// content as a lossy copy: candidates for a lossless re-send.
std::vector<PlannedTile> PlanRefine(std::span<const WatchRect> rects, const LevelHashes& current,
                                    const TileState& held);

}  // namespace kavrin::streamer
