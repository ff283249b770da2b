// The X11 capture backend: one XRandR monitor of the root window, read through
// MIT-SHM into the caller's reused buffer or into a frame segment of its own
// that it hands out in place, with XDamage telling which parts changed since
// the previous capture.
//
// Where the server shares pixmaps, the frame segment is also a pixmap: a
// frame's changes are copied into it by the server, clipped to the damage it
// takes in the same breath, so a frame costs one round trip and no copy here.
//
// The backend owns one X connection and uses it only under its lock. X errors
// on that connection are turned into failed calls (never the default handler,
// which ends the process), and a lost connection fails every later capture.
#include "server/internal/screen/screen_x11.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/screen/capture.h"
#include "server/internal/screen/displays.h"
#include "server/internal/screen/xconn_x11.h"

// clang-format off
// After every other header: Xlib's macros would clash with their names.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#undef min
#undef max
#undef Data
// clang-format on

namespace kavrin::screen {
namespace {

// Damage rectangles fetched one by one up to this count; more are fetched as
// their bounding box in one request.
constexpr size_t maxRectFetches = 8;

// The code of the last X error on a connection of this package, set by the
// error hook on the thread that made the failing call.
thread_local int lastXError = 0;

int swallowXError(::Display*, xError* err, XExtCodes*, int* ret) {
  lastXError = err->errorCode;
  *ret = 0;
  return 1;  // handled: Xlib's process-wide handler is not called
}

// Errors on `dpy` go to swallowXError, and losing it sets `lost` instead of
// ending the process. It is closed with closeGuarded.
void guardConnection(::Display* dpy, std::atomic<bool>* lost) {
  xconn::Guard(dpy, lost);
  XExtCodes* codes = XAddExtension(dpy);
  if (codes != nullptr) XESetError(dpy, codes->extension, swallowXError);
}

void closeGuarded(::Display* dpy) { xconn::Close(dpy); }

base::Result<::Display*> openDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return base::Fail("screen/x11: cannot open the X display: DISPLAY is not set");
  }
  ::Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr)
    return base::Fail(base::Errorf("screen/x11: cannot open the X display {}", base::Quote(name)));
  return dpy;
}

base::Result<void> checkExtensions(::Display* dpy) {
  auto missing = [](const char* ext) {
    return base::Fail(
        base::Errorf("screen/x11: the X server lacks the {} extension, which capture needs", ext));
  };
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(dpy, &major, &minor, &pixmaps)) return missing("MIT-SHM");
  if (!XDamageQueryExtension(dpy, &eventBase, &errorBase) || !XDamageQueryVersion(dpy, &major, &minor)) {
    return missing("DAMAGE");
  }
  if (!XFixesQueryExtension(dpy, &eventBase, &errorBase) || !XFixesQueryVersion(dpy, &major, &minor) ||
      major < 2) {
    return missing("XFIXES 2");
  }
  if (!XRRQueryExtension(dpy, &eventBase, &errorBase) || !XRRQueryVersion(dpy, &major, &minor) || major < 1 ||
      (major == 1 && minor < 5)) {
    return missing("RANDR 1.5");
  }
  return base::Ok();
}

// The active RandR monitors of the screen, in desktop order. `names` caches
// atom names across calls (each lookup is a round trip). None when the
// monitors cannot be read.
std::optional<std::vector<outputInfo>> listMonitors(::Display* dpy,
                                                    std::unordered_map<Atom, std::string>& names) {
  int n = 0;
  lastXError = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
  if (mons == nullptr && (lastXError != 0 || n < 0)) return std::nullopt;
  std::vector<outputInfo> outputs;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = mons[i];
    auto it = names.find(m.name);
    if (it == names.end()) {
      char* text = XGetAtomName(dpy, m.name);
      it = names.emplace(m.name, text != nullptr ? text : "").first;
      if (text != nullptr) XFree(text);
    }
    outputInfo o;
    o.raw = i;
    o.deviceName = it->second;
    o.left = m.x;
    o.top = m.y;
    o.right = m.x + m.width;
    o.bottom = m.y + m.height;
    o.markedPrimary = m.primary != 0;
    outputs.push_back(std::move(o));
  }
  if (mons != nullptr) XRRFreeMonitors(mons);
  sortOutputs(outputs);
  return outputs;
}

// A System V segment mapped into this process. It is marked for removal once
// the X server has attached it, so it goes with the last unmapping, which
// waits for every image still viewing it.
struct shmMapping {
  uint8_t* addr = nullptr;
  size_t size = 0;
  shmMapping() = default;
  shmMapping(const shmMapping&) = delete;
  shmMapping& operator=(const shmMapping&) = delete;
  ~shmMapping() {
    if (addr != nullptr) shmdt(addr);
  }
};

