// Border: a rounded border just inside a widget, of whole pixels. A plain
// value.
#pragma once

#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/unit/unit.h"

namespace ruvo::widget {

struct Border {
  image::NRGBA Color;
  unit::Dp CornerRadius;
  unit::Dp Width;

  // Lays `w` out and fills a border Width wide (whole pixels, at least one
  // for any width above 0) along the inside of its size, its outer corners
  // rounded by CornerRadius. Filled rather than stroked, so that its edges
  // are crisp at every scale.
  layout::Dimensions Layout(const layout::Context& gtx, layout::Widget w) const;
};

// The keyboard focus's indicator around a control of `size` whose corners
// are rounded by `cornerRadius`: a ring kFocusRingWidth wide, kFocusRingGap
// outside the control's edge, so that it shows on a control filled with the
// ring's own colour and never looks like the control's hover tint.
inline constexpr unit::Dp kFocusRingWidth{2};
inline constexpr unit::Dp kFocusRingGap{1};
void FocusRing(const layout::Context& gtx, image::Point size, unit::Dp cornerRadius, image::NRGBA color);

}  // namespace ruvo::widget
