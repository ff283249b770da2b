/*
 * Carries out the typed calls of Functions through the Procs table and builds shaders and programs
 * on top of them. NewFunctions fills one process-wide table on its first call, by way of the
 * platform's loader and LoadProcs, and the Functions it returns point at that table. Number
 * queries pass through scratch arrays in the Functions object and come back as copies, so a later
 * query does not disturb an earlier result. CreateProgram compiles both shaders with CreateShader
 * before it binds attributes and links.
 */
#include "ruvo/internal/gl/gl.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::internal::gl {

// Loads the platform's GL library into `out` (gl_linux.cpp, gl_windows.cpp).
base::Result<void> loadGLESv2Procs(Procs* out);

namespace {

// A zero-terminated copy of `name`, on the stack when it fits.
template <typename F>
auto withCString(std::string_view name, F&& f) {
  // A name of up to 31 characters fits here with its zero; one of 32 takes the heap copy below.
  // Either copy is gone once this returns, so f must not keep the pointer.
  char small[32];
  if (name.size() < sizeof(small)) {
    std::memcpy(small, name.data(), name.size());
    small[name.size()] = 0;
    return f(small);
  }
  std::string big(name);
  return f(big.c_str());
}

}  // namespace

// GL applies the binding at the next link, so this has to come before LinkProgram, as it does in
// CreateProgram.
void Functions::BindAttribLocation(Program p, Attrib a, std::string_view name) {
  withCString(name, [&](const char* n) {
    p_->BindAttribLocation(GLuint(p.V), GLuint(a), n);
    return 0;
  });
}

Buffer Functions::CreateBuffer() {
  // Stays 0 if GL hands out no name, so the returned Buffer then fails Valid(). The other Create
  // methods here work the same way.
  GLuint n = 0;
  p_->GenBuffers(1, &n);
  return Buffer{n};
}

Framebuffer Functions::CreateFramebuffer() {
  GLuint n = 0;
  p_->GenFramebuffers(1, &n);
  return Framebuffer{n};
}

Texture Functions::CreateTexture() {
  GLuint n = 0;
  p_->GenTextures(1, &n);
  return Texture{n};
}

// Goes through an OpenGL ES 3 entry point that LoadProcs may leave null, so callers need
// HasVertexArrays() to be true first.
VertexArray Functions::CreateVertexArray() {
  GLuint n = 0;
  p_->GenVertexArrays(1, &n);
  return VertexArray{n};
}

// GL ignores the name 0 here, so passing a Buffer that is not Valid() has no effect.
void Functions::DeleteBuffer(Buffer b) {
  GLuint n = GLuint(b.V);
  p_->DeleteBuffers(1, &n);
}

void Functions::DeleteFramebuffer(Framebuffer fb) {
  GLuint n = GLuint(fb.V);
  p_->DeleteFramebuffers(1, &n);
}

void Functions::DeleteTexture(Texture t) {
  GLuint n = GLuint(t.V);
  p_->DeleteTextures(1, &n);
}

void Functions::DeleteVertexArray(VertexArray a) {
  GLuint n = GLuint(a.V);
  p_->DeleteVertexArrays(1, &n);
}

int Functions::GetBinding(Enum pname) {
  // A query that GL rejects writes nothing. Clearing the slot makes such a query return 0 instead
  // of the value left by the one before it.
  int32s_[0] = 0;
  p_->GetIntegerv(GLenum(pname), int32s_.data());
  return int32s_[0];
}

// Needs HasIndexedGet(), since the entry point is null on an OpenGL ES 2 driver.
int Functions::GetBindingi(Enum pname, int index) {
  int32s_[0] = 0;
  p_->GetIntegeri_v(GLenum(pname), GLuint(index), int32s_.data());
  return int32s_[0];
}

std::array<int, 4> Functions::GetInteger4(Enum pname) {
  // Enums passed here may yield up to four values; any that GL does not write read as 0.
  int32s_[0] = int32s_[1] = int32s_[2] = int32s_[3] = 0;
  p_->GetIntegerv(GLenum(pname), int32s_.data());
  return {int32s_[0], int32s_[1], int32s_[2], int32s_[3]};
}

float Functions::GetFloat(Enum pname) {
  float32s_[0] = 0;
  p_->GetFloatv(GLenum(pname), float32s_.data());
  return float32s_[0];
}

std::array<float, 4> Functions::GetFloat4(Enum pname) {
  float32s_[0] = float32s_[1] = float32s_[2] = float32s_[3] = 0;
  p_->GetFloatv(GLenum(pname), float32s_.data());
  return {float32s_[0], float32s_[1], float32s_[2], float32s_[3]};
}

