// Package panzoom: turns a two-finger pan or pinch from a device into the
// mouse and keyboard actions a desktop drawing application already
// understands: a drag with a button (and keys) held for a pan, a vertical
// drag or repeated key-chord taps for a zoom.
//
// It holds the table of known applications with their profiles, the Driver
// that plays one gesture through a profile, and Gesture, a device's gesture
// state with its idle watchdog. Neither Driver nor Gesture locks: their owner
// (the device session) serialises every call with its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "server/internal/input/input.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/window/window.h"

namespace kavrin::panzoom {

// Key codes are Linux input key codes; buttons are the device protocol's.
inline constexpr uint16_t keyLeftCtrl = 29;
inline constexpr uint16_t keyLeftShift = 42;
inline constexpr uint16_t keyLeftAlt = 56;
inline constexpr uint16_t keySpace = 57;
inline constexpr uint16_t keyLeftMeta = 125;
inline constexpr uint16_t keyMinus = 12;
inline constexpr uint16_t keyEqual = 13;
inline constexpr uint8_t btnLeft = 1;
inline constexpr uint8_t btnMiddle = 4;
// Stands for the platform's primary shortcut modifier; never injected.
inline constexpr uint16_t PrimaryMod = 0xF000;
inline constexpr int maxZoomStepsPerSample = 32;

// A device that sends nothing for this long mid-gesture has its gesture released.
inline constexpr base::Duration panZoomIdleTimeout = std::chrono::milliseconds(600);

struct Chord {
  std::vector<uint16_t> Modifiers;  // pressed in order
  uint16_t Key = 0;

  bool set() const { return Key != 0 || !Modifiers.empty(); }
  bool operator==(const Chord&) const = default;
};

struct Profile {
  std::string Name;                    // display name, for logs
  uint8_t PanButton = 0;               // 0: cannot pan
  std::vector<uint16_t> PanModifiers;  // held, in order, before the pan button
  uint8_t ZoomButton = 0;              // 0: zoom is not a drag
  std::vector<uint16_t> ZoomModifiers;
  double PixelsPerEFold = 0;  // vertical drag, in desktop pixels, for a zoom by e
  bool ZoomInIsUp = false;
  Chord ZoomInChord;
  Chord ZoomOutChord;
  double ZoomStepFactor = 0;  // zoom factor of one chord tap
  bool AnchorsPointer = false;

  bool zoomIsDiscrete() const { return ZoomButton == 0 && (ZoomInChord.set() || ZoomOutChord.set()); }
  bool Supported() const { return PanButton != 0 || ZoomButton != 0 || zoomIsDiscrete(); }
  // A copy with PrimaryMod replaced by the platform's key (Left Meta for "darwin", else Left Ctrl).
  Profile resolvePrimaryMod(std::string_view os) const;

  bool operator==(const Profile&) const = default;
};

extern const Profile KritaProfile;
extern const Profile GimpProfile;
extern const Profile spaceDragCanvasProfile;
extern const Profile whiteboardProfile;
extern const Profile ctrlZoomOnlyProfile;

struct appMapping {
  Profile base;
  std::optional<Profile> macOS;
  std::optional<Profile> windows;

  // The profile for operating system `os` ("darwin", "windows", "linux"),
  // with its primary modifier resolved.
  Profile resolve(std::string_view os) const;
};

struct appEntry {
  std::vector<std::string> match;  // lower case; any occurring in the identity picks the row
  appMapping mapping;
};

// The known applications, in lookup order; built once.
const std::vector<appEntry>& registry();
// The first row matching `appID`, if any.
std::optional<appMapping> mappingFor(std::string_view appID);
// The resolved profile for an application, or the zero profile.
Profile ProfileFor(std::string_view appID, std::string_view os);

// Plays one gesture through a profile. Not safe for concurrent use.
class Driver {
 public:
  // From a device anchor point to a point for MouseMoveAbsolute.
  using AnchorMapper = std::function<std::pair<uint16_t, uint16_t>(uint16_t x, uint16_t y)>;

