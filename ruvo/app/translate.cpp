/*
 * Translates what X11, Linux and Windows report about pens, mouse buttons, wheels, keys, cursors
 * and window modes into the toolkit's own values, and some of those back into Windows numbers. Pen
 * input takes two steps: xiPen::sample or windowsPenSample turns a system record into a penSample,
 * and penState::events turns that into pointer events. xiPen, penState and utf16Joiner remember
 * earlier input, so they must be fed in the order it came; the free functions keep no state.
 * System constants are written as numbers with their names beside many of them.
 */
#include "ruvo/app/translate.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/text.h"

namespace ruvo::app {

namespace {

constexpr double kMaxTilt = 90;
constexpr double kFullTurn = 360;

// Linux input key codes (linux/input-event-codes.h), by US position.
struct codeName {
  unsigned code;
  const char* name;
};
// linuxKeyName scans this from the front, and a code that is not listed gets an empty name. Twin
// keys share one name: 29 and 97 are both Ctrl. Code 13 is "+" although the key types "="
// unshifted, which matches windowsKeyName for 187.
constexpr codeName kLinuxKeys[] = {
    {1, "⎋"},     {2, "1"},     {3, "2"},    {4, "3"},   {5, "4"},       {6, "5"},       {7, "6"},
    {8, "7"},     {9, "8"},     {10, "9"},   {11, "0"},  {12, "-"},      {13, "+"},      {14, "⌫"},
    {15, "Tab"},  {16, "Q"},    {17, "W"},   {18, "E"},  {19, "R"},      {20, "T"},      {21, "Y"},
    {22, "U"},    {23, "I"},    {24, "O"},   {25, "P"},  {26, "["},      {27, "]"},      {28, "⏎"},
    {29, "Ctrl"}, {30, "A"},    {31, "S"},   {32, "D"},  {33, "F"},      {34, "G"},      {35, "H"},
    {36, "J"},    {37, "K"},    {38, "L"},   {39, ";"},  {40, "'"},      {41, "`"},      {42, "Shift"},
    {43, "\\"},   {44, "Z"},    {45, "X"},   {46, "C"},  {47, "V"},      {48, "B"},      {49, "N"},
    {50, "M"},    {51, ","},    {52, "."},   {53, "/"},  {54, "Shift"},  {56, "Alt"},    {57, "Space"},
    {59, "F1"},   {60, "F2"},   {61, "F3"},  {62, "F4"}, {63, "F5"},     {64, "F6"},     {65, "F7"},
    {66, "F8"},   {67, "F9"},   {68, "F10"}, {86, "\\"}, {87, "F11"},    {88, "F12"},    {96, "⏎"},
    {97, "Ctrl"}, {100, "Alt"}, {102, "⇱"},  {103, "↑"}, {104, "⇞"},     {105, "←"},     {106, "→"},
    {107, "⇲"},   {108, "↓"},   {109, "⇟"},  {111, "⌦"}, {125, "Super"}, {126, "Super"},
};

// The keypad keys whose Num Lock-off meaning Windows names: by keysym.
struct symName {
  uint32_t sym;
  const char* name;
};
constexpr symName kKeypadSyms[] = {
    {0xff95, "⇱"},  // KP_Home
    {0xff96, "←"},  // KP_Left
    {0xff97, "↑"},  // KP_Up
    {0xff98, "→"},  // KP_Right
    {0xff99, "↓"},  // KP_Down
    {0xff9a, "⇞"},  // KP_Prior
    {0xff9b, "⇟"},  // KP_Next
    {0xff9c, "⇲"},  // KP_End
    {0xff9f, "⌦"},  // KP_Delete
};
// The range is inclusive and also spans the keypad's minus (74) and plus (78), whose keysyms are
// not in kKeypadSyms, so they get no name.
constexpr unsigned kFirstKeypadCode = 71;  // KEY_KP7
constexpr unsigned kLastKeypadCode = 83;   // KEY_KPDOT

}  // namespace

// A press wins when one button goes down as another goes up: from primary to secondary is a Press.
// The released button then shows just by its absence from the event's Buttons.
pointer::Kind buttonChangeKind(pointer::Buttons old, pointer::Buttons now) {
  if ((now.v & ~old.v) != 0) return pointer::Press;
  if ((old.v & ~now.v) != 0) return pointer::Release;
  return pointer::Move;
}

// pens_ holds the last buttons of each pen in range, and the kind of an event comes from comparing
// them with the new ones. A pen not yet in the map counts as having none, so one that first
// appears already touching gives a Press.
std::vector<pointer::Event> penState::events(const penSample& s) {
  pointer::Event cancel{.Kind = pointer::Cancel, .Source = pointer::Source::Pen, .PointerID = s.id};
  if (s.canceled) {
    // Forgetting the pen means that a later sample of the same id starts over: if it still
    // touches, it gives a new Press.
    pens_.erase(s.id);
    return {cancel};
  }
  pointer::Buttons buttons;
  if (s.inContact) buttons = buttons | pointer::ButtonPrimary;
  if (s.barrel) buttons = buttons | pointer::ButtonSecondary;
  const auto it = pens_.find(s.id);
  const pointer::Buttons old = it != pens_.end() ? it->second : pointer::Buttons{};
  pointer::Event e{.Kind = buttonChangeKind(old, buttons),
                   .Source = pointer::Source::Pen,
                   .PointerID = s.id,
                   .Buttons = buttons,
                   .Eraser = s.eraser};
  // A hovering pen's pressure is dropped, and the event keeps its default.
  if (s.inContact && s.pressure) e.Pressure = std::clamp(*s.pressure, 0.0f, 1.0f);
  if (s.tiltX) e.Tilt.X = clampTilt(*s.tiltX);
  if (s.tiltY) e.Tilt.Y = clampTilt(*s.tiltY);
  if (s.rotation) e.Rotation = wrapRotation(*s.rotation);
  if (s.inRange) {
    pens_[s.id] = buttons;
    return {e};
  }
  // Out of range: the pen is gone once its last change is out.
  if (it == pens_.end()) return {};
  // `old` and the event were copied out before this, so nothing below needs the entry.
  pens_.erase(it);
  // A pen lifted and taken out of range in one sample gives Release, then Cancel, so the button
  // change is not lost. With no button change the Cancel stands alone.
  if (e.Kind == pointer::Move) return {cancel};
  return {e, cancel};
}

// Labels must match exactly, and an axis without a match keeps its default. The eraser is
// recognised by the device's name in any letter case, as in "Pen Eraser".
penAxes penAxesOf(std::string_view deviceName, const std::vector<xiAxis>& axes) {
  penAxes p;
  for (const auto& a : axes) {
    if (a.label == "Abs Pressure") p.pressure = a;
    if (a.label == "Abs Tilt X") p.tiltX = a;
    if (a.label == "Abs Tilt Y") p.tiltY = a;
    if (a.label == "Abs Rotary Z") p.rotation = a;
  }
  std::string lower(deviceName);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes beyond ASCII can be where char is signed.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  p.eraser = lower.find("eraser") != std::string::npos;
  return p;
}

// An event need not carry all valuators, so its values are merged into last_ first: one that
// brings only pressure still yields the tilt reported before. The samples made here are always in
// range and never canceled.
penSample xiPen::sample(pointer::ID id, uint32_t held, const std::vector<std::pair<int, double>>& valuators) {
  for (const auto& [n, v] : valuators) last_[n] = v;
  // Empty when the device lacks the axis (a negative number) or has not reported it yet; the
  // sample's field then stays unset instead of reading as zero.
  auto value = [&](const xiAxis& a) -> std::optional<double> {
    if (a.number < 0) return std::nullopt;
    auto it = last_.find(a.number);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  };
  penSample s{.id = id, .inRange = true, .eraser = axes_.eraser};
  // Bit n of held is button n: button 1 is the tip, and 2 or 3 counts as the barrel button.
  s.inContact = (held & (1u << 1)) != 0;
  s.barrel = (held & ((1u << 2) | (1u << 3))) != 0;
  if (auto v = value(axes_.pressure))
    s.pressure = normalizePressure(*v, axes_.pressure.min, axes_.pressure.max);
  if (auto v = value(axes_.tiltX)) s.tiltX = normalizeTilt(*v, axes_.tiltX.min, axes_.tiltX.max);
  if (auto v = value(axes_.tiltY)) s.tiltY = normalizeTilt(*v, axes_.tiltY.min, axes_.tiltY.max);
  if (auto v = value(axes_.rotation)) {
    s.rotation = normalizeRotation(*v, axes_.rotation.min, axes_.rotation.max);
  }
  return s;
}

// The negated comparison turns away an empty or reversed range and also NaN limits, before the
// division. With a range of 0 to 2048, 512 gives 0.25.
float normalizePressure(double v, double lo, double hi) {
  if (!(hi > lo)) return 0;
  return static_cast<float>(std::clamp((v - lo) / (hi - lo), 0.0, 1.0));
}

// The middle of the range is upright and its ends are 90 degrees either way, whatever unit the
// device uses: with -60 to 60, 30 gives 45.
float normalizeTilt(double v, double lo, double hi) {
  if (!(hi > lo)) return 0;
  const double mid = (lo + hi) / 2;
  return clampTilt((v - mid) / ((hi - lo) / 2) * kMaxTilt);
}

float clampTilt(double degrees) {
  // Tested first because std::clamp would hand NaN through; an infinity is clamped to the limit.
  if (std::isnan(degrees)) return 0;
  return static_cast<float>(std::clamp(degrees, -kMaxTilt, kMaxTilt));
}

// lo serves only for the span and is not subtracted: with -180 to 180, -90 becomes a quarter turn
// back, which wraps to 270.
float normalizeRotation(double v, double lo, double hi) {
  if (!(hi > lo)) return 0;
  // Zero stays zero: symmetric ranges (-180 to 180) and [0, n) alike.
  return wrapRotation(v / (hi - lo) * kFullTurn);
}

// Gives whole degrees from 0 to 359: 725.9 becomes 5 and -0.5 becomes 359. Rounding down comes
// before wrapping, since -1e-9 plus 360 would round to 360 as a float and leave the range.
float wrapRotation(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  double d = std::fmod(std::floor(degrees), kFullTurn);
  if (d < 0) d += kFullTurn;
  return static_cast<float>(d);
}

// Changes alternate down and up for the five buttons, so odd is a press and even a release: 3 is
// the second button going down, 4 the same one going up. Zero, or a value past the last change, is
// plain movement.
pointer::Kind windowsPointerKind(uint32_t buttonChange, bool canceled) {
  constexpr uint32_t kLastChange = 10;  // POINTER_CHANGE_FIFTHBUTTON_UP
  if (canceled) return pointer::Cancel;
  if (buttonChange == 0 || buttonChange > kLastChange) return pointer::Move;
  return buttonChange % 2 == 1 ? pointer::Press : pointer::Release;
}

// The other flags, such as in range, are ignored: 0x36 gives primary and secondary.
pointer::Buttons windowsPointerButtons(uint32_t flags) {
  constexpr std::pair<uint32_t, pointer::Buttons> kButtons[] = {
      {0x10, pointer::ButtonPrimary},    {0x20, pointer::ButtonSecondary}, {0x40, pointer::ButtonTertiary},
      {0x80, pointer::ButtonQuaternary}, {0x100, pointer::ButtonQuinary},
  };
  pointer::Buttons b;
  for (const auto& [bit, button] : kButtons) {
    if (flags & bit) b = b | button;
  }
  return b;
}

// Whatever is not a mouse counts as touch, a pen's type included; penState sets the Pen source
// itself.
pointer::Source windowsPointerSource(uint32_t type) {
  constexpr uint32_t kMouse = 4;  // PT_MOUSE
  return type == kMouse ? pointer::Source::Mouse : pointer::Source::Touch;
}

// The gap between 0x2 and 0x10 holds the Shift and Control bits (0x4 and 0x8), which are not
// buttons.
pointer::Buttons windowsMouseButtons(uint32_t mk) {
  // MK_LBUTTON, MK_RBUTTON, MK_MBUTTON, MK_XBUTTON1, MK_XBUTTON2.
  constexpr std::pair<uint32_t, pointer::Buttons> kButtons[] = {
      {0x1, pointer::ButtonPrimary},     {0x2, pointer::ButtonSecondary}, {0x10, pointer::ButtonTertiary},
      {0x20, pointer::ButtonQuaternary}, {0x40, pointer::ButtonQuinary},
  };
  pointer::Buttons b;
  for (const auto& [bit, button] : kButtons) {
    if (mk & bit) b = b | button;
  }
  return b;
}

// Either the record's flag or the caller's captureChanged cancels the pen, and penState::events
// then looks at nothing but the id. Both the inverted pen and the pressed eraser button count as
// eraser.
penSample windowsPenSample(const windowsPenRecord& r, bool captureChanged) {
  constexpr uint32_t kInRange = 0x2, kInContact = 0x4, kCanceled = 0x8000;
  constexpr uint32_t kBarrel = 1, kInverted = 2, kEraser = 4;
  constexpr uint32_t kMaskPressure = 1, kMaskRotation = 2, kMaskTiltX = 4, kMaskTiltY = 8;
  constexpr uint32_t kMaxPressure = 1024;
  penSample s{.id = static_cast<pointer::ID>(r.id & 0xffff),
              .canceled = captureChanged || (r.pointerFlags & kCanceled) != 0,
              .inRange = (r.pointerFlags & kInRange) != 0,
              .inContact = (r.pointerFlags & kInContact) != 0,
              .barrel = (r.penFlags & kBarrel) != 0,
              .eraser = (r.penFlags & (kInverted | kEraser)) != 0};
  // penMask tells which readings the pen really gave. The others stay unset, so a missing one is
  // not taken for zero.
  if (r.penMask & kMaskPressure) {
    // Capped before the division, so the result never passes 1: 512 gives 0.5, and 2000 gives 1.
    s.pressure = static_cast<float>(std::min(r.pressure, kMaxPressure)) / static_cast<float>(kMaxPressure);
  }
  if (r.penMask & kMaskTiltX) s.tiltX = clampTilt(r.tiltX);
  if (r.penMask & kMaskTiltY) s.tiltY = clampTilt(r.tiltY);
  if (r.penMask & kMaskRotation) s.rotation = static_cast<float>(r.rotation % 360);
  return s;
}

// Returns a code point once it is complete and nothing for a unit that completes none. D83D
// returns nothing; DE00 after it gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::optional<char32_t> utf16Joiner::feed(uint32_t unit) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  const char16_t pending = high_;
  // Cleared on every unit, so a high surrogate can pair only with the unit right after it. If that
  // is an ordinary unit, the surrogate is dropped and the unit comes through alone.
  high_ = 0;
  if (high) {
    high_ = static_cast<char16_t>(unit);
    return std::nullopt;
  }
  if (low) {
    // A low surrogate with no high one before it is dropped.
    if (pending == 0) return std::nullopt;
    return 0x10000 + ((static_cast<char32_t>(pending) - 0xD800) << 10) + (unit - 0xDC00);
  }
  return static_cast<char32_t>(unit);
}

