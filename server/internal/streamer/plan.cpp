#include "server/internal/streamer/plan.h"

#include <algorithm>

namespace kavrin::streamer {

tileFlags::tileFlags(const LevelHashes& shape) {
  for (int l = 0; l < shape.NumLevels(); ++l) {
    const GridDim g = shape.GridDims(l);
    grids_.push_back(g);
    flags_.emplace_back(static_cast<size_t>(std::max(g.Cols, 0)) * static_cast<size_t>(std::max(g.Rows, 0)));
  }
}

interestMap planInterest(std::span<const WatchRect> rects, const LevelHashes& current, bool watchedOnly) {
  interestMap m{tileFlags(current), tileFlags(current), -1};
  const int levels = current.NumLevels();
  for (const WatchRect& r : rects) {
    if (r.Level < 0 || r.Level >= levels || r.TilesW <= 0 || r.TilesH <= 0) continue;
    m.deepest = std::max(m.deepest, r.Level);
    const GridDim g = current.GridDims(r.Level);
    // 64-bit ends: origin and size come from the device.
    const int64_t x0 = std::max(0, r.OriginX), y0 = std::max(0, r.OriginY);
    const int64_t x1 = std::min<int64_t>(g.Cols, int64_t{r.OriginX} + r.TilesW);
    const int64_t y1 = std::min<int64_t>(g.Rows, int64_t{r.OriginY} + r.TilesH);
    for (int64_t ty = y0; ty < y1; ++ty) {
      for (int64_t tx = x0; tx < x1; ++tx)
        m.interest.set(r.Level, static_cast<int>(tx), static_cast<int>(ty));
    }
  }
  const int top = watchedOnly ? m.deepest : levels - 1;
  for (int l = 1; l <= top; ++l) {
    const GridDim g = current.GridDims(l), below = current.GridDims(l - 1);
    for (int ty = 0; ty < g.Rows; ++ty) {
      for (int tx = 0; tx < g.Cols; ++tx) {
        int children = 0;
        bool shown = true;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            const int cx = 2 * tx + dx, cy = 2 * ty + dy;
            if (cx >= below.Cols || cy >= below.Rows) continue;
            ++children;
            shown = shown && (m.interest.get(l - 1, cx, cy) || m.covered.get(l - 1, cx, cy));
          }
        }
        if (children > 0 && shown) m.covered.set(l, tx, ty);
      }
    }
  }
  return m;
}

namespace {

// Walks every tile of `current` up to level `top` in plan order and keeps
// those `want`(level, tx, ty, hash) accepts. Levels above the deepest watched
// one can hold no candidate, so callers stop there.
template <typename Want>
std::vector<PlannedTile> collect(const LevelHashes& current, int top, const Want& want) {
  std::vector<PlannedTile> plan;
  for (int l = 0; l <= top && l < current.NumLevels(); ++l) {
    const GridDim g = current.GridDims(l);
    for (int ty = 0; ty < g.Rows; ++ty) {
      for (int tx = 0; tx < g.Cols; ++tx) {
        const uint64_t cur = current.Get(l, tx, ty);
        if (cur == 0 || !want(l, tx, ty, cur)) continue;
        plan.push_back({static_cast<uint8_t>(l), static_cast<uint16_t>(tx), static_cast<uint16_t>(ty), cur});
      }
    }
  }
  return plan;
}

}  // namespace

std::vector<PlannedTile> PlanSend(std::span<const WatchRect> rects, const LevelHashes& current,
                                  const TileState& held) {
  if (current.NumLevels() == 0) return {};
  const interestMap m = planInterest(rects, current, true);
  return collect(current, m.deepest, [&](int l, int tx, int ty, uint64_t cur) {
    // The hash first: in a steady picture nearly every tile is held as it is.
    if (cur == held.Held(l, tx, ty)) return false;
    return (held.Forced(l, tx, ty) && l <= m.deepest) ||
           (m.interest.get(l, tx, ty) && !m.covered.get(l, tx, ty));
  });
}

std::vector<PlannedTile> PlanRefine(std::span<const WatchRect> rects, const LevelHashes& current,
                                    const TileState& held) {
  if (current.NumLevels() == 0) return {};
  const interestMap m = planInterest(rects, current, true);
  return collect(current, m.deepest, [&](int l, int tx, int ty, uint64_t cur) {
    return m.interest.get(l, tx, ty) && !m.covered.get(l, tx, ty) && cur == held.Held(l, tx, ty) &&
           held.Grade(l, tx, ty) == gradeLossy;
  });
}

}  // namespace kavrin::streamer
