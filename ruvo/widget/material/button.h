// Buttons: ButtonLayoutStyle, a clickable surface with a rounded background,
// hover and disabled tints and ink ripples around any content, and
// ButtonStyle, such a surface around a centred label.
#pragma once

#include <string>

#include "ruvo/font/font.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/text/text.h"
#include "ruvo/unit/unit.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/material/theme.h"

namespace ruvo::widget::material {

struct ButtonLayoutStyle {
  image::NRGBA Background;
  unit::Dp CornerRadius;
  Clickable* Button = nullptr;
  // The ring drawn around it while it holds a focus the keyboard moved
  // (FocusRing); none with alpha 0.
  image::NRGBA FocusColor;

  layout::Dimensions Layout(const layout::Context& gtx, layout::Widget w) const;
};

struct ButtonStyle {
  std::string Text;
  // The text's colour.
  image::NRGBA Color;
  font::Font Font;
  unit::Sp TextSize;
  image::NRGBA Background;
  unit::Dp CornerRadius;
  layout::Inset Inset;
  Clickable* Button = nullptr;
  // The keyboard focus's ring (see ButtonLayoutStyle).
  image::NRGBA FocusColor;
  text::Shaper* shaper = nullptr;

  layout::Dimensions Layout(const layout::Context& gtx) const;
};

ButtonStyle Button(const Theme& th, Clickable* button, std::string txt);

// One press's ripple: a grey disc growing from the press while it is held,
// fading after it ends; asks for frames while it moves.
void drawInk(const layout::Context& gtx, const Press& p);

}  // namespace ruvo::widget::material
