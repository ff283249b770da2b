// Idle refinement: while a device's screen is still and its link quiet, the
// tiles it holds as lossy JPEG are sent again losslessly, one per frame call,
// paced to a quarter of the link's estimated throughput.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "server/internal/streamer/plan.h"
#include "server/internal/streamer/tile_state.h"

namespace kavrin::streamer {

inline constexpr int refineMaxTiles = 1;                                        // tiles per refinement frame
inline constexpr base::Duration refineMinGap = std::chrono::milliseconds(100);  // shortest pause between two
inline constexpr base::Duration refineQuietFor = std::chrono::milliseconds(300);  // after a frame
inline constexpr base::Duration refinePenQuietFor = std::chrono::seconds(1);      // after a pen position

// What the streamer knows of its link when a refinement is considered, read
// under its lock. A zero time means never.
struct refineLink {
  bool writerSet = false;
  bool enabled = false;  // the device asked for refinement
  int64_t budget = 0;    // the link grade's byte budget per frame; 0 in the good grade
  base::SteadyTime wireBusyUntil{};
  base::SteadyTime lastPenAt{};
  base::SteadyTime lastFrameAt{};
};

// The earliest time of the next refinement. Not safe for concurrent use: the
// streamer calls it under its lock.
class refinePacer {
 public:
  // Whether a refinement may go out now.
  bool allowedLocked(const refineLink& link, base::SteadyTime now) const;
  // After a refinement that wrote `bytes`: the next one waits refineMinGap,
  // or longer so that refinements take a quarter of `rateBps` (0 = no estimate).
  void holdLocked(base::SteadyTime now, int64_t bytes, double rateBps);
  base::SteadyTime nextAt() const { return nextAt_; }

 private:
  base::SteadyTime nextAt_{};
};

// How long refinements of `bytes` hold the next one at `rateBps`.
base::Duration refineGap(int64_t bytes, double rateBps);

struct refineSent {
  int64_t bytes = 0;     // bytes written, 0 when the tile could not be encoded losslessly
  bool rebound = false;  // the writer changed during the frame
};

// What refinement needs of its streamer. Operations ending in Locked are
// called with the streamer's lock held, sendRefinement without it.
class refineHost {
 public:
  virtual ~refineHost() = default;
  virtual bool refineAllowedLocked() = 0;
  virtual uint16_t frameSeqLocked() = 0;
  // Sends `tiles` losslessly as one refinement frame under `seq`.
  virtual base::Result<refineSent> sendRefinement(std::span<const PlannedTile> tiles, uint16_t seq) = 0;
  virtual void holdRefineLocked(int64_t bytes) = 0;
};

// One refinement step after a frame with nothing to send: under `mu`, when
// allowed, plans the refinable tiles of `held`; sends the first of them; then
// holds the next refinement. Errors of the send are returned.
base::Result<void> refineIdle(std::mutex& mu, refineHost& host, std::span<const WatchRect> rects,
                              const LevelHashes& current, const TileState& held);

}  // namespace kavrin::streamer
