// Helpers shared by the text package's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "ruvo/font/basefont/basefont.h"
#include "ruvo/text/cache.h"
#include "ruvo/text/text.h"

namespace ruvo::text {

struct ShaperTestPeer {
  static ShaperCaches& caches(Shaper& s) { return *s.caches_; }
  static shaperImpl& impl(Shaper& s) { return *s.shaper_; }
};

// A shaper with the built-in collection and no system fonts, so results do
// not depend on the machine.
inline std::unique_ptr<Shaper> builtinShaper() {
  return NewShaper({WithCollection(font::basefont::Collection()), NoSystemFonts()});
}

inline Parameters params16(int maxWidth = 1000) {
  Parameters p;
  p.PxPerEm = 16 * 64;
  p.MaxWidth = maxWidth;
  return p;
}

inline std::vector<Glyph> allGlyphs(Shaper& s) {
  std::vector<Glyph> out;
  while (auto g = s.NextGlyph()) out.push_back(*g);
  return out;
}

inline std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    out.push_back(base::DecodeRune(s.substr(i), n));
    i += n;
  }
  return out;
}

}  // namespace ruvo::text
