#include "server/internal/streamer/plan.h"

#include <algorithm>

namespace kavrin::streamer {

tileFlags::tileFlags(const LevelHashes& shape) {
  const int levels = shape.NumLevels();
  grids_.reserve(static_cast<size_t>(levels));
  starts_.reserve(static_cast<size_t>(levels) + 1);
  size_t total = 0;
  for (int l = 0; l < levels; ++l) {
    GridDim g = shape.GridDims(l);
    g.Cols = std::max(g.Cols, 0);
    g.Rows = std::max(g.Rows, 0);
    grids_.push_back(g);
    starts_.push_back(total);
    total += static_cast<size_t>(g.Cols) * static_cast<size_t>(g.Rows);
  }
  starts_.push_back(total);
  flags_.assign(total, 0);
}

void tileFlags::setRun(int level, int ty, int64_t x0, int64_t x1) {
  if (level < 0 || level >= numLevels()) return;
  const GridDim& g = grids_[level];
  if (ty < 0 || ty >= g.Rows) return;
  x0 = std::max<int64_t>(x0, 0);
  x1 = std::min<int64_t>(x1, g.Cols);
  if (x0 >= x1) return;
  uint8_t* row = flags_.data() + starts_[level] + static_cast<size_t>(ty) * g.Cols;
  std::fill(row + x0, row + x1, uint8_t{1});
}

std::span<const uint8_t> tileFlags::level(int level) const {
  if (level < 0 || level >= numLevels()) return {};
  return std::span<const uint8_t>(flags_).subspan(starts_[level], starts_[level + 1] - starts_[level]);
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
    for (int64_t ty = y0; ty < y1; ++ty) m.interest.setRun(r.Level, static_cast<int>(ty), x0, x1);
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
// those that the level's test, forLevel(level), accepts as
// want(tx, ty, i, hash); i is the tile's index in its level, the same in the
// interest maps. Tiles without a hash are never kept. Levels above the
// deepest watched one can hold no candidate, so callers stop there.
template <typename ForLevel>
std::vector<PlannedTile> collect(const LevelHashes& current, int top, const ForLevel& forLevel) {
  std::vector<PlannedTile> plan;
  for (int l = 0; l <= top && l < current.NumLevels(); ++l) {
    const GridDim g = current.GridDims(l);
    const std::span<const uint64_t> hashes = current.grid().level(l);
    const auto want = forLevel(l);
    size_t i = 0;
    for (int ty = 0; ty < g.Rows; ++ty) {
      for (int tx = 0; tx < g.Cols; ++tx, ++i) {
        const uint64_t cur = hashes[i];
        if (cur == 0 || !want(tx, ty, i, cur)) continue;
        plan.push_back({static_cast<uint8_t>(l), static_cast<uint16_t>(tx), static_cast<uint16_t>(ty), cur});
      }
    }
  }
  return plan;
}

// One level of the held state, read by the tile's index where the state has
// the frame's shape, else tile by tile.
class heldLevel {
 public:
  heldLevel(const TileState& held, const LevelHashes& current, int level)
      : held_(held), level_(level), same_(held.GridDims(level) == current.GridDims(level)) {
    if (same_) {
      hashes_ = held.HeldLevel(level);
      forced_ = held.ForcedLevel(level);
    }
  }
  uint64_t hash(int tx, int ty, size_t i) const { return same_ ? hashes_[i] : held_.Held(level_, tx, ty); }
  bool forced(int tx, int ty, size_t i) const {
    return same_ ? forced_[i] != 0 : held_.Forced(level_, tx, ty);
  }

 private:
  const TileState& held_;
  int level_;
  bool same_;
  std::span<const uint64_t> hashes_, forced_;
};

}  // namespace

std::vector<PlannedTile> PlanSend(std::span<const WatchRect> rects, const LevelHashes& current,
                                  const TileState& held) {
  if (current.NumLevels() == 0) return {};
  const interestMap m = planInterest(rects, current, true);
  // Forced tiles go whatever is watched, up to the deepest watched level,
  // where the walk stops.
  return collect(current, m.deepest, [&](int l) {
    return [h = heldLevel(held, current, l), interest = m.interest.level(l), covered = m.covered.level(l)](
               int tx, int ty, size_t i, uint64_t cur) {
      // The hash first: in a steady picture nearly every tile is held as it is.
      if (cur == h.hash(tx, ty, i)) return false;
      return h.forced(tx, ty, i) || (interest[i] != 0 && covered[i] == 0);
    };
  });
}

std::vector<PlannedTile> PlanRefine(std::span<const WatchRect> rects, const LevelHashes& current,
                                    const TileState& held) {
  if (current.NumLevels() == 0) return {};
  const interestMap m = planInterest(rects, current, true);
  return collect(current, m.deepest, [&](int l) {
    return [&, l](int tx, int ty, size_t, uint64_t cur) {
      return m.interest.get(l, tx, ty) && !m.covered.get(l, tx, ty) && cur == held.Held(l, tx, ty) &&
             held.Grade(l, tx, ty) == gradeLossy;
    };
  });
}

}  // namespace kavrin::streamer
