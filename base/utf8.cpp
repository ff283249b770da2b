/*
 * Decodes, encodes, counts, repairs, cuts and converts UTF-8, with DecodeRune as the one place
 * that judges whether a sequence is valid. The walking functions advance by the size it sets, and
 * an invalid byte counts as a unit of size 1, so they agree on where units begin. AppendRune is
 * the way back to UTF-8 and serves FromUTF16.
 */
#include <cstdint>

#include "base/text.h"

namespace base {
namespace {

inline bool IsCont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Valid ranges for the byte after a lead byte: they exclude overlong forms,
// surrogates and values past U+10FFFF without further checks.
struct Lead {
  uint8_t size;
  uint8_t lo;
  uint8_t hi;
};

// 0xED must be tested before the wider 0xE1 to 0xEF range, or surrogates would pass. 0xC0, 0xC1
// and 0xF5 upwards fall through to size 0, as they could only start overlong forms or values past
// U+10FFFF.
inline Lead LeadOf(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t& size) {
  if (s.empty()) {
    size = 0;
    return kRuneError;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  if (p[0] < 0x80) {
    size = 1;
    return p[0];
  }
  // Set before the checks, so a failed sequence consumes just its first byte and the callers'
  // loops still advance. A size of 1 also tells an error from an encoded U+FFFD, which returns the
  // same rune with size 3.
  size = 1;
  const Lead l = LeadOf(p[0]);
  if (l.size == 0 || s.size() < l.size) return kRuneError;
  if (p[1] < l.lo || p[1] > l.hi) return kRuneError;
  for (size_t i = 2; i < l.size; i++) {
    if (!IsCont(p[i])) return kRuneError;
  }
  // Keeps the lead byte's payload bits: size 3 gives the mask 0x0F, so E2 82 AC yields 2, then
  // 0x82, then 0x20AC.
  char32_t r = p[0] & (0x7F >> l.size);
  for (size_t i = 1; i < l.size; i++) r = (r << 6) | (p[i] & 0x3F);
  size = l.size;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, w = 0; i < s.size(); i += w, n++) DecodeRune(s.substr(i), w);
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    if (DecodeRune(s.substr(i), w) == kRuneError && w == 1) return false;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inInvalid = false;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    const char32_t r = DecodeRune(s.substr(i), w);
    if (r == kRuneError && w == 1) {
      if (!inInvalid) out.append(replacement);
      inInvalid = true;
      continue;
    }
    inInvalid = false;
    out.append(s.substr(i, w));
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // Only a valid sequence that starts in the last three bytes before the cut
  // can straddle it; its interior bytes are never lead bytes, so the first
  // lead found backwards decides.
  const size_t lowest = maxBytes >= 3 ? maxBytes - 3 : 0;
  for (size_t k = maxBytes; k > lowest; k--) {
    const auto b = static_cast<uint8_t>(s[k - 1]);
    if (IsCont(b)) continue;
    size_t w = 0;
    DecodeRune(s.substr(k - 1), w);
    // With a 4-byte rune at offset 1 and maxBytes 3, the lead is found at k = 2; 1 + 4 exceeds 3,
    // so one byte is kept.
    return k - 1 + w > maxBytes ? s.substr(0, k - 1) : s.substr(0, maxBytes);
  }
  return s.substr(0, maxBytes);
}

std::string_view TruncateRunes(std::string_view s, size_t maxRunes) {
  size_t i = 0;
  for (size_t n = 0, w = 0; i < s.size() && n < maxRunes; i += w, n++) DecodeRune(s.substr(i), w);
  return s.substr(0, i);
}

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    const char32_t r = DecodeRune(s.substr(i), w);
    if (r < 0x10000) {
      out.push_back(char16_t(r));
    } else {
      // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
      // DE00.
      const char32_t v = r - 0x10000;
      out.push_back(char16_t(0xD800 + (v >> 10)));
      out.push_back(char16_t(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const char16_t c = s[i];
    // The length test comes before s[i + 1] is read, so a high surrogate at the end counts as
    // lone.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      AppendRune(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      i++;
    } else {
      // A lone surrogate becomes U+FFFD inside AppendRune.
      AppendRune(out, c);
    }
  }
  return out;
}

}  // namespace base
