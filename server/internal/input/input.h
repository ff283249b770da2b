// Package input: the injection contract that the device server drives, the
// optional capabilities a backend may add, and the small pieces every backend
// shares (wheel accumulation, shortcut chords, the blocked-input error).
//
// A backend is safe for concurrent use: it serialises every injection with
// its own lock. Capabilities are separate abstract classes that a backend also
// derives from; callers ask for one with dynamic_cast at each use and treat
// its absence as documented beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kavrin::input {

// How a wheel delta is to be delivered.
enum ScrollStyle : uint8_t {
  ScrollDefault = 0,     // the backend's choice (notches everywhere so far)
  ScrollSteps = 1,       // whole notches
  ScrollContinuous = 2,  // high-resolution wheel units where the platform has them
};

enum GamepadSupport : uint8_t {
  GamepadNone = 0,
  GamepadReady = 1,
  GamepadNeedsDriver = 2,
};

enum PenSupport : uint8_t {
  PenNone = 0,
  PenTablet = 1,
  PenPointer = 2,
};

// "none", "ready", "needs-driver"; "unknown" for any other value.
std::string_view String(GamepadSupport s);
// "none", "tablet", "pointer"; "unknown" for any other value.
std::string_view String(PenSupport s);

// Mouse buttons as devices send them.
inline constexpr uint8_t ButtonLeft = 1;
inline constexpr uint8_t ButtonRight = 2;
inline constexpr uint8_t ButtonMiddle = 4;

// Device pixels per wheel notch, and high-resolution wheel units per notch.
inline constexpr int32_t PixelsPerDetent = 60;
inline constexpr int32_t HiResPerDetent = 120;
// A wheel pause longer than this starts a new gesture (carry and speed reset).
inline constexpr base::Duration scrollGestureGap = std::chrono::milliseconds(250);
// Deltas closer than this count as this far apart when the speed is measured.
inline constexpr base::Duration accelMinInterval = std::chrono::milliseconds(4);
inline constexpr double accelMaxGain = 4;
// Pause before each click of a chord, so that held modifiers reach the
// focused program before the button does.
inline constexpr base::Duration genericClickLead = std::chrono::milliseconds(5);

// The injection contract. Every operation returns an error value, empty on
// success.
class Backend {
 public:
  virtual ~Backend() = default;

  // Releases every device; idempotent.
  virtual base::Result<void> Close() = 0;
  // Press, release, 50 ms pause, press, release.
  virtual base::Result<void> DoubleClick(uint8_t button) = 0;
  virtual base::Result<void> GamepadAxis(uint8_t axis, int16_t value) = 0;
  virtual base::Result<void> GamepadButton(uint8_t button, bool pressed) = 0;
  // Horizontal wheel; dx > 0 tilts right.
  virtual base::Result<void> HScroll(int16_t dx, ScrollStyle style) = 0;
  // One key down or up; `code` is a Linux input key code.
  virtual base::Result<void> KeyPress(uint16_t code, bool pressed) = 0;
  // `button` is ButtonLeft, ButtonRight or ButtonMiddle.
  virtual base::Result<void> MouseButton(uint8_t button, bool pressed) = 0;
  // The pointer to x/65535, y/65535 of the whole virtual desktop.
  virtual base::Result<void> MouseMoveAbsolute(uint16_t x, uint16_t y) = 0;
  // Relative motion, as the platform treats a mouse's.
  virtual base::Result<void> MoveMouse(int16_t dx, int16_t dy) = 0;
  virtual base::Result<void> PenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tiltX,
                                      int16_t tiltY, uint16_t rotation) = 0;
  // Vertical wheel; dy > 0 is the wheel rolled away from the user.
  virtual base::Result<void> Scroll(int16_t dy, ScrollStyle style) = 0;
  // Types UTF-8 text as Unicode key events.
  virtual base::Result<void> TypeText(std::string_view text) = 0;
};

// ---- Optional capabilities ----

// Absent: the pad counts as ready.
class GamepadReporter {
 public:
  virtual ~GamepadReporter() = default;
  virtual input::GamepadSupport GamepadSupport() = 0;
};

