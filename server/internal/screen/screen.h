// Package screen turns one display of the desktop into 32-bit BGRA images:
// the capture contract, the list of attached displays, and the optional
// capabilities that callers ask a backend for at each use (dynamic_cast).
//
// On Linux the backend captures one XRandR monitor of the X root window
// through MIT-SHM and learns what changed from XDamage; on Windows it keeps a
// DXGI desktop duplication of one output. Every operation of a backend is
// safe for concurrent use: one lock per backend serialises them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "server/internal/screen/damage.h"

namespace kavrin::screen {

// May be returned by a backend whose stream starts asynchronously; callers
// log it at debug level. Neither backend here returns it.
inline const base::Sentinel ErrStreamNotReady{"screen: capture stream not ready"};

// What New is given.
struct Options {
  // The display to capture, as Display::ID gives it (or, on Windows, a GDI
  // device name such as \\.\DISPLAY2); empty means the primary display.
  std::string DisplayID;
  // Every capture copies the whole region; the damage-only copy is never used.
  bool WholeFrameCopies = false;
};

// One attached display, as the pickers and the settings show and store it.
struct Display {
  std::string ID;  // the same display gives the same text in every run
  std::string Name;
  int X = 0, Y = 0, W = 0, H = 0;  // its rectangle on the virtual desktop
  bool Primary = false;
  friend bool operator==(const Display&, const Display&) = default;
};

struct Size {
  int W = 0, H = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The capture contract.
class Backend {
 public:
  virtual ~Backend() = default;
  // A capture of the region (clamped to the screen) into a new buffer.
  virtual base::Result<Image> CaptureRegion(int x, int y, int w, int h) = 0;
  // Releases the backend; later captures fail. Calling it again does nothing.
  virtual base::Result<void> Close() = 0;
  virtual base::Result<Size> ScreenSize() = 0;
};

// Capture into the caller's reused buffer. When dst still holds the previous
// capture of the same size, only the changed rows are copied into it. The
// image's pixels live in dst (grown when too small) until the caller changes it.
class RegionCapturerInto {
 public:
  virtual ~RegionCapturerInto() = default;
  virtual base::Result<Image> CaptureRegionInto(std::vector<uint8_t>& dst, int x, int y, int w, int h) = 0;
};

// As CaptureRegionInto, but answers no image (std::nullopt) without copying
// anything when nothing changed and the region equals the previous capture's.
class ChangeReportingCapturer {
 public:
  virtual ~ChangeReportingCapturer() = default;
  virtual base::Result<std::optional<Image>> CaptureRegionIntoIfChanged(std::vector<uint8_t>& dst, int x,
                                                                        int y, int w, int h) = 0;
};

// Capture into a buffer that the backend keeps for one caller's frames. The
// image's pixels are the backend's own (the image holds them, also past
// Close) and always the previous frame's, so a frame costs the reading of
// what changed only, and a change of the whole region is read straight into
// them without a copy. They change at the next CaptureFrame and at nothing
// else. With ifChanged, no image (std::nullopt) and nothing touched when
// nothing changed since the previous frame of the same region.
class FrameCapturer {
 public:
  virtual ~FrameCapturer() = default;
  virtual base::Result<std::optional<Image>> CaptureFrame(int x, int y, int w, int h, bool ifChanged) = 0;
};

// What changed in the last capture, relative to its region.
struct DamageReport {
  std::span<const Rect> Rects;  // pairwise non-overlapping; valid until the next capture
  bool Known = false;           // false: every pixel counts as changed
};

class DamageReporter {
 public:
  virtual ~DamageReporter() = default;
  virtual DamageReport Damage() = 0;
};

// The virtual desktop that absolute pointer input spans, holding every
// attached display (on X11 the root window); none when unknown.
class DesktopBounder {
 public:
  virtual ~DesktopBounder() = default;
  virtual std::optional<Rect> DesktopBounds() = 0;
};

// Where the captured display lies on the virtual desktop.
class CapturePositioner {
 public:
  virtual ~CapturePositioner() = default;
  virtual std::optional<Rect> CapturePosition() = 0;
};

// Which display is being captured (the resolved one, which may differ from
// the one asked for).
class DisplayIdentifier {
 public:
  virtual ~DisplayIdentifier() = default;
  virtual std::string DisplayID() = 0;
};

// Moving the capture to the next attached display. The caller keeps and
// closes the old backend.
class Resharer {
 public:
  virtual ~Resharer() = default;
  virtual bool CanReshare() = 0;
  virtual base::Result<std::shared_ptr<Backend>> Reshare() = 0;
};

// Pins the virtual tablet to the captured display after a screen change.
class TabletPinner {
 public:
  virtual ~TabletPinner() = default;
  virtual base::Result<void> PinTablet() = 0;
};

// Tells when the capture stream ends by itself: the channel is closed then
// (nothing is ever sent on it).
class StreamWatcher {
 public:
  virtual ~StreamWatcher() = default;
  virtual std::shared_ptr<base::Chan<bool>> StreamDied() = 0;
};

// Opens a capture backend for opts.DisplayID (slow: it opens the desktop's
// capture session).
base::Result<std::shared_ptr<Backend>> New(const Options& opts);

// The attached displays in desktop order (by left edge, then top edge); an
// empty list when they cannot be listed.
std::vector<Display> Displays();

// The capture warm-up the shell runs at start and when a device connects:
// whether anything was warmed, or why the desktop cannot be captured.
base::Result<bool> Warm();

}  // namespace kavrin::screen
