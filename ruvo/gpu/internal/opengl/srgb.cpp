/*
 * Keeps a frame in an offscreen texture and copies a rectangle of it to another framebuffer with a
 * shader. New picks the texture format and makes the GL objects, Refresh gives the texture its
 * storage, and Blit draws the textured rectangle. Refresh has to succeed before the first Blit,
 * which clips to the size Refresh recorded. Binds go through the shared glState, so that its
 * record keeps matching the context.
 */
#include "ruvo/gpu/internal/opengl/srgb.h"

#include <array>
#include <cstring>

#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::gpu::internal::opengl {

using namespace gl;

namespace {

constexpr std::string_view kBlitVert = R"(#version 100
attribute vec2 pos;
attribute vec2 uv;
varying vec2 vUV;
void main() {
  gl_Position = vec4(pos, 0, 1);
  vUV = uv;
}
)";

// Sampling an sRGB texture yields linear values, so they are encoded again here. step gives 0 or 1
// per channel, which makes mix choose a branch rather than blend: 0.002 takes the linear one and
// becomes about 0.026, 0.5 takes the power curve and becomes about 0.735. Alpha is not encoded.
constexpr std::string_view kBlitFrag = R"(#version 100
precision mediump float;
uniform sampler2D tex;
varying vec2 vUV;
vec3 sRGBFromLinear(vec3 c) {
  vec3 lo = c * 12.92;
  vec3 hi = 1.055 * pow(c, vec3(0.41666)) - 0.055;
  return mix(lo, hi, step(vec3(0.0031308), c));
}
void main() {
  vec4 c = texture2D(tex, vUV);
  gl_FragColor = vec4(sRGBFromLinear(c.rgb), c.a);
}
)";

constexpr std::string_view kCopyFrag = R"(#version 100
precision mediump float;
uniform sampler2D tex;
varying vec2 vUV;
void main() {
  gl_FragColor = texture2D(tex, vUV);
}
)";

// Compares whole space-separated words, because a plain substring search would also accept a
// longer extension name that merely starts with the wanted one. For the last word sp is npos and
// substr takes the rest.
bool hasExtension(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t sp = list.find(' ');
    if (list.substr(0, sp) == name) return true;
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<SRGBFBO>> SRGBFBO::New(Functions* f, glState* state) {
  auto ver = ParseGLVersion(f->GetString(GL_VERSION));
  if (!ver) return base::Fail(ver.error());
  std::unique_ptr<SRGBFBO> s(new SRGBFBO());
  s->c_ = f;
  s->state_ = state;
  if (ver->first.Major >= 3) {
    s->format_ = {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
  } else if (hasExtension(f->GetString(GL_EXTENSIONS), "GL_EXT_sRGB")) {
    // OpenGL ES 2 wants the internal format and the pixel format to be equal, hence the same
    // constant twice.
    s->format_ = {GL_SRGB_ALPHA_EXT, GL_SRGB_ALPHA_EXT, GL_UNSIGNED_BYTE};
  } else {
    // Linear storage: the copy still encodes, at the cost of precision in the
    // darks.
    s->format_ = {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE};
  }
  s->fbo_ = f->CreateFramebuffer();
  s->tex_ = f->CreateTexture();
  state->bindTexture(*f, 0, s->tex_);
  // Frame sizes are rarely powers of two, and OpenGL ES 2 samples such textures only with clamped
  // edges and a filter without mipmaps. The default minifying filter uses mipmaps, which this
  // texture never gets.
  f->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, int(GL_CLAMP_TO_EDGE));
  f->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, int(GL_CLAMP_TO_EDGE));
  f->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, int(GL_NEAREST));
  f->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, int(GL_NEAREST));
  return s;
}

base::Result<void> SRGBFBO::Refresh(image::Point viewport) {
  if (viewport.X == 0 || viewport.Y == 0) return base::Fail("srgb: zero-sized framebuffer");
  // An unchanged size returns before any GL call, so callers can't count on Refresh to bind the
  // framebuffer.
  if (viewport == viewport_) return base::Ok();
  viewport_ = viewport;
  Functions& f = *c_;
  state_->bindTexture(f, 0, tex_);
  // No pixels are passed, so after a size change the old frame is gone and the new one must be
  // drawn in full.
  f.TexImage2D(GL_TEXTURE_2D, 0, format_.internalFormat, viewport.X, viewport.Y, format_.format, format_.typ);
  state_->bindFramebuffer(f, GL_FRAMEBUFFER, fbo_);
  f.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
  Enum st = f.CheckFramebufferStatus(GL_FRAMEBUFFER);
  if (st != GL_FRAMEBUFFER_COMPLETE) {
    Enum err = f.GetError();
    return base::Fail(base::Errorf("sRGB framebuffer incomplete ({}x{}), status: {:#x} error: {:x}",
                                   viewport.X, viewport.Y, st, err));
  }
  return base::Ok();
}