// A segment the X server writes into, and the image header that points its
// requests at it (the header keeps &info, so a segment never moves).
struct shmSegment {
  XShmSegmentInfo info{};
  XImage* header = nullptr;
  std::shared_ptr<shmMapping> map;  // none while not attached

  shmSegment() = default;
  shmSegment(const shmSegment&) = delete;
  shmSegment& operator=(const shmSegment&) = delete;
};

base::Error lostError() { return base::Error("screen/x11: the connection to the X server was lost"); }
base::Error closedError() { return base::Error("screen/x11: backend closed"); }

class x11Backend final : public Backend,
                         public RegionCapturerInto,
                         public ChangeReportingCapturer,
                         public FrameCapturer,
                         public DamageReporter,
                         public DesktopBounder,
                         public CapturePositioner,
                         public DisplayIdentifier,
                         public Resharer {
 public:
  x11Backend(::Display* dpy, const Options& opts)
      : dpy_(dpy), chosen_(opts.DisplayID), displayID_(opts.DisplayID), wholeCopies_(opts.WholeFrameCopies) {
    guardConnection(dpy_, &lost_);
    root_ = DefaultRootWindow(dpy_);
  }
  ~x11Backend() override { (void)Close(); }

  base::Result<void> init();

  base::Result<Image> CaptureRegion(int x, int y, int w, int h) override {
    std::lock_guard lock(mu_);
    auto ext = xconn::UseExtensions();
    auto img = captureLocked(into::fresh, nullptr, false, x, y, w, h);
    if (!img) return base::Fail(img.error());
    return std::move(**img);
  }

  base::Result<Image> CaptureRegionInto(std::vector<uint8_t>& dst, int x, int y, int w, int h) override {
    std::lock_guard lock(mu_);
    auto ext = xconn::UseExtensions();
    auto img = captureLocked(into::caller, &dst, false, x, y, w, h);
    if (!img) return base::Fail(img.error());
    return std::move(**img);
  }

  base::Result<std::optional<Image>> CaptureRegionIntoIfChanged(std::vector<uint8_t>& dst, int x, int y,
                                                                int w, int h) override {
    std::lock_guard lock(mu_);
    auto ext = xconn::UseExtensions();
    return captureLocked(into::caller, &dst, true, x, y, w, h);
  }

  base::Result<std::optional<Image>> CaptureFrame(int x, int y, int w, int h, bool ifChanged) override {
    std::lock_guard lock(mu_);
    auto ext = xconn::UseExtensions();
    return captureLocked(into::frame, nullptr, ifChanged, x, y, w, h);
  }

  base::Result<void> Close() override;

  base::Result<Size> ScreenSize() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(closedError());
    return Size{monitor_.W, monitor_.H};
  }

  DamageReport Damage() override {
    std::lock_guard lock(mu_);
    return {rects_, rectsKnown_};
  }

  // Placement reads the capture position first, then the bounds: the
  // position makes the round trip that brings in every monitor change made
  // so far, and the bounds take what it brought.
  std::optional<Rect> DesktopBounds() override {
    std::lock_guard lock(mu_);
    auto ext = xconn::UseExtensions();
    currentLayoutLocked(false);
    return desk_;
  }

  std::optional<Rect> CapturePosition() override {
    std::lock_guard lock(mu_);
    auto ext = xconn::UseExtensions();
    currentLayoutLocked(true);
    return monitor_;
  }

  std::string DisplayID() override {
    std::lock_guard lock(mu_);
    return displayID_;
  }

  bool CanReshare() override {
    std::lock_guard lock(mu_);
    return !closed_ && displayCount_ > 1;
  }

  base::Result<std::shared_ptr<Backend>> Reshare() override;

 private:
  // Where a capture puts its pixels: a new buffer, the caller's buffer, or
  // the frame segment.
  enum class into { fresh, caller, frame };

  base::Result<std::optional<Image>> captureLocked(into target, std::vector<uint8_t>* dst, bool allowSkip,
                                                   int x, int y, int w, int h);
  base::Result<void> refreshDisplaysLocked(bool setUp);
  void noteEventsLocked();
  void currentLayoutLocked(bool roundTrip);
  bool fetchDamageLocked(const Rect* copyInto = nullptr);
  bool ensureFramePixmapLocked(int w, int h);
  void freeFramePixmapLocked();
  base::Result<void> ensureSegmentLocked(shmSegment& seg, size_t bytes);
  base::Result<void> getImageLocked(shmSegment& seg, const Rect& rootRect, size_t offset);
  base::Result<void> copyWholeLocked(std::span<uint8_t> out, const Rect& region);
  base::Result<void> copyDamagedLocked(std::span<uint8_t> dst, const Rect& region);
  void releaseSegmentLocked(shmSegment& seg);

  std::mutex mu_;  // guards every field below, and every use of the connection
  ::Display* dpy_;
  std::atomic<bool> lost_{false};  // set by Xlib when the connection breaks
  bool closed_ = false;
  Window root_ = 0;
  std::unordered_map<Atom, std::string> atomNames_;

  // The monitors change only with an event on the root window: a RandR
  // notification, or the ConfigureNotify that adding or deleting a RandR
  // monitor sends. Until one comes the list read last still holds.
  int randrEventBase_ = 0;
  bool monitorsStale_ = true;

  // The display asked for, resolved again at every read of the monitors, so
  // that one which goes and comes back is captured again; and the one
  // captured, which is the fallback while the asked-for one is away.
  std::string chosen_;
  std::string displayID_;
  bool wholeCopies_;
  int displayCount_ = 0;
  Rect monitor_;  // the captured monitor on the root window
  std::optional<Rect> desk_;

  // Pixel layout of the screen's images, fixed for the connection.
  bool bgra_ = false;
  int depth_ = 0, bitsPerPixel_ = 0;

  // Reads that are copied out afterwards land in readSeg_; frames are read
  // into frameSeg_ and handed out in place.
  shmSegment readSeg_;
  shmSegment frameSeg_;

  // The frame segment as a pixmap of the last frame's size, where the server
  // shares pixmaps; the damaged parts of a frame are copied into it.
  bool sharedPixmaps_ = false;
  GC copyGC_ = nullptr;
  Pixmap framePixmap_ = 0;
  int framePixmapW_ = 0, framePixmapH_ = 0;

  ::Damage damage_ = 0;
  XserverRegion parts_ = 0;  // receives the damage taken at each capture
  // Whether the damage accumulated in the server covers every change since
  // the previous delivered capture; lost whenever a capture fails after
  // taking the damage, or the captured monitor changes.
  bool tracking_ = false;
  std::vector<Rect> surfaceRects_;  // damage since the previous capture, monitor-relative

  bool hasLast_ = false;
  Rect lastRegion_;
  std::vector<Rect> scratch_;  // the damage being built for a capture
  std::vector<Rect> rects_;    // damage of the last capture, region-relative
  bool rectsKnown_ = false;
  convTarget conv_;
};

