// CheckBoxStyle: a Bool drawn as a check-box icon beside its label.
#pragma once

#include <memory>
#include <string>

#include "ruvo/font/font.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/text/text.h"
#include "ruvo/unit/unit.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/icon.h"
#include "ruvo/widget/material/theme.h"

namespace ruvo::widget::material {

// What check boxes and radio buttons share: an icon with a hover disc, and a
// label.
struct checkable {
  std::string Label;
  // The label's colour.
  image::NRGBA Color;
  font::Font Font;
  unit::Sp TextSize;
  image::NRGBA IconColor;
  // The icon's size.
  unit::Dp Size;
  text::Shaper* shaper = nullptr;
  std::shared_ptr<widget::Icon> checkedStateIcon, uncheckedStateIcon;

  layout::Dimensions layout(const layout::Context& gtx, bool checked, bool hovered) const;
};

struct CheckBoxStyle : checkable {
  Bool* CheckBox = nullptr;
  // The ring drawn around the box and its label while it holds a focus the
  // keyboard moved (FocusRing); none with alpha 0.
  image::NRGBA FocusColor;

  layout::Dimensions Layout(const layout::Context& gtx) const;
};

CheckBoxStyle CheckBox(const Theme& th, Bool* checkBox, std::string label);

}  // namespace ruvo::widget::material
