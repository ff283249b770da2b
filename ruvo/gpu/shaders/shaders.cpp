/*
 * Describes each shader stage to the device back ends as one constant record: name, text in three
 * forms, vertex inputs, uniform layout and texture bindings. Every accessor builds its record in a
 * function-local static on the first call, which C++ makes thread-safe, and later calls return a
 * reference to the same object. A program's two stages share one numbering of uniform bytes, so
 * each stage lists just its own uniforms, at offsets its partner leaves free. Offsets, sizes and
 * names must change together with the embedded texts, since nothing here compares them.
 */
#include "ruvo/gpu/shaders/shaders.h"

#include "ruvo/gpu/shaders/embedded.h"

namespace ruvo::gpu::shaders {

namespace {

namespace driver = ruvo::gpu::internal::driver;
using driver::DataTypeFloat;
using driver::InputLocation;
using driver::TextureBinding;
using driver::UniformLocation;
using driver::UniformsReflection;

// The quad of blit and cover: position and unit coordinates.
std::vector<InputLocation> quadInputs() {
  // Here and in the other vertex stages an input's location equals its TEXCOORD index, so renumber
  // both together.
  return {{"pos", 0, "TEXCOORD", 0, DataTypeFloat, 2}, {"uv", 1, "TEXCOORD", 1, DataTypeFloat, 2}};
}

// size counts floats but offset counts bytes, so a uniform ends at offset + 4 * size: f("color",
// 4, 112) fills bytes 112 to 127.
UniformLocation f(std::string_view name, int size, int offset) { return {name, DataTypeFloat, size, offset}; }

}  // namespace

// Expands to three initialisers, so it must stand exactly where ShaderSources takes its texts, and
// their order matters. The argument is pasted as a bare prefix: blitVert gives
// embedded::blitVertGLSL100ES first.
#define RUVO_SHADER_TEXTS(name) embedded::name##GLSL100ES, embedded::name##GLSL150, embedded::name##HLSL

// fbo ends at byte 56 and the block size is rounded up to 64, as block sizes here are multiples of
// 16. Bytes 48 to 51 are skipped because the fragment stage keeps opacity there.
const ShaderSources& BlitVert() {
  static const ShaderSources s{
      "blit.vert",
      RUVO_SHADER_TEXTS(blitVert),
      quadInputs(),
      UniformsReflection{
          {f("transform", 4, 0), f("uvTransformR1", 4, 16), f("uvTransformR2", 4, 32), f("fbo", 1, 52)}, 64},
      {}};
  return s;
}

// The block size follows the variant's last uniform: the colours end at 128, while the texture
// variant ends with opacity at 52, rounded up to 64.
const std::array<ShaderSources, 3>& BlitFrag() {
  static const std::array<ShaderSources, 3> s{
      ShaderSources{"blit.frag",
                    RUVO_SHADER_TEXTS(blitColorFrag),
                    {},
                    UniformsReflection{{f("opacity", 1, 48), f("color", 4, 112)}, 128},
                    {}},
      ShaderSources{"blit.frag",
                    RUVO_SHADER_TEXTS(blitGradientFrag),
                    {},
                    UniformsReflection{{f("opacity", 1, 48), f("color1", 4, 96), f("color2", 4, 112)}, 128},
                    {}},
      ShaderSources{"blit.frag",
                    RUVO_SHADER_TEXTS(blitTextureFrag),
                    {},
                    UniformsReflection{{f("opacity", 1, 48)}, 64},
                    {TextureBinding{"tex", 0}}},
  };
  return s;
}

// fbo ends at 68, padded to 80, which is where the fragment stage's curve begins.
const ShaderSources& CoverVert() {
  static const ShaderSources s{
      "cover.vert",
      RUVO_SHADER_TEXTS(coverVert),
      quadInputs(),
      UniformsReflection{{f("transform", 4, 0), f("uvCoverTransform", 4, 16), f("uvTransformR1", 4, 32),
                          f("uvTransformR2", 4, 48), f("fbo", 1, 64)},
                         80},
      {}};
  return s;
}

// curve fills bytes 80 to 87, so the texture variant, having no colours after it, rounds up to 96.
const std::array<ShaderSources, 3>& CoverFrag() {
  static const std::array<ShaderSources, 3> s{
      ShaderSources{"cover.frag",
                    RUVO_SHADER_TEXTS(coverColorFrag),
                    {},
                    UniformsReflection{{f("curve", 2, 80), f("color", 4, 112)}, 128},
                    {TextureBinding{"cover", 1}}},
      ShaderSources{"cover.frag",
                    RUVO_SHADER_TEXTS(coverGradientFrag),
                    {},
                    UniformsReflection{{f("curve", 2, 80), f("color1", 4, 96), f("color2", 4, 112)}, 128},
                    {TextureBinding{"cover", 1}}},
      ShaderSources{"cover.frag",
                    RUVO_SHADER_TEXTS(coverTextureFrag),
                    {},
                    UniformsReflection{{f("curve", 2, 80)}, 96},
                    {TextureBinding{"tex", 0}, TextureBinding{"cover", 1}}},
  };
  return s;
}

// What cover passes as uniforms comes in per vertex here, so it can differ between rectangles of
// one draw; fbo alone is common to them. The inputs' 2 + 4 + 4 + 4 + 2 floats make the 64-byte
// vertex.
const ShaderSources& CoverBatchVert() {
  static const ShaderSources s{"cover.vert (batch)",
                               RUVO_SHADER_TEXTS(coverBatchVert),
                               {{"pos", 0, "TEXCOORD", 0, DataTypeFloat, 2},
                                {"transform", 1, "TEXCOORD", 1, DataTypeFloat, 4},
                                {"uvCoverTransform", 2, "TEXCOORD", 2, DataTypeFloat, 4},
                                {"color", 3, "TEXCOORD", 3, DataTypeFloat, 4},
                                {"curve", 4, "TEXCOORD", 4, DataTypeFloat, 2}},
                               UniformsReflection{{f("fbo", 1, 0)}, 16},
                               {}};
  return s;
}

const ShaderSources& CoverBatchFrag() {
  static const ShaderSources s{
      "cover.frag (batch)", RUVO_SHADER_TEXTS(coverBatchFrag), {}, {}, {TextureBinding{"cover", 1}}};
  return s;
}

// pathOffset ends at byte 24, rounded up to 32.
const ShaderSources& StencilVert() {
  static const ShaderSources s{"stencil.vert",
                               RUVO_SHADER_TEXTS(stencilVert),
                               {{"corner", 0, "TEXCOORD", 0, DataTypeFloat, 1},
                                {"maxy", 1, "TEXCOORD", 1, DataTypeFloat, 1},
                                {"from", 2, "TEXCOORD", 2, DataTypeFloat, 2},
                                {"ctrl", 3, "TEXCOORD", 3, DataTypeFloat, 2},
                                {"to", 4, "TEXCOORD", 4, DataTypeFloat, 2}},
                               UniformsReflection{{f("transform", 4, 0), f("pathOffset", 2, 16)}, 32},
                               {}};
  return s;
}

const ShaderSources& StencilFrag() {
  static const ShaderSources s{"stencil.frag", RUVO_SHADER_TEXTS(stencilFrag), {}, {}, {}};
  return s;
}

// Takes the same two inputs as blit and cover, so a change to quadInputs reaches this stage too.
const ShaderSources& IntersectVert() {
  static const ShaderSources s{"intersect.vert",
                               RUVO_SHADER_TEXTS(intersectVert),
                               quadInputs(),
                               UniformsReflection{{f("uvTransform", 4, 0), f("subUVTransform", 4, 16)}, 32},
                               {}};
  return s;
}

const ShaderSources& IntersectFrag() {
  static const ShaderSources s{
      "intersect.frag", RUVO_SHADER_TEXTS(intersectFrag), {}, {}, {TextureBinding{"cover", 0}}};
  return s;
}

// fbo ends at 36, rounded up to 48; the inputs' 2 + 4 + 2 floats make the 32-byte vertex.
const ShaderSources& TrianglesVert() {
  static const ShaderSources s{
      "triangles.vert",
      RUVO_SHADER_TEXTS(trianglesVert),
      {{"pos", 0, "TEXCOORD", 0, DataTypeFloat, 2},
       {"color", 1, "TEXCOORD", 1, DataTypeFloat, 4},
       {"edge", 2, "TEXCOORD", 2, DataTypeFloat, 2}},
      UniformsReflection{{f("transform", 4, 0), f("clipRect", 4, 16), f("fbo", 1, 32)}, 48},
      {}};
  return s;
}

const ShaderSources& TrianglesFrag() {
  static const ShaderSources s{"triangles.frag", RUVO_SHADER_TEXTS(trianglesFrag), {}, {}, {}};
  return s;
}

}  // namespace ruvo::gpu::shaders
