// For the material styles' tests: the default theme on the built-in fonts,
// text sizes as its shaper lays them out, and paints picked by colour.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/text/text.h"
#include "ruvo/widget/label.h"
#include "ruvo/widget/material/theme.h"
#include "ruvo/widget/opsview_testing.h"

namespace ruvo::widget::material {

// The default theme on the built-in fonts only, so sizes do not depend on
// the machine.
inline Theme testTheme() {
  Theme th = NewTheme();
  th.Shaper = text::NewShaper({text::WithCollection(font::basefont::Collection()), text::NoSystemFonts()});
  return th;
}

// The size of plain text as the theme's shaper lays it out.
inline image::Point textSize(const Theme& th, unit::Sp size, const std::string& s) {
  op::Ops o;
  layout::Context g;
  g.Constraints = {{}, {10000, 10000}};
  g.Metric = {1, 1};
  g.Ops = &o;
  return widget::Label{}.Layout(g, *th.Shaper, {}, size, s, {}).Size;
}

inline std::vector<testing::Paint> paintsIn(const testing::OpsView& v, image::NRGBA c) {
  std::vector<testing::Paint> out;
  for (const auto& p : v.paints)
    if (p.color == c && p.img == nullptr) out.push_back(p);
  return out;
}

}  // namespace ruvo::widget::material