base::Result<void> x11Backend::init() {
  std::lock_guard lock(mu_);
  auto ext = xconn::UseExtensions();
  if (auto r = checkExtensions(dpy_); !r) return r;
  const int screen = DefaultScreen(dpy_);
  Visual* visual = DefaultVisual(dpy_, screen);
  depth_ = DefaultDepth(dpy_, screen);
  for (shmSegment* seg : {&readSeg_, &frameSeg_}) {
    seg->header =
        XShmCreateImage(dpy_, visual, static_cast<unsigned>(depth_), ZPixmap, nullptr, &seg->info, 1, 1);
    if (seg->header == nullptr) return base::Fail("screen/x11: cannot describe the screen's images");
  }
  const XImage* layout = readSeg_.header;
  int shmMajor = 0, shmMinor = 0;
  Bool pixmaps = False;
  XShmQueryVersion(dpy_, &shmMajor, &shmMinor, &pixmaps);
  sharedPixmaps_ = pixmaps && XShmPixmapFormat(dpy_) == ZPixmap;
  if (sharedPixmaps_) {
    // Children's pixels are the screen's too, and a copy must not ask for
    // expose events.
    XGCValues gcv{};
    gcv.subwindow_mode = IncludeInferiors;
    gcv.graphics_exposures = False;
    copyGC_ = XCreateGC(dpy_, root_, GCSubwindowMode | GCGraphicsExposures, &gcv);
    sharedPixmaps_ = copyGC_ != nullptr;
  }
  bitsPerPixel_ = layout->bits_per_pixel;
  bgra_ = isBGRA32(layout->bits_per_pixel, layout->byte_order == LSBFirst, layout->red_mask,
                   layout->green_mask, layout->blue_mask);
  // Listened to before the first read, so no change can fall between.
  int randrErrorBase = 0;
  XRRQueryExtension(dpy_, &randrEventBase_, &randrErrorBase);
  XSelectInput(dpy_, root_, StructureNotifyMask);
  XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  if (auto r = refreshDisplaysLocked(true); !r) return r;
  lastXError = 0;
  damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
  parts_ = XFixesCreateRegion(dpy_, nullptr, 0);
  XSync(dpy_, False);
  if (lost_) return base::Fail(lostError());
  if (lastXError != 0)
    return base::Fail(base::Errorf("screen/x11: cannot track damage (X error {})", lastXError));
  base::log::Info(
      "screen/x11: capturing",
      {{"display", displayID_}, {"screen", fmt::format("{}x{}", monitor_.W, monitor_.H)}, {"depth", depth_}});
  return base::Ok();
}

