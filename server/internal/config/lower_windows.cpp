/*
 * Lower-cases one code point through the Windows invariant locale, passing it as one or two UTF-16
 * units and returning it unchanged when no mapping of the same length comes back.
 */
#include <windows.h>

#include "server/internal/config/lower.h"

namespace kavrin::config {

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return r;
  // The invariant locale's mapping is the simple one: one code point for one.
  wchar_t in[2];
  int n = 1;
  if (r < 0x10000) {
    in[0] = wchar_t(r);
  } else {
    // U+10400 becomes D801 DC00: 0x400 >> 10 is 1, and the low ten bits are 0.
    in[0] = wchar_t(0xD800 + ((r - 0x10000) >> 10));
    in[1] = wchar_t(0xDC00 + ((r - 0x10000) & 0x3FF));
    n = 2;
  }
  wchar_t out[4] = {};
  int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (got == 1 && n == 1) return char32_t(out[0]);
  if (got == 2 && n == 2 && out[0] >= 0xD800 && out[0] < 0xDC00 && out[1] >= 0xDC00 && out[1] < 0xE000) {
    return 0x10000 + ((char32_t(out[0]) - 0xD800) << 10) + (char32_t(out[1]) - 0xDC00);
  }
  return r;
}

}  // namespace kavrin::config
