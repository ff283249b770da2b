// Capture steps shared by both backends: clamping the asked-for region to the
// screen, and the pixel mapping of a rotated display. Pure functions.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "server/internal/screen/damage.h"
#include "server/internal/screen/screen.h"

namespace kavrin::screen {

// The region cut to a screen of screenW x screenH pixels. Fails with "region
// has non-positive dimensions" or "region is outside screen bounds"; callers
// wrap the error with their prefix.
base::Result<Rect> clampRegion(int x, int y, int w, int h, int screenW, int screenH);

// Output rotation as the desktop reports it: 0 unspecified, 1 identity,
// 2 rotated 90 degrees, 3 rotated 180, 4 rotated 270.
inline constexpr uint32_t rotationUnspecified = 0;
inline constexpr uint32_t rotationIdentity = 1;
inline constexpr uint32_t rotation90 = 2;
inline constexpr uint32_t rotation180 = 3;
inline constexpr uint32_t rotation270 = 4;

inline bool upright(uint32_t rotation) {
  return rotation == rotationUnspecified || rotation == rotationIdentity;
}

// The desktop size a surface of w x h implies under the rotation.
Size impliedDesktopSize(int surfaceW, int surfaceH, uint32_t rotation);

struct Point {
  int X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The surface pixel shown at desktop pixel (x, y) of a rotated display.
Point rotatedSource(int x, int y, uint32_t rotation, int surfaceW, int surfaceH);

// Copies the region (cx, cy, cw, ch), in the display's orientation, pixel by
// pixel from the surface (rows srcPitch bytes apart) into dst (cw x ch, rows
// cw * 4 bytes apart).
void copyRotated(std::span<uint8_t> dst, const uint8_t* src, int srcPitch, uint32_t rotation, int surfaceW,
                 int surfaceH, const Rect& region);

// Copies ch rows of cw pixels from (cx, cy) of the source into dst, which
// holds them tightly (rows cw * 4 bytes apart). Rows are spread over the
// parallel row loop.
void copyRegionRows(std::span<uint8_t> dst, const uint8_t* src, int srcPitch, const Rect& region);

}  // namespace kavrin::screen
