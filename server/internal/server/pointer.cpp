// Pointer placement and pen state: where a pen sample is injected, the lift
// of the virtual pen out of proximity, the mapping from the captured display
// onto the desktop, and the walk that takes the pointer out of a drawing
// canvas before the first absolute move after pen use.
#include "server/internal/server/pointer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/screen/screen.h"
#include "server/internal/server/server.h"
#include "server/internal/server/session.h"

namespace kavrin::server {

namespace {

constexpr int64_t kUnitsMax = 65535;
// Largest relative move the cursor warp makes per axis at once.
constexpr int32_t kMaxRelativeStep = 32767;
constexpr int kWarpCornerMoves = 4;

std::string pointText(uint16_t x, uint16_t y) { return fmt::format("({},{})", x, y); }

// The top of the re-entry walk, read at each walk so it can be tuned live.
uint16_t reentryTop() {
  const char* v = std::getenv("ZEMBLAR_REENTRY_Y");
  if (v == nullptr || *v == '\0') return defaultReentryY;
  const char* end = v + std::strlen(v);
  unsigned n = 0;
  auto [p, ec] = std::from_chars(v, end, n);
  if (ec != std::errc{} || p != end || n > 65535) {
    base::log::Warn("ignoring malformed ZEMBLAR_REENTRY_Y", {{"value", v}});
    return defaultReentryY;
  }
  return uint16_t(n);
}

}  // namespace

uint16_t desktopUnits(int64_t offset, int32_t size) {
  if (size <= 1 || offset <= 0) return 0;
  if (offset >= size - 1) return 65535;
  return static_cast<uint16_t>((offset * kUnitsMax + size - 2) / (size - 1));
}

std::pair<uint16_t, uint16_t> mapCapturedToBBox(uint16_t x, uint16_t y, const screenRect& capture,
                                                const screenRect& desktop) {
  if (capture.width <= 0 || capture.height <= 0 || desktop.width <= 0 || desktop.height <= 0) return {x, y};
  int64_t capRight = int64_t(capture.left) + capture.width, capBottom = int64_t(capture.top) + capture.height;
  int64_t deskRight = int64_t(desktop.left) + desktop.width,
          deskBottom = int64_t(desktop.top) + desktop.height;
  if (capture.left < desktop.left || capture.top < desktop.top || capRight > deskRight ||
      capBottom > deskBottom) {
    return {x, y};
  }
  // Through the pixel, so that a display's last column and its neighbour's
  // first never meet on one desktop value.
  const int64_t px = int64_t(capture.left) + protocol::PositionPixel(x, capture.width) - desktop.left;
  const int64_t py = int64_t(capture.top) + protocol::PositionPixel(y, capture.height) - desktop.top;
  return {desktopUnits(px, desktop.width), desktopUnits(py, desktop.height)};
}

std::pair<uint16_t, uint16_t> pointerLayout::map(uint16_t x, uint16_t y) const {
  if (!capture || !desktop) return {x, y};
  return mapCapturedToBBox(x, y, *capture, *desktop);
}

namespace {

std::optional<screenRect> toScreenRect(const std::optional<screen::Rect>& r) {
  if (!r) return std::nullopt;
  return screenRect{r->X, r->Y, r->W, r->H};
}

}  // namespace

std::optional<screenRect> Server::capturePosition() {
  if (capturePositionSource_) return capturePositionSource_();
  auto backend = screenBackend();
  auto* positioner = dynamic_cast<screen::CapturePositioner*>(backend.get());
  return positioner ? toScreenRect(positioner->CapturePosition()) : std::nullopt;
}

std::optional<screenRect> Server::desktopBounds() {
  if (desktopBoundsSource_) return desktopBoundsSource_();
  auto backend = screenBackend();
  auto* bounder = dynamic_cast<screen::DesktopBounder*>(backend.get());
  return bounder ? toScreenRect(bounder->DesktopBounds()) : std::nullopt;
}

bool Server::penSpansDesktop() {
  auto* span = dynamic_cast<input::DesktopSpanPen*>(input_.get());
  return span != nullptr && span->PenSpansDesktop();
}

std::pair<uint16_t, uint16_t> Server::placePen(const std::string& deviceID, uint8_t flags, uint16_t x,
                                               uint16_t y) {
  bool spans = penSpansDesktop();
  if (shouldWarpForPen(deviceID, flags) && !spans) {
    bool pinned;
    {
      std::lock_guard lock(mu_);
      pinned = tabletPinned_;
    }
    if (!pinned) warpCursorToCapturedScreen();
  }
  markPointerReentryNeeded(deviceID);
  auto point = resolvePenPoint(deviceID, flags, x, y);
  if (spans) point = mapPenToAbsolute(point.first, point.second);
  return point;
}

bool Server::shouldWarpForPen(const std::string& deviceID, uint8_t flags) {
  auto s = session(deviceID);
  std::lock_guard lock(s->mu);
  bool warp = s->penNeedsWarp && (flags & (penFlagInRange | penFlagTouching)) != 0;
  if (warp) s->penNeedsWarp = false;
  s->penPrevFlags = flags;
  return warp;
}

std::pair<uint16_t, uint16_t> Server::resolvePenPoint(const std::string& deviceID, uint8_t flags, uint16_t x,
                                                      uint16_t y) {
  auto s = session(deviceID);
  std::lock_guard lock(s->mu);
  penPoint& p = s->penPoint;
  std::pair<uint16_t, uint16_t> at{x, y};
  if (flags & penFlagTouching) {
    p.touching = true;
    p.touchX = x;
    p.touchY = y;
  } else if (p.touching) {
    // Contact just ended: the pen leaves the surface where it last touched.
    p.touching = false;
    at = {p.touchX, p.touchY};
  } else if ((flags & penFlagInRange) == 0 && p.seen) {
    // Out of range: the pen does not move.
    at = {p.lastX, p.lastY};
  }
  p.lastX = at.first;
  p.lastY = at.second;
  p.seen = true;
  return at;
}

void Server::releasePenProximity(const std::string& deviceID) {
  releasePenProximity(deviceID, lookupSession(deviceID));
}

void Server::releasePenProximity(const std::string& deviceID, const std::shared_ptr<deviceSession>& s) {
  if (!s) return;
  std::optional<penLift> lift;
  {
    std::lock_guard lock(s->mu);
    lift = takePenLiftLocked(*s);
  }
  if (lift) injectPenLift(deviceID, *lift);
}

std::optional<Server::penLift> Server::takePenLiftLocked(deviceSession& s) {
  if (s.penPrevFlags == 0) return std::nullopt;
  penLift lift{.prevFlags = s.penPrevFlags};
  s.penPrevFlags = 0;
  penPoint& p = s.penPoint;
  if (p.touching) {
    lift.x = p.touchX;
    lift.y = p.touchY;
    p.touching = false;
  } else if (p.seen) {
    lift.x = p.lastX;
    lift.y = p.lastY;
  }
  p.lastX = lift.x;
  p.lastY = lift.y;
  p.seen = true;
  return lift;
}

void Server::injectPenLift(const std::string& deviceID, const penLift& lift) {
  base::log::Debug("lifting virtual tablet out of proximity",
                   {{"device", deviceID}, {"prev_flags", base::Hex02(lift.prevFlags)}});
  // The stored point is on the captured display, like a PEN sample before
  // placement maps it: the lift must land on the same desktop spot.
  uint16_t x = lift.x, y = lift.y;
  if (penSpansDesktop()) std::tie(x, y) = mapPenToAbsolute(x, y);
  if (auto r = inputBackend().PenInput(0, x, y, 0, 0, 0, 0); !r) {
    base::log::Warn("PenInput proximity lift error", {{"device", deviceID}, {"error", r.error()}});
  }
}

pointerLayout Server::currentPointerLayout() {
  pointerLayout layout;
  layout.capture = capturePosition();
  if (layout.capture) layout.desktop = desktopBounds();
  return layout;
}

std::pair<uint16_t, uint16_t> Server::mapPenToAbsolute(uint16_t x, uint16_t y) {
  return currentPointerLayout().map(x, y);
}

std::pair<uint16_t, uint16_t> Server::reenterPointer(const std::string& deviceID, const pointerLayout& layout,
                                                     uint16_t deviceX, uint16_t deviceY) {
  const auto [x, y] = layout.map(deviceX, deviceY);
  auto s = lookupSession(deviceID);
  if (!s) return {x, y};
  {
    std::lock_guard lock(s->mu);
    bool needed = s->ptrNeedsReentry;
    s->ptrNeedsReentry = false;
    if (!needed) return {x, y};
  }
  // The top is measured on the captured display, in the same column: the
  // walk never leaves that display, whatever lies above or beside it.
  const uint16_t top = layout.map(deviceX, reentryTop()).second;
  if (y <= uint16_t(top + reentrySteps)) {
    base::log::Debug("pointer re-entry skipped, already at the top of the screen",
                     {{"device", deviceID}, {"x", x}, {"y", y}});
    return {x, y};
  }
  base::log::Debug("pointer re-entry: walking the pointer out of the canvas", {{"device", deviceID},
                                                                               {"from", pointText(x, y)},
                                                                               {"to", pointText(x, top)},
                                                                               {"steps", reentrySteps},
                                                                               {"dwell", reentryDwell}});
  input::Backend& b = inputBackend();
  for (int i = 1; i <= reentrySteps; i++) {
    int64_t step = int64_t(y) - (int64_t(y) - top) * i / reentrySteps;
    if (auto r = b.MouseMoveAbsolute(x, uint16_t(step)); !r) {
      base::log::Warn("MouseMoveAbsolute re-entry error", {{"device", deviceID}, {"error", r.error()}});
      return {x, y};
    }
    inputSleep_(reentryStep, {});
  }
  inputSleep_(reentryDwell, {});
  base::log::Debug("pointer re-entry: returning into the canvas",
                   {{"device", deviceID}, {"to", pointText(x, y)}});
  return {x, y};
}

void Server::markPointerReentryNeeded(const std::string& deviceID) {
  auto s = session(deviceID);
  std::lock_guard lock(s->mu);
  s->ptrNeedsReentry = true;
}

void Server::markPenWarpNeeded(const std::string& deviceID) {
  auto s = session(deviceID);
  std::lock_guard lock(s->mu);
  s->penNeedsWarp = true;
}

void Server::resetPenState(const std::string& deviceID) {
  auto s = session(deviceID);
  std::optional<penLift> lift;
  {
    std::lock_guard lock(s->mu);
    // A connection that takes over from another of the same device keeps its
    // session: a pen still in proximity there lost its lift with the old
    // connection, and nothing after the reset would lift it. Taken in the
    // same step as the reset, so that a sample of the old connection still
    // in flight is not forgotten by it.
    lift = takePenLiftLocked(*s);
    s->penNeedsWarp = true;
  }
  if (lift) injectPenLift(deviceID, *lift);
}

// For a pen that moves the cursor itself: the cursor is pushed into the
// desktop's top-left corner, then moved to the captured display's centre.
void Server::warpCursorToCapturedScreen() {
  auto capture = capturePosition();
  if (!capture || capture->width <= 0 || capture->height <= 0) return;
  input::Backend& b = inputBackend();
  for (int i = 0; i < kWarpCornerMoves; i++) {
    if (auto r = b.MoveMouse(-kMaxRelativeStep, -kMaxRelativeStep); !r) {
      base::log::Warn("cursor warp error", {{"error", r.error()}});
      return;
    }
  }
  int64_t dx = int64_t(capture->left) + capture->width / 2;
  int64_t dy = int64_t(capture->top) + capture->height / 2;
  while (dx != 0 || dy != 0) {
    int64_t sx = std::clamp<int64_t>(dx, -kMaxRelativeStep, kMaxRelativeStep);
    int64_t sy = std::clamp<int64_t>(dy, -kMaxRelativeStep, kMaxRelativeStep);
    if (auto r = b.MoveMouse(int16_t(sx), int16_t(sy)); !r) {
      base::log::Warn("cursor warp error", {{"error", r.error()}});
      return;
    }
    dx -= sx;
    dy -= sy;
  }
}

}  // namespace kavrin::server