int Functions::GetFramebufferAttachmentParameteri(Enum target, Enum attachment, Enum pname) {
  int32s_[0] = 0;
  p_->GetFramebufferAttachmentParameteriv(GLenum(target), GLenum(attachment), GLenum(pname), int32s_.data());
  return int32s_[0];
}

int Functions::GetProgrami(Program p, Enum pname) {
  int32s_[0] = 0;
  p_->GetProgramiv(GLuint(p.V), GLenum(pname), int32s_.data());
  return int32s_[0];
}

std::string Functions::GetProgramInfoLog(Program p) {
  int n = GetProgrami(p, GL_INFO_LOG_LENGTH);
  // No log means no second call; otherwise the reported length is also the size of the buffer that
  // GL may fill.
  if (n <= 0) return "";
  std::string buf(size_t(n), '\0');
  p_->GetProgramInfoLog(GLuint(p.V), n, nullptr, buf.data());
  return buf;
}

int Functions::GetShaderi(Shader s, Enum pname) {
  int32s_[0] = 0;
  p_->GetShaderiv(GLuint(s.V), GLenum(pname), int32s_.data());
  return int32s_[0];
}

std::string Functions::GetShaderInfoLog(Shader s) {
  int n = GetShaderi(s, GL_INFO_LOG_LENGTH);
  if (n <= 0) return "";
  std::string buf(size_t(n), '\0');
  p_->GetShaderInfoLog(GLuint(s.V), n, nullptr, buf.data());
  return buf;
}

std::string Functions::GetString(Enum pname) {
  // The text belongs to GL, so the caller gets a copy. GL returns null for an enum it does not
  // accept or without a current context.
  const GLubyte* s = p_->GetString(GLenum(pname));
  if (s == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(s));
}

// GL answers -1 for a name that is not an active uniform, which is exactly the value that fails
// Uniform::Valid().
Uniform Functions::GetUniformLocation(Program p, std::string_view name) {
  return withCString(name, [&](const char* n) { return Uniform{p_->GetUniformLocation(GLuint(p.V), n)}; });
}

int Functions::GetVertexAttrib(Attrib index, Enum pname) {
  int32s_[0] = 0;
  p_->GetVertexAttribiv(GLuint(index), GLenum(pname), int32s_.data());
  return int32s_[0];
}

uintptr_t Functions::GetVertexAttribPointer(Attrib index, Enum pname) {
  void* ptr = nullptr;
  p_->GetVertexAttribPointerv(GLuint(index), GLenum(pname), &ptr);
  uintptrs_[0] = reinterpret_cast<uintptr_t>(ptr);
  return uintptrs_[0];
}

// Call only when HasInvalidateFramebuffer() is true; the entry point is null otherwise.
void Functions::InvalidateFramebuffer(Enum target, Enum attachment) {
  GLenum a = GLenum(attachment);
  p_->InvalidateFramebuffer(GLenum(target), 1, &a);
}

void Functions::ShaderSource(Shader s, std::string_view src) {
  const GLchar* text = src.data();
  // With an explicit length GL does not look for a terminating zero, so src may be a slice of a
  // longer text.
  GLint len = GLint(src.size());
  p_->ShaderSource(GLuint(s.V), 1, &text, &len);
}

void Functions::TexSubImage2D(Enum target, int level, int x, int y, int w, int h, Enum format, Enum ty,
                              std::span<const uint8_t> data) {
  // An empty span can carry a null pointer, which GL would not treat as "no data" here, so the
  // call stops the program first. The size is not compared with w, h and format: enough bytes are
  // the caller's duty.
  if (data.empty()) fatal::Fatal("gl: TexSubImage2D without data");
  p_->TexSubImage2D(GLenum(target), level, x, y, w, h, GLenum(format), GLenum(ty), data.data());
}

