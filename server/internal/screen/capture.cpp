/*
 * Cuts a requested region down to the screen and copies its 4-byte pixels into tightly packed
 * rows. Upright surfaces can go through the row copy, which moves whole rows in parallel bands.
 * Turned ones need the per-pixel copy, which asks the rotation mapping for the source of each
 * output pixel. Neither copy checks bounds, so the region must already fit the display and dst
 * must hold W * H * 4 bytes.
 */
#include "server/internal/screen/capture.h"

#include <algorithm>
#include <cstring>

#include "server/internal/parallel/parallel.h"

namespace kavrin::screen {

base::Result<Rect> clampRegion(int x, int y, int w, int h, int screenW, int screenH) {
  if (w <= 0 || h <= 0) return base::Fail("region has non-positive dimensions");
  // The far edges are summed in 64 bits so that x + w near INT_MAX cannot wrap. With x = -100 and
  // w = 300 the right edge is 200, the left edge becomes 0 and the width 200.
  const int64_t cx = std::max(x, 0), cy = std::max(y, 0);
  const int64_t cw = std::min<int64_t>(int64_t{x} + w, screenW) - cx;
  const int64_t ch = std::min<int64_t>(int64_t{y} + h, screenH) - cy;
  if (cw <= 0 || ch <= 0) return base::Fail("region is outside screen bounds");
  return Rect{static_cast<int>(cx), static_cast<int>(cy), static_cast<int>(cw), static_cast<int>(ch)};
}

Size impliedDesktopSize(int surfaceW, int surfaceH, uint32_t rotation) {
  if (rotation == rotation90 || rotation == rotation270) return {surfaceH, surfaceW};
  return {surfaceW, surfaceH};
}

// On a 4 x 2 surface turned by 90, desktop pixel (1, 3) comes from surface pixel (3, 2 - 1 - 1) =
// (3, 0).
Point rotatedSource(int x, int y, uint32_t rotation, int surfaceW, int surfaceH) {
  switch (rotation) {
    case rotation90:
      return {y, surfaceH - 1 - x};
    case rotation180:
      return {surfaceW - 1 - x, surfaceH - 1 - y};
    case rotation270:
      return {surfaceW - 1 - y, x};
    default:
      return {x, y};
  }
}

void copyRotated(std::span<uint8_t> dst, const uint8_t* src, int srcPitch, uint32_t rotation, int surfaceW,
                 int surfaceH, const Rect& region) {
  for (int r = 0; r < region.H; ++r) {
    uint8_t* out = dst.data() + static_cast<size_t>(r) * region.W * 4;
    for (int c = 0; c < region.W; ++c) {
      const Point p = rotatedSource(region.X + c, region.Y + r, rotation, surfaceW, surfaceH);
      std::memcpy(out + static_cast<size_t>(c) * 4,
                  src + static_cast<ptrdiff_t>(p.Y) * srcPitch + static_cast<ptrdiff_t>(p.X) * 4, 4);
    }
  }
}

void copyRegionRows(std::span<uint8_t> dst, const uint8_t* src, int srcPitch, const Rect& region) {
  const size_t rowBytes = static_cast<size_t>(region.W) * 4;
  // Each r writes its own stretch of dst, so the bands need no lock.
  parallel::Rows(region.H, [&](int lo, int hi) {
    for (int r = lo; r < hi; ++r) {
      std::memcpy(
          dst.data() + static_cast<size_t>(r) * rowBytes,
          src + static_cast<ptrdiff_t>(region.Y + r) * srcPitch + static_cast<ptrdiff_t>(region.X) * 4,
          rowBytes);
    }
  });
}

}  // namespace kavrin::screen
