// The pure part of turning native input into the toolkit's events, shared by
// the platform drivers: pen samples to pointer events (with the per-pen button
// memory), button changes to kinds, wheel notches to scrolls, and the key
// tables (Windows virtual keys; Linux key codes named by their US position, or
// by the layout's letter on a letter key, so both platforms report the same
// names).
//
// Nothing here calls the system; the drivers fill the records from their
// messages and fill in positions, times and modifiers afterwards. Not safe for
// concurrent use (a penState belongs to one window thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "ruvo/app/window.h"
#include "ruvo/image/image.h"
#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"

namespace ruvo::app {

// ---- Display connection ---------------------------------------------------

// An X server busy with clients coming and going now and then drops a
// connection while setting it up; the window connects again rather than fail
// to open. `open` makes one attempt and gives null when it failed; it is made
// up to kConnectAttempts times, kConnectPause apart on `clock`. `attempts`,
// when given, receives the number made.
inline constexpr int kConnectAttempts = 5;
inline constexpr base::Duration kConnectPause = std::chrono::milliseconds(50);

template <class Open>
auto connectRetrying(base::Clock& clock, Open&& open, int* attempts = nullptr) -> decltype(open()) {
  for (int i = 1;; i++) {
    auto c = open();
    if (c != nullptr || i >= kConnectAttempts) {
      if (attempts != nullptr) *attempts = i;
      return c;
    }
    clock.Sleep(kConnectPause);
  }
}

// ---- Buttons and kinds ----------------------------------------------------

// Press when `now` has a button `old` has not; else Release when `old` has one
// `now` has not; else Move.
pointer::Kind buttonChangeKind(pointer::Buttons old, pointer::Buttons now);

// ---- Pen ------------------------------------------------------------------

// One pen sample as the platform reports it, with its axes already brought to
// the toolkit's units (see the normalising helpers below). An axis the device
// lacks stays empty.
struct penSample {
  pointer::ID id = 0;
  // The system took the pen away (capture lost, cancelled contact).
  bool canceled = false;
  bool inRange = false;
  bool inContact = false;
  bool barrel = false;
  // The eraser end, or an inverted pen.
  bool eraser = false;
  std::optional<float> pressure;  // 0 to 1
  std::optional<float> tiltX;     // degrees
  std::optional<float> tiltY;     // degrees
  std::optional<float> rotation;  // degrees
};

// The buttons last reported per pen, so that a sample becomes a press,
// release or move, and leaving range ends the pen.
class penState {
 public:
  // The sample's events, without position, time or modifiers: a Cancel alone
  // when cancelled; the press, release or move while in range; once the pen
  // left range, its last press or release (never a move) followed by Cancel,
  // and nothing for a pen never seen.
  std::vector<pointer::Event> events(const penSample& s);
  bool known(pointer::ID id) const { return pens_.contains(id); }
  // Forgets the pen; true when it was known (the caller then ends it).
  bool forget(pointer::ID id) { return pens_.erase(id) > 0; }

 private:
  std::unordered_map<pointer::ID, pointer::Buttons> pens_;
};

// A raw axis value in [lo, hi] as the fraction 0 to 1 (clamped); 0 for an
// empty range.
float normalizePressure(double v, double lo, double hi);
// A raw tilt in [lo, hi] mapped onto -90 to 90 degrees around the range's
// middle (clamped).
float normalizeTilt(double v, double lo, double hi);
// Tilt already in degrees, limited to -90 to 90.
float clampTilt(double degrees);
// A raw rotation as whole degrees 0 to 359: the range is one turn, and a
// raw 0 is 0 degrees.
float normalizeRotation(double v, double lo, double hi);
// Whole degrees, taken modulo 360 into 0 to 359.
float wrapRotation(double degrees);

// One valuator of an X input device: its number, its label's name and range.
struct xiAxis {
  int number = -1;
  std::string label;
  double min = 0, max = 0;
};

// The pen axes of an X input device, found by their labels; number -1 when
// the device lacks the axis.
struct penAxes {
  xiAxis pressure, tiltX, tiltY, rotation;
  bool eraser = false;  // the device is a pen's eraser end
  // A device with a pressure axis is a pen (tablets' pads and mice have none).
  bool isPen() const { return pressure.number >= 0; }
};
penAxes penAxesOf(std::string_view deviceName, const std::vector<xiAxis>& axes);

// A pen device's samples from its X events, which carry only the valuators
// that changed: the last value of each is kept.
class xiPen {
 public:
  explicit xiPen(penAxes axes) : axes_(std::move(axes)) {}
  // `held`: the buttons down after the event (bit n for button n; button 1
  // is the tip, 2 and 3 the barrel buttons); `valuators`: (number, value).
  penSample sample(pointer::ID id, uint32_t held, const std::vector<std::pair<int, double>>& valuators);
  const penAxes& axes() const { return axes_; }

