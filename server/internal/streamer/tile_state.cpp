/*
 * Keeps hash, grade and forced mark in three grids of one shape, so one address serves all three.
 * MarkHeld and Invalidate write them together, and PropagateDerived then fills in parents from a
 * frame's hashes. heldTiles swaps in a new state object for a new grid or a full refresh, building
 * it from grids_.
 */
#include "server/internal/streamer/tile_state.h"

#include <algorithm>
#include <utility>

namespace kavrin::streamer {

TileState::TileState(std::vector<GridDim> grids)
    : hashes_(grids), grades_(grids), forced_(std::move(grids)) {}

uint8_t TileState::Grade(int level, int tx, int ty) const {
  return static_cast<uint8_t>(grades_.get(level, tx, ty));
}

void TileState::MarkHeld(int level, int tx, int ty, uint64_t hash, uint8_t grade) {
  hashes_.set(level, tx, ty, hash);
  grades_.set(level, tx, ty, grade);
  forced_.set(level, tx, ty, 0);
}

void TileState::Invalidate(int level, int tx, int ty) {
  hashes_.set(level, tx, ty, 0);
  grades_.set(level, tx, ty, gradeUnknown);
  forced_.set(level, tx, ty, 1);
}

// Leaves the hash and the forced mark as they are, so the copy still counts as held.
void TileState::MarkNoRefine(int level, int tx, int ty) { grades_.set(level, tx, ty, gradeNoRefine); }

int TileState::PropagateDerived(const LevelHashes& current) {
  int derived = 0;
  const int levels = std::min(NumLevels(), current.NumLevels());
  for (int l = 1; l < levels; ++l) {
    const GridDim g = GridDims(l), below = GridDims(l - 1);
    // Most tiles are held as they are: the first test reads by index, the
    // frame's hashes too where the frame has this level's shape.
    const bool same = current.GridDims(l) == g;
    const std::span<const uint64_t> cur = current.grid().level(l), held = hashes_.level(l);
    size_t i = 0;
    for (int ty = 0; ty < g.Rows; ++ty) {
      for (int tx = 0; tx < g.Cols; ++tx, ++i) {
        const uint64_t want = same ? cur[i] : current.Get(l, tx, ty);
        // A forced parent is skipped even if its children are all held; MarkHeld is what clears
        // the mark.
        if (want == 0 || want == held[i] || Forced(l, tx, ty)) continue;
        int children = 0;
        bool allHeld = true, allLossless = true;
        for (int dy = 0; dy < 2 && allHeld; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            const int cx = 2 * tx + dx, cy = 2 * ty + dy;
            // Parents at the edge can have fewer than four children: over 15 x 9 tiles, parent (7,
            // 4) has only (14, 8), since column 15 and row 9 are outside.
            if (cx >= below.Cols || cy >= below.Rows) continue;
            ++children;
            const uint64_t h = Held(l - 1, cx, cy);
            if (h == 0 || h != current.Get(l - 1, cx, cy)) {
              allHeld = false;
              break;
            }
            if (Grade(l - 1, cx, cy) != gradeLossless) allLossless = false;
          }
        }
        if (children == 0 || !allHeld) continue;
        hashes_.set(l, tx, ty, want);
        // A gradeNoRefine child counts as not lossless, and the parent then gets gradeLossy.
        grades_.set(l, tx, ty, allLossless ? gradeLossless : gradeLossy);
        ++derived;
      }
    }
  }
  return derived;
}

std::shared_ptr<TileState> NewTileState(std::vector<GridDim> grids) {
  return std::make_shared<TileState>(std::move(grids));
}

void heldTiles::resetLocked(std::vector<GridDim> grids) {
  grids_ = std::move(grids);
  held_ = NewTileState(grids_);
}

void heldTiles::InvalidateTilesLocked(std::span<const protocol::FrameTile> tiles) {
  if (!held_) return;
  for (const protocol::FrameTile& t : tiles) held_->Invalidate(t.Level, t.TileX, t.TileY);
}

bool heldTiles::InvalidateAllThrottledLocked() {
  const base::SteadyTime now = clock_->SteadyNow();
  // A refused call leaves lastFullInval_ alone, so repeated requests can't push the next refresh
  // back: after one at 0 s, a call at 0.9 s is refused and one at 1 s passes.
  if (lastFullInval_ != base::SteadyTime{} && now - lastFullInval_ < nackFullRefreshMinInterval) return false;
  lastFullInval_ = now;
  replaceLocked();
  return true;
}

void heldTiles::InvalidateAllLocked() { replaceLocked(); }

void heldTiles::replaceLocked() {
  // Before the first grid there is no state to replace, yet the count still rises.
  if (held_) held_ = NewTileState(grids_);
  fullInvalidations_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kavrin::streamer