// Reads the monitors and resolves the display asked for again. A display
// that is not attached is replaced by the fallback until it comes back. After
// set-up, a captured monitor that went away, came back or changed fails this
// capture, and the next one takes the new geometry.
base::Result<void> x11Backend::refreshDisplaysLocked(bool setUp) {
  auto outputs = listMonitors(dpy_, atomNames_);
  if (lost_) return base::Fail(lostError());
  if (!outputs)
    return base::Fail(base::Errorf("screen/x11: cannot read the monitors (X error {})", lastXError));
  if (outputs->empty()) return base::Fail("screen/x11: no attached monitors found");
  monitorsStale_ = false;
  const std::vector<Display> displays = displaysFrom(*outputs);
  const resolvedOutput pick = resolveOutputIndex(displays, *outputs, chosen_);
  const Display& d = displays[pick.index];
  const Rect mon{d.X, d.Y, d.W, d.H};
  displayCount_ = static_cast<int>(displays.size());
  // Absolute pointer and pen input span the whole root window, which holds
  // every monitor but may be larger than they are together.
  ::Window rootRet = None;
  int rootX = 0, rootY = 0;
  unsigned rootW = 0, rootH = 0, border = 0, depth = 0;
  if (XGetGeometry(dpy_, root_, &rootRet, &rootX, &rootY, &rootW, &rootH, &border, &depth) && rootW > 0 &&
      rootH > 0) {
    desk_ = Rect{0, 0, static_cast<int>(rootW), static_cast<int>(rootH)};
  } else {
    desk_ = unionBounds(displays);
  }
  const std::string before = displayID_;
  const bool gone = !pick.resolved;
  const bool switched = !setUp && d.ID != before;
  const bool moved = !setUp && !(mon == monitor_) && !switched;
  if (gone && !chosen_.empty() && (setUp || before == chosen_)) {
    base::log::Warn("screen/x11: the chosen display is not attached; capturing the fallback",
                    {{"chosen", chosen_}, {"capturing", d.ID}});
  } else if (!gone && switched && !chosen_.empty() && d.ID == chosen_) {
    base::log::Info("screen/x11: the chosen display is back; capturing it", {{"display", d.ID}});
  }
  displayID_ = d.ID;
  monitor_ = mon;
  if (setUp || (!switched && !moved)) return base::Ok();
  tracking_ = false;
  hasLast_ = false;
  if (switched && !gone) {
    return base::Fail(base::Errorf("screen/x11: the chosen display {} is back; the next capture takes it",
                                   base::Quote(d.ID)));
  }
  if (switched) {
    return base::Fail(base::Errorf("screen/x11: the captured display {} is gone; the next capture takes {}",
                                   base::Quote(before), base::Quote(d.ID)));
  }
  return base::Fail(
      base::Errorf("screen/x11: the captured display {} changed to {}x{} at ({}, {}); the next "
                   "capture takes it",
                   base::Quote(d.ID), mon.W, mon.H, mon.X, mon.Y));
}

// Brings the captured monitor and the root window up to date for pointer
// placement, which may run while nothing is captured. With `roundTrip`, every
// monitor change the X server made before this call is taken in (one round
// trip); without, only the events that have already reached this connection.
// The monitors are read again when one came. A change found here also makes
// the next capture start afresh, as one found by a capture does.
void x11Backend::currentLayoutLocked(bool roundTrip) {
  if (closed_ || lost_) return;
  if (roundTrip) {
    XSync(dpy_, False);
    if (lost_) return;
  }
  if (XEventsQueued(dpy_, QueuedAfterReading) > 0) noteEventsLocked();
  if (monitorsStale_) (void)refreshDisplaysLocked(false);
}

