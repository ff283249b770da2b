#include "server/internal/streamer/pyramid.h"

#include <algorithm>

#include "server/internal/parallel/parallel.h"
#include "server/internal/streamer/downscale.h"

#define XXH_INLINE_ALL  // the hash loop inlined, and XXH64_state_t on the stack
#include <xxhash.h>

namespace kavrin::streamer {
namespace {

constexpr int kPixelBytes = 4;
constexpr uint64_t kHashSeed = 0;
constexpr int kMaxTileCols = 64;  // tiles of one row hashed side by side (8192 pixels)
// Up to this level a level-0 tile covers whole pixels (128 >> 7 == 1); above
// it a changed tile no longer maps onto its own pixels, so such levels are
// always halved in full.
constexpr int kMaxExactSpanLevel = 7;

// Pixels of level l covered by one level-0 tile along each side.
int tileSpan(int level) { return std::max(TileSize >> level, 1); }

// Hashes the tiles of tile row ty among columns [c0, c1) (at most
// kMaxTileCols) whose `want` flag is set. All of them are fed row by row, so
// memory is read in whole rows; XXH64's streaming state makes the result the
// same as hashing each tile on its own. `halves` (levels 1, 2, ...) get
// their part over those columns built in the same pass: level 1 from each
// pair of rows as soon as both are hashed, while they are still in cache,
// and the levels above from the one below once the tile row is through. A
// tile row covers whole rows of every level up to kMaxExactSpanLevel, so the
// parts of different calls never overlap.
void hashTileRowPart(const Image& src, int ty, int c0, int c1, std::span<const uint8_t> want,
                     std::span<uint64_t> out, std::span<const Image> halves) {
  XXH64_state_t states[kMaxTileCols];
  const int py = TileSize * ty, th = std::min(src.Height - py, TileSize);
  for (int tx = c0; tx < c1; ++tx) XXH64_reset(&states[tx - c0], kHashSeed);
  auto columns = [&](int level, int width) {
    const int lo = (TileSize * c0) >> level;
    const int hi = std::min((TileSize * c1) >> level, width);
    return std::pair{lo, hi};
  };
  for (int y = 0; y < th; ++y) {
    const uint8_t* row = src.Pix.data() + static_cast<size_t>(py + y) * src.Stride;
    for (int tx = c0; tx < c1; ++tx) {
      if (!want[tx]) continue;
      const int px = TileSize * tx, tw = std::min(src.Width - px, TileSize);
      XXH64_update(&states[tx - c0], row + static_cast<size_t>(px) * kPixelBytes,
                   static_cast<size_t>(tw) * kPixelBytes);
    }
    // A pair of rows is complete, or the last row of an odd height, which
    // is averaged with itself.
    if (!halves.empty() && (y % 2 == 1 || py + y == src.Height - 1)) {
      const auto [x0, x1] = columns(1, halves[0].Width);
      if (x0 < x1) halfRegionInto(src, halves[0], x0, (py + y) / 2, x1, (py + y) / 2 + 1);
    }
  }
  for (int tx = c0; tx < c1; ++tx) {
    if (want[tx]) out[tx] = nonZeroHash(XXH64_digest(&states[tx - c0]));
  }
  for (size_t i = 1; i < halves.size(); ++i) {
    const int l = static_cast<int>(i) + 1;
    const Image& dst = halves[i];
    const auto [x0, x1] = columns(l, dst.Width);
    const int y0 = (TileSize * ty) >> l, y1 = std::min((TileSize * (ty + 1)) >> l, dst.Height);
    if (x0 < x1 && y0 < y1) halfRegionInto(halves[i - 1], dst, x0, y0, x1, y1);
  }
}

// Level-0 hashes, and the levels in `halves` built along (see
// hashTileRowPart): only damaged tiles are hashed when damage flags exist,
// the others are taken from the previous frame. The work is cut into tile
// rows, and a tile row into column groups when there are too few rows to
// keep the workers busy; a worker that gets no core leaves its pieces to the
// others, so small pieces keep a late one from holding up the frame.
void hashNativeTiles(LevelHashes& hashes, const Image& src, GridDim g0, const LevelHashes* prev,
                     const std::vector<uint8_t>* damaged, std::span<const Image> halves) {
  if (g0.Rows <= 0 || g0.Cols <= 0) return;
  std::span<uint64_t> out = hashes.grid().level(0);
  std::span<const uint64_t> before = prev != nullptr ? prev->grid().level(0) : std::span<const uint64_t>();
  const std::vector<uint8_t> everyTile(g0.Cols, 1);
  const int workers = parallel::Available();
  const int wanted = workers > 1 ? workers * parallel::bandsPerWorker : 1;
  int groups = std::clamp((wanted + g0.Rows - 1) / std::max(g0.Rows, 1), 1, std::max(g0.Cols, 1));
  groups = std::max(groups, (g0.Cols + kMaxTileCols - 1) / kMaxTileCols);
  const int groupCols = (g0.Cols + groups - 1) / groups;
  groups = (g0.Cols + groupCols - 1) / groupCols;
  parallel::Shared().Run(g0.Rows * groups, workers, [&](int, int k) {
    const int ty = k / groups, c0 = (k % groups) * groupCols, c1 = std::min(c0 + groupCols, g0.Cols);
    const size_t first = static_cast<size_t>(ty) * g0.Cols;
    std::span<const uint8_t> want = everyTile;
    if (damaged != nullptr) {
      want = std::span<const uint8_t>(*damaged).subspan(first, g0.Cols);
      for (int tx = c0; tx < c1; ++tx) {
        if (!want[tx]) out[first + tx] = before[first + tx];
      }
    }
    hashTileRowPart(src, ty, c0, c1, want, out.subspan(first, g0.Cols), halves);
  });
}

// Flags of level-0 tiles whose hash differs from prev's, or null when prev
// cannot be compared and every tile counts as changed.
std::vector<uint8_t>* changedTiles(const LevelHashes& hashes, const LevelHashes* prev, GridDim g0,
                                   LevelBuffers* reuse, std::vector<uint8_t>& scratch) {
  if (prev == nullptr || prev->GridDims(0) != g0) return nullptr;
  const size_t n = static_cast<size_t>(g0.Cols) * g0.Rows;
  std::vector<uint8_t>* flags = &scratch;
  if (reuse != nullptr) {
    flags = &reuse->dirtyMap(n);
  } else {
    scratch.assign(n, 0);
  }
  std::span<const uint64_t> now = hashes.grid().level(0), before = prev->grid().level(0);
  for (size_t i = 0; i < n; ++i) (*flags)[i] = now[i] != before[i];
  return flags;
}

// Recomputes the parts of dst (level l) that lie over changed level-0 tiles
// from src (level l - 1, already up to date); equals a full half-scale.
void reduceDirty(const Image& src, const Image& dst, const std::vector<uint8_t>& changed, GridDim g0, int l) {
  const int span = tileSpan(l);
  for (int ty = 0; ty < g0.Rows; ++ty) {
    for (int tx = 0; tx < g0.Cols; ++tx) {
      if (changed[static_cast<size_t>(ty) * g0.Cols + tx] == 0) continue;
      const int x0 = span * tx, x1 = std::min(x0 + span, dst.Width);
      const int y0 = span * ty, y1 = std::min(y0 + span, dst.Height);
      if (x0 < x1 && y0 < y1) halfRegionInto(src, dst, x0, y0, x1, y1);
    }
  }
}

// Whether updating level l around e changed tiles beats halving it whole.
bool sparseEnough(int64_t e, int l, levelExtent ext) {
  const int64_t span = tileSpan(l), area = e * span * span;
  return 2 * area < int64_t{ext.W} * ext.H && area < maxSerialReducePixels;
}

// Levels 1 to `built` are already in `halves` (built with the hashes).
Pyramid buildPyramid(const Image& src, const std::vector<levelExtent>& extents, int depth,
                     LevelBuffers* reuse, const std::vector<uint8_t>* changed, GridDim g0,
                     std::vector<Image>& halves) {
  std::vector<std::optional<Image>> levels(extents.size());
  levels[0] = src;
  for (size_t i = 0; i < halves.size(); ++i) {
    levels[i + 1] = std::move(halves[i]);
    if (reuse != nullptr) reuse->markHeld(static_cast<int>(i) + 1, extents[i + 1]);
  }
  const int built = static_cast<int>(halves.size());
  const Image* cur = built > 0 ? &*levels[built] : &src;
  int64_t flagged = 0;
  if (changed != nullptr)
    flagged = std::count_if(changed->begin(), changed->end(), [](uint8_t f) { return f; });
  for (int l = built + 1; l < static_cast<int>(extents.size()); ++l) {
    const levelExtent ext = extents[l];
    if (l >= std::max(depth, 1)) {
      if (reuse != nullptr) reuse->forget(l);
      continue;
    }
    std::vector<uint8_t>* buf = nullptr;
    bool held = false;
    if (reuse != nullptr) std::tie(buf, held) = reuse->take(l, ext);
    if (changed != nullptr && held && l <= kMaxExactSpanLevel && sparseEnough(flagged, l, ext)) {
      Image img;
      img.Pix = std::span<uint8_t>(*buf);
      img.Width = ext.W;
      img.Height = ext.H;
      img.Stride = ext.W * kPixelBytes;
      reduceDirty(*cur, img, *changed, g0, l);
      levels[l] = img;
    } else {
      levels[l] = scaleBGRA(*cur, ext.W, ext.H, buf);
    }
    if (reuse != nullptr) reuse->markHeld(l, ext);
    cur = &*levels[l];
  }
  std::vector<GridDim> grids;
  for (const levelExtent& e : extents) grids.push_back(gridFor(e.W, e.H));
  return Pyramid(std::move(levels), std::move(grids));
}

// How many levels above 0 to build in the hashing pass: every level the
// pyramid gets up to kMaxExactSpanLevel, when they would be halved in full
// anyway (no previous frame to update, or damage too wide for updating
// around changed tiles); none when they may be updated around changed tiles.
int levelsBuiltWithHashes(const std::vector<levelExtent>& extents, int depth, const LevelHashes* prev,
                          GridDim g0, const std::vector<uint8_t>* damaged, LevelBuffers* reuse) {
  const int n = std::min({depth - 1, static_cast<int>(extents.size()) - 1, kMaxExactSpanLevel});
  if (n <= 0) return 0;
  if (reuse == nullptr || prev == nullptr || prev->GridDims(0) != g0) return n;
  // Unknown damage: the hashes alone tell what changed.
  if (damaged == nullptr) return 0;
  const int64_t flagged = std::count_if(damaged->begin(), damaged->end(), [](uint8_t f) { return f; });
  return sparseEnough(flagged, 1, extents[1]) ? 0 : n;
}

// Images over the caller's buffers (or owned) for levels 1 to n.
std::vector<Image> halfImages(const std::vector<levelExtent>& extents, int n, LevelBuffers* reuse) {
  std::vector<Image> out;
  for (int l = 1; l <= n; ++l) {
    const levelExtent ext = extents[l];
    if (reuse == nullptr) {
      out.push_back(Image::Owned(ext.W, ext.H));
      continue;
    }
    Image img;
    img.Pix = std::span<uint8_t>(*reuse->take(l, ext).first);
    img.Width = ext.W;
    img.Height = ext.H;
    img.Stride = ext.W * kPixelBytes;
    out.push_back(img);
  }
  return out;
}

void foldUpperLevels(LevelHashes& hashes) {
  for (int l = 1; l < hashes.NumLevels(); ++l) {
    const GridDim g = hashes.GridDims(l), child = hashes.GridDims(l - 1);
    for (int ty = 0; ty < g.Rows; ++ty) {
      for (int tx = 0; tx < g.Cols; ++tx) {
        hashes.Set(l, tx, ty, foldChildHashes(hashes, l - 1, tx, ty, child.Cols, child.Rows));
      }
    }
  }
}

}  // namespace

const Image* Pyramid::Level(int n) const {
  if (n < 0 || n >= NumLevels() || !levels_[n].has_value()) return nullptr;
  return &*levels_[n];
}

std::pair<std::vector<uint8_t>*, bool> LevelBuffers::take(int level, levelExtent extent) {
  if (static_cast<int>(bufs_.size()) <= level) {
    bufs_.resize(level + 1);
    held_.resize(level + 1);
  }
  bool held = held_[level] == extent;
  const size_t need = static_cast<size_t>(std::max(extent.W, 0)) * std::max(extent.H, 0) * kPixelBytes;
  std::vector<uint8_t>& buf = bufs_[level];
  if (buf.capacity() < need) {
    buf = std::vector<uint8_t>(need);
    held = false;
  } else {
    buf.resize(need);
  }
  return {&buf, held};
}

void LevelBuffers::markHeld(int level, levelExtent extent) {
  if (level >= 0 && level < static_cast<int>(held_.size())) held_[level] = extent;
}

void LevelBuffers::forget(int level) {
  if (level >= 0 && level < static_cast<int>(held_.size())) held_[level] = {};
}

std::vector<uint8_t>& LevelBuffers::cleared(std::vector<uint8_t>& flags, size_t n) {
  flags.assign(n, 0);  // keeps the capacity once grown
  return flags;
}

std::vector<levelExtent> pyramidExtents(int w, int h, int maxLevel) {
  std::vector<levelExtent> ext = {{w, h}};
  while ((ext.back().W > TileSize || ext.back().H > TileSize) &&
         static_cast<int>(ext.size()) - 1 < maxLevel) {
    ext.push_back({(ext.back().W + 1) / 2, (ext.back().H + 1) / 2});
  }
  return ext;
}

uint64_t tileHash(const Image& img, int px, int py, int tw, int th) {
  if (tw <= 0 || th <= 0) return nonZeroHash(XXH64(nullptr, 0, kHashSeed));
  const size_t rowBytes = static_cast<size_t>(tw) * kPixelBytes;
  const uint8_t* first =
      img.Pix.data() + static_cast<size_t>(py) * img.Stride + static_cast<size_t>(px) * kPixelBytes;
  if (rowBytes == static_cast<size_t>(img.Stride)) {
    // Rows without padding between them: one pass over the whole tile.
    return nonZeroHash(XXH64(first, rowBytes * th, kHashSeed));
  }
  XXH64_state_t state;
  XXH64_reset(&state, kHashSeed);
  for (int y = 0; y < th; ++y) XXH64_update(&state, first + static_cast<size_t>(y) * img.Stride, rowBytes);
  return nonZeroHash(XXH64_digest(&state));
}

uint64_t foldChildHashes(const LevelHashes& h, int child, int tx, int ty, int childCols, int childRows) {
  uint8_t fed[4 * 8];  // the children's hashes, little-endian, in feeding order
  size_t n = 0;
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const int cx = 2 * tx + dx, cy = 2 * ty + dy;
      if (cx >= childCols || cy >= childRows) continue;
      const uint64_t c = h.Get(child, cx, cy);
      if (c == 0) return 0;
      for (int i = 0; i < 8; ++i) fed[n++] = static_cast<uint8_t>(c >> (8 * i));
    }
  }
  if (n == 0) return 0;
  return nonZeroHash(XXH64(fed, n, kHashSeed));
}

