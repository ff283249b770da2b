#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/input/uinput/tablet.h"
#include "server/internal/input/x11/backend.h"
#include "server/internal/input/x11/keymap.h"
#include "server/internal/screen/xconn_x11.h"
#include "server/internal/vigem/pad_linux.h"
#include "server/internal/vmulti/uhid_linux.h"

// clang-format off
// After every other header: Xlib's macros (KeyPress, None, ...) would clash
// with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#undef KeyPress
// clang-format on

namespace kavrin::input::x11 {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration doubleClickPause = 50ms;
// How long a program may take to read a character's keys before the code
// that typed it is bound to another character.
constexpr base::Duration rebindPause = 50ms;
// Symbols bound to a spare key code: the same keysym unshifted and shifted,
// so that a held Shift does not change the character.
constexpr int bindingWidth = 2;

base::Error closedError() { return base::Error("backend is closed"); }
base::Error lostError() { return base::Error("input/x11: the connection to the X server was lost"); }

// The spare code to bind next: never-used codes have lastUse 0, so they go
// first; then the least recently used binding is replaced.
auto leastRecentlyUsed(auto& spare) {
  return std::min_element(spare.begin(), spare.end(),
                          [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
}

// Whether a key code's symbols are still a binding of ours: `keysym` and
// nothing else (the server may repeat it in the other groups' places).
bool holdsOnly(const KeySym* syms, int perCode, unsigned long keysym) {
  bool found = false;
  for (int i = 0; i < perCode; ++i) {
    if (syms[i] == NoSymbol) continue;
    if (syms[i] != keysym) return false;
    found = true;
  }
  return found;
}

}  // namespace

// Plays a chord under the chord lock, which Shortcut already holds; each
// step takes the display lock by itself, so motion and the wheel go on
// during the pause before a click.
class Backend::shortcutSink final : public ShortcutSink {
 public:
  explicit shortcutSink(Backend& b) : b_(b) {}

  base::Result<void> Click(uint8_t button) override {
    b_.clock_.Sleep(genericClickLead);
    std::lock_guard lock(b_.mu_);
    auto ext = screen::xconn::UseExtensions();
    if (auto r = b_.usableLocked(); !r) return r;
    if (auto r = b_.mouseButtonLocked(button, true); !r) return r;
    return b_.mouseButtonLocked(button, false);
  }

  base::Result<void> HoldKey(uint16_t code, bool down) override {
    std::lock_guard lock(b_.mu_);
    auto ext = screen::xconn::UseExtensions();
    if (auto r = b_.usableLocked(); !r) return r;
    return b_.keyPressLocked(code, down);
  }

 private:
  Backend& b_;
};

// The synthetic pen: the uinput tablet.
class tabletPen final : public sendinput::syntheticPen {
 public:
  explicit tabletPen(std::unique_ptr<uinput::Tablet> t) : t_(std::move(t)) {}
  base::Result<void> Send(const sendinput::PenSample& s) override {
    return t_->Send(s.flags, s.x, s.y, s.pressure, s.tiltX, s.tiltY);
  }

 private:
  std::unique_ptr<uinput::Tablet> t_;
};

base::Result<std::unique_ptr<Backend>> New(base::Clock& clock, Options opts) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return base::Fail("input/x11: cannot open the X display: DISPLAY is not set");
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr)
    return base::Fail(base::Errorf("input/x11: cannot open the X display {}", base::Quote(name)));
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  bool xtest = false;
  {
    auto ext = screen::xconn::UseExtensions();
    xtest = XTestQueryExtension(dpy, &eventBase, &errorBase, &major, &minor);
    // Injection must go on while another client grabs the server.
    if (xtest) XTestGrabControl(dpy, True);
  }
  if (!xtest) {
    XCloseDisplay(dpy);
    return base::Fail(base::Errorf(
        "input/x11: the X server of display {} lacks the XTEST extension, which injecting input needs",
        base::Quote(name)));
  }
  std::unique_ptr<Backend> b(new Backend(dpy, clock, std::move(opts)));
  {
    std::lock_guard lock(b->mu_);
    b->initDevicesLocked();
  }
  return b;
}

