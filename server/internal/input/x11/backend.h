// Package x11: the input backend for an X11 desktop, injecting through the
// XTest extension on its own display connection.
//
// Keys are Linux key codes plus 8, except that a letter key goes out on the
// key that types its letter in the current layout (as a virtual key does on
// Windows), so that a device's Ctrl+A selects all on an AZERTY keyboard too;
// a key is released on the key it was pressed on. Text is typed character
// by character on spare key codes (codes without symbols) bound to each
// character's keysym; a binding is kept for reuse until its code is needed
// for another character or the backend closes, because clients read the
// keymap lazily: a binding undone right after the key event would reach
// them as the undone mapping.
// For the same reason a code whose character was typed moments ago is bound
// anew only after a short pause, so that programs have read that character's
// keys before the keymap change reaches them (a text with more different
// characters than there are spare codes). A locked Caps Lock is let go
// while text is typed, so that it does not turn the text into capitals.
// Pointer motion is relative or absolute over the root window, which spans
// every monitor; the wheel is buttons 4/5 (vertical) and 6/7 (horizontal),
// always in whole notches. One lock serialises every call on the display; a
// shortcut holds a second one, the chord lock, for its whole chord, which
// keys, buttons and text take too (none lands inside a chord), while motion,
// the wheel, the pen and the controller never wait for a chord's pauses.
// X11 has no privilege barrier for injected input, so nothing is ever
// reported as blocked.
//
// The pen goes, per stroke, to the virtual digitizer (a /dev/uhid device) or
// to the synthetic pen (a /dev/uinput tablet); both span the root window, so
// pen positions are desktop positions. The game controller is a /dev/uinput
// Xbox 360 pad. Every device is optional: a missing one is logged at start,
// and PenSupport and GamepadSupport say what is really there.
//
// Safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "server/internal/input/input.h"
#include "server/internal/input/scroll.h"
#include "server/internal/input/sendinput/pen.h"
#include "server/internal/input/uinput/devfile.h"
#include "server/internal/vigem/vigem.h"

struct _XDisplay;

namespace kavrin::input::x11 {

// The backend's device files and provisioning, replaceable in tests.
struct Options {
  // Opens /dev/uinput and /dev/uhid.
  uinput::DeviceOpener open = uinput::OpenDeviceFile;
  // Gives this user the controller's device file: the device-access rule,
  // put in place here when elevated, else by an elevated copy. None: the
  // controller is announced only when it works, never as needing a driver.
  std::function<base::Result<void>()> installGamepad = vigem::InstallWithElevation;
};

inline const base::Sentinel errBackendClosed{"input/x11: backend is closed"};
inline const base::Sentinel errNoGamepadInstaller{"input/x11: no gamepad driver installer is available"};
inline const base::Sentinel errNoVirtualController{
    "input/x11: gamepad access is installed but no virtual controller could be created"};

class Backend final : public input::Backend,
                      public input::GamepadReporter,
                      public input::GamepadInstaller,
                      public input::PenReporter,
                      public input::DesktopSpanPen,
                      public input::ShortcutRunner {
 public:
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  base::Result<void> Close() override;
  base::Result<void> DoubleClick(uint8_t button) override;
  // Without a controller: ignored.
  base::Result<void> GamepadAxis(uint8_t axis, int16_t value) override;
  base::Result<void> GamepadButton(uint8_t button, bool pressed) override;
  base::Result<void> HScroll(int16_t dx, ScrollStyle style) override;
  base::Result<void> KeyPress(uint16_t code, bool pressed) override;
  base::Result<void> MouseButton(uint8_t button, bool pressed) override;
  base::Result<void> MouseMoveAbsolute(uint16_t x, uint16_t y) override;
  base::Result<void> MoveMouse(int16_t dx, int16_t dy) override;
  base::Result<void> PenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tiltX,
                              int16_t tiltY, uint16_t rotation) override;
  base::Result<void> Scroll(int16_t dy, ScrollStyle style) override;
  base::Result<void> TypeText(std::string_view text) override;

  // Ready with a controller; needs-driver when /dev/uinput cannot be opened;
  // none when it can but gave no controller, or after Close.
  input::GamepadSupport GamepadSupport() override;
  // Provisions access to /dev/uinput when needed, then plugs a controller in.
  // One install at a time.
  base::Result<void> InstallGamepad() override;
  // Tablet through either pen device (or a uinput tablet still to be made);
  // none when neither can be had, or after Close.
  input::PenSupport PenSupport() override;
  // The pen spans the root window, which spans every monitor.
  bool PenSpansDesktop() override { return true; }
  base::Result<void> Shortcut(std::span<const ShortcutStep> steps) override;

