/*
 * Fits content into layout constraints and paints an image by that fit. scale works on sizes in
 * pixels and returns the space taken with the transform into it; Image::Layout gives it the
 * image's size after dp conversion, clips to the returned size and draws under the returned
 * transform.
 */
#include "ruvo/widget/image.h"

#include <algorithm>

#include "ruvo/op/clip/clip.h"

namespace ruvo::widget {

std::pair<layout::Dimensions, f32::Affine2D> scale(Fit fit, const layout::Constraints& cs,
                                                   layout::Direction pos, layout::Dimensions dims) {
  const image::Point size = dims.Size;
  auto unscaled = [&] {
    layout::Dimensions out = dims;
    out.Size = cs.Constrain(size);
    const image::Point off = pos.Position(size, out.Size);
    out.Baseline += off.Y;
    return std::pair{out, f32::Affine2D().Offset(layout::FPt(off))};
  };
  // A zero side would make the divisions below divide by zero, so empty content takes the unscaled
  // path under every fit.
  if (fit == Unscaled || size.X == 0 || size.Y == 0) return unscaled();

  float sx = static_cast<float>(cs.Max.X) / static_cast<float>(size.X);
  float sy = static_cast<float>(cs.Max.Y) / static_cast<float>(size.Y);
  switch (fit) {
    case Contain:
      sx = sy = std::min(sx, sy);
      break;
    case Cover:
      sx = sy = std::max(sx, sy);
      break;
    case ScaleDown:
      sx = sy = std::min(sx, sy);
      if (sx >= 1) return unscaled();
      break;
    case Fill:
    case Unscaled:
      break;
  }
  // Content of 100 by 50 under a maximum of 200 by 200 has ratios 2 and 4: Contain gives 200 by
  // 100, Cover 400 by 200, which Constrain brings down to 200 wide.
  const image::Point scaled{static_cast<int>(static_cast<float>(size.X) * sx),
                            static_cast<int>(static_cast<float>(size.Y) * sy)};
  layout::Dimensions out;
  out.Size = cs.Constrain(scaled);
  out.Baseline = static_cast<int>(static_cast<float>(dims.Baseline) * sy);
  const image::Point off = pos.Position(scaled, out.Size);
  out.Baseline += off.Y;
  const f32::Affine2D t = f32::Affine2D().Scale({}, {sx, sy}).Offset(layout::FPt(off));
  return {out, t};
}

layout::Dimensions Image::Layout(const layout::Context& gtx) const {
  const float s = Scale == 0 ? 1 : Scale;
  const image::Point px = Src.Size();
  const layout::Dimensions content{
      {gtx.Dp(unit::Dp(static_cast<float>(px.X) * s)), gtx.Dp(unit::Dp(static_cast<float>(px.Y) * s))}};
  const auto [dims, t] = scale(Fit, gtx.Constraints, Position, content);
  op::clip::Stack c = op::clip::Rect{{}, dims.Size}.Push(*gtx.Ops);
  const float pxPerDp = gtx.Metric.PxPerDp == 0 ? 1 : gtx.Metric.PxPerDp;
  const float k = pxPerDp * s;
  // k takes image pixels to the content size that scale was given, and t goes on from there, so k
  // has to apply first.
  op::TransformStack ts = op::Affine(t.Mul(f32::Affine2D().Scale({}, {k, k}))).Push(*gtx.Ops);
  Src.Add(*gtx.Ops);
  op::paint::PaintOp{}.Add(*gtx.Ops);
  ts.Pop();
  c.Pop();
  return dims;
}

}  // namespace ruvo::widget
