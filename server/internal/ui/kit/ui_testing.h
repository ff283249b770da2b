// For the kit's tests: themes on the built-in fonts only, so that sizes do
// not depend on the machine, and helpers that read recorded paints back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/text/text.h"
#include "ruvo/widget/material/label.h"
#include "ruvo/widget/opsview_testing.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui::testing {

inline std::unique_ptr<Theme> testTheme(ThemeMode m = ThemeLight) {
  auto th = NewThemeMode(m);
  th->Material->Shaper = ruvo::text::NewShaper(
      {ruvo::text::WithCollection(ruvo::font::basefont::Collection()), ruvo::text::NoSystemFonts()});
  return th;
}

// The size of a material label as the theme lays it out.
inline ruvo::image::Point labelSize(const Theme& th, float sp, const std::string& s,
                                    ruvo::font::Weight weight = ruvo::font::Normal) {
  ruvo::op::Ops o;
  ruvo::layout::Context g;
  g.Constraints = {{}, {10000, 10000}};
  g.Metric = {1, 1};
  g.Ops = &o;
  auto l = ruvo::widget::material::Label(*th.Material, ruvo::unit::Sp(sp), s);
  l.Font.Weight = weight;
  return l.Layout(g).Size;
}

inline std::vector<ruvo::widget::testing::Paint> paintsIn(const ruvo::widget::testing::OpsView& v, Color c) {
  std::vector<ruvo::widget::testing::Paint> out;
  for (const auto& p : v.paints)
    if (p.color == c && p.img == nullptr) out.push_back(p);
  return out;
}

// The fills (not strokes) of colour c.
inline std::vector<ruvo::widget::testing::Paint> fillsIn(const ruvo::widget::testing::OpsView& v, Color c) {
  std::vector<ruvo::widget::testing::Paint> out;
  for (const auto& p : paintsIn(v, c))
    if (p.stroke == 0) out.push_back(p);
  return out;
}

// The strokes of colour c.
inline std::vector<ruvo::widget::testing::Paint> strokesIn(const ruvo::widget::testing::OpsView& v, Color c) {
  std::vector<ruvo::widget::testing::Paint> out;
  for (const auto& p : paintsIn(v, c))
    if (p.stroke != 0) out.push_back(p);
  return out;
}

inline ruvo::image::Point centre(const ruvo::image::Rectangle& r) {
  return {(r.Min.X + r.Max.X) / 2, (r.Min.Y + r.Max.Y) / 2};
}

}  // namespace kavrin::ui::testing
