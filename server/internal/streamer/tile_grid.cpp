/*
 * Allocates one value per tile for each level and guards access by level; grids_ and values_ are
 * filled in step, so a level that passes the range check indexes both.
 */
#include "server/internal/streamer/tile_grid.h"

#include <algorithm>

namespace kavrin::streamer {

GridDim gridFor(int w, int h) {
  return {std::max(0, (w + TileSize - 1) / TileSize), std::max(0, (h + TileSize - 1) / TileSize)};
}

tileGrid::tileGrid(std::vector<GridDim> grids) : grids_(std::move(grids)) {
  values_.reserve(grids_.size());
  for (const GridDim& g : grids_) {
    // The clamp comes before the cast, since a negative count would turn into a huge size_t; new
    // values start at 0.
    values_.emplace_back(static_cast<size_t>(std::max(g.Cols, 0)) * static_cast<size_t>(std::max(g.Rows, 0)));
  }
}

GridDim tileGrid::dims(int level) const {
  if (level < 0 || level >= numLevels()) return {};
  return grids_[level];
}

std::span<uint64_t> tileGrid::level(int level) {
  if (level < 0 || level >= numLevels()) return {};
  return values_[level];
}

std::span<const uint64_t> tileGrid::level(int level) const {
  if (level < 0 || level >= numLevels()) return {};
  return values_[level];
}

}  // namespace kavrin::streamer
