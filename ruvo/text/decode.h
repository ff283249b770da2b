// Decoding the images that colour fonts store for glyphs. Font data come
// from files on the system: anything that does not decode gives nullptr.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ruvo/image/image.h"

namespace ruvo::text {

// Glyph images larger than this on either side are refused: far above any
// colour font's strikes, and 4 MiB decoded at most.
inline constexpr int kMaxBitmapSide = 1024;

// `format` is "png", "jpg" or "tiff"; TIFF and unknown formats give nullptr.
std::shared_ptr<const image::NRGBAImage> decodeBitmap(std::string_view format, std::span<const uint8_t> data);

}  // namespace ruvo::text