 private:
  friend base::Result<std::unique_ptr<Backend>> New(base::Clock& clock, Options opts);
  class shortcutSink;

  // A spare key code and the keysym bound to it (0 = none).
  struct spareKey {
    uint8_t keycode;
    unsigned long keysym = 0;
    uint64_t lastUse = 0;
    base::SteadyTime usedAt{};  // when its keys last left for the X server
  };

  Backend(_XDisplay* dpy, base::Clock& clock, Options opts);

  // Opens the controller, the digitizer and, without a digitizer, the
  // synthetic pen; called once by New.
  void initDevicesLocked();
  sendinput::penHost penHostLocked();
  sendinput::virtualDesktop desktopLocked() const { return {0, 0, rootWidth_, rootHeight_}; }

  // Fails once the backend is closed or its X server has gone.
  base::Result<void> usableLocked() const;
  base::Result<void> keyPressLocked(uint16_t code, bool pressed);
  // The X key code that types the letter of Linux letter key `code` in the
  // current keymap (never a spare code); `positional` when it is no letter
  // key, the positional key types the letter, or no key does.
  uint8_t layoutKeycodeLocked(uint16_t code, uint8_t positional);
  // Reads the keymap once for every letter's key code (0: the positional key).
  void findLetterKeysLocked();
  base::Result<void> mouseButtonLocked(uint8_t button, bool pressed);
  void wheelLocked(int32_t detents, unsigned positive, unsigned negative);
  // How long to wait before `keysym` can have a key code: zero when it is
  // bound or a code is free, else the rest of the pause after the keys of
  // the code it would take left (the whole pause when they have not yet).
  base::Duration bindWaitLocked(unsigned long keysym) const;
  // XSync (`sync`) or XFlush: the keys typed so far leave now.
  void sendTypedLocked(bool sync);
  // The key code that types `keysym`, binding a spare one when needed; 0
  // when there is no spare key code. Sets `changed` when the keymap changed.
  uint8_t bindLocked(unsigned long keysym, bool& changed);
  void findSpareKeysLocked();
  void restoreSpareKeysLocked();
  // Reads queued events: root window resizes, keymap changes and Caps Lock.
  void drainEventsLocked();
  // The symbols of `count` key codes from `first` changed (0, 0: the whole
  // keymap): unless it was one spare code, ours, the spare codes and the
  // letter keys are looked for again.
  void keymapChangedLocked(int first, int count);

  base::Clock& clock_;
  const Options opts_;

  // Serialises controller installs; taken before mu_.
  std::mutex installMu_;
  // Held by a shortcut through its chord (its pauses included) and by key,
  // button and text injections and Close; taken before mu_.
  std::mutex chordMu_;
  std::mutex mu_;   // the display lock, never held across a pause; guards every field below
  _XDisplay* dpy_;  // null once closed
  // Set by Xlib when the X server goes away; injections then fail.
  std::atomic<bool> lost_{false};
  int screen_ = 0;
  int minKeycode_ = 8, maxKeycode_ = 255;
  int32_t rootWidth_ = 0, rootHeight_ = 0;
  int xkbEvent_ = -1;            // the keyboard extension's event type; -1 without the extension
  bool capsLocked_ = false;      // Caps Lock is locked, as the extension's state events tell
  uint8_t mouseButtons_ = 0;     // buttons held through this backend (1, 2, 4 bits)
  std::vector<spareKey> spare_;  // spare key codes; empty until text is first typed
  // The X key code each Linux key code held down went out on.
  // 0: not held. A Linux key code with an X key code is below 248.
  std::array<uint8_t, 256> pressedKeys_{};
  // When a letter key's flush last read the connection; a letter within
  // kFreshRead of it takes the keymap changes that read found.
  static constexpr base::Duration kFreshRead = std::chrono::milliseconds(2);
  std::optional<base::SteadyTime> lastRead_;
  // The key code typing each letter 'a' to 'z' in the keymap as last read (0:
  // none apart from the positional key); read again after a keymap change.
  std::array<uint8_t, 26> letterKeys_{};
  bool lettersKnown_ = false;
  bool spareScanned_ = false;
  uint64_t useCounter_ = 0;
  uint64_t sentUse_ = 0;  // the keys of every use up to this one have left
  ScrollAccumulator scrollV_, scrollH_;
  std::unique_ptr<vigem::Gamepad> gamepad_;  // null: no controller
  sendinput::penRouter pen_;
};

// Opens the display named by $DISPLAY and checks for the XTest extension,
// then opens the optional devices.
base::Result<std::unique_ptr<Backend>> New(base::Clock& clock = base::Clock::Real(), Options opts = {});

}  // namespace kavrin::input::x11
