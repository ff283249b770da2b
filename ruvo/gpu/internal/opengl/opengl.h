// The GPU device on OpenGL ES 2.0 and later, and on desktop OpenGL 3.2 and
// later (GLSL 1.50 shaders, a vertex array object, GL_FRAMEBUFFER_SRGB). Every
// GL state change goes through the state cache (state.h); an OpenGL ES output
// that does not encode sRGB by itself gets the emulated sRGB framebuffer
// (srgb.h).
//
// GL state touched: framebuffer bindings, the current program, 2D textures on
// units 0 and 1 and the active unit, array and element buffers, vertex
// attributes 0 to 4, blending (enable and factors), clear colour, viewport,
// the row lengths of pixel transfers and, on desktop GL, GL_FRAMEBUFFER_SRGB
// and the vertex array. On a shared context all of it is read at BeginFrame
// and put back at EndFrame.
//
// Linking this library registers the back end as driver::NewOpenGLDevice.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "ruvo/gpu/internal/driver/driver.h"

namespace ruvo::gpu::internal::opengl {

// The device for the GL context current on the calling thread.
base::Result<std::unique_ptr<driver::Device>> newOpenGLDevice(const driver::OpenGL& api);

// The GL min filter of a texture asked for with `min`, when it can (`levels`)
// or cannot hold its mipmap levels: OpenGL ES 2 cannot, and under a mipmap
// filter a texture without its levels is incomplete and samples black.
uint32_t textureMinFilter(driver::TextureFilter min, bool levels);

}  // namespace ruvo::gpu::internal::opengl