Backend::Backend(Display* dpy, base::Clock& clock, Options opts)
    : clock_(clock), opts_(std::move(opts)), dpy_(dpy), pen_(sendinput::penHost{}) {
  // Losing the X server must reach the program's orderly stop, not Xlib's exit.
  screen::xconn::Guard(dpy, &lost_);
  screen_ = DefaultScreen(dpy);
  XDisplayKeycodes(dpy, &minKeycode_, &maxKeycode_);
  rootWidth_ = DisplayWidth(dpy, screen_);
  rootHeight_ = DisplayHeight(dpy, screen_);
  // The root window follows the desktop's size (RandR resizes it); its
  // ConfigureNotify keeps the absolute mapping right.
  XSelectInput(dpy, RootWindow(dpy, screen_), StructureNotifyMask);
  {
    // Caps Lock's state comes with the other events; without the keyboard
    // extension typing leaves it alone. A client of the extension hears of
    // keymap changes (a layout switched, a key rebound) only by its own
    // events, not by MappingNotify.
    auto ext = screen::xconn::UseExtensions();
    int opcode = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbStateRec state{};
    constexpr unsigned long keymapEvents = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    if (XkbQueryExtension(dpy, &opcode, &xkbEvent_, &errorBase, &major, &minor) &&
        XkbSelectEventDetails(dpy, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask, XkbModifierLockMask) &&
        XkbSelectEvents(dpy, XkbUseCoreKbd, keymapEvents, keymapEvents) &&
        XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) {
      capsLocked_ = (state.locked_mods & LockMask) != 0;
    } else {
      xkbEvent_ = -1;
    }
  }
  XFlush(dpy);
}

Backend::~Backend() { (void)Close(); }

sendinput::penHost Backend::penHostLocked() {
  // Called under mu_ only: from the pen path, which runs under it.
  return sendinput::penHost{
      .logPrefix = "input/x11: ",
      .desktop = [this] { return desktopLocked(); },
      // An absolute device spans the whole root window.
      .primaryDisplay =
          [this] {
            return vmulti::Rect{0, 0, rootWidth_, rootHeight_};
          },
      .createSynthetic = [this]() -> std::unique_ptr<sendinput::syntheticPen> {
        auto t = uinput::Tablet::Create(opts_.open);
        if (!t) {
          base::log::Error("input/x11: synthetic pen could not be created, pen disabled",
                           {{"error", t.error()}});
          return nullptr;
        }
        base::log::Info("input/x11: synthetic pen device created");
        return std::make_unique<tabletPen>(std::move(*t));
      },
      // The tablet can be made while /dev/uinput opens.
      .syntheticAvailable = [this] { return opts_.open(uinput::uinputPath).has_value(); },
  };
}

void Backend::initDevicesLocked() {
  if (auto pad = vigem::openPadWith(opts_.open)) {
    gamepad_ = std::move(*pad);
    base::log::Info("input/x11: virtual Xbox 360 controller created");
  } else if (!vigem::busPresentWith(opts_.open)) {
    base::log::Info("input/x11: /dev/uinput not available, gamepad support available on request",
                    {{"error", pad.error()}});
  } else {
    base::log::Error("input/x11: virtual controller could not be created, gamepad disabled",
                     {{"error", pad.error()}});
  }

  pen_ = sendinput::penRouter(penHostLocked());
  auto digitizer = vmulti::OpenUHID(opts_.open, [this] {
    return base::Result<vmulti::Rect>(vmulti::Rect{0, 0, rootWidth_, rootHeight_});
  });
  if (digitizer) {
    pen_.setDigitizer(std::move(*digitizer));
  } else {
    base::log::Warn("input/x11: vmulti not available, falling back to synthetic pointer",
                    {{"error", digitizer.error()}});
    pen_.createSynthetic();
  }
}

base::Result<void> Backend::usableLocked() const {
  if (dpy_ == nullptr) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  return base::Ok();
}

base::Result<void> Backend::Close() {
  // A chord in progress ends first, its keys released.
  std::lock_guard chord(chordMu_);
  std::lock_guard lock(mu_);
  if (dpy_ == nullptr) return base::Ok();
  gamepad_.reset();  // unplugs it
  pen_.Close();
  if (!lost_) restoreSpareKeysLocked();
  screen::xconn::Close(dpy_);  // flushes what is still queued
  dpy_ = nullptr;
  return base::Ok();
}

base::Result<void> Backend::KeyPress(uint16_t code, bool pressed) {
  std::lock_guard chord(chordMu_);
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  return keyPressLocked(code, pressed);
}

