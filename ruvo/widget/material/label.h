// LabelStyle: text in the theme's look, plain or selectable.
#pragma once

#include <cstdint>
#include <string>

#include "ruvo/font/font.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/text/text.h"
#include "ruvo/unit/unit.h"
#include "ruvo/widget/material/theme.h"
#include "ruvo/widget/selectable.h"

namespace ruvo::widget::material {

// The accent's alpha scale for selections (labels and editors).
inline constexpr uint8_t kSelectionAlpha = 0x60;

struct LabelStyle {
  font::Font Font;
  image::NRGBA Color;
  image::NRGBA SelectionColor;
  text::Alignment Alignment = text::Start;
  // 0: no limit.
  int MaxLines = 0;
  text::WrapPolicy WrapPolicy = text::WrapHeuristically;
  // Shown where the text is cut.
  std::string Truncator;
  std::string Text;
  unit::Sp TextSize;
  unit::Sp LineHeight;
  float LineHeightScale = 0;
  text::Shaper* Shaper = nullptr;
  // The selectable text's state; nullptr for a plain label.
  widget::Selectable* State = nullptr;

  layout::Dimensions Layout(const layout::Context& gtx) const;
};

// A label at `size` in the theme's foreground.
LabelStyle Label(const Theme& th, unit::Sp size, std::string txt);
// A label at the theme's text size.
LabelStyle Body1(const Theme& th, std::string txt);

// A recording that sets the paint colour, for the text widgets' materials.
op::CallOp colorMacro(op::Ops& o, image::NRGBA c);

}  // namespace ruvo::widget::material
