// The OpenGL ES entry points and small helpers for the GPU back end: typed
// object names, thin call wrappers that read query results without
// allocating, shader and program building with readable errors, and parsing
// of the GL version text.
//
// The GL library is opened at run time on first use (libGLESv2.so.2 through
// dlopen on Linux, libGLESv2.dll on Windows) and never closed; nothing is
// linked at build time. A Functions value is used on the thread whose GL
// context is current; the one-time load is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ruvo/internal/gl/constants.h"
#include "ruvo/internal/gl/procs.h"

namespace ruvo::internal::gl {

// GL object names. Valid when not 0.
template <typename Tag>
struct Name {
  uint64_t V = 0;
  constexpr bool Valid() const { return V != 0; }
  constexpr bool operator==(const Name&) const = default;
};
using Buffer = Name<struct BufferTag>;
using Framebuffer = Name<struct FramebufferTag>;
using Program = Name<struct ProgramTag>;
using Shader = Name<struct ShaderTag>;
using Texture = Name<struct TextureTag>;
using VertexArray = Name<struct VertexArrayTag>;
using Object = Name<struct ObjectTag>;

// A uniform location; valid when not -1.
struct Uniform {
  int64_t V = -1;
  constexpr bool Valid() const { return V != -1; }
};

using Attrib = uint64_t;

struct Version {
  int Major = 0;
  int Minor = 0;
  constexpr bool operator==(const Version&) const = default;
};

// The handle through which the back end calls GL.
class Functions {
 public:
  // Over an explicit table (tests use a fake one).
  explicit Functions(const Procs* procs) : p_(procs) {}

  const Procs& procs() const { return *p_; }

