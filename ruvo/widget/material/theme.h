// The material look of the toolkit's widgets: a Theme (colours, text size,
// typeface, finger size, check-box and radio icons) and small style values
// that pair one widget's state, owned by the caller, with its look. Styles
// keep nothing between frames; make them each frame (or once) and call
// Layout. Used only by the task that lays out the window.
#pragma once

#include <memory>

#include "ruvo/font/font.h"
#include "ruvo/image/image.h"
#include "ruvo/text/text.h"
#include "ruvo/unit/unit.h"
#include "ruvo/widget/icon.h"

namespace ruvo::widget::material {

struct Palette {
  // Background and foreground.
  image::NRGBA Bg, Fg;
  // The accent of filled controls, and the text on it.
  image::NRGBA ContrastBg, ContrastFg;
};

struct Icons {
  std::shared_ptr<widget::Icon> CheckBoxChecked, CheckBoxUnchecked, RadioChecked, RadioUnchecked;
};

// The palette's colours are the theme's own fields (th.Fg).
struct Theme : Palette {
  // Shared by every style made from the theme; one per window.
  std::shared_ptr<text::Shaper> Shaper;
  unit::Sp TextSize{16};
  Icons Icon;
  font::Typeface Face;
  // The smallest length a pointer target may have.
  unit::Dp FingerSize{38};
};

// Black on white with an indigo accent, a shaper with the system's fonts,
// and the Material check-box and radio icons.
Theme NewTheme();

}  // namespace ruvo::widget::material
