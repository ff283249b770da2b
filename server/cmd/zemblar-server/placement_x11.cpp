// The native move into the work area on X11: monitors and work area read from the root.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>
#include <vector>

#include "base/log.h"
#include "server/cmd/zemblar-server/placement.h"

namespace kavrin {
namespace {

// A CARD32 array property of `w`, empty when it is missing or of another form.
std::vector<long> cardinals(Display* dpy, Window w, const char* name) {
  Atom prop = XInternAtom(dpy, name, True);
  if (prop == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 64, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
          Success ||
      data == nullptr) {
    return {};
  }
  std::unique_ptr<unsigned char, int (*)(void*)> hold(data, XFree);
  if (type != XA_CARDINAL || format != 32) return {};
  const long* v = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
  return {v, v + n};
}

// The monitors XRandR reports; the whole root window when it reports none.
std::vector<screenRect> monitors(Display* dpy, Window root) {
  std::vector<screenRect> out;
  int evBase = 0, errBase = 0;
  if (XRRQueryExtension(dpy, &evBase, &errBase)) {
    int n = 0;
    if (XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n); m != nullptr) {
      for (int i = 0; i < n; ++i) out.push_back({m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height});
      XRRFreeMonitors(m);
    }
  }
  if (out.empty()) {
    XWindowAttributes ra{};
    if (XGetWindowAttributes(dpy, root, &ra)) out.push_back({0, 0, ra.width, ra.height});
  }
  return out;
}

// The current desktop's work area from the window manager, if it names one.
std::optional<screenRect> desktopWorkArea(Display* dpy, Window root) {
  std::vector<long> areas = cardinals(dpy, root, "_NET_WORKAREA");
  if (areas.size() < 4) return std::nullopt;
  size_t desk = 0;
  if (std::vector<long> cur = cardinals(dpy, root, "_NET_CURRENT_DESKTOP"); !cur.empty() && cur[0] >= 0) {
    desk = static_cast<size_t>(cur[0]);
  }
  if ((desk + 1) * 4 > areas.size()) desk = 0;
  const long* a = areas.data() + desk * 4;
  return screenRect{static_cast<int32_t>(a[0]), static_cast<int32_t>(a[1]), static_cast<int32_t>(a[0] + a[2]),
                    static_cast<int32_t>(a[1] + a[3])};
}

}  // namespace

base::Result<void> moveIntoWorkArea(void* display, unsigned long window) {
  auto* dpy = static_cast<Display*>(display);
  if (dpy == nullptr || window == 0) return base::Fail("moveIntoWorkArea: no window");
  XWindowAttributes wa{};
  if (!XGetWindowAttributes(dpy, window, &wa)) return base::Fail("XGetWindowAttributes: failed");
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(dpy, window, wa.root, 0, 0, &x, &y, &child)) {
    return base::Fail("XTranslateCoordinates: the window is on another screen");
  }
  // The frame a window manager put around the window counts as part of it;
  // a move request positions the frame's top-left (north-west gravity).
  long extL = 0, extR = 0, extT = 0, extB = 0;
  if (std::vector<long> ext = cardinals(dpy, window, "_NET_FRAME_EXTENTS"); ext.size() == 4) {
    extL = ext[0], extR = ext[1], extT = ext[2], extB = ext[3];
  }
  screenRect win{static_cast<int32_t>(x - extL), static_cast<int32_t>(y - extT),
                 static_cast<int32_t>(x + wa.width + extR), static_cast<int32_t>(y + wa.height + extB)};
  std::vector<screenRect> mons = monitors(dpy, wa.root);
  std::optional<size_t> m = nearestMonitor(win, mons);
  if (!m) return base::Fail("XRRGetMonitors: no monitor");
  screenRect work = monitorWorkArea(mons[*m], desktopWorkArea(dpy, wa.root));
  screenPoint p = fitInWorkArea(win, work);
  if (p == win.topLeft()) return base::Ok();
  XMoveWindow(dpy, window, p.x, p.y);
  XFlush(dpy);
  base::log::Debug("moved the window inside the work area",
                   {{"from", format(win.topLeft())}, {"to", format(p)}, {"work", format(work)}});
  return base::Ok();
}

}  // namespace kavrin