base::Result<void> LoadProcs(Procs* out, std::string_view library,
                             const std::function<void*(const char* name, std::string* why)>& lookup) {
  // Filled locally and copied to *out at the end, so a failed load leaves *out as it was.
  Procs p;
  std::string why;
// Expands once per entry in RUVO_GL_PROCS. The reason is cleared before each lookup so that an
// error cannot carry the text of an earlier, tolerated miss; an entry marked es3 may end up null,
// and the Has methods test for that.
#define RUVO_GL_LOAD(name, ret, params, es3)                                                           \
  {                                                                                                    \
    why.clear();                                                                                       \
    void* sym = lookup("gl" #name, &why);                                                              \
    if (sym == nullptr && !(es3)) {                                                                    \
      base::Error cause(why.empty() ? std::string("symbol not found") : why);                          \
      return base::Fail(base::Error::WithCause(                                                        \
          fmt::format("failed to locate {} in {}: {}", "gl" #name, library, cause.message()), cause)); \
    }                                                                                                  \
    p.name = reinterpret_cast<ret(RUVO_GL_APIENTRY*) params>(sym);                                     \
  }
  RUVO_GL_PROCS(RUVO_GL_LOAD)
#undef RUVO_GL_LOAD
  *out = p;
  return base::Ok();
}

base::Result<Functions> NewFunctions(void* ctx, bool /*forceES*/) {
  if (ctx != nullptr) fatal::Fatal("non-nil context");
  // Static because the returned Functions keep a pointer to the table, which must outlive them.
  static Procs procs;
  static std::once_flag once;
  static base::Result<void> outcome;
  // Concurrent first callers wait here until the load is done, so none sees a half-filled table. A
  // failure is not retried.
  std::call_once(once, [] { outcome = loadGLESv2Procs(&procs); });
  if (!outcome) return base::Fail(outcome.error());
  return Functions(&procs);
}

base::Result<std::pair<Version, bool>> ParseGLVersion(std::string_view glVer) {
  // sscanf needs a terminating zero, which a string_view does not promise.
  std::string s(glVer);
  int major = 0, minor = 0;
  // Both numbers must be read, so "OpenGL ES" alone does not match. "OpenGL ES 3.2 NVIDIA" gives
  // {3, 2}, and the rest of the text is ignored.
  if (std::sscanf(s.c_str(), "OpenGL ES %d.%d", &major, &minor) == 2) {
    return std::pair{Version{major, minor}, true};
  }
  if (std::sscanf(s.c_str(), "WebGL %d.%d", &major, &minor) == 2) {
    // WebGL 1 is OpenGL ES 2, WebGL 2 is OpenGL ES 3.
    return std::pair{Version{major + 1, minor}, true};
  }
  // Desktop GL starts straight with the number: "4.6.0" gives {4, 6} and false for gles.
  if (std::sscanf(s.c_str(), "%d.%d", &major, &minor) == 2) {
    return std::pair{Version{major, minor}, false};
  }
  return base::Fail(base::Errorf("failed to parse OpenGL ES version ({})", glVer));
}

// On success the caller owns the shader and must delete it; on failure nothing is left behind.
base::Result<Shader> CreateShader(Functions& f, Enum typ, std::string_view src) {
  Shader sh = f.CreateShader(typ);
  if (!sh.Valid()) return base::Fail("glCreateShader failed");
  f.ShaderSource(sh, src);
  f.CompileShader(sh);
  if (f.GetShaderi(sh, GL_COMPILE_STATUS) == 0) {
    // The log has to be read before the shader that holds it is deleted.
    std::string log = f.GetShaderInfoLog(sh);
    f.DeleteShader(sh);
    return base::Fail(base::Errorf("shader compilation failed: {}", base::TrimASCIISpace(log)));
  }
  return sh;
}

base::Result<Program> CreateProgram(Functions& f, std::string_view vsSrc, std::string_view fsSrc,
                                    std::span<const std::string_view> attribs) {
  auto vs = CreateShader(f, GL_VERTEX_SHADER, vsSrc);
  if (!vs) return base::Fail(vs.error());
  auto fs = CreateShader(f, GL_FRAGMENT_SHADER, fsSrc);
  if (!fs) {
    // The guard below does not exist yet, so the vertex shader is deleted by hand.
    f.DeleteShader(*vs);
    return base::Fail(fs.error());
  }
  // Attached shaders live on inside the program; ours go either way.
  struct deleter {
    Functions& f;
    Shader a, b;
    // Runs on every return past this point, whether creating or linking the program failed or all
    // went well.
    ~deleter() {
      f.DeleteShader(a);
      f.DeleteShader(b);
    }
  } del{f, *vs, *fs};
  Program prog = f.CreateProgram();
  if (!prog.Valid()) return base::Fail("glCreateProgram failed");
  f.AttachShader(prog, *vs);
  f.AttachShader(prog, *fs);
  // The index in attribs becomes the location: with {"pos", "uv"}, pos is 0 and uv is 1. Linking
  // fixes the locations, so this must come first.
  for (size_t i = 0; i < attribs.size(); ++i) f.BindAttribLocation(prog, Attrib(i), attribs[i]);
  f.LinkProgram(prog);
  if (f.GetProgrami(prog, GL_LINK_STATUS) == 0) {
    std::string log = f.GetProgramInfoLog(prog);
    f.DeleteProgram(prog);
    return base::Fail(base::Errorf("program link failed: {}", base::TrimASCIISpace(log)));
  }
  return prog;
}

}  // namespace ruvo::internal::gl
