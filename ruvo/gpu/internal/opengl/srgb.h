// The frame's own framebuffer: for OpenGL ES windows a frame is drawn into
// an sRGB texture that keeps it for the next frame, and copied to the output
// by a shader that applies the sRGB encoding where the output stores linear
// values.
#pragma once

#include <memory>

#include "base/error.h"
#include "ruvo/gpu/internal/opengl/state.h"
#include "ruvo/image/image.h"

namespace ruvo::gpu::internal::opengl {

struct textureTriple {
  gl::Enum internalFormat = 0;
  gl::Enum format = 0;
  gl::Enum typ = 0;
  bool operator==(const textureTriple&) const = default;
};

class SRGBFBO {
 public:
  // A framebuffer and its texture, without storage yet. `f` and `state` must
  // outlive it.
  static base::Result<std::unique_ptr<SRGBFBO>> New(gl::Functions* f, glState* state);

  // Sizes the texture to `viewport` when it differs from the current size.
  base::Result<void> Refresh(image::Point viewport);
  // Whether the copy encodes: the output stores linear values.
  void setEncode(bool on) { encode_ = on; }
  // Copies `area` of the frame (in framebuffer pixels, row 0 at the bottom)
  // onto the same pixels of the framebuffer that the caller has bound.
  void Blit(image::Rectangle area);
  void Release();

  gl::Framebuffer framebuffer() const { return fbo_; }
  textureTriple format() const { return format_; }
  image::Point size() const { return viewport_; }

 private:
  SRGBFBO() = default;

  gl::Functions* c_ = nullptr;
  glState* state_ = nullptr;
  image::Point viewport_;
  gl::Framebuffer fbo_;
  gl::Texture tex_;
  bool blitted_ = false;
  bool encode_ = true;
  gl::Buffer quad_;
  image::Rectangle quadArea_;  // what quad_ covers
  gl::Program prog_, copyProg_;
  textureTriple format_;
};

}  // namespace ruvo::gpu::internal::opengl
