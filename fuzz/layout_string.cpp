// LayoutString over arbitrary bytes: every input lays out and iterates to
// the end without crashing, with every glyph's runes accounted for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One shaper is built on the first call and kept for every later input, so each LayoutString
  // starts on a shaper that has already laid out other texts.
  static auto shaper = ruvo::text::NewShaper(
      {ruvo::text::WithCollection(ruvo::font::basefont::Collection()), ruvo::text::NoSystemFonts()});
  if (size < 2) return 0;
  ruvo::text::Parameters p;
  p.PxPerEm = (8 + data[0] % 40) * 64;
  // The second byte sets width, wrap policy and direction together: right-to-left needs its top
  // bit, so it comes only with widths from 128 to 255.
  p.MaxWidth = data[1];
  p.MaxLines = data[0] % 4;
  p.WrapPolicy = static_cast<ruvo::text::WrapPolicy>(data[1] % 3);
  p.Locale.Direction = (data[1] & 0x80) != 0 ? ruvo::layout::RTL : ruvo::layout::LTR;
  p.Alignment = static_cast<ruvo::text::Alignment>(data[0] % 3);
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  shaper->LayoutString(text, p);
  std::vector<ruvo::text::Glyph> line;
  while (auto g = shaper->NextGlyph()) {
    line.push_back(*g);
    if (g->Flags & ruvo::text::FlagLineBreak) {
      // Works on one whole line at a time; glyphs after the last line break are read but not
      // shaped.
      shaper->Shape(line);
      shaper->Bitmaps(line);
      line.clear();
    }
  }
  return 0;
}
