// The pure parts of pointer placement: rectangles in desktop pixels and the
// mapping of a point on the captured display onto the whole desktop.
#pragma once

#include <cstdint>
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

// (x, y) in 0..65535 over `capture` as 0..65535 over `desktop`; unchanged
// unless both rectangles have a size and `capture` lies wholly inside `desktop`.
std::pair<uint16_t, uint16_t> mapCapturedToBBox(uint16_t x, uint16_t y, const screenRect& capture,
                                                const screenRect& desktop);

}  // namespace kavrin::server