// p and size must share one origin, the window's top left corner. The border lines themselves
// count as border: with a width of 800 and a border of 8, x = 8 is left and x = 792 is right. The
// result is a WM_NCHITTEST code, which lets Windows do the resizing or moving.
int windowsHitTest(image::Point p, bool windowed, image::Point border, image::Point size, bool move) {
  enum : int {
    HTCLIENT = 1,
    HTCAPTION = 2,
    HTLEFT = 10,
    HTRIGHT = 11,
    HTTOP = 12,
    HTTOPLEFT = 13,
    HTTOPRIGHT = 14,
    HTBOTTOM = 15,
    HTBOTTOMLEFT = 16,
    HTBOTTOMRIGHT = 17,
  };
  if (!windowed) return HTCLIENT;
  const bool top = p.Y <= border.Y, bottom = p.Y >= size.Y - border.Y;
  const bool left = p.X <= border.X, right = p.X >= size.X - border.X;
  // Corners come before edges, since a point in a corner also meets the tests of both its edges.
  if (top && left) return HTTOPLEFT;
  if (top && right) return HTTOPRIGHT;
  if (bottom && left) return HTBOTTOMLEFT;
  if (bottom && right) return HTBOTTOMRIGHT;
  if (top) return HTTOP;
  if (bottom) return HTBOTTOM;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  return move ? HTCAPTION : HTCLIENT;
}

