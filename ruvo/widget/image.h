// Fit (how content is scaled into its constraints) and Image (a paint image
// drawn at a scale in dp per image pixel, fitted and positioned). Plain
// values.
#pragma once

#include <cstdint>
#include <utility>

#include "ruvo/f32/f32.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::widget {

enum Fit : uint8_t {
  // Drawn at its own size, placed by its position.
  Unscaled = 0,
  // Scaled to fit inside the maximum, keeping its aspect.
  Contain = 1,
  // Scaled to cover the maximum, keeping its aspect; the clip cuts it.
  Cover = 2,
  // Like Contain, but never enlarged.
  ScaleDown = 3,
  // Stretched to the maximum.
  Fill = 4,
};

// The size content of `dims` takes under the fit, and the transform that
// scales and places it there.
std::pair<layout::Dimensions, f32::Affine2D> scale(Fit fit, const layout::Constraints& cs,
                                                   layout::Direction pos, layout::Dimensions dims);

struct Image {
  op::paint::ImageOp Src;
  widget::Fit Fit = Unscaled;
  layout::Direction Position = layout::NW;
  // Dp per image pixel; 0 counts as 1.
  float Scale = 0;

  layout::Dimensions Layout(const layout::Context& gtx) const;
};

}  // namespace ruvo::widget
