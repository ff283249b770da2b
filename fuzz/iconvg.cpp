// IconVG bytes into the metadata reader and the rasteriser: every input
// gives an error or an image, never a crash, a hang or an access outside
// the image. The first byte picks the image size.
#include "ruvo/internal/iconvg/iconvg.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int side = 1 + data[0] % 64;
  std::span<const uint8_t> icon(data + 1, size - 1);
  (void)ruvo::internal::iconvg::DecodeMetadata(icon);
  ruvo::image::RGBA img(ruvo::image::Rect(0, 0, side, side + data[0] % 7));
  const ruvo::image::RGBAColor pal{10, 20, 30, 40};
  (void)ruvo::internal::iconvg::Rasterize(img, icon, std::span(&pal, 1));
  return 0;
}