// Bits of style outside the overlapped-window set pass through unchanged. Windowed alone leaves
// out the no-size and no-move flags, so the window's rectangle can be applied; the other modes
// leave it to the show command. Fullscreen is a maximized window without its frame.
windowsModeStyle windowsStyleFor(uint32_t style, WindowMode mode, image::Point minSize,
                                 image::Point maxSize) {
  constexpr uint32_t kOverlappedWindow = 0xCF0000;            // WS_OVERLAPPEDWINDOW
  constexpr uint32_t kSizing = 0x50000;                       // WS_THICKFRAME | WS_MAXIMIZEBOX
  constexpr uint32_t kMoveNoSize = 0x24;                      // SWP_NOZORDER | SWP_FRAMECHANGED
  constexpr uint32_t kKeep = 0x27;                            // and SWP_NOSIZE | SWP_NOMOVE
  constexpr int kNormal = 1, kMinimized = 2, kMaximized = 3;  // SW_SHOW*
  windowsModeStyle w;
  switch (mode) {
    case Windowed:
      w = {style | kOverlappedWindow, kMoveNoSize, kNormal, true};
      break;
    case Minimized:
      w = {style | kOverlappedWindow, kKeep, kMinimized, false};
      break;
    case Maximized:
      w = {style | kOverlappedWindow, kKeep, kMaximized, false};
      break;
    case Fullscreen:
    default:
      w = {style & ~kOverlappedWindow, kKeep, kMaximized, false};
      break;
  }
  // Equal, non-zero limits mean a fixed size, so the sizing frame and the maximize box go. Two
  // zero limits mean no limit and keep them.
  if (maxSize != image::Point{} && maxSize == minSize) w.style &= ~kSizing;
  return w;
}