base::Result<void> Backend::keyPressLocked(uint16_t code, bool pressed) {
  auto keycode = xKeycode(code);
  // A key code outside the server's range would be a protocol error, which
  // Xlib's default handler answers by ending the process.
  if (!keycode || *keycode < minKeycode_ || *keycode > maxKeycode_) {
    return base::Fail(base::Errorf("unmapped keycode: {}", code));
  }
  uint8_t x = *keycode;
  uint8_t& held = pressedKeys_[code];
  if (!pressed && held != 0) {
    // Released where it went down, also when the layout changed meanwhile.
    x = std::exchange(held, 0);
  } else {
    x = layoutKeycodeLocked(code, x);
    if (pressed) held = x;
  }
  XTestFakeKeyEvent(dpy_, x, pressed ? True : False, CurrentTime);
  // The flush also reads what the server has sent so far.
  XFlush(dpy_);
  if (letterForLinuxCode(code) != 0) lastRead_ = clock_.SteadyNow();
  return base::Ok();
}

uint8_t Backend::layoutKeycodeLocked(uint16_t code, uint8_t positional) {
  const char letter = letterForLinuxCode(code);
  if (letter == 0) return positional;
  // A layout switched a moment ago reaches this connection as a keymap
  // change, read here without a round trip to the server (nor a flush).
  // Right after the last letter's flush, which read the connection, what
  // that read brought is enough: reading again for each key of a quick run
  // of keys went through Xlib's and xcb's event queues under their locks
  // (a key press cost 1.45x a bare XTest event).
  const base::SteadyTime now = clock_.SteadyNow();
  const bool justRead = lastRead_ && now - *lastRead_ < kFreshRead;
  if ((justRead ? QLength(dpy_) : XEventsQueued(dpy_, QueuedAfterReading)) > 0) drainEventsLocked();
  if (!lettersKnown_) findLetterKeysLocked();
  const uint8_t found = letterKeys_[static_cast<size_t>(letter - 'a')];
  return found == 0 ? positional : found;
}

void Backend::findLetterKeysLocked() {
  letterKeys_.fill(0);
  lettersKnown_ = true;
  int perCode = 0;
  const int count = maxKeycode_ - minKeycode_ + 1;
  KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKeycode_), count, &perCode);
  if (map == nullptr) return;
  auto letterOf = [&](int keycode) -> int {
    if (perCode <= 0) return -1;
    const KeySym sym = map[static_cast<ptrdiff_t>(keycode - minKeycode_) * perCode];
    return sym >= XK_a && sym <= XK_z ? static_cast<int>(sym - XK_a) : -1;
  };
  auto spare = [&](int kc) {
    return std::any_of(spare_.begin(), spare_.end(), [&](const spareKey& k) { return k.keycode == kc; });
  };
  // A letter's own place on a US keyboard wins when it types the letter;
  // otherwise the lowest key code that does.
  for (uint16_t code = 0; code < 64; ++code) {
    const char c = letterForLinuxCode(code);
    if (c == 0) continue;
    const int positional = code + linuxKeycodeOffset;
    if (positional >= minKeycode_ && positional <= maxKeycode_ && letterOf(positional) == c - 'a') continue;
    for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
      if (letterOf(kc) == c - 'a' && !spare(kc)) {
        letterKeys_[static_cast<size_t>(c - 'a')] = static_cast<uint8_t>(kc);
        break;
      }
    }
  }
  XFree(map);
}

