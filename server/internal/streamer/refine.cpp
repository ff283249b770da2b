/*
 * Decides when a refinement may go out, sends it and sets the pause after it. refineIdle plans
 * under the streamer's lock, sends without it, and takes it again to record the pause.
 */
#include "server/internal/streamer/refine.h"

#include <algorithm>
#include <vector>

#include "base/log.h"

namespace kavrin::streamer {
namespace {

constexpr double kRefineRateShare = 0.25;  // refinement's share of the estimated throughput


}  // namespace

// Times that are not set skip their quiet period. Waits end inclusively: exactly refineQuietFor
// after a frame is enough.
bool refinePacer::allowedLocked(const refineLink& link, base::SteadyTime now) const {
  if (!link.writerSet || !link.enabled || link.budget != 0) return false;
  if (link.wireBusyUntil > now) return false;
  if (base::IsSet(link.lastPenAt) && now - link.lastPenAt < refinePenQuietFor) return false;
  if (base::IsSet(link.lastFrameAt) && now - link.lastFrameAt < refineQuietFor) return false;
  return now >= nextAt_;
}

// At 1,000,000 bytes per second, 50,000 bytes give 50,000 / 250,000 = 0.2 s, while 10,000 bytes
// give 40 ms and are raised to refineMinGap. The negated comparison also catches NaN.
base::Duration refineGap(int64_t bytes, double rateBps) {
  if (rateBps <= 0) return refineMinGap;
  const double ns = static_cast<double>(bytes) / (kRefineRateShare * rateBps) * 1e9;
  // A rate near zero must not overflow the conversion.
  if (!(ns < static_cast<double>(base::Duration::max().count()))) return base::Duration::max();
  return std::max(refineMinGap, base::Duration(static_cast<int64_t>(ns)));
}

void refinePacer::holdLocked(base::SteadyTime now, int64_t bytes, double rateBps) {
  nextAt_ = base::DeadlineAfter(now, refineGap(bytes, rateBps));
}

base::Result<void> refineIdle(std::mutex& mu, refineHost& host, std::span<const WatchRect> rects,
                              const LevelHashes& current, const TileState& held) {
  uint16_t seq = 0;
  std::vector<PlannedTile> plan;
  {
    std::lock_guard lock(mu);
    if (!host.refineAllowedLocked()) return base::Ok();
    seq = host.frameSeqLocked();
    plan = PlanRefine(rects, current, held);
  }
  if (plan.empty()) return base::Ok();
  // plan owns the tiles that this span views, so it must outlive the send.
  const std::span<const PlannedTile> tiles(plan.data(), std::min<size_t>(plan.size(), refineMaxTiles));
  base::Result<refineSent> sent = host.sendRefinement(tiles, seq);
  if (!sent) return base::Fail(sent.error());
  // No pause is recorded when the writer changed.
  if (sent->rebound) return base::Ok();
  {
    std::lock_guard lock(mu);
    // Runs for 0 bytes too, so a tile that could not be encoded still costs refineMinGap instead
    // of being retried at once.
    host.holdRefineLocked(sent->bytes);
  }
  if (sent->bytes > 0) {
    base::log::Debug("streamer: refined a tile losslessly", {{"seq", seq},
                                                             {"level", tiles[0].Level},
                                                             {"tile_x", tiles[0].TileX},
                                                             {"tile_y", tiles[0].TileY},
                                                             {"bytes", sent->bytes}});
  }
  return base::Ok();
}

}  // namespace kavrin::streamer
