// EditorStyle: an Editor in the theme's look, with a hint shown while it is
// empty.
#pragma once

#include <string>

#include "ruvo/font/font.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/text/text.h"
#include "ruvo/unit/unit.h"
#include "ruvo/widget/editor.h"
#include "ruvo/widget/material/theme.h"

namespace ruvo::widget::material {

struct EditorStyle {
  font::Font Font;
  unit::Sp LineHeight;
  float LineHeightScale = 0;
  unit::Sp TextSize;
  // The text's colour.
  image::NRGBA Color;
  // Shown while the editor is empty.
  std::string Hint;
  image::NRGBA HintColor;
  image::NRGBA SelectionColor;
  widget::Editor* Editor = nullptr;
  text::Shaper* shaper = nullptr;

  layout::Dimensions Layout(const layout::Context& gtx) const;
};

EditorStyle Editor(const Theme& th, widget::Editor* editor, std::string hint);

}  // namespace ruvo::widget::material
