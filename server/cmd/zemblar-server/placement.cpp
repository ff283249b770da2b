// The placement's geometry: rectangles, monitors and the fit into a work area.
#include "server/cmd/zemblar-server/placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace kavrin {

// Works out a window's place from plain rectangles, without system calls or shared state.
// nearestMonitor chooses a monitor by overlap, then by gap; monitorWorkArea cuts the desktop's
// work area down to that monitor; fitInWorkArea turns the result into the window's new corner.
// Each of them orders its rectangles first, because overlap, gap and empty misread swapped
// corners.
screenRect screenRect::ordered() const {
  return {std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
}

std::string format(const screenRect& r) {
  return fmt::format("({},{})-({},{})", r.left, r.top, r.right, r.bottom);
}

std::string format(screenPoint p) { return fmt::format("({},{})", p.x, p.y); }

screenPoint fitInWorkArea(screenRect window, screenRect work) {
  window = window.ordered();
  work = work.ordered();
  // 64-bit differences: rectangles near the ends of the range must not wrap.
  int64_t x = window.left, y = window.top;
  if (int64_t over = int64_t{window.right} - work.right; over > 0) x -= over;
  if (int64_t over = int64_t{window.bottom} - work.bottom; over > 0) y -= over;
  // Left and top come last so that they win for an oversized window: 300 to 2300 in a width of
  // 1920 gives -80, then 0.
  if (x < work.left) x = work.left;
  if (y < work.top) y = work.top;
  return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

namespace {

int64_t overlap(const screenRect& a, const screenRect& b) {
  int64_t w = int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  int64_t h = int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  // Both extents must be positive: two negative ones would multiply to a positive area.
  return w > 0 && h > 0 ? w * h : 0;
}

// The squared gap between two rectangles (0 when they touch or overlap).
int64_t gap(const screenRect& a, const screenRect& b) {
  // At most one difference is positive: a window starting at 5000 beside a monitor ending at 4480
  // gives 520.
  int64_t dx = std::max<int64_t>({0, int64_t{b.left} - a.right, int64_t{a.left} - b.right});
  int64_t dy = std::max<int64_t>({0, int64_t{b.top} - a.bottom, int64_t{a.top} - b.bottom});
  return dx * dx + dy * dy;
}

}  // namespace

std::optional<size_t> nearestMonitor(screenRect window, std::span<const screenRect> monitors) {
  window = window.ordered();
  std::optional<size_t> best;
  int64_t bestOverlap = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    int64_t o = overlap(window, monitors[i].ordered());
    // Strictly greater: a monitor merely touched is not chosen here, and the first wins a tie.
    if (o > bestOverlap) {
      bestOverlap = o;
      best = i;
    }
  }
  if (best) return best;
  int64_t bestGap = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < monitors.size(); ++i) {
    int64_t g = gap(window, monitors[i].ordered());
    if (g < bestGap) {
      bestGap = g;
      best = i;
    }
  }
  return best;
}

screenRect monitorWorkArea(screenRect monitor, std::optional<screenRect> desktopWork) {
  monitor = monitor.ordered();
  if (!desktopWork) return monitor;
  screenRect w = desktopWork->ordered();
  screenRect r{std::max(monitor.left, w.left), std::max(monitor.top, w.top), std::min(monitor.right, w.right),
               std::min(monitor.bottom, w.bottom)};
  // Monitor 1920 to 3840 with work area 0 to 1920 leaves left = right = 1920, which is empty.
  return r.empty() ? monitor : r;
}

}  // namespace kavrin
