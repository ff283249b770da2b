// The platform-free part of the Windows input backend: the key table, and
// the keyboard and mouse input records that each operation hands to
// SendInput, built here as plain values so that they are tested anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kavrin::input::sendinput {

// KEYBDINPUT flags.
inline constexpr uint32_t keyeventfExtendedkey = 0x0001;
inline constexpr uint32_t keyeventfKeyup = 0x0002;
inline constexpr uint32_t keyeventfUnicode = 0x0004;

// MOUSEINPUT flags.
inline constexpr uint32_t mouseeventfMove = 0x0001;
inline constexpr uint32_t mouseeventfLeftdown = 0x0002;
inline constexpr uint32_t mouseeventfLeftup = 0x0004;
inline constexpr uint32_t mouseeventfRightdown = 0x0008;
inline constexpr uint32_t mouseeventfRightup = 0x0010;
inline constexpr uint32_t mouseeventfMiddledown = 0x0020;
inline constexpr uint32_t mouseeventfMiddleup = 0x0040;
inline constexpr uint32_t mouseeventfWheel = 0x0800;
inline constexpr uint32_t mouseeventfHwheel = 0x1000;
inline constexpr uint32_t mouseeventfVirtualdesk = 0x4000;
inline constexpr uint32_t mouseeventfAbsolute = 0x8000;

// One wheel notch in wheel units (WHEEL_DELTA).
inline constexpr int32_t wheelDelta = 120;

// A virtual key and whether it is sent with KEYEVENTF_EXTENDEDKEY.
struct winKey {
  uint16_t VK = 0;
  bool Extended = false;

  friend bool operator==(const winKey&, const winKey&) = default;
};

// Linux input key codes to virtual keys; built once, then only read.
const std::unordered_map<uint16_t, winKey>& linuxToWin();

// The members of a keyboard INPUT record that are not 0.
struct keyRecord {
  uint16_t wVk = 0;
  uint16_t wScan = 0;
  uint32_t dwFlags = 0;

  friend bool operator==(const keyRecord&, const keyRecord&) = default;
};

// The members of a mouse INPUT record that are not 0.
struct mouseRecord {
  int32_t dx = 0;
  int32_t dy = 0;
  uint32_t mouseData = 0;
  uint32_t dwFlags = 0;

  friend bool operator==(const mouseRecord&, const mouseRecord&) = default;
};

// One key down or up; "unmapped keycode: %d" for a code without a virtual key.
base::Result<keyRecord> keyPressRecord(uint16_t code, bool pressed);

// Text as Unicode key events: a down and an up record per UTF-16 unit (so
// two pairs for a character beyond U+FFFF); invalid UTF-8 becomes U+FFFD.
std::vector<keyRecord> textRecords(std::string_view text);

struct mouseButtonFlags {
  uint32_t down = 0;
  uint32_t up = 0;
  uint8_t bit = 0;  // in the held-button set

  friend bool operator==(const mouseButtonFlags&, const mouseButtonFlags&) = default;
};

// For buttons 1 (left), 2 (right), 4 (middle); "invalid mouse button: 0x%02x" else.
base::Result<mouseButtonFlags> mouseButtonFlagsFor(uint8_t button);

// |detents| records of ±wheelDelta with `flag` (mouseeventfWheel or mouseeventfHwheel).
std::vector<mouseRecord> wheelNotches(int32_t detents, uint32_t flag);

// The pointer to x/65535, y/65535 of the whole virtual desktop.
mouseRecord absoluteRecord(uint16_t x, uint16_t y);

// The desktop that pointer coordinates span, in screen pixels.
struct virtualDesktop {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  friend bool operator==(const virtualDesktop&, const virtualDesktop&) = default;
};

// The virtual screen when its size is known (both positive), else the
// primary screen at the origin.
virtualDesktop pickDesktop(int32_t virtualWidth, int32_t virtualHeight, int32_t virtualX, int32_t virtualY,
                           int32_t screenWidth, int32_t screenHeight);

// An exact move of dx, dy pixels from the cursor, clamped to the desktop, as
// one absolute record; none when the desktop is 1 pixel wide or high or less
// (the caller then moves relatively).
std::optional<mouseRecord> rawMoveRecord(int32_t cursorX, int32_t cursorY, int16_t dx, int16_t dy,
                                         const virtualDesktop& desk);

}  // namespace kavrin::input::sendinput
