// Helpers shared by the text widgets' tests: the built-in fonts only, at
// 1 px per dp, so results do not depend on the machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/layout/layout.h"
#include "ruvo/text/text.h"
#include "ruvo/widget/index.h"

namespace ruvo::widget::testing {

inline std::unique_ptr<text::Shaper> builtinShaper() {
  return text::NewShaper({text::WithCollection(font::basefont::Collection()), text::NoSystemFonts()});
}

inline text::Parameters params(int maxWidth = 1000, layout::TextDirection dir = layout::LTR) {
  text::Parameters p;
  p.PxPerEm = 16 * 64;
  p.MaxWidth = maxWidth;
  p.Locale.Direction = dir;
  return p;
}

// The index of `s` laid out with `p`.
inline glyphIndex indexOf(text::Shaper& sh, std::string_view s, const text::Parameters& p) {
  glyphIndex idx;
  sh.LayoutString(s, p);
  while (auto g = sh.NextGlyph()) idx.Glyph(*g);
  return idx;
}

inline layout::Context context(op::Ops& o, image::Point max, image::Point min = {}) {
  layout::Context gtx;
  gtx.Constraints = {min, max};
  gtx.Metric = {1, 1};
  gtx.Ops = &o;
  return gtx;
}

}  // namespace ruvo::widget::testing
