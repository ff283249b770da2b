// What one device is believed to hold of the screen: per tile of every
// pyramid level the content hash of the copy it was sent and that copy's
// grade, plus the tiles forced to be sent again (lost, or their write failed).
// A TileState has no lock of its own; the streamer that owns it calls every
// operation under its lock, and replaces the state as a whole (new grid, full
// invalidation) so that a frame in flight can tell by identity whether its
// results still apply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/streamer/tile_grid.h"

namespace kavrin::streamer {

// Grades of a held copy.
inline constexpr uint8_t gradeUnknown = 0;   // nothing held
inline constexpr uint8_t gradeLossy = 1;     // JPEG
inline constexpr uint8_t gradeLossless = 2;  // LZ4 block of the raw pixels
inline constexpr uint8_t gradeNoRefine = 3;  // lossy, and a lossless copy did not fit: not tried again

// Shortest time between two full refreshes asked for by TILE_NACK.
inline constexpr base::Duration nackFullRefreshMinInterval = std::chrono::seconds(1);

class TileState {
 public:
  // Nothing held on the given levels, nothing forced.
  explicit TileState(std::vector<GridDim> grids);

  int NumLevels() const { return hashes_.numLevels(); }
  GridDim GridDims(int level) const { return hashes_.dims(level); }

  // Reads outside the grid give 0 (and not forced).
  uint64_t Held(int level, int tx, int ty) const { return hashes_.get(level, tx, ty); }
  uint8_t Grade(int level, int tx, int ty) const;
  bool Forced(int level, int tx, int ty) const { return forced_.get(level, tx, ty) != 0; }
  // A level's held hashes and forced marks (non-zero), row-major; empty for
  // a level out of range.
  std::span<const uint64_t> HeldLevel(int level) const { return hashes_.level(level); }
  std::span<const uint64_t> ForcedLevel(int level) const { return forced_.level(level); }

  // The device now holds `hash` at `grade`; the tile is no longer forced.
  void MarkHeld(int level, int tx, int ty, uint64_t hash, uint8_t grade);
  // The device holds nothing there and the tile is sent again whatever is
  // watched. Tiles outside the grid are ignored.
  void Invalidate(int level, int tx, int ty);
  void MarkNoRefine(int level, int tx, int ty);

  // Counts a parent tile as held, without sending it, once the device holds
  // every one of its children at their current content. Runs upward so that
  // a derived parent can make its own parent derivable. Returns how many
  // parents were derived.
  int PropagateDerived(const LevelHashes& current);

 private:
  tileGrid hashes_;
  tileGrid grades_;
  tileGrid forced_;  // 1 for a forced tile; a grid, so bogus addresses from a device cost nothing
};

std::shared_ptr<TileState> NewTileState(std::vector<GridDim> grids);

// The streamer's held state of the current grid with the invalidations asked
// for by its device (TILE_NACK) and by the registry (a lost tile cache). Not
// safe for concurrent use: the owner calls every operation ending in Locked
// under its own lock. FullInvalidations may be read at any time.
class heldTiles {
 public:
  // `clock` times the full-refresh throttle; it must outlive this object.
  explicit heldTiles(base::Clock& clock = base::Clock::Real()) : clock_(&clock) {}

  // The current state, or null before the first frame.
  const std::shared_ptr<TileState>& held() const { return held_; }
  const std::vector<GridDim>& grids() const { return grids_; }

  // A new grid: an empty state for it replaces the old one.
  void resetLocked(std::vector<GridDim> grids);

  // Each listed tile is sent again; nothing happens before the first frame.
  void InvalidateTilesLocked(std::span<const protocol::FrameTile> tiles);
  // A full refresh, refused (false) within nackFullRefreshMinInterval of the
  // previous one that this operation did.
  bool InvalidateAllThrottledLocked();
  // A full refresh, not throttled and not counted against the throttle.
  void InvalidateAllLocked();

  int64_t FullInvalidations() const { return fullInvalidations_.load(std::memory_order_relaxed); }

 private:
  void replaceLocked();

  base::Clock* clock_;
  std::shared_ptr<TileState> held_;
  std::vector<GridDim> grids_;
  base::SteadyTime lastFullInval_{};  // zero: never
  std::atomic<int64_t> fullInvalidations_{0};
};

}  // namespace kavrin::streamer
