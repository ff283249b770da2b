// The smaller levels of a mipmapped texture, made on the processor.
//
// glGenerateMipmap costs Mesa's llvmpipe the compilation of its blit shaders
// in every new context, more than all else a small window's first frame
// takes; a texture whose whole image is uploaded at once gets its levels
// from here instead. Each level is filtered from the one above as a linear
// blit does (the GL drivers' way): every texel of the level samples the
// level above at its centre, bilinearly, which for an even size is the
// average of its 2x2 texels. sRGB texels are averaged as linear light and
// stored encoded again, as the GPU does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ruvo/image/image.h"

namespace ruvo::gpu::internal::opengl {

// The size of the level below one of size s: half, rounded down, at least 1.
image::Point NextLevelSize(image::Point s);

// Fills dst with the level below src, whose size is s and whose rows of
// RGBA texels are packed. srgb: the colour channels are sRGB encoded
// (premultiplied or not, each channel decodes by itself); alpha is linear.
void NextLevel(std::span<const uint8_t> src, image::Point s, bool srgb, std::vector<uint8_t>& dst);

}  // namespace ruvo::gpu::internal::opengl
