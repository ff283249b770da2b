/*
 * Converts colours between straight and premultiplied alpha and keeps pixels in byte buffers. Both
 * pixel classes size their buffer on construction, then reads and writes check the bounds and
 * share one offset helper. RGBA holds premultiplied bytes, so its At converts back; NRGBAImage
 * returns its bytes as stored.
 */
#include "ruvo/image/image.h"

#include <fmt/format.h>

#include <limits>

namespace ruvo::image {
namespace {

// The point must lie inside r, since a negative difference would become a huge size_t. With Min
// (10,20) and stride 8, (11,21) gives 1*8 + 1*4 = 12.
size_t pixOffset(const Rectangle& r, int stride, int x, int y) {
  return static_cast<size_t>(y - r.Min.Y) * static_cast<size_t>(stride) +
         static_cast<size_t>(x - r.Min.X) * 4;
}

size_t pixLen(Rectangle r) {
  if (r.Empty()) return 0;
  return static_cast<size_t>(r.Dx()) * static_cast<size_t>(r.Dy()) * 4;
}

}  // namespace

std::string Point::String() const { return fmt::format("({},{})", X, Y); }

std::string Rectangle::String() const { return fmt::format("{}-{}", Min.String(), Max.String()); }

RGBAColor Premultiply(NRGBA c) {
  // 16-bit intermediate as the colour models do, so 255 alpha keeps values exact.
  uint32_t a = uint32_t(c.A) * 0x101;
  // The largest product, 0xffff * 0xffff, still fits 32 bits.
  auto mul = [a](uint8_t v) { return uint8_t(((uint32_t(v) * 0x101 * a) / 0xffff) >> 8); };
  return {mul(c.R), mul(c.G), mul(c.B), c.A};
}

NRGBA Unpremultiply(RGBAColor c) {
  // Zero alpha has no colour to recover and would divide by zero below.
  if (c.A == 0) return {};
  if (c.A == 0xff) return {c.R, c.G, c.B, c.A};
  uint32_t a = uint32_t(c.A) * 0x101;
  // No channel may exceed alpha, or the cast wraps. Division truncates: 64 at alpha 128 gives
  // 32767, then 127.
  auto div = [a](uint8_t v) { return uint8_t(((uint32_t(v) * 0x101 * 0xffff) / a) >> 8); };
  return {div(c.R), div(c.G), div(c.B), c.A};
}

RGBA::RGBA(Rectangle r) : Rect(r), Stride(r.Empty() ? 0 : r.Dx() * 4), Pix(pixLen(r)) {}

NRGBA RGBA::At(int x, int y) const {
  if (!Rect.Contains({x, y})) return {};
  const uint8_t* p = &Pix[pixOffset(Rect, Stride, x, y)];
  return Unpremultiply({p[0], p[1], p[2], p[3]});
}

void RGBA::Set(int x, int y, RGBAColor c) {
  if (!Rect.Contains({x, y})) return;
  uint8_t* p = &Pix[pixOffset(Rect, Stride, x, y)];
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

Rectangle Uniform::Bounds() const {
  // Unbounded, like an infinite plane of one colour.
  constexpr int kBig = std::numeric_limits<int>::max() / 2;
  // Half the maximum on each side keeps Dx and Dy within int.
  return {{-kBig, -kBig}, {kBig, kBig}};
}

NRGBAImage::NRGBAImage(Rectangle r) : Rect(r), Stride(r.Empty() ? 0 : r.Dx() * 4), Pix(pixLen(r)) {}

NRGBA NRGBAImage::At(int x, int y) const {
  if (!Rect.Contains({x, y})) return {};
  const uint8_t* p = &Pix[pixOffset(Rect, Stride, x, y)];
  return {p[0], p[1], p[2], p[3]};
}

void NRGBAImage::Set(int x, int y, NRGBA c) {
  if (!Rect.Contains({x, y})) return;
  uint8_t* p = &Pix[pixOffset(Rect, Stride, x, y)];
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

}  // namespace ruvo::image