std::vector<uint8_t>* damagedTiles(const Damage& dam, const LevelHashes* prev, GridDim g0,
                                   LevelBuffers* reuse, std::vector<uint8_t>& scratch) {
  if (!dam.Known || prev == nullptr || prev->GridDims(0) != g0) return nullptr;
  const size_t n = static_cast<size_t>(g0.Cols) * g0.Rows;
  std::vector<uint8_t>* flags = &scratch;
  if (reuse != nullptr) {
    flags = &reuse->damageMap(n);
  } else {
    scratch.assign(n, 0);
  }
  for (const Rect& r : dam.Rects) {
    if (r.W <= 0 || r.H <= 0) continue;
    // 64-bit edges: a rectangle reaching past INT_MAX must not wrap.
    const int64_t tx0 = std::max<int64_t>(r.X / TileSize, 0), ty0 = std::max<int64_t>(r.Y / TileSize, 0);
    const int64_t tx1 = std::min<int64_t>((int64_t{r.X} + r.W - 1) / TileSize, g0.Cols - 1);
    const int64_t ty1 = std::min<int64_t>((int64_t{r.Y} + r.H - 1) / TileSize, g0.Rows - 1);
    for (int64_t ty = ty0; ty <= ty1; ++ty) {
      for (int64_t tx = tx0; tx <= tx1; ++tx) (*flags)[static_cast<size_t>(ty * g0.Cols + tx)] = 1;
    }
  }
  return flags;
}

PyramidBuild BuildPyramidHashed(const Image& src, int maxLevel, int depth, LevelBuffers* reuse,
                                const LevelHashes* prev, const Damage& dam) {
  const std::vector<levelExtent> extents = pyramidExtents(src.Width, src.Height, maxLevel);
  std::vector<GridDim> grids;
  for (const levelExtent& e : extents) grids.push_back(gridFor(e.W, e.H));
  const GridDim g0 = grids[0];

  PyramidBuild out;
  out.hashes = LevelHashes(grids);
  std::vector<uint8_t> damageScratch, dirtyScratch;  // used only without reuse
  const std::vector<uint8_t>* damaged = damagedTiles(dam, prev, g0, reuse, damageScratch);
  std::vector<Image> halves =
      halfImages(extents, levelsBuiltWithHashes(extents, depth, prev, g0, damaged, reuse), reuse);
  hashNativeTiles(out.hashes, src, g0, prev, damaged, halves);
  const std::vector<uint8_t>* changed = changedTiles(out.hashes, prev, g0, reuse, dirtyScratch);
  out.pyramid = buildPyramid(src, extents, depth, reuse, changed, g0, halves);
  foldUpperLevels(out.hashes);
  return out;
}

}  // namespace kavrin::streamer