base::Result<void> Backend::TypeText(std::string_view text) {
  if (text.empty()) return base::Ok();
  std::unique_lock chord(chordMu_);
  std::unique_lock lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  // Sets up the spare codes again when someone else changed the keymap.
  auto ready = [&]() -> base::Result<void> {
    if (dpy_ == nullptr) return base::Fail(closedError());
    if (lost_) return base::Fail(lostError());
    drainEventsLocked();
    if (!spareScanned_) findSpareKeysLocked();
    if (spare_.empty()) return base::Fail("input/x11: no spare key code to type text with");
    return base::Ok();
  };
  if (auto r = ready(); !r) return r;
  // A locked Caps Lock would make programs read the letters as capitals: it
  // is let go while characters are typed, and locked again whenever other
  // input may come between them (a pause) and at the end.
  struct capsLock {
    Display* dpy = nullptr;  // set while it is let go
    void letGo(Display* d, bool locked) {
      if (locked && XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0)) dpy = d;
    }
    // Synced, so that the state events of both changes are read by the next
    // drain together.
    void restore() {
      if (dpy == nullptr) return;
      XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
      XSync(dpy, False);
      dpy = nullptr;
    }
    ~capsLock() { restore(); }
  } caps;
  caps.letGo(dpy_, capsLocked_);
  size_t size = 0;
  for (std::string_view rest = text; !rest.empty(); rest.remove_prefix(size)) {
    const unsigned long keysym = keysymForRune(base::DecodeRune(rest, size));
    for (base::Duration wait = bindWaitLocked(keysym); wait > base::Duration::zero();
         wait = bindWaitLocked(keysym)) {
      // The keys typed so far reach their programs first. No lock is held
      // across the pause: a device's keys and buttons that come meanwhile
      // (whole chords too) go between two characters rather than wait, and
      // so does everything the socket's reader hands on behind them.
      caps.restore();
      sendTypedLocked(true);
      ext.unlock();
      lock.unlock();
      chord.unlock();
      clock_.Sleep(wait);
      chord.lock();
      lock.lock();
      ext.lock();
      if (auto r = ready(); !r) return r;
      caps.letGo(dpy_, capsLocked_);
    }
    bool changed = false;
    const uint8_t keycode = bindLocked(keysym, changed);
    // The new binding must be in force before the key event is processed.
    if (changed) sendTypedLocked(true);
    XTestFakeKeyEvent(dpy_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime);
    // Used from now: its keys wait for the next sendTypedLocked.
    for (spareKey& k : spare_) {
      if (k.keycode == keycode) k.lastUse = ++useCounter_;
    }
  }
  sendTypedLocked(false);
  return base::Ok();
}

void Backend::sendTypedLocked(bool sync) {
  if (sync) {
    XSync(dpy_, False);
  } else {
    XFlush(dpy_);
  }
  const base::SteadyTime now = clock_.SteadyNow();
  for (spareKey& k : spare_) {
    if (k.lastUse > sentUse_) k.usedAt = now;
  }
  sentUse_ = useCounter_;
}

base::Duration Backend::bindWaitLocked(unsigned long keysym) const {
  if (std::any_of(spare_.begin(), spare_.end(), [&](const spareKey& k) { return k.keysym == keysym; })) {
    return base::Duration::zero();
  }
  auto victim = leastRecentlyUsed(spare_);
  if (victim->keysym == 0) return base::Duration::zero();
  if (victim->lastUse > sentUse_) return rebindPause;
  const base::Duration since = clock_.SteadyNow() - victim->usedAt;
  return since < rebindPause ? rebindPause - since : base::Duration::zero();
}

uint8_t Backend::bindLocked(unsigned long keysym, bool& changed) {
  ++useCounter_;
  auto bound =
      std::find_if(spare_.begin(), spare_.end(), [&](const spareKey& k) { return k.keysym == keysym; });
  if (bound != spare_.end()) {
    bound->lastUse = useCounter_;
    return bound->keycode;
  }
  auto victim = leastRecentlyUsed(spare_);
  KeySym syms[bindingWidth] = {keysym, keysym};
  XChangeKeyboardMapping(dpy_, victim->keycode, bindingWidth, syms, 1);
  victim->keysym = keysym;
  victim->lastUse = useCounter_;
  changed = true;
  return victim->keycode;
}

void Backend::findSpareKeysLocked() {
  // A binding of ours that someone else's change left in place is still
  // ours: it stays spare, to be used again and emptied at the end.
  const std::vector<spareKey> before = std::move(spare_);
  spare_.clear();
  spareScanned_ = true;
  int perCode = 0;
  const int count = maxKeycode_ - minKeycode_ + 1;
  KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKeycode_), count, &perCode);
  if (map == nullptr) return;
  for (int i = 0; i < count; ++i) {
    const KeySym* syms = map + static_cast<ptrdiff_t>(i) * perCode;
    const auto keycode = static_cast<uint8_t>(minKeycode_ + i);
    if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; })) {
      spare_.push_back({keycode});
      continue;
    }
    auto was = std::find_if(before.begin(), before.end(), [&](const spareKey& k) {
      return k.keycode == keycode && k.keysym != 0 && holdsOnly(syms, perCode, k.keysym);
    });
    if (was != before.end()) spare_.push_back(*was);
  }
  XFree(map);
}

