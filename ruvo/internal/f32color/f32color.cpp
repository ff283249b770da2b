/*
 * Tints colours in integer arithmetic: luminance supplies the grey or picks the direction, and mix
 * blends each channel in 256ths.
 */
#include "ruvo/internal/f32color/f32color.h"

namespace ruvo::internal::f32color {
namespace {

// Relative luminance in bytes, with the weights 0.2126, 0.7152 and 0.0722
// in 16-bit fixed point.
uint32_t luminance(image::NRGBA c) { return (13933u * c.R + 46871u * c.G + 4732u * c.B) / 65536u; }

// The weights must add up to 256 to stay within a byte, as 80 + 176 and 32 + 224 do. Hovered black
// gives 32 * 255 / 256 = 31.
uint8_t mix(uint32_t a, uint32_t wa, uint32_t b, uint32_t wb) {
  return static_cast<uint8_t>((wa * a + wb * b) / 256u);
}

}  // namespace

image::NRGBA Disabled(image::NRGBA c) {
  const uint32_t l = luminance(c);
  return {mix(c.R, 80, l, 176), mix(c.G, 80, l, 176), mix(c.B, 80, l, 176), MulAlpha(c, 160).A};
}

image::NRGBA Hovered(image::NRGBA c) {
  if (c.A == 0) return {0x88, 0x88, 0x88, 0x44};
  const uint32_t target = luminance(c) > 128 ? 0 : 255;
  return {mix(target, 32, c.R, 224), mix(target, 32, c.G, 224), mix(target, 32, c.B, 224), c.A};
}

image::NRGBA MulAlpha(image::NRGBA c, uint8_t k) {
  c.A = static_cast<uint8_t>(uint32_t{c.A} * k / 255u);
  return c;
}

}  // namespace ruvo::internal::f32color