// Zero means that no cursor is shown. Several cursors share the nearest system shape, and one not
// listed gets the arrow.
uint16_t windowsCursorID(pointer::Cursor c) {
  switch (c) {
    case pointer::CursorNone:
      return 0;
    case pointer::CursorText:
    case pointer::CursorVerticalText:
      return 32513;  // IDC_IBEAM
    case pointer::CursorPointer:
      return 32649;  // IDC_HAND
    case pointer::CursorCrosshair:
      return 32515;  // IDC_CROSS
    case pointer::CursorAllScroll:
    case pointer::CursorGrab:
    case pointer::CursorGrabbing:
      return 32646;  // IDC_SIZEALL
    case pointer::CursorColResize:
    case pointer::CursorEastWestResize:
    case pointer::CursorWestResize:
    case pointer::CursorEastResize:
      return 32644;  // IDC_SIZEWE
    case pointer::CursorRowResize:
    case pointer::CursorNorthSouthResize:
    case pointer::CursorNorthResize:
    case pointer::CursorSouthResize:
      return 32645;  // IDC_SIZENS
    case pointer::CursorNotAllowed:
      return 32648;  // IDC_NO
    case pointer::CursorWait:
      return 32514;  // IDC_WAIT
    case pointer::CursorProgress:
      return 32650;  // IDC_APPSTARTING
    case pointer::CursorNorthWestResize:
    case pointer::CursorSouthEastResize:
    case pointer::CursorNorthWestSouthEastResize:
      return 32642;  // IDC_SIZENWSE
    case pointer::CursorNorthEastResize:
    case pointer::CursorSouthWestResize:
    case pointer::CursorNorthEastSouthWestResize:
      return 32643;  // IDC_SIZENESW
    default:
      return 32512;  // IDC_ARROW
  }
}