void Backend::restoreSpareKeysLocked() {
  if (std::none_of(spare_.begin(), spare_.end(), [](const spareKey& k) { return k.keysym != 0; })) return;
  // Only a code that still holds our binding is emptied: one that another
  // program or a new layout gave symbols of its own is theirs now.
  int perCode = 0;
  const int count = maxKeycode_ - minKeycode_ + 1;
  KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKeycode_), count, &perCode);
  for (spareKey& k : spare_) {
    if (k.keysym == 0) continue;
    const KeySym* syms =
        map == nullptr ? nullptr : map + static_cast<ptrdiff_t>(k.keycode - minKeycode_) * perCode;
    if (syms != nullptr && holdsOnly(syms, perCode, k.keysym)) {
      KeySym none[bindingWidth] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, k.keycode, bindingWidth, none, 1);
    }
    k.keysym = 0;
  }
  if (map != nullptr) XFree(map);
  XFlush(dpy_);
}

void Backend::drainEventsLocked() {
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == ConfigureNotify && ev.xconfigure.window == RootWindow(dpy_, screen_)) {
      rootWidth_ = ev.xconfigure.width;
      rootHeight_ = ev.xconfigure.height;
    } else if (xkbEvent_ >= 0 && ev.type == xkbEvent_) {
      auto* xkb = reinterpret_cast<XkbEvent*>(&ev);
      if (xkb->any.xkb_type == XkbStateNotify) {
        capsLocked_ = (xkb->state.locked_mods & LockMask) != 0;
      } else if (xkb->any.xkb_type == XkbMapNotify) {
        XkbRefreshKeyboardMapping(&xkb->map);
        // Only the symbols of the keys tell where a letter or a spare code is.
        if ((xkb->map.changed & XkbKeySymsMask) == 0) continue;
        keymapChangedLocked(xkb->map.first_key_sym, xkb->map.num_key_syms);
      } else if (xkb->any.xkb_type == XkbNewKeyboardNotify) {
        keymapChangedLocked(0, 0);
      }
    } else if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xmapping.request != MappingKeyboard) continue;
      keymapChangedLocked(ev.xmapping.first_keycode, ev.xmapping.count);
    }
  }
}

void Backend::keymapChangedLocked(int first, int count) {
  const bool ours = count == 1 && std::any_of(spare_.begin(), spare_.end(),
                                              [&](const spareKey& k) { return k.keycode == first; });
  // Someone else changed the keymap (a layout switch replaces it whole):
  // the spare codes must be found again. The list stays until then, so that
  // the bindings of ours still in place are found again too, and no letter
  // is looked for on them meanwhile.
  if (!ours) {
    spareScanned_ = false;
    lettersKnown_ = false;
  }
}

base::Result<void> Backend::MoveMouse(int16_t dx, int16_t dy) {
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  XTestFakeRelativeMotionEvent(dpy_, dx, dy, CurrentTime);
  XFlush(dpy_);
  return base::Ok();
}

base::Result<void> Backend::MouseMoveAbsolute(uint16_t x, uint16_t y) {
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  drainEventsLocked();
  XTestFakeMotionEvent(dpy_, screen_, absoluteToPixel(x, rootWidth_), absoluteToPixel(y, rootHeight_),
                       CurrentTime);
  XFlush(dpy_);
  return base::Ok();
}

base::Result<void> Backend::MouseButton(uint8_t button, bool pressed) {
  std::lock_guard chord(chordMu_);
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  return mouseButtonLocked(button, pressed);
}

base::Result<void> Backend::mouseButtonLocked(uint8_t button, bool pressed) {
  auto xb = xButton(button);
  if (!xb) return base::Fail(base::Errorf("invalid mouse button: 0x{:02x}", button));
  if (pressed) {
    mouseButtons_ |= button;
  } else {
    mouseButtons_ &= static_cast<uint8_t>(~button);
  }
  XTestFakeButtonEvent(dpy_, *xb, pressed ? True : False, CurrentTime);
  XFlush(dpy_);
  return base::Ok();
}

base::Result<void> Backend::DoubleClick(uint8_t button) {
  // Each step takes the lock by itself, so other input may run in the pause.
  if (auto r = MouseButton(button, true); !r) return r;
  if (auto r = MouseButton(button, false); !r) return r;
  clock_.Sleep(doubleClickPause);
  if (auto r = MouseButton(button, true); !r) return r;
  return MouseButton(button, false);
}