  Driver(std::shared_ptr<input::Backend> backend, Profile profile, AnchorMapper anchorMapper = nullptr);

  // Plays one PANZOOM message; the errors of every injection, joined.
  base::Result<void> Handle(const protocol::PanZoomCmd& cmd);
  bool Active() const { return active_; }
  const Profile& profile() const { return profile_; }

 private:
  struct held {
    uint8_t button;
    const std::vector<uint16_t>* keys;
  };
  held heldFor(uint8_t intent) const;
  void grab(const protocol::PanZoomCmd& cmd, std::vector<base::Error>& errs);
  void regrab(const protocol::PanZoomCmd& cmd, std::vector<base::Error>& errs);
  void apply(const protocol::PanZoomCmd& cmd, std::vector<base::Error>& errs);
  void moveDrag(int16_t dx, int16_t dy, std::vector<base::Error>& errs);
  void applyZoom(double s, std::vector<base::Error>& errs);
  void applyDiscreteZoom(double s, std::vector<base::Error>& errs);
  void tapChord(const Chord& chord, int count, std::vector<base::Error>& errs);
  void releaseModifiers(const std::vector<uint16_t>& keys, std::vector<base::Error>& errs);
  void release(std::vector<base::Error>& errs);
  void anchorPointer(const protocol::PanZoomCmd& cmd, std::vector<base::Error>& errs);

  std::shared_ptr<input::Backend> backend_;
  Profile profile_;
  bool active_ = false;
  uint8_t intent_ = 0;
  double appliedScale_ = 1;
  double zoomRemainder_ = 0;
  AnchorMapper anchorMapper_;
};

// What gesture handling needs from the server; every function is optional.
struct GestureEnv {
  std::shared_ptr<input::Backend> input;
  // Asked for its Focuser capability at each gesture start.
  std::shared_ptr<window::Backend> window;
  // The captured display in desktop pixels (left, top, width, height), when known.
  std::function<std::optional<std::array<int32_t, 4>>()> capturePosition;
  // The whole desktop's size in pixels, when known.
  std::function<std::optional<std::pair<int32_t, int32_t>>()> desktopSize;
  // The application the foreground watcher last reported.
  std::function<std::string()> lastAppID;
  Driver::AnchorMapper anchorMapper;
  std::string os;  // as ProfileFor takes it
  base::Clock* clock = &base::Clock::Real();
};

// One device's pan/zoom state: the gesture's driver and the idle watchdog.
// Every method expects the owner's lock held. When the watchdog fires, it
// calls `onIdle` with the generation it was armed with, on the clock's timer
// task; the owner then takes its lock and calls releaseStaleLocked with it.
class Gesture {
 public:
  Gesture(GestureEnv env, std::string deviceID, std::function<void(uint64_t generation)> onIdle);
  ~Gesture();
  Gesture(const Gesture&) = delete;
  Gesture& operator=(const Gesture&) = delete;

  // Plays one PANZOOM message of the device.
  void handleLocked(const protocol::PanZoomCmd& cmd);
  // The watchdog's expiry: releases the gesture unless a later message moved the generation on.
  void releaseStaleLocked(uint64_t generation);
  // Stops the watchdog and releases a gesture still engaged (device teardown).
  void releaseLocked();

  bool activeLocked() const { return driver_ && driver_->Active(); }
  const Driver* driverLocked() const { return driver_.get(); }

 private:
  std::string focusGestureWindow(const protocol::PanZoomCmd& cmd);
  std::optional<std::pair<int32_t, int32_t>> anchorToGlobalPixels(uint16_t ax, uint16_t ay);
  void syncInputDesktopSize();
  void armWatchdogLocked();
  void stopWatchdogLocked();

  GestureEnv env_;
  std::string deviceID_;
  std::function<void(uint64_t)> onIdle_;
  std::unique_ptr<Driver> driver_;  // the gesture in progress, or none
  base::TimerHandle timer_;         // the idle watchdog, or none
  uint64_t gen_ = 0;                // raised each time the watchdog is stopped
};

}  // namespace kavrin::panzoom
