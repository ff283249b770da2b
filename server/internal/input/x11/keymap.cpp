/*
 * Translates between the numbers of Linux input, Unicode text and X11 with pure functions that
 * keep no state. Key codes and buttons without an X counterpart come back as nullopt, unknown
 * letters and keysyms as 0. Both keysym directions share one Latin-1 test, so they agree on which
 * code points need the Unicode offset.
 */
#include "server/internal/input/x11/keymap.h"

#include <iterator>
#include <string_view>

namespace kavrin::input::x11 {

namespace {

// Keysyms of the function keys that type control characters.
constexpr unsigned long XK_BackSpace = 0xFF08, XK_Tab = 0xFF09, XK_Return = 0xFF0D, XK_Escape = 0xFF1B,
                        XK_Delete = 0xFFFF;
constexpr unsigned long unicodeKeysymBase = 0x01000000;
constexpr int32_t normalisedMax = 65535;

bool latin1Printable(char32_t r) { return (r >= 0x20 && r <= 0x7E) || (r >= 0xA0 && r <= 0xFF); }

}  // namespace

std::optional<uint8_t> xKeycode(uint16_t linuxCode) {
  // Code 0 is KEY_RESERVED: no key sends it.
  if (linuxCode == 0 || linuxCode + linuxKeycodeOffset > 255) return std::nullopt;
  return static_cast<uint8_t>(linuxCode + linuxKeycodeOffset);
}

char letterForLinuxCode(uint16_t linuxCode) {
  // KEY_Q..KEY_P, KEY_A..KEY_L and KEY_Z..KEY_M.
  constexpr std::string_view rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  // Code 38 is 38 - 30 = 8 into the second row, 'l'. Codes between the rows, such as 26, match
  // none.
  constexpr uint16_t firsts[] = {16, 30, 44};
  for (size_t i = 0; i < std::size(rows); i++) {
    if (linuxCode >= firsts[i] && linuxCode < firsts[i] + rows[i].size())
      return rows[i][linuxCode - firsts[i]];
  }
  return 0;
}

unsigned long keysymForRune(char32_t r) {
  switch (r) {
    case U'\b':
      return XK_BackSpace;
    case U'\t':
      return XK_Tab;
    case U'\n':
    case U'\r':
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if (latin1Printable(r)) return r;
  return unicodeKeysymBase + r;
}

char32_t runeForKeysym(unsigned long keysym) {
  switch (keysym) {
    case XK_BackSpace:
      return U'\b';
    case XK_Tab:
      return U'\t';
    case XK_Return:
      return U'\n';
    case XK_Escape:
      return 0x1B;
    case XK_Delete:
      return 0x7F;
    default:
      break;
  }
  // The bound comes before the cast, which could otherwise cut a wider keysym down to a Latin-1
  // value.
  if (keysym <= 0xFF && latin1Printable(static_cast<char32_t>(keysym))) return static_cast<char32_t>(keysym);
  if (keysym >= unicodeKeysymBase && keysym <= unicodeKeysymBase + 0x10FFFF) {
    return static_cast<char32_t>(keysym - unicodeKeysymBase);
  }
  return 0;
}

std::optional<unsigned> xButton(uint8_t button) {
  switch (button) {
    case 1:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    default:
      return std::nullopt;
  }
}

// Without the rounding, pixel 1 of 1920 would be lost: it is sent as 65535 / 1919 = 34, and 34 *
// 1919 / 65535 is 0, while adding 32767 first gives 1. The product is 64-bit because large sizes
// would overflow 32 bits.
int32_t absoluteToPixel(uint16_t v, int32_t size) {
  if (size <= 1) return 0;
  // Rounded, so that a position computed as pixel * 65535 / (size - 1) and
  // truncated comes back to the same pixel.
  return static_cast<int32_t>((int64_t{v} * (size - 1) + normalisedMax / 2) / normalisedMax);
}

}  // namespace kavrin::input::x11
