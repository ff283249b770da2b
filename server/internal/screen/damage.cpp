/*
 * Turns a frame's raw damage records into rectangles and uses them to refresh a reused buffer
 * without copying the whole region. The rectangles are appended in surface coordinates, clipped
 * and shifted to the captured region, then merged until none overlap. The damage-only test then
 * compares the buffer with the one last recorded in convTarget and weighs the damaged area. Only
 * when it passes may the row copy run, because that copy checks nothing itself.
 */
#include "server/internal/screen/damage.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "server/internal/parallel/parallel.h"

namespace kavrin::screen {
namespace {

constexpr size_t kMoveRecordLen = 24;      // source point, then destination rectangle
constexpr size_t kDirtyRecordLen = 16;     // left, top, right, bottom
constexpr double kDamageOnlyLimit = 0.75;  // share of the region above which a plain copy reads better

int32_t loadI32(const uint8_t* p) { return static_cast<int32_t>(base::LoadLE32(p)); }

// Widths are taken in 64 bits, since right - left can exceed the int32 range when left is
// negative. The edges 100, 100, 300, 200 give {100, 100, 200, 100}.
void appendEdges(const uint8_t* p, std::vector<Rect>& out) {
  const int32_t left = loadI32(p), top = loadI32(p + 4), right = loadI32(p + 8), bottom = loadI32(p + 12);
  if (left < right && top < bottom) {
    out.push_back(
        {left, top, static_cast<int>(int64_t{right} - left), static_cast<int>(int64_t{bottom} - top)});
  }
}

}  // namespace

Image Image::Owned(int w, int h) {
  Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = w * 4;
  const size_t n = (w > 0 && h > 0) ? static_cast<size_t>(w) * static_cast<size_t>(h) * 4 : 0;
  auto pixels = std::make_shared<std::vector<uint8_t>>(n);
  // The span points into the vector's heap buffer, which stays put when the shared pointer is
  // moved into store. Copies of the image share these pixels and keep them alive.
  img.Pix = std::span<uint8_t>(*pixels);
  img.store = std::move(pixels);
  return img;
}

bool overlaps(const Rect& a, const Rect& b) {
  // 64-bit sums: X + W of a rectangle near INT_MAX must not wrap.
  return a.X < int64_t{b.X} + b.W && b.X < int64_t{a.X} + a.W && a.Y < int64_t{b.Y} + b.H &&
         b.Y < int64_t{a.Y} + a.H;
}

void appendDamageRecords(std::span<const uint8_t> moveRecords, std::span<const uint8_t> dirtyRecords,
                         std::vector<Rect>& out) {
  // Testing the end of the record against the size keeps a partial last record from being read
  // past the span.
  for (size_t off = 0; off + kMoveRecordLen <= moveRecords.size(); off += kMoveRecordLen) {
    appendEdges(moveRecords.data() + off + 8, out);
  }
  for (size_t off = 0; off + kDirtyRecordLen <= dirtyRecords.size(); off += kDirtyRecordLen) {
    appendEdges(dirtyRecords.data() + off, out);
  }
}

// For region (200, 150, 1000, 500) the rectangle {100, 100, 200, 100} is cut to x 200..300 and y
// 150..200, then shifted to {0, 0, 100, 50}. An empty list with a true result means nothing
// changed inside the region, so callers must look at the result and not at the list alone.
bool damageForCapture(std::span<const Rect> rects, bool known, bool sameRegion, int cx, int cy, int cw,
                      int ch, std::vector<Rect>& out) {
  out.clear();
  if (!known || !sameRegion) return false;
  const int64_t rx1 = int64_t{cx} + cw, ry1 = int64_t{cy} + ch;
  for (const Rect& r : rects) {
    const int64_t x0 = std::max<int64_t>(r.X, cx), x1 = std::min(int64_t{r.X} + r.W, rx1);
    const int64_t y0 = std::max<int64_t>(r.Y, cy), y1 = std::min(int64_t{r.Y} + r.H, ry1);
    if (x0 < x1 && y0 < y1) {
      out.push_back({static_cast<int>(x0 - cx), static_cast<int>(y0 - cy), static_cast<int>(x1 - x0),
                     static_cast<int>(y1 - y0)});
    }
  }
  return true;
}

void mergeOverlaps(std::vector<Rect>& damage) {
  // A box that grows may reach a rectangle it was already compared with, so passes repeat until
  // one merges nothing. Each merge removes one rectangle, which guarantees an end.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < damage.size(); ++i) {
      for (size_t k = i + 1; k < damage.size();) {
        Rect& a = damage[i];
        const Rect& b = damage[k];
        if (!overlaps(a, b)) {
          ++k;
          continue;
        }
        const int x0 = std::min(a.X, b.X), y0 = std::min(a.Y, b.Y);
        const int x1 = std::max(a.X + a.W, b.X + b.W), y1 = std::max(a.Y + a.H, b.Y + b.H);
        a = {x0, y0, x1 - x0, y1 - y0};
        // The last rectangle takes position k, which is then tested again.
        damage[k] = damage.back();
        damage.pop_back();
        merged = true;
      }
    }
  }
}

