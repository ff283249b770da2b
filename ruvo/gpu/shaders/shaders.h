// The toolkit renderer's shader set: the stencil, intersect, cover, blit and
// triangles programs, each stage in GLSL ES 1.00, GLSL 1.50 and HLSL, with the
// reflection (vertex inputs, uniform layout, texture units) that the device
// back ends read. The texts are embedded at build time from the sources in
// this folder, after glslangValidator has compiled every form.
//
// Uniform layouts (bytes, little-endian float32):
//   blit:      0 transform, 16 uvTransformR1, 32 uvTransformR2, 48 opacity, 52 fbo,
//              96 color1, 112 color2 (gradient) or 112 color (colour)
//   cover:     0 transform, 16 uvCoverTransform, 32 uvTransformR1, 48 uvTransformR2,
//              64 fbo, 80 curve (2 floats), then the material's colours as in blit
//   cover batch: 0 fbo; per vertex (64 bytes): 0 pos, 8 transform, 24 uvCoverTransform,
//              40 color, 56 curve
//   stencil:   0 transform, 16 pathOffset
//   intersect: 0 uvTransform, 16 subUVTransform
//   triangles: 0 transform, 16 clipRect, 32 fbo; per vertex (32 bytes): 0 pos, 8 color, 24 edge
// Texture units: the material texture "tex" on 0, the mask "cover" on 1
// (intersect samples its mask "cover" on 0).
#pragma once

#include <array>

#include "ruvo/gpu/internal/driver/driver.h"

namespace ruvo::gpu::shaders {

using ruvo::gpu::internal::driver::ShaderSources;

// Fragment variants are in material order: colour, linear gradient, texture.
const ShaderSources& BlitVert();
const std::array<ShaderSources, 3>& BlitFrag();
const ShaderSources& CoverVert();
const std::array<ShaderSources, 3>& CoverFrag();
// Covers of one colour each, many rectangles in one draw.
const ShaderSources& CoverBatchVert();
const ShaderSources& CoverBatchFrag();
// Painted triangles, a colour at each corner.
const ShaderSources& TrianglesVert();
const ShaderSources& TrianglesFrag();
const ShaderSources& StencilVert();
const ShaderSources& StencilFrag();
const ShaderSources& IntersectVert();
const ShaderSources& IntersectFrag();

}  // namespace ruvo::gpu::shaders