void SRGBFBO::Blit(image::Rectangle area) {
  // Positions are relative to the GL viewport, which Blit doesn't set: it must match viewport_ for
  // pixels to line up. The output must be bound too, since Refresh may have left fbo_ bound and a
  // texture can't be sampled while being drawn into.
  area = area.Intersect({{}, viewport_});
  if (area.Empty()) return;
  Functions& f = *c_;
  if (!blitted_) {
    const std::string_view attribs[] = {"pos", "uv"};
    for (auto [dst, frag] : {std::pair{&prog_, kBlitFrag}, std::pair{&copyProg_, kCopyFrag}}) {
      auto prog = CreateProgram(f, kBlitVert, frag, attribs);
      if (!prog) ruvo::internal::fatal::Fatal(prog.error().message());
      *dst = *prog;
      // Uniform1i writes to the program in use, so the program is selected first. The 0 is the
      // texture unit that tex_ is bound to below.
      state_->useProgram(f, *dst);
      f.Uniform1i(f.GetUniformLocation(*dst, "tex"), 0);
    }
    quad_ = f.CreateBuffer();
    // An empty rectangle never equals the non-empty area, which forces the first upload.
    quadArea_ = {};
    blitted_ = true;
  }
  if (area != quadArea_) {
    // The area's corners as positions (-1..1) and texture coordinates (0..1):
    // each output pixel samples its own texel's centre.
    const float w = float(viewport_.X), h = float(viewport_.Y);
    // In a 200x100 frame, the area (50,25)-(150,75) gives u and v from 0.25 to 0.75, and x and y
    // from -0.5 to 0.5.
    const float u0 = float(area.Min.X) / w, u1 = float(area.Max.X) / w;
    const float v0 = float(area.Min.Y) / h, v1 = float(area.Max.Y) / h;
    const float x0 = u0 * 2 - 1, x1 = u1 * 2 - 1, y0 = v0 * 2 - 1, y1 = v1 * 2 - 1;
    // Triangle strip order: top left, top right, bottom left, bottom right, each as x, y, u, v.
    const std::array<float, 16> coords = {x0, y1, u0, v1, x1, y1, u1, v1, x0, y0, u0, v0, x1, y0, u1, v0};
    state_->bindBuffer(f, GL_ARRAY_BUFFER, quad_);
    f.BufferData(GL_ARRAY_BUFFER, sizeof(coords), GL_DYNAMIC_DRAW,
                 {reinterpret_cast<const uint8_t*>(coords.data()), sizeof(coords)});
    quadArea_ = area;
  }
  state_->useProgram(f, encode_ ? prog_ : copyProg_);
  state_->bindTexture(f, 0, tex_);
  // A vertex is four floats, 16 bytes, with the texture coordinates 8 bytes in.
  state_->vertexAttribPointer(f, quad_, 0, 2, GL_FLOAT, false, 16, 0);
  state_->vertexAttribPointer(f, quad_, 1, 2, GL_FLOAT, false, 16, 8);
  state_->setVertexAttribArray(f, 0, true);
  state_->setVertexAttribArray(f, 1, true);
  // The pixels stay: the next frame may draw only what changed over them.
  f.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void SRGBFBO::Release() {
  // A second call does nothing. Refresh and Blit must not follow, as both use c_.
  if (c_ == nullptr) return;
  Functions& f = *c_;
  state_->deleteFramebuffer(f, fbo_);
  state_->deleteTexture(f, tex_);
  // The buffer and programs exist only once Blit has drawn something.
  if (blitted_) {
    state_->deleteBuffer(f, quad_);
    state_->deleteProgram(f, prog_);
    state_->deleteProgram(f, copyProg_);
  }
  c_ = nullptr;
  state_ = nullptr;
}

}  // namespace ruvo::gpu::internal::opengl