base::Result<std::optional<Image>> x11Backend::captureLocked(into target, std::vector<uint8_t>* dst,
                                                             bool allowSkip, int x, int y, int w, int h) {
  if (closed_) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  // Left stale by a read that failed.
  if (monitorsStale_) {
    if (auto r = refreshDisplaysLocked(false); !r) return base::Fail(r.error());
  }
  // A capture refused before the damage is taken first takes in every
  // monitor change made so far (one round trip, on this rare path), and a
  // change there is the error it gives.
  auto refuse = [&](base::Error e) -> base::Result<std::optional<Image>> {
    XSync(dpy_, False);
    if (lost_) return base::Fail(lostError());
    noteEventsLocked();
    if (monitorsStale_) {
      if (auto r = refreshDisplaysLocked(false); !r) return base::Fail(r.error());
    }
    return base::Fail(std::move(e));
  };
  if (!bgra_) {
    // Sending these bytes as BGRA would show the device a wrong picture.
    return refuse(
        base::Errorf("screen/x11: the screen is not 32-bit BGRA (depth {}, {} bits per pixel); not "
                     "capturing it",
                     depth_, bitsPerPixel_));
  }
  auto region = clampRegion(x, y, w, h, monitor_.W, monitor_.H);
  if (!region) return refuse(base::Wrap("screen/x11", region.error()));
  const Rect rg = *region;

  const size_t bytes = static_cast<size_t>(rg.W) * static_cast<size_t>(rg.H) * 4;
  const bool sameRegion = hasLast_ && rg == lastRegion_;
  // The damage counts from the previous capture; a frame is built on the
  // previous frame, so the two agree only while no other capture came between.
  const bool frameHeld = target == into::frame && frameSeg_.map && frameSeg_.map->size >= bytes &&
                         conv_.holds(std::span<const uint8_t>(frameSeg_.map->addr, bytes), rg.W, rg.H);
  const bool basisKnown = target != into::frame || frameHeld;
  const Rect onRoot{monitor_.X + rg.X, monitor_.Y + rg.Y, rg.W, rg.H};
  // A frame on top of the previous one gets its changes from the server in
  // the damage's own round trip.
  const bool copiedWithDamage =
      frameHeld && sameRegion && tracking_ && !wholeCopies_ && ensureFramePixmapLocked(rg.W, rg.H);

  // The damage's round trip also brings every monitor event sent before it.
  const bool known = fetchDamageLocked(copiedWithDamage ? &onRoot : nullptr);
  if (lost_) return base::Fail(lostError());
  if (monitorsStale_) {
    if (auto r = refreshDisplaysLocked(false); !r) {
      // The damage has been taken: the next capture must not trust it.
      tracking_ = false;
      return base::Fail(r.error());
    }
  }
  const bool changed = !known || !surfaceRects_.empty();
  if (allowSkip && !changed && sameRegion && basisKnown) return std::optional<Image>();

  // Past this point the damage has been taken from the server: a failure
  // must not let the next capture trust it.
  tracking_ = false;
  const bool damageKnown =
      damageForCapture(surfaceRects_, known && basisKnown, sameRegion, rg.X, rg.Y, rg.W, rg.H, scratch_);
  mergeOverlaps(scratch_);

  Image img;
  img.Width = rg.W;
  img.Height = rg.H;
  img.Stride = rg.W * 4;
  if (target == into::frame) {
    if (auto r = ensureSegmentLocked(frameSeg_, bytes); !r) return base::Fail(r.error());
    img.Pix = std::span<uint8_t>(frameSeg_.map->addr, bytes);
    img.store = frameSeg_.map;
    if (copiedWithDamage && damageKnown) {
      // Already in: the server copied exactly the damage taken.
    } else if (!wholeCopies_ && canConvertDamageOnly(conv_, img.Pix, rg.W, rg.H, damageKnown, scratch_)) {
      if (auto r = copyDamagedLocked(img.Pix, rg); !r) return base::Fail(r.error());
    } else {
      // The X server writes the rows packed, as the image holds them: the
      // whole region goes straight into the frame, with no copy after.
      if (auto r = getImageLocked(frameSeg_, onRoot, 0); !r) return base::Fail(r.error());
    }
  } else if (dst != nullptr && !wholeCopies_ &&
             canConvertDamageOnly(conv_, *dst, rg.W, rg.H, damageKnown, scratch_)) {
    if (auto r = copyDamagedLocked(*dst, rg); !r) return base::Fail(r.error());
    img.Pix = std::span<uint8_t>(*dst);
  } else {
    if (dst != nullptr) {
      dst->resize(bytes);
      img.Pix = std::span<uint8_t>(*dst);
    } else {
      img = Image::Owned(rg.W, rg.H);
    }
    if (auto r = copyWholeLocked(img.Pix, rg); !r) return base::Fail(r.error());
  }

  lastRegion_ = rg;
  hasLast_ = true;
  tracking_ = true;
  rects_.swap(scratch_);
  rectsKnown_ = damageKnown;
  conv_.record(img.Pix, rg.W, rg.H);
  return std::optional<Image>(std::move(img));
}

