/*
 * Turns the compressed bytes of a glyph image into RGBA pixels, choosing libpng or TurboJPEG by
 * the format string. Both decoders read the header first and check the sides against
 * kMaxBitmapSide before they allocate pixels, so a huge declared size costs no memory. Failures
 * come back as nullptr, without a reason.
 */
#include "ruvo/text/decode.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstring>

namespace ruvo::text {
namespace {

std::shared_ptr<const image::NRGBAImage> decodePNG(std::span<const uint8_t> data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return nullptr;
  if (img.width == 0 || img.height == 0 || img.width > kMaxBitmapSide || img.height > kMaxBitmapSide) {
    // A successful begin leaves libpng state attached to img, so leaving before the finish call
    // has to free it. The finish call releases that state itself, which is why the success path
    // has no free.
    png_image_free(&img);
    return nullptr;
  }
  img.format = PNG_FORMAT_RGBA;
  auto out = std::make_shared<image::NRGBAImage>(image::Rect(0, 0, int(img.width), int(img.height)));
  if (!png_image_finish_read(&img, nullptr, out->Pix.data(), out->Stride, nullptr)) {
    png_image_free(&img);
    return nullptr;
  }
  return out;
}

std::shared_ptr<const image::NRGBAImage> decodeJPEG(std::span<const uint8_t> data) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return nullptr;
  int w = 0, h = 0, sub = 0, cs = 0;
  std::shared_ptr<image::NRGBAImage> out;
  auto* src = const_cast<unsigned char*>(data.data());
  if (tjDecompressHeader3(tj, src, data.size(), &w, &h, &sub, &cs) == 0 && w > 0 && h > 0 &&
      w <= kMaxBitmapSide && h <= kMaxBitmapSide) {
    out = std::make_shared<image::NRGBAImage>(image::Rect(0, 0, w, h));
    // A failed decode drops the partly written image but still falls through to tjDestroy, so the
    // handle is released either way.
    if (tjDecompress2(tj, src, data.size(), out->Pix.data(), w, out->Stride, h, TJPF_RGBA, 0) != 0)
      out = nullptr;
  }
  tjDestroy(tj);
  return out;
}

}  // namespace

std::shared_ptr<const image::NRGBAImage> decodeBitmap(std::string_view format,
                                                      std::span<const uint8_t> data) {
  if (data.empty()) return nullptr;
  if (format == "png") return decodePNG(data);
  if (format == "jpg") return decodeJPEG(data);
  return nullptr;
}

}  // namespace ruvo::text
