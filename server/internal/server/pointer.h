// The pure parts of pointer placement: rectangles in desktop pixels and the
// mapping of a point on the captured display onto the whole desktop.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace kavrin::server {

// A rectangle in desktop pixels.
struct screenRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const screenRect&, const screenRect&) = default;
};

// The pointer re-entry walk: up to this top (0..65535 desktop units) unless
// ZEMBLAR_REENTRY_Y says otherwise, in this many steps with a pause after
// each, and a dwell at the top before the real move.
inline constexpr uint16_t defaultReentryY = 200;
inline constexpr int reentrySteps = 12;
inline constexpr base::Duration reentryStep = std::chrono::milliseconds(6);
inline constexpr base::Duration reentryDwell = std::chrono::milliseconds(25);

// The desktop-scale value (0..65535 over an axis of `size` pixels) that lands
// on the pixel `offset` from the desktop's edge: ceil(offset × 65535 /
// (size − 1)). The input backends read a value v back as round(v × (size −
// 1) / 65535) (XTest) or floor(v × size / 65536) (SendInput over the virtual
// desktop, and an absolute device under the X server); this value lies in
// that pixel's range under both, for axes up to 32768 pixels.
uint16_t desktopUnits(int64_t offset, int32_t size);

// (x, y) in 0..65535 over `capture` as 0..65535 over `desktop`, landing on
// the pixel of the desktop that the point names on the captured display;
// unchanged unless both rectangles have a size and `capture` lies wholly
// inside `desktop`.
std::pair<uint16_t, uint16_t> mapCapturedToBBox(uint16_t x, uint16_t y, const screenRect& capture,
                                                const screenRect& desktop);

// The captured display and the desktop as one placement reads them, so that
// every point of one message is mapped over the same layout.
struct pointerLayout {
  std::optional<screenRect> capture;
  std::optional<screenRect> desktop;

  // A point on the captured display onto the desktop; unchanged when either
  // rectangle is unknown.
  std::pair<uint16_t, uint16_t> map(uint16_t x, uint16_t y) const;
};

}  // namespace kavrin::server
