#include "ruvo/widget/border.h"

#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::widget {

layout::Dimensions Border::Layout(const layout::Context& gtx, layout::Widget w) const {
  const layout::Dimensions dims = w(gtx);
  const int r = gtx.Dp(CornerRadius);
  const int width = gtx.Dp(Width);
  // The stroke is centred on the outline: inset by half its width, rounded
  // up, so it stays inside the widget.
  const int h = (width + 1) / 2;
  const image::Rectangle rect{{h, h}, dims.Size - image::Pt(h, h)};
  const op::clip::PathSpec path = op::clip::UniformRRect(rect, r).Path(*gtx.Ops);
  op::paint::FillShape(*gtx.Ops, Color, op::clip::Stroke{path, static_cast<float>(width)}.Op());
  return dims;
}

}  // namespace ruvo::widget
