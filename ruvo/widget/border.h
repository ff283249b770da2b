// Border: a stroked rounded rectangle around a widget. A plain value.
#pragma once

#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/unit/unit.h"

namespace ruvo::widget {

struct Border {
  image::NRGBA Color;
  unit::Dp CornerRadius;
  unit::Dp Width;

  // Lays `w` out and strokes its outline inside its size.
  layout::Dimensions Layout(const layout::Context& gtx, layout::Widget w) const;
};

}  // namespace ruvo::widget