// Empties the event queue, marking the monitor list stale on a monitor event.
// The damage object's events (one per emptied region) carry nothing the
// region does not, so they are dropped.
void x11Backend::noteEventsLocked() {
  while (XEventsQueued(dpy_, QueuedAlready) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    const bool rootConfigured = ev.type == ConfigureNotify && ev.xconfigure.window == root_;
    const bool randr =
        ev.type == randrEventBase_ + RRScreenChangeNotify || ev.type == randrEventBase_ + RRNotify;
    if (rootConfigured || randr) monitorsStale_ = true;
  }
}

// Takes the damage the server gathered since the previous capture, clipped
// to the captured monitor, into surfaceRects_. Answers whether it is known to
// cover every change since the previous delivered capture. With copyInto (a
// rectangle of the root window, the frame pixmap's size), the server also
// copies the damaged pixels of that rectangle into the frame pixmap before
// the damage's reply, which therefore finds them there.
bool x11Backend::fetchDamageLocked(const Rect* copyInto) {
  surfaceRects_.clear();
  lastXError = 0;
  XDamageSubtract(dpy_, damage_, None, parts_);
  if (copyInto != nullptr) {
    // The damage is in root coordinates; the clip is in the pixmap's.
    XFixesSetGCClipRegion(dpy_, copyGC_, -copyInto->X, -copyInto->Y, parts_);
    XCopyArea(dpy_, root_, framePixmap_, copyGC_, copyInto->X, copyInto->Y,
              static_cast<unsigned>(copyInto->W), static_cast<unsigned>(copyInto->H), 0, 0);
  }
  int n = 0;
  XRectangle* rs = XFixesFetchRegion(dpy_, parts_, &n);
  noteEventsLocked();
  const bool ok = lastXError == 0 && !lost_ && (rs != nullptr || n == 0);
  if (ok) {
    const Rect& m = monitor_;
    for (int i = 0; i < n; ++i) {
      const int64_t x0 = std::max<int64_t>(rs[i].x, m.X), y0 = std::max<int64_t>(rs[i].y, m.Y);
      const int64_t x1 = std::min<int64_t>(int64_t{rs[i].x} + rs[i].width, int64_t{m.X} + m.W);
      const int64_t y1 = std::min<int64_t>(int64_t{rs[i].y} + rs[i].height, int64_t{m.Y} + m.H);
      if (x0 < x1 && y0 < y1) {
        surfaceRects_.push_back({static_cast<int>(x0 - m.X), static_cast<int>(y0 - m.Y),
                                 static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)});
      }
    }
  }
  if (rs != nullptr) XFree(rs);
  return ok && tracking_;
}

base::Result<void> x11Backend::ensureSegmentLocked(shmSegment& seg, size_t bytes) {
  if (seg.map && seg.map->size >= bytes) return base::Ok();
  releaseSegmentLocked(seg);
  // A new frame segment holds no frame; the address may even be the old one's.
  if (&seg == &frameSeg_) conv_.record({}, 0, 0);
  // At least the whole monitor, so that steady capture never grows it again.
  const size_t size = std::max(bytes, static_cast<size_t>(monitor_.W) * static_cast<size_t>(monitor_.H) * 4);
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return base::Fail(base::Wrap("screen/x11: shared memory", base::FromErrno("shmget", errno)));
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    const int e = errno;
    shmctl(id, IPC_RMID, nullptr);
    return base::Fail(base::Wrap("screen/x11: shared memory", base::FromErrno("shmat", e)));
  }
  auto map = std::make_shared<shmMapping>();
  map->addr = static_cast<uint8_t*>(addr);
  map->size = size;
  seg.info.shmid = id;
  seg.info.shmaddr = static_cast<char*>(addr);
  seg.info.readOnly = False;
  lastXError = 0;
  XShmAttach(dpy_, &seg.info);
  XSync(dpy_, False);
  // Marked for removal at once: it goes away with the last detach, also if
  // this process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (lost_ || lastXError != 0) {
    seg.info = {};
    if (lost_) return base::Fail(lostError());
    return base::Fail(
        base::Errorf("screen/x11: the X server cannot attach shared memory (X error {})", lastXError));
  }
  seg.map = std::move(map);
  return base::Ok();
}

