// The GL state cache: a mirror of the bindings and settings the back end
// touches, so that a call that would change nothing is skipped. On a context
// shared with other code it is also the record of the host's state, read at
// frame start and put back at frame end. One per back end; one thread.
#pragma once

#include <array>
#include <cstdint>

#include "ruvo/internal/gl/gl.h"

namespace ruvo::gpu::internal::opengl {

namespace gl = ruvo::internal::gl;

// What the context supports, for the parts of the state that only some
// versions have.
struct glFeatures {
  bool desktop = false;
  bool es3 = false;   // OpenGL ES 3 or later, or desktop
  bool es31 = false;  // OpenGL ES 3.1 or later, or desktop
};

glFeatures featuresFor(gl::Version ver, bool gles);

struct vertAttribState {
  gl::Buffer obj;
  bool enabled = false;
  int size = 0;
  gl::Enum typ = 0;
  bool normalized = false;
  int stride = 0;
  uintptr_t offset = 0;
  bool operator==(const vertAttribState&) const = default;
};

class glState {
 public:
  static constexpr int kAttribs = 5;
  static constexpr int kTexUnits = 2;

  void activeTexture(gl::Functions& f, gl::Enum unit);
  void bindTexture(gl::Functions& f, int unit, gl::Texture t);
  void bindVertexArray(gl::Functions& f, gl::VertexArray a);
  void bindFramebuffer(gl::Functions& f, gl::Enum target, gl::Framebuffer fbo);
  void bindBuffer(gl::Functions& f, gl::Enum target, gl::Buffer buf);
  void bindBufferBase(gl::Functions& f, gl::Enum target, int index, gl::Buffer buf);
  void useProgram(gl::Functions& f, gl::Program p);
  void pixelStorei(gl::Functions& f, gl::Enum pname, int v);
  void setClearColor(gl::Functions& f, float r, float g, float b, float a);
  void setViewport(gl::Functions& f, int x, int y, int w, int h);
  void setScissor(gl::Functions& f, int x, int y, int w, int h);
  void setBlendFuncSeparate(gl::Functions& f, gl::Enum srcRGB, gl::Enum dstRGB, gl::Enum srcA, gl::Enum dstA);
  void set(gl::Functions& f, gl::Enum cap, bool enable);
  void setVertexAttribArray(gl::Functions& f, int index, bool enabled);
  // Always reaches GL.
  void vertexAttribPointer(gl::Functions& f, gl::Buffer buf, int index, int size, gl::Enum typ,
                           bool normalized, int stride, uintptr_t offset);

  // Deleting through the cache drops the bindings that name the object.
  void deleteFramebuffer(gl::Functions& f, gl::Framebuffer fbo);
  void deleteBuffer(gl::Functions& f, gl::Buffer b);
  void deleteProgram(gl::Functions& f, gl::Program p);
  void deleteVertexArray(gl::Functions& f, gl::VertexArray a);
  void deleteTexture(gl::Functions& f, gl::Texture t);

  // Puts `saved` back through the cached operations.
  void restoreState(gl::Functions& f, const glState& saved, glFeatures feats);

  bool operator==(const glState&) const = default;

  gl::Framebuffer drawFBO, readFBO;
  std::array<vertAttribState, kAttribs> vertAttribs{};
  gl::Program prog;
  struct texUnitState {
    gl::Enum active = 0;
    std::array<gl::Texture, kTexUnits> binds{};
    bool operator==(const texUnitState&) const = default;
  } texUnits;
  gl::Buffer arrayBuf, elemBuf, uniBuf, storeBuf;
  std::array<gl::Buffer, 2> uniBufs{};
  std::array<gl::Buffer, 4> storeBufs{};
  gl::VertexArray vertArray;
  bool srgb = false;
  struct blendState {
    bool enable = false;
    gl::Enum srcRGB = 0, dstRGB = 0, srcA = 0, dstA = 0;
    bool operator==(const blendState&) const = default;
  } blend;
  std::array<float, 4> clearColor{};
  std::array<int, 4> viewport{};
  bool scissorTest = false;
  std::array<int, 4> scissor{};
  int unpack_row_length = 0;
  int pack_row_length = 0;
};

// The current GL state, read from GL.
glState queryState(gl::Functions& f, glFeatures feats);

}  // namespace ruvo::gpu::internal::opengl