base::Result<void> Backend::Scroll(int16_t dy, ScrollStyle) {
  if (dy == 0) return base::Ok();
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  // X11 has no high-resolution wheel for injected input: every style is
  // delivered as notches.
  wheelLocked(scrollV_.Add(dy, clock_.SteadyNow()).detents, wheelUp, wheelDown);
  return base::Ok();
}

base::Result<void> Backend::HScroll(int16_t dx, ScrollStyle) {
  if (dx == 0) return base::Ok();
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  wheelLocked(scrollH_.Add(dx, clock_.SteadyNow()).detents, wheelRight, wheelLeft);
  return base::Ok();
}

void Backend::wheelLocked(int32_t detents, unsigned positive, unsigned negative) {
  if (detents == 0) return;
  const unsigned button = detents > 0 ? positive : negative;
  for (int32_t i = 0; i < std::abs(detents); ++i) {
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  }
  XFlush(dpy_);
}

base::Result<void> Backend::Shortcut(std::span<const ShortcutStep> steps) {
  std::lock_guard chord(chordMu_);
  {
    std::lock_guard lock(mu_);
    if (auto r = usableLocked(); !r) return r;
  }
  shortcutSink sink(*this);
  return RunShortcut(sink, steps);
}

base::Result<void> Backend::GamepadAxis(uint8_t axis, int16_t value) {
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  if (!gamepad_) {
    base::log::Debug("input/x11: gamepad axis ignored, no virtual controller", {{"axis", axis}});
    return base::Ok();
  }
  return gamepad_->Axis(axis, value);
}

base::Result<void> Backend::GamepadButton(uint8_t button, bool pressed) {
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  if (!gamepad_) {
    base::log::Debug("input/x11: gamepad button ignored, no virtual controller", {{"button", button}});
    return base::Ok();
  }
  return gamepad_->Button(button, pressed);
}

input::GamepadSupport Backend::GamepadSupport() {
  {
    std::lock_guard lock(mu_);
    auto ext = screen::xconn::UseExtensions();
    if (dpy_ == nullptr) return GamepadNone;
    if (gamepad_) return GamepadReady;
  }
  // The device file opens but gave no controller: provisioning would not
  // help. Without an installer nothing would.
  if (!opts_.installGamepad) return GamepadNone;
  return vigem::busPresentWith(opts_.open) ? GamepadNone : GamepadNeedsDriver;
}

base::Result<void> Backend::InstallGamepad() {
  std::lock_guard install(installMu_);
  {
    std::lock_guard lock(mu_);
    auto ext = screen::xconn::UseExtensions();
    if (dpy_ == nullptr) return base::Fail(errBackendClosed);
  }
  if (GamepadSupport() == GamepadReady) return base::Ok();
  if (!vigem::busPresentWith(opts_.open)) {
    if (!opts_.installGamepad) return base::Fail(errNoGamepadInstaller);
    base::log::Info("input/x11: installing gamepad access at the user's request");
    if (auto r = opts_.installGamepad(); !r) {
      return base::Fail(base::Wrap("input/x11: gamepad access install", r.error()));
    }
  }
  auto pad = vigem::openPadWith(opts_.open);
  if (!pad) {
    base::log::Error("input/x11: virtual controller could not be created, gamepad disabled",
                     {{"error", pad.error()}});
    return base::Fail(errNoVirtualController);
  }
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return base::Fail(errBackendClosed);  // the new pad unplugs as it goes
  if (!gamepad_) {
    gamepad_ = std::move(*pad);
    base::log::Info("input/x11: virtual Xbox 360 controller created");
  }
  return base::Ok();
}

base::Result<void> Backend::PenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tiltX,
                                     int16_t tiltY, uint16_t rotation) {
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return base::Fail(closedError());
  if (lost_) return base::Fail(lostError());
  drainEventsLocked();
  return pen_.Input(sendinput::PenSample{flags, x, y, pressure, tiltX, tiltY, rotation});
}

input::PenSupport Backend::PenSupport() {
  std::lock_guard lock(mu_);
  auto ext = screen::xconn::UseExtensions();
  if (dpy_ == nullptr) return PenNone;
  // The router's synthetic pen is the uinput tablet, which X programs take
  // as a pen tablet with pressure and tilt just as they take the digitizer:
  // the pen never goes out as a plain pointer here.
  const input::PenSupport s = pen_.Support();
  return s == PenPointer ? PenTablet : s;
}

}  // namespace kavrin::input::x11
