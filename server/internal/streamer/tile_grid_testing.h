// Helpers the streamer's tests share: the 1920 x 1080 screen's grids, a
// distinct hash for every tile of them, and debug records for a test's length.
#pragma once

#include <cstdint>
#include <vector>

#include "base/log.h"
#include "server/internal/streamer/tile_grid.h"

namespace kavrin::streamer {

// The 1920 x 1080 screen's grids.
inline const std::vector<GridDim> kScreen = {{15, 9}, {8, 5}, {4, 3}, {2, 2}, {1, 1}};

// Distinct non-zero hashes for every tile; `salt` changes them all.
inline LevelHashes hashesFor(const std::vector<GridDim>& grids, uint64_t salt = 0) {
  LevelHashes h(grids);
  for (int l = 0; l < h.NumLevels(); ++l) {
    const GridDim g = h.GridDims(l);
    for (int y = 0; y < g.Rows; ++y)
      for (int x = 0; x < g.Cols; ++x)
        h.Set(l, x, y, (uint64_t(l + 1) << 40 | uint64_t(y) << 20 | x) * 2 + 1 + salt);
  }
  return h;
}

// Debug records for the length of a test.
struct debugLogging {
  debugLogging() { base::log::SetLevel(base::log::Level::kDebug); }
  ~debugLogging() { base::log::SetLevel(base::log::Level::kInfo); }
};

}  // namespace kavrin::streamer