// Absent: the pen counts as a tablet.
class PenReporter {
 public:
  virtual ~PenReporter() = default;
  virtual input::PenSupport PenSupport() = 0;
};

// Absent: installing answers ErrGamepadNotInstallable.
class GamepadInstaller {
 public:
  virtual ~GamepadInstaller() = default;
  virtual base::Result<void> InstallGamepad() = 0;
};

struct ShortcutStep;

// A backend that plays a whole chord itself (typically under its injection
// lock, so that no other input interleaves). Absent: PlayShortcut drives the
// chord through KeyPress and MouseButton.
class ShortcutRunner {
 public:
  virtual ~ShortcutRunner() = default;
  virtual base::Result<void> Shortcut(std::span<const ShortcutStep> steps) = 0;
};

// Absent: pen positions are passed relative to the captured display.
class DesktopSpanPen {
 public:
  virtual ~DesktopSpanPen() = default;
  virtual bool PenSpansDesktop() = 0;
};

// Absent: the backend's own key state is not reset when devices go away.
class HeldKeyReleaser {
 public:
  virtual ~HeldKeyReleaser() = default;
  virtual base::Result<void> ReleaseHeldKeys() = 0;
};

// Moves the pointer by exactly dx, dy desktop pixels, free of pointer
// acceleration. Absent: pan and zoom drag with MoveMouse.
class RawMover {
 public:
  virtual ~RawMover() = default;
  virtual base::Result<void> MoveMouseRaw(int16_t dx, int16_t dy) = 0;
};

// Told the desktop size (in pixels) when pan and zoom starts, for backends
// that cannot learn it themselves. Absent: nothing is told.
class DesktopSizer {
 public:
  virtual ~DesktopSizer() = default;
  virtual void SetDesktopSize(int32_t width, int32_t height) = 0;
};

// ---- Shortcut chords ----

// Hold the key `Code` down until the chord ends.
inline constexpr uint8_t ShortcutHoldKey = 1;
// Click the mouse button in the low byte of `Code`.
inline constexpr uint8_t ShortcutClick = 2;

struct ShortcutStep {
  uint8_t Kind = 0;
  uint16_t Code = 0;

  friend bool operator==(const ShortcutStep&, const ShortcutStep&) = default;
};

// What a chord is played on.
class ShortcutSink {
 public:
  virtual ~ShortcutSink() = default;
  virtual base::Result<void> Click(uint8_t button) = 0;
  virtual base::Result<void> HoldKey(uint16_t code, bool down) = 0;
};

// Plays one chord: held keys go down in order, each click is a press and a
// release, and every key held is released in reverse order at the end or at
// the first failure (a key whose press failed is released too). The first
// error is returned.
base::Result<void> RunShortcut(ShortcutSink& sink, std::span<const ShortcutStep> steps);

// Plays a chord on `b`: through its ShortcutRunner when it has one, otherwise
// through KeyPress and MouseButton with genericClickLead (slept on `clock`)
// before each click.
base::Result<void> PlayShortcut(Backend& b, std::span<const ShortcutStep> steps,
                                base::Clock& clock = base::Clock::Real());

// ---- Game controller installation ----

inline const base::Sentinel ErrGamepadNotInstallable{
    "input: gamepad support cannot be installed on this platform"};

// Makes the game controller ready: nothing when it already is, the backend's
// installer when it has one, ErrGamepadNotInstallable otherwise. `b` may be
// null (no backend: the pad counts as absent).
base::Result<void> InstallGamepad(Backend* b);

// ---- Blocked input ----

// The window with focus discards injected input (it runs with higher rights).
struct BlockedError {
  // The executable's base name; may be empty.
  std::string Program;

  std::string Text() const;
  // The error value a backend returns; recognised by AsBlockedError, also
  // when wrapped.
  base::Error ToError() const;
};

// The BlockedError that `err` is or wraps, if any.
std::optional<BlockedError> AsBlockedError(const base::Error& err);

}  // namespace kavrin::input
