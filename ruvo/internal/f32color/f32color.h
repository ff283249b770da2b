// Colour tints shared by the widgets' looks: the faded colour of a disabled
// control and the shaded colour of a hovered one, and alpha scaling. Colours
// are non-premultiplied sRGB bytes; plain functions, no state.
#pragma once

#include <cstdint>

#include "ruvo/image/image.h"

namespace ruvo::internal::f32color {

// Moves the colour most of the way to its grey and drops its alpha to
// 160/255 of its value.
image::NRGBA Disabled(image::NRGBA c);
// Shades the colour a little towards black (light colours) or white (dark
// ones); a transparent colour gives a translucent grey.
image::NRGBA Hovered(image::NRGBA c);
// The colour with its alpha scaled by k/255 (rounded down).
image::NRGBA MulAlpha(image::NRGBA c, uint8_t k);

}  // namespace ruvo::internal::f32color