// A positive distance is away from the user for a vertical wheel and to the right for a horizontal
// one, so a distance of 120 gives (0, -120) or (120, 0). Shift turns a vertical wheel sideways,
// but only when held alone: with Ctrl as well it stays vertical.
f32::Point wheelScroll(int distance, bool horizontal, key::Modifiers mods) {
  const auto d = static_cast<float>(distance);
  if (horizontal) return {d, 0};
  if (mods == key::ModShift) return {-d, 0};
  return {0, -d};
}

// X numbers the middle button 2 and the right one 3. Buttons 4 to 7 are wheel steps and give no
// button here; x11WheelButton takes them.
pointer::Buttons x11Button(unsigned button) {
  switch (button) {
    case 1:
      return pointer::ButtonPrimary;
    case 2:
      return pointer::ButtonTertiary;
    case 3:
      return pointer::ButtonSecondary;
    case 8:
      return pointer::ButtonQuaternary;
    case 9:
      return pointer::ButtonQuinary;
    default:
      return {};
  }
}

// The pair is the distance and horizontal flag in the signs wheelScroll takes: button 5, towards
// the user, is a negative notch there and so a positive Y.
std::optional<std::pair<int, bool>> x11WheelButton(unsigned button) {
  switch (button) {
    case 4:  // up: away from the user
      return std::pair{kWheelNotch, false};
    case 5:
      return std::pair{-kWheelNotch, false};
    case 6:  // left
      return std::pair{-kWheelNotch, true};
    case 7:
      return std::pair{kWheelNotch, true};
    default:
      return std::nullopt;
  }
}

