// Label: a plain value that lays a string out, paints the glyphs that fall
// inside its constraints and names the string for accessibility. It keeps no
// state between frames.
#pragma once

#include <string_view>

#include "ruvo/font/font.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"
#include "ruvo/text/text.h"
#include "ruvo/unit/unit.h"

namespace ruvo::widget {

struct TextInfo {
  // Runes of the text that the truncator stands for; 0 when nothing was cut.
  int Truncated = 0;
};

struct Label {
  text::Alignment Alignment = text::Start;
  // 0: no limit.
  int MaxLines = 0;
  // Shown where the line limit cuts.
  std::string Truncator;
  text::WrapPolicy WrapPolicy = text::WrapHeuristically;
  // 0 leaves the line height to the shaper.
  unit::Sp LineHeight{0};
  float LineHeightScale = 0;

  layout::Dimensions Layout(const layout::Context& gtx, text::Shaper& lt, const font::Font& font,
                            unit::Sp size, std::string_view txt, const op::CallOp& textMaterial) const;
  std::pair<layout::Dimensions, TextInfo> LayoutDetailed(const layout::Context& gtx, text::Shaper& lt,
                                                         const font::Font& font, unit::Sp size,
                                                         std::string_view txt,
                                                         const op::CallOp& textMaterial) const;
};

}  // namespace ruvo::widget
