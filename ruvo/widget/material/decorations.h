// DecorationsStyle: the look of a title bar drawn by the toolkit: a band in
// the accent colour with the title, which also moves the window, and
// minimize, maximize or restore, and close buttons.
#pragma once

#include <string>

#include "ruvo/image/image.h"
#include "ruvo/io/system/system.h"
#include "ruvo/layout/layout.h"
#include "ruvo/widget/decorations.h"
#include "ruvo/widget/material/label.h"
#include "ruvo/widget/material/theme.h"

namespace ruvo::widget::material {

struct DecorationsStyle {
  widget::Decorations* Decorations = nullptr;
  // The actions that get buttons: minimize, maximize (which also restores)
  // and close; other actions get none.
  system::Action Actions;
  LabelStyle Title;
  image::NRGBA Background;
  // The glyphs' colour.
  image::NRGBA Foreground;

  layout::Dimensions Layout(const layout::Context& gtx) const;

 private:
  layout::Dimensions layoutDecorations(layout::Context gtx) const;
  layout::Dimensions layoutButtons(const layout::Context& gtx) const;
};

DecorationsStyle Decorations(const Theme& th, widget::Decorations* deco, system::Action actions,
                             std::string title);

}  // namespace ruvo::widget::material