// The frame segment as a w x h pixmap, its rows packed as the frame's. False
// when the server will not make it; frames are then read as images.
bool x11Backend::ensureFramePixmapLocked(int w, int h) {
  if (!sharedPixmaps_ || !frameSeg_.map) return false;
  if (framePixmap_ != 0 && framePixmapW_ == w && framePixmapH_ == h) return true;
  freeFramePixmapLocked();
  lastXError = 0;
  const Pixmap p =
      XShmCreatePixmap(dpy_, root_, frameSeg_.info.shmaddr, &frameSeg_.info, static_cast<unsigned>(w),
                       static_cast<unsigned>(h), static_cast<unsigned>(depth_));
  XSync(dpy_, False);
  if (lost_) return false;
  if (lastXError != 0) {
    base::log::Debug("screen/x11: no shared frame pixmap; frames are read as images",
                     {{"x_error", lastXError}});
    sharedPixmaps_ = false;
    return false;
  }
  framePixmap_ = p;
  framePixmapW_ = w;
  framePixmapH_ = h;
  return true;
}

void x11Backend::freeFramePixmapLocked() {
  if (framePixmap_ != 0 && !lost_) XFreePixmap(dpy_, framePixmap_);
  framePixmap_ = 0;
  framePixmapW_ = framePixmapH_ = 0;
}

// The X server lets go of the segment now; this process unmaps it once no
// image views it any more.
void x11Backend::releaseSegmentLocked(shmSegment& seg) {
  if (!seg.map) return;
  if (&seg == &frameSeg_) freeFramePixmapLocked();
  if (!lost_) {
    XShmDetach(dpy_, &seg.info);
    XSync(dpy_, False);
  }
  seg.info = {};
  seg.map.reset();
}

// Reads rootRect of the root window into the segment at `offset`, rows packed.
base::Result<void> x11Backend::getImageLocked(shmSegment& seg, const Rect& rootRect, size_t offset) {
  XImage* header = seg.header;
  header->width = rootRect.W;
  header->height = rootRect.H;
  header->bytes_per_line = rootRect.W * 4;
  header->data = seg.info.shmaddr + offset;
  lastXError = 0;
  const Bool ok = XShmGetImage(dpy_, root_, header, rootRect.X, rootRect.Y, AllPlanes);
  if (lost_) return base::Fail(lostError());
  if (!ok) return base::Fail(base::Errorf("screen/x11: XShmGetImage failed (X error {})", lastXError));
  return base::Ok();
}

base::Result<void> x11Backend::copyWholeLocked(std::span<uint8_t> out, const Rect& region) {
  if (auto r = ensureSegmentLocked(readSeg_, out.size()); !r) return r;
  const Rect onRoot{monitor_.X + region.X, monitor_.Y + region.Y, region.W, region.H};
  if (auto r = getImageLocked(readSeg_, onRoot, 0); !r) return r;
  // The segment holds the rows packed exactly as the image wants them: one
  // copy, in bands over the worker pool (a whole screen is megabytes).
  copyRegionRows(out, readSeg_.map->addr, region.W * 4, {0, 0, region.W, region.H});
  return base::Ok();
}

// Reads only the damaged rectangles (scratch_, region-relative) and copies
// their rows into dst, which holds the previous capture of the region.
base::Result<void> x11Backend::copyDamagedLocked(std::span<uint8_t> dst, const Rect& region) {
  const int stride = region.W * 4;
  if (scratch_.size() <= maxRectFetches) {
    size_t total = 0;
    for (const Rect& r : scratch_) total += static_cast<size_t>(r.W) * static_cast<size_t>(r.H) * 4;
    if (auto res = ensureSegmentLocked(readSeg_, total); !res) return res;
    const uint8_t* seg = readSeg_.map->addr;
    size_t off = 0;
    for (const Rect& r : scratch_) {
      const Rect onRoot{monitor_.X + region.X + r.X, monitor_.Y + region.Y + r.Y, r.W, r.H};
      if (auto res = getImageLocked(readSeg_, onRoot, off); !res) return res;
      // A few rectangles read one by one: each is small next to the region,
      // so its rows are placed on this thread.
      const size_t rowBytes = static_cast<size_t>(r.W) * 4;
      for (int row = 0; row < r.H; ++row) {
        std::memcpy(dst.data() + static_cast<size_t>(r.Y + row) * stride + static_cast<size_t>(r.X) * 4,
                    seg + off + static_cast<size_t>(row) * rowBytes, rowBytes);
      }
      off += rowBytes * static_cast<size_t>(r.H);
    }
    return base::Ok();
  }
  int x0 = scratch_[0].X, y0 = scratch_[0].Y, x1 = x0, y1 = y0;
  for (const Rect& r : scratch_) {
    x0 = std::min(x0, r.X);
    y0 = std::min(y0, r.Y);
    x1 = std::max(x1, r.X + r.W);
    y1 = std::max(y1, r.Y + r.H);
  }
  const Rect box{x0, y0, x1 - x0, y1 - y0};
  if (auto res = ensureSegmentLocked(readSeg_, static_cast<size_t>(box.W) * static_cast<size_t>(box.H) * 4);
      !res)
    return res;
  const Rect onRoot{monitor_.X + region.X + box.X, monitor_.Y + region.Y + box.Y, box.W, box.H};
  if (auto res = getImageLocked(readSeg_, onRoot, 0); !res) return res;
  copyDamagedRegionRows(dst, readSeg_.map->addr, box.W * 4, -box.X, -box.Y, stride, scratch_);
  return base::Ok();
}

