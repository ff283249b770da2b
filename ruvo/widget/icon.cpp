#include "ruvo/widget/icon.h"

#include <cmath>
#include <memory>

#include "ruvo/internal/iconvg/iconvg.h"
#include "ruvo/op/clip/clip.h"

namespace ruvo::widget {
namespace {

constexpr unit::Dp kDefaultIconSize{24};

float srgbToLinear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

// The palette colour of a colour: its bytes as they are when opaque, else
// each weighted by alpha in linear light, as the rasteriser blends.
image::RGBAColor paletteColor(image::NRGBA c) {
  if (c.A == 255) return {c.R, c.G, c.B, c.A};
  auto ch = [&](uint8_t v) {
    return static_cast<uint8_t>(std::lround(srgbToLinear(v / 255.0f) * c.A / 255.0f * 255.0f));
  };
  return {ch(c.R), ch(c.G), ch(c.B), c.A};
}

}  // namespace

base::Result<Icon> Icon::New(std::span<const uint8_t> src) {
  auto m = internal::iconvg::DecodeMetadata(src);
  if (!m) return base::Fail(m.error());
  Icon ic;
  ic.src_.assign(src.begin(), src.end());
  ic.aspect_ = m->ViewBox.Dy() / m->ViewBox.Dx();
  return ic;
}

layout::Dimensions Icon::Layout(const layout::Context& gtx, image::NRGBA color) {
  int sz = gtx.Constraints.Min.X;
  if (sz == 0) sz = gtx.Dp(kDefaultIconSize);
  const image::Point size = gtx.Constraints.Constrain({sz, sz});
  op::clip::Stack c = op::clip::Rect{{}, size}.Push(*gtx.Ops);
  const op::paint::ImageOp img = image(size.X, color);
  img.Add(*gtx.Ops);
  op::paint::PaintOp{}.Add(*gtx.Ops);
  c.Pop();
  return {img.Size()};
}

op::paint::ImageOp Icon::image(int width, image::NRGBA color) {
  if (rasterised_ && width == imgSize_ && color == imgColor_) return op_;
  const int height = static_cast<int>(static_cast<float>(width) * aspect_);
  auto img = std::make_shared<image::RGBA>(image::Rect(0, 0, width, height));
  const image::RGBAColor pal = paletteColor(color);
  // The metadata was checked in New; drawing ops that fail leave what they
  // drew, as a partly drawn icon beats none.
  (void)internal::iconvg::Rasterize(*img, src_, std::span(&pal, 1));
  op_ = op::paint::NewImageOp(img);
  rasterised_ = true;
  imgSize_ = width;
  imgColor_ = color;
  return op_;
}

}  // namespace ruvo::widget
