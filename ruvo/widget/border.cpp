/*
 * Paints borders as filled shapes, either along the inside of a widget's size or as a focus ring
 * around a control.
 */
#include "ruvo/widget/border.h"

#include <algorithm>

#include "ruvo/op/clip/border.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::widget {

// The widget runs first, since its size sets the border's, and so the border is painted over it.
layout::Dimensions Border::Layout(const layout::Context& gtx, layout::Widget w) const {
  const layout::Dimensions dims = w(gtx);
  if (Width.V <= 0) return dims;
  const int r = gtx.Dp(CornerRadius);
  // A thin border still shows at a low density.
  const int width = std::max(gtx.Dp(Width), 1);
  const op::clip::Border b{{{0, 0}, dims.Size}, width, r, r, r, r};
  op::paint::FillShape(*gtx.Ops, Color, b.Op(*gtx.Ops));
  return dims;
}

void FocusRing(const layout::Context& gtx, image::Point size, unit::Dp cornerRadius, image::NRGBA color) {
  if (size.X <= 0 || size.Y <= 0) return;
  const int width = std::max(gtx.Dp(kFocusRingWidth), 1);
  // At 1 pixel per dp this is 2 + 1 = 3, so a 100 x 40 control gets a ring from (-3, -3) to (103,
  // 43). Adding it to the radius as well keeps the corners concentric.
  const int out = width + std::max(gtx.Dp(kFocusRingGap), 1);
  const int r = gtx.Dp(cornerRadius) + out;
  const op::clip::Border b{{{-out, -out}, {size.X + out, size.Y + out}}, width, r, r, r, r};
  op::paint::FillShape(*gtx.Ops, color, b.Op(*gtx.Ops));
}

}  // namespace ruvo::widget