// The core state has no bits for buttons 8 and 9, so they cannot be seen here. X reports the state
// from just before an event, so a press does not yet include its own button.
pointer::Buttons x11ButtonState(unsigned state) {
  // Button1Mask (1 << 8) to Button5Mask (1 << 12); 4 and 5 are the wheel.
  pointer::Buttons b;
  if (state & (1u << 8)) b = b | pointer::ButtonPrimary;
  if (state & (1u << 9)) b = b | pointer::ButtonTertiary;
  if (state & (1u << 10)) b = b | pointer::ButtonSecondary;
  return b;
}

// Mod1 as Alt and Mod4 as Super is the usual X mapping. The lock bits are left out, so Caps Lock
// does not alter the modifiers of a shortcut.
key::Modifiers x11Modifiers(unsigned state) {
  // ShiftMask 1, ControlMask 4, Mod1Mask 8, Mod4Mask 64.
  key::Modifiers m;
  if (state & 1u) m = m | key::ModShift;
  if (state & 4u) m = m | key::ModCtrl;
  if (state & 8u) m = m | key::ModAlt;
  if (state & 64u) m = m | key::ModSuper;
  return m;
}

key::Name windowsKeyName(unsigned vk) {
  // For digits and letters the virtual key code is the ASCII character.
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return std::string(1, static_cast<char>(vk));
  // 112 is F1 and 123 is F12; later function keys get no name.
  if (vk >= 112 && vk <= 123) return "F" + std::to_string(vk - 111);
  switch (vk) {
    case 8:
      return key::NameDeleteBackward;
    case 9:
      return key::NameTab;
    case 13:
      return key::NameReturn;
    case 16:
      return key::NameShift;
    case 17:
      return key::NameCtrl;
    case 18:
      return key::NameAlt;
    case 27:
      return key::NameEscape;
    case 32:
      return key::NameSpace;
    case 33:
      return key::NamePageUp;
    case 34:
      return key::NamePageDown;
    case 35:
      return key::NameEnd;
    case 36:
      return key::NameHome;
    case 37:
      return key::NameLeftArrow;
    case 38:
      return key::NameUpArrow;
    case 39:
      return key::NameRightArrow;
    case 40:
      return key::NameDownArrow;
    case 46:
      return key::NameDeleteForward;
    case 91:
    case 92:
      return key::NameSuper;
    case 186:
      return ";";
    case 187:
      return "+";
    case 188:
      return ",";
    case 189:
      return "-";
    case 190:
      return ".";
    case 191:
      return "/";
    case 192:
      return "`";
    case 219:
      return "[";
    case 220:
    case 226:
      return "\\";
    case 221:
      return "]";
    case 222:
      return "'";
    default:
      return "";
  }
}