base::Result<void> x11Backend::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  {
    auto ext = xconn::UseExtensions();
    releaseSegmentLocked(readSeg_);
    releaseSegmentLocked(frameSeg_);
    if (copyGC_ != nullptr) XFreeGC(dpy_, copyGC_);
    copyGC_ = nullptr;
    if (!lost_) {
      if (damage_ != 0) XDamageDestroy(dpy_, damage_);
      if (parts_ != 0) XFixesDestroyRegion(dpy_, parts_);
    }
  }
  for (shmSegment* seg : {&readSeg_, &frameSeg_}) {
    if (seg->header == nullptr) continue;
    // The header only points into the segment; free the header alone.
    seg->header->data = nullptr;
    XFree(seg->header);
    seg->header = nullptr;
  }
  closeGuarded(dpy_);
  dpy_ = nullptr;
  return base::Ok();
}

base::Result<std::shared_ptr<Backend>> x11Backend::Reshare() {
  std::string current;
  bool whole = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(closedError());
    current = displayID_;
    whole = wholeCopies_;
  }
  const std::vector<Display> displays = Displays();
  if (displays.empty()) return base::Fail("screen/x11: no attached monitors found");
  return New({displays[nextDisplayIndex(displays, current)].ID, whole});
}

}  // namespace

bool isBGRA32(int bitsPerPixel, bool lsbFirst, unsigned long redMask, unsigned long greenMask,
              unsigned long blueMask) {
  return bitsPerPixel == 32 && lsbFirst && redMask == 0xff0000 && greenMask == 0xff00 && blueMask == 0xff;
}

base::Result<std::shared_ptr<Backend>> newOnX11Display(::Display* dpy, const Options& opts) {
  auto b = std::make_shared<x11Backend>(dpy, opts);
  if (auto r = b->init(); !r) return base::Fail(r.error());
  return b;
}

base::Result<std::shared_ptr<Backend>> New(const Options& opts) {
  auto dpy = openDisplay();
  if (!dpy) return base::Fail(dpy.error());
  return newOnX11Display(*dpy, opts);
}

std::vector<Display> Displays() {
  auto dpy = openDisplay();
  if (!dpy) {
    base::log::Debug("screen/x11: cannot enumerate displays", {{"error", dpy.error()}});
    return {};
  }
  std::atomic<bool> lost{false};
  guardConnection(*dpy, &lost);
  std::unordered_map<Atom, std::string> names;
  std::optional<std::vector<outputInfo>> outputs;
  {
    auto ext = xconn::UseExtensions();
    int major = 0, minor = 0;
    if (XRRQueryVersion(*dpy, &major, &minor)) outputs = listMonitors(*dpy, names);
  }
  closeGuarded(*dpy);
  if (!outputs || lost) {
    base::log::Debug("screen/x11: cannot enumerate displays",
                     {{"error", "the X server did not list its monitors"}});
    return {};
  }
  return displaysFrom(*outputs);
}

base::Result<bool> Warm() {
  // Nothing is kept open between captures; the warm-up only tells early
  // whether this desktop can be captured at all.
  auto dpy = openDisplay();
  if (!dpy) return base::Fail(dpy.error());
  std::atomic<bool> lost{false};
  guardConnection(*dpy, &lost);
  base::Result<void> r = base::Ok();
  {
    auto ext = xconn::UseExtensions();
    r = checkExtensions(*dpy);
  }
  closeGuarded(*dpy);
  if (!r) return base::Fail(r.error());
  return false;
}

}  // namespace kavrin::screen
