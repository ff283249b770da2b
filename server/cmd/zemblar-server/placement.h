// Keeps a new window on screen: once, when its native window first exists,
// the window is moved inside the work area of the monitor it is on (the
// nearest one when it is on none). The arithmetic is pure and shared by both
// platforms; reading the monitors and moving the window is native.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace kavrin {

struct screenPoint {
  int32_t x = 0, y = 0;
  bool operator==(const screenPoint&) const = default;
};

// Screen pixels, right and bottom exclusive (as Win32's RECT).
struct screenRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;

  // The same rectangle with its minimum corner top-left.
  screenRect ordered() const;
  bool empty() const { return right <= left || bottom <= top; }
  screenPoint topLeft() const { return {left, top}; }
  bool operator==(const screenRect&) const = default;
};
std::string format(const screenRect& r);
std::string format(screenPoint p);

// The new top-left of `window` so that it lies inside `work`: a window that
// overhangs the right or bottom edge is pulled back by the overhang; one that
// overhangs the left or top edge, or is larger than the work area, is aligned
// to the work area's left or top edge. Both rectangles are ordered first.
screenPoint fitInWorkArea(screenRect window, screenRect work);

// The monitor the window is on: the one it overlaps most; when it overlaps
// none, the one closest to it. None only when there are no monitors.
std::optional<size_t> nearestMonitor(screenRect window, std::span<const screenRect> monitors);

// A monitor's work area: its part of the desktop's work area (the space the
// panels leave), or the whole monitor when there is no such part.
screenRect monitorWorkArea(screenRect monitor, std::optional<screenRect> desktopWork);

#ifdef _WIN32
// Moves the window (an HWND) inside the work area of its nearest monitor.
base::Result<void> moveIntoWorkArea(uintptr_t hwnd);
#else
// Moves the X window inside the work area of the XRandR monitor it is on.
// Runs on the thread that owns `display`.
base::Result<void> moveIntoWorkArea(void* display, unsigned long window);
#endif

}  // namespace kavrin