 private:
  penAxes axes_;
  std::unordered_map<int, double> last_;
};

// ---- Windows pointer messages ----------------------------------------------

// POINTER_CHANGE_*: a button went down (1, 3, 5, 7, 9) is a press, one went
// up (2 to 10, even) a release, anything else a move; a cancelled pointer or
// a lost capture is a Cancel.
pointer::Kind windowsPointerKind(uint32_t buttonChange, bool canceled);
// POINTER_FLAG_FIRSTBUTTON (0x10) to FIFTHBUTTON (0x100).
pointer::Buttons windowsPointerButtons(uint32_t pointerFlags);
// PT_MOUSE is the mouse; touch, touchpads and generic pointers are touch.
pointer::Source windowsPointerSource(uint32_t pointerType);
// The classic mouse messages' MK_ key-state bits.
pointer::Buttons windowsMouseButtons(uint32_t mk);

// The fields of a POINTER_PEN_INFO that make a pen sample.
struct windowsPenRecord {
  uint32_t id = 0;
  uint32_t pointerFlags = 0;  // POINTER_FLAG_*
  uint32_t penFlags = 0;      // PEN_FLAG_*
  uint32_t penMask = 0;       // PEN_MASK_*: which axes below are valid
  uint32_t pressure = 0;      // 0 to 1024
  uint32_t rotation = 0;      // degrees
  int32_t tiltX = 0, tiltY = 0;
};
// captureChanged: the message was WM_POINTERCAPTURECHANGED.
penSample windowsPenSample(const windowsPenRecord& r, bool captureChanged);

// WM_CHAR brings a character outside the Basic Multilingual Plane as two
// messages, one surrogate half each: the halves are joined here.
class utf16Joiner {
 public:
  // The character complete with this unit; none for a high surrogate (kept
  // for the next unit) and for a low one without its pair.
  std::optional<char32_t> feed(uint32_t unit);

 private:
  char16_t high_ = 0;
};

// The hit test of a window without a system frame (HT* codes), at client
// point p: only a windowed window has sizing borders; inside them, `move`
// (the router's action there is a window move) makes the caption.
int windowsHitTest(image::Point p, bool windowed, image::Point border, image::Point size, bool move);

// A window's style and how it is placed and shown for a mode: the system
// frame for every mode but fullscreen, none for a fixed size (equal non-zero
// minimum and maximum) the sizing border and the maximise box.
struct windowsModeStyle {
  uint32_t style = 0;     // WS_*
  uint32_t swpFlags = 0;  // SetWindowPos flags
  int showCmd = 0;        // ShowWindow command
  bool place = false;     // Windowed: the window takes the configured size
};
windowsModeStyle windowsStyleFor(uint32_t style, WindowMode mode, image::Point minSize, image::Point maxSize);

// The system cursor (IDC_* resource ordinal) for a toolkit cursor; 0 for
// none.
uint16_t windowsCursorID(pointer::Cursor c);

// ---- Wheel ----------------------------------------------------------------

// Wheel distance per notch, in the units the Scroll of a wheel event carries.
inline constexpr int kWheelNotch = 120;

// A wheel turn of `distance` (positive: away from the user, or to the right
// for a horizontal wheel) as a Scroll: vertical (0, -d), or (-d, 0) when the
// modifiers are exactly Shift; horizontal (d, 0).
f32::Point wheelScroll(int distance, bool horizontal, key::Modifiers mods);

// X's core pointer buttons: 1 left, 2 middle, 3 right, 8 back, 9 forward;
// none for the wheel buttons and others.
pointer::Buttons x11Button(unsigned button);
// The wheel buttons 4 to 7 as (distance, horizontal); none for others.
std::optional<std::pair<int, bool>> x11WheelButton(unsigned button);
// X's button state bits (Button1Mask...), as the toolkit's buttons.
pointer::Buttons x11ButtonState(unsigned state);
// X's modifier state bits: Shift, Control, Mod1 (Alt) and Mod4 (Super).
key::Modifiers x11Modifiers(unsigned state);

// ---- Keys -----------------------------------------------------------------

// The name of a Windows virtual key; empty for keys without one.
key::Name windowsKeyName(unsigned vk);

// The name of a Linux input key code (evdev; X keycodes are these plus 8) by
// its position on a US keyboard, as windowsKeyName names the same key. The
// keypad's keys are named by what they produce now (`keysym`): with Num Lock
// off the arrows and page keys, else nothing, as on Windows.
key::Name linuxKeyName(unsigned code, uint32_t keysym);

// The name of the Latin letter a layout puts on a key (`keysym`, the key's
// first symbol in the layout in force), "A" to "Z"; empty for any other
// symbol. A letter key is named by it, as Windows names it by the virtual key
// the layout gives it: Ctrl+Z is the key marked Z on a German or a French
// keyboard too. Keys without a Latin letter keep their US place's name.
key::Name linuxLetterName(uint32_t keysym);

// The name a key (Linux key code `code`) goes by in the layout in force, whose
// first symbol on it is `keysym`; empty where its US place's name stands. A
// Latin letter names the key (linuxLetterName). A letter's US place that the
// layout gives a symbol of the US symbol keys goes by that key, as Windows
// names it by its virtual key: the key marked "," on a French keyboard is ","
// and the Dvorak key marked "'" is "'", not a second M or Q beside the key
// that carries the letter.
key::Name linuxLayoutKeyName(unsigned code, uint32_t keysym);

// Whether typed text goes into the focused editor: a printable character
// (letters, marks, numbers, punctuation, symbols, the ASCII space).
bool insertsText(char32_t r);

// The Xft.dpi value of an X resource database's text ("Xft.dpi:\t120");
// none when absent or not a positive number.
std::optional<double> parseXftDPI(std::string_view resources);

}  // namespace ruvo::app
