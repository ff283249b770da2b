// Icon: an IconVG vector icon, rasterised to an image in one colour and kept
// until the size or colour asked for changes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::widget {

class Icon {
 public:
  // Checks the icon's metadata; invalid data gives the decoder's error.
  static base::Result<Icon> New(std::span<const uint8_t> src);

  // Paints the icon at the minimum width (24 dp when that is 0), in `color`.
  layout::Dimensions Layout(const layout::Context& gtx, image::NRGBA color);

 private:
  Icon() = default;
  op::paint::ImageOp image(int width, image::NRGBA color);

  std::vector<uint8_t> src_;
  float aspect_ = 1;  // view box height / width
  op::paint::ImageOp op_;
  bool rasterised_ = false;
  int imgSize_ = 0;
  image::NRGBA imgColor_;
};

inline base::Result<Icon> NewIcon(std::span<const uint8_t> src) { return Icon::New(src); }

}  // namespace ruvo::widget