  void ActiveTexture(Enum texture) { p_->ActiveTexture(GLenum(texture)); }
  void AttachShader(Program p, Shader s) { p_->AttachShader(GLuint(p.V), GLuint(s.V)); }
  void BindAttribLocation(Program p, Attrib a, std::string_view name);
  void BindBuffer(Enum target, Buffer b) { p_->BindBuffer(GLenum(target), GLuint(b.V)); }
  void BindBufferBase(Enum target, int index, Buffer b) {
    p_->BindBufferBase(GLenum(target), GLuint(index), GLuint(b.V));
  }
  void BindFramebuffer(Enum target, Framebuffer fb) { p_->BindFramebuffer(GLenum(target), GLuint(fb.V)); }
  void BindTexture(Enum target, Texture t) { p_->BindTexture(GLenum(target), GLuint(t.V)); }
  void BindVertexArray(VertexArray a) { p_->BindVertexArray(GLuint(a.V)); }
  void BlendFuncSeparate(Enum srcRGB, Enum dstRGB, Enum srcA, Enum dstA) {
    p_->BlendFuncSeparate(GLenum(srcRGB), GLenum(dstRGB), GLenum(srcA), GLenum(dstA));
  }
  // Empty data only sizes the buffer.
  void BufferData(Enum target, int64_t size, Enum usage, std::span<const uint8_t> data) {
    p_->BufferData(GLenum(target), GLsizeiptr(size), data.empty() ? nullptr : data.data(), GLenum(usage));
  }
  // Does nothing for empty src.
  void BufferSubData(Enum target, int64_t offset, std::span<const uint8_t> src) {
    if (src.empty()) return;
    p_->BufferSubData(GLenum(target), GLintptr(offset), GLsizeiptr(src.size()), src.data());
  }
  Enum CheckFramebufferStatus(Enum target) { return p_->CheckFramebufferStatus(GLenum(target)); }
  void Clear(Enum mask) { p_->Clear(GLbitfield(mask)); }
  void ClearColor(float r, float g, float b, float a) { p_->ClearColor(r, g, b, a); }
  void CompileShader(Shader s) { p_->CompileShader(GLuint(s.V)); }
  Buffer CreateBuffer();
  Framebuffer CreateFramebuffer();
  Program CreateProgram() { return Program{p_->CreateProgram()}; }
  Shader CreateShader(Enum ty) { return Shader{p_->CreateShader(GLenum(ty))}; }
  Texture CreateTexture();
  VertexArray CreateVertexArray();
  void DeleteBuffer(Buffer b);
  void DeleteFramebuffer(Framebuffer fb);
  void DeleteProgram(Program p) { p_->DeleteProgram(GLuint(p.V)); }
  void DeleteShader(Shader s) { p_->DeleteShader(GLuint(s.V)); }
  void DeleteTexture(Texture t);
  void DeleteVertexArray(VertexArray a);
  void Disable(Enum cap) { p_->Disable(GLenum(cap)); }
  void DisableVertexAttribArray(Attrib a) { p_->DisableVertexAttribArray(GLuint(a)); }
  void DrawArrays(Enum mode, int first, int count) { p_->DrawArrays(GLenum(mode), first, count); }
  void DrawElements(Enum mode, int count, Enum ty, int64_t offset) {
    p_->DrawElements(GLenum(mode), count, GLenum(ty), reinterpret_cast<const void*>(uintptr_t(offset)));
  }
  void Enable(Enum cap) { p_->Enable(GLenum(cap)); }
  void EnableVertexAttribArray(Attrib a) { p_->EnableVertexAttribArray(GLuint(a)); }
  void Finish() { p_->Finish(); }
  void FramebufferTexture2D(Enum target, Enum attachment, Enum texTarget, Texture t, int level) {
    p_->FramebufferTexture2D(GLenum(target), GLenum(attachment), GLenum(texTarget), GLuint(t.V), level);
  }
  void GenerateMipmap(Enum target) { p_->GenerateMipmap(GLenum(target)); }
  Enum GetError() { return p_->GetError(); }
  // glGetIntegerv into the scratch array; the first value.
  int GetBinding(Enum pname);
  // glGetIntegeri_v into the scratch array; the first value.
  int GetBindingi(Enum pname, int index);
  int GetInteger(Enum pname) { return GetBinding(pname); }
  std::array<int, 4> GetInteger4(Enum pname);
  float GetFloat(Enum pname);
  std::array<float, 4> GetFloat4(Enum pname);
  int GetFramebufferAttachmentParameteri(Enum target, Enum attachment, Enum pname);
  int GetProgrami(Program p, Enum pname);
  std::string GetProgramInfoLog(Program p);
  int GetShaderi(Shader s, Enum pname);
  std::string GetShaderInfoLog(Shader s);
  // The text, or "" for a null result.
  std::string GetString(Enum pname);
  Uniform GetUniformLocation(Program p, std::string_view name);
  int GetVertexAttrib(Attrib index, Enum pname);
  int GetVertexAttribBinding(Attrib index, Enum pname) { return GetVertexAttrib(index, pname); }
  uintptr_t GetVertexAttribPointer(Attrib index, Enum pname);
  // Whether the driver has this OpenGL ES 3 entry point.
  bool HasInvalidateFramebuffer() const { return p_->InvalidateFramebuffer != nullptr; }
  bool HasTexStorage2D() const { return p_->TexStorage2D != nullptr; }
  bool HasVertexArrays() const { return p_->BindVertexArray != nullptr; }
  bool HasIndexedGet() const { return p_->GetIntegeri_v != nullptr; }
  void InvalidateFramebuffer(Enum target, Enum attachment);
  bool IsEnabled(Enum cap) { return p_->IsEnabled(GLenum(cap)) == 1; }
  void LinkProgram(Program p) { p_->LinkProgram(GLuint(p.V)); }
  void PixelStorei(Enum pname, int param) { p_->PixelStorei(GLenum(pname), param); }
  void ReadPixels(int x, int y, int w, int h, Enum format, Enum ty, void* data) {
    p_->ReadPixels(x, y, w, h, GLenum(format), GLenum(ty), data);
  }
  // One source string passed with its length.
  void ShaderSource(Shader s, std::string_view src);
  void TexImage2D(Enum target, int level, Enum internalFormat, int w, int h, Enum format, Enum ty) {
    p_->TexImage2D(GLenum(target), level, GLint(internalFormat), w, h, 0, GLenum(format), GLenum(ty),
                   nullptr);
  }
  void TexStorage2D(Enum target, int levels, Enum internalFormat, int w, int h) {
    p_->TexStorage2D(GLenum(target), levels, GLenum(internalFormat), w, h);
  }
  // `data` must not be empty.
  void TexSubImage2D(Enum target, int level, int x, int y, int w, int h, Enum format, Enum ty,
                     std::span<const uint8_t> data);
  void TexParameteri(Enum target, Enum pname, int v) { p_->TexParameteri(GLenum(target), GLenum(pname), v); }
  void Uniform1f(Uniform u, float v) { p_->Uniform1f(GLint(u.V), v); }
  void Uniform1i(Uniform u, int v) { p_->Uniform1i(GLint(u.V), v); }
  void Uniform2f(Uniform u, float v0, float v1) { p_->Uniform2f(GLint(u.V), v0, v1); }
  void Uniform3f(Uniform u, float v0, float v1, float v2) { p_->Uniform3f(GLint(u.V), v0, v1, v2); }
  void Uniform4f(Uniform u, float v0, float v1, float v2, float v3) {
    p_->Uniform4f(GLint(u.V), v0, v1, v2, v3);
  }
  void UseProgram(Program p) { p_->UseProgram(GLuint(p.V)); }
  void VertexAttribPointer(Attrib a, int size, Enum ty, bool normalized, int stride, uintptr_t offset) {
    p_->VertexAttribPointer(GLuint(a), size, GLenum(ty), normalized ? 1 : 0, stride,
                            reinterpret_cast<const void*>(offset));
  }
  void Viewport(int x, int y, int w, int h) { p_->Viewport(x, y, w, h); }
  void Scissor(int x, int y, int w, int h) { p_->Scissor(x, y, w, h); }

 private:
  const Procs* p_;
  // Out-parameters of glGet… queries, so that a query allocates nothing.
  std::array<int32_t, 100> int32s_{};
  std::array<float, 100> float32s_{};
  std::array<uintptr_t, 100> uintptrs_{};
};

// The entry points of the process's GL library. `ctx` must be null (the entry
// points are process-wide); `forceES` has no effect. The first call loads the
// library; its outcome is kept, and every later call returns the same error.
base::Result<Functions> NewFunctions(void* ctx, bool forceES);

// Looks up every entry point through `lookup` (null when absent, with the
// reason in `why`). A missing OpenGL ES 3 entry point stays null; the first
// missing other one fails with "failed to locate <name> in <library>: <why>".
base::Result<void> LoadProcs(Procs* out, std::string_view library,
                             const std::function<void*(const char* name, std::string* why)>& lookup);

// (version, gles) from a GL_VERSION text: "OpenGL ES 3.0 ...", "WebGL 1.0"
// (which is ES 2) or "4.6.0 ...".
base::Result<std::pair<Version, bool>> ParseGLVersion(std::string_view glVer);

base::Result<Shader> CreateShader(Functions& f, Enum typ, std::string_view src);
// A program of the two shaders with attribute i bound to attribs[i].
base::Result<Program> CreateProgram(Functions& f, std::string_view vsSrc, std::string_view fsSrc,
                                    std::span<const std::string_view> attribs);

}  // namespace ruvo::internal::gl