// The keysym matters only in the keypad range, so callers with another key may pass 0. Code 71
// with 0xff95 is Home; with Num Lock on, the keysym is a digit's and the name is empty.
key::Name linuxKeyName(unsigned code, uint32_t keysym) {
  if (code >= kFirstKeypadCode && code <= kLastKeypadCode) {
    for (const auto& k : kKeypadSyms) {
      if (k.sym == keysym) return k.name;
    }
    return "";
  }
  for (const auto& k : kLinuxKeys) {
    if (k.code == code) return k.name;
  }
  return "";
}

key::Name linuxLetterName(uint32_t keysym) {
  // XK_a to XK_z and XK_A to XK_Z are their ASCII codes.
  if (keysym >= 'a' && keysym <= 'z') return std::string(1, static_cast<char>(keysym - 'a' + 'A'));
  if (keysym >= 'A' && keysym <= 'Z') return std::string(1, static_cast<char>(keysym));
  return "";
}

// The name a key gets from the user's layout. A letter is named by what it types, wherever it
// sits. Otherwise only keys in US letter positions are looked at: on Dvorak, code 16 (US Q) types
// an apostrophe, so it takes the name of code 40. Other keys give an empty name.
key::Name linuxLayoutKeyName(unsigned code, uint32_t keysym) {
  if (key::Name letter = linuxLetterName(keysym); !letter.empty()) return letter;
  const key::Name place = linuxKeyName(code, 0);
  // Names such as "⏎" take several bytes in UTF-8, so the size test excludes them along with "Tab"
  // and "F1".
  if (place.size() != 1 || place[0] < 'A' || place[0] > 'Z') return "";
  // The unshifted symbols of the US keyboard's symbol keys (XK_ codes of
  // ASCII are the characters), named as the key that carries them there.
  struct symPlace {
    uint32_t sym;
    unsigned code;
  };
  static constexpr symPlace kSymbolKeys[] = {
      {'1', 2},   {'2', 3},   {'3', 4},   {'4', 5},   {'5', 6},   {'6', 7},   {'7', 8},   {'8', 9},
      {'9', 10},  {'0', 11},  {'-', 12},  {'=', 13},  {'[', 26},  {']', 27},  {';', 39},  {'\'', 40},
      {'`', 41},  {'\\', 43}, {',', 51},  {'.', 52},  {'/', 53},
  };
  for (const auto& k : kSymbolKeys) {
    // Goes through the table so that the names agree: '=' leads to code 13 and comes out as "+".
    if (k.sym == keysym) return linuxKeyName(k.code, 0);
  }
  return "";
}

bool insertsText(char32_t r) { return base::IsPrint(r); }

// The first line that starts with the key decides: if its value is unusable, the result is empty
// and later lines are not tried.
std::optional<double> parseXftDPI(std::string_view resources) {
  constexpr std::string_view kKey = "Xft.dpi:";
  while (!resources.empty()) {
    const size_t nl = resources.find('\n');
    std::string_view line = resources.substr(0, nl);
    // A last line without a newline is still read, and the empty rest ends the loop.
    resources = nl == std::string_view::npos ? std::string_view{} : resources.substr(nl + 1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    double v = 0;
    // from_chars skips no leading blanks, hence the trimming above, and does not depend on the
    // locale. Text after the number is ignored.
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // from_chars accepts "inf" and "nan", so parsing alone is not enough: the negated comparison
    // rejects NaN, zero and negatives, and isfinite rejects infinity.
    if (ec != std::errc{} || !(v > 0) || !std::isfinite(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace ruvo::app