// The match is by address, byte count and both sides; the pixels are not compared. A cleared
// record has zero sides and so cannot match, as those are refused before the lock.
bool convTarget::holds(std::span<const uint8_t> dst, int w, int h) {
  if (dst.empty() || w <= 0 || h <= 0) return false;
  std::lock_guard lock(mu_);
  return dst.data() == ptr_ && dst.size() == n_ && w == w_ && h == h_;
}

void convTarget::record(std::span<const uint8_t> pix, int w, int h) {
  std::lock_guard lock(mu_);
  if (!pix.empty() && w > 0 && h > 0) {
    ptr_ = pix.data();
    n_ = pix.size();
    w_ = w;
    h_ = h;
  } else {
    ptr_ = nullptr;
    n_ = 0;
    w_ = h_ = 0;
  }
}

// An empty damage list passes with area 0, and the copy then has nothing to move. Any malformed
// rectangle refuses the whole list.
bool canConvertDamageOnly(convTarget& target, std::span<const uint8_t> dst, int cw, int ch, bool known,
                          std::span<const Rect> damage) {
  if (!known || !target.holds(dst, cw, ch)) return false;
  double area = 0;
  for (size_t i = 0; i < damage.size(); ++i) {
    const Rect& r = damage[i];
    if (r.W <= 0 || r.H <= 0 || r.X < 0 || r.Y < 0 || int64_t{r.X} + r.W > cw || int64_t{r.Y} + r.H > ch) {
      return false;
    }
    // Overlapping rectangles would let two workers write the same bytes and would count their
    // shared area twice.
    for (size_t k = i + 1; k < damage.size(); ++k) {
      if (overlaps(r, damage[k])) return false;
    }
    area += static_cast<double>(r.W) * r.H;
  }
  // The limit itself is refused: in a 100 x 100 region 7400 damaged pixels pass and 7500 do not.
  return area < kDamageOnlyLimit * cw * ch;
}

void copyDamagedRegionRows(std::span<uint8_t> dst, const uint8_t* srcBase, int srcPitch, int cx, int cy,
                           int dstStride, std::span<const Rect> damage) {
  int total = 0;
  for (const Rect& r : damage) total += r.H;
  parallel::Rows(total, [&](int lo, int hi) {
    // Row numbers run through the rectangles in list order; find the one that
    // holds `lo`, then walk forward with the band.
    size_t ri = 0;
    int before = 0;  // rows of the rectangles ahead of damage[ri]
    for (int t = lo; t < hi; ++t) {
      while (t - before >= damage[ri].H) before += damage[ri++].H;
      const Rect& r = damage[ri];
      const int row = t - before;
      const uint8_t* from =
          srcBase + static_cast<ptrdiff_t>(cy + r.Y + row) * srcPitch + static_cast<ptrdiff_t>(cx + r.X) * 4;
      uint8_t* to = dst.data() + static_cast<size_t>(r.Y + row) * dstStride + static_cast<size_t>(r.X) * 4;
      std::memcpy(to, from, static_cast<size_t>(r.W) * 4);
    }
  });
}

}  // namespace kavrin::screen
