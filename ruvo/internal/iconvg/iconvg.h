// IconVG: compact vector icons. Decode reads an icon's metadata (view box,
// suggested palette); Rasterize draws its filled paths, anti-aliased, into
// an RGBA image that spans the view box; EncodePath writes an icon of one
// filled path from SVG path data (how the toolkit's built-in icons are
// made).
//
// Bytes are untrusted: every read is bounds-checked and malformed data gives
// an error. Plain functions, no state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ruvo/image/image.h"

namespace ruvo::internal::iconvg {

struct ViewBox {
  float MinX = -32, MinY = -32, MaxX = 32, MaxY = 32;

  float Dx() const { return MaxX - MinX; }
  float Dy() const { return MaxY - MinY; }
  bool operator==(const ViewBox&) const = default;
};

struct Metadata {
  iconvg::ViewBox ViewBox;
  // Premultiplied colours; the suggested palette, up to 64.
  std::vector<image::RGBAColor> Palette;
};

base::Result<Metadata> DecodeMetadata(std::span<const uint8_t> src);

// Draws the icon over the whole of `dst` (which should be transparent):
// the view box maps onto dst's bounds. `palette` replaces the icon's
// suggested palette entry by entry where given.
base::Result<void> Rasterize(image::RGBA& dst, std::span<const uint8_t> src,
                             std::span<const image::RGBAColor> palette = {});

// An icon of one path, filled with palette colour 0 (`color`), from SVG path
// data (the commands M, L, H, V, C, S, Q, T, A and Z, either case).
base::Result<std::vector<uint8_t>> EncodePath(ViewBox vb, image::RGBAColor color, std::string_view svgPath);

}  // namespace ruvo::internal::iconvg
