// The OpenGL ES entry points as a table of procedure pointers, declared from
// our own list so that no GL header (and no GL library) is needed to build.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
// GL entry points on 32-bit Windows use stdcall, where the called function pops its own arguments.
// A pointer declared without it would assume the default convention and leave the stack unbalanced
// after a call. 64-bit Windows also defines _WIN32 but has no separate stdcall, hence the second
// test, and there, as on other platforms, the macro is empty. The macro stands inside the pointer
// declarator, before the star, so function pointer types declared elsewhere for the same entry
// points need it in the same place.
#define RUVO_GL_APIENTRY __stdcall
#else
#define RUVO_GL_APIENTRY
#endif

namespace ruvo::internal::gl {

using GLenum = unsigned int;
using GLboolean = unsigned char;
using GLbitfield = unsigned int;
using GLint = int;
using GLuint = unsigned int;
using GLsizei = int;
using GLfloat = float;
using GLchar = char;
using GLubyte = unsigned char;
using GLintptr = std::ptrdiff_t;
using GLsizeiptr = std::ptrdiff_t;

// X(name, return type, parameter list, needs OpenGL ES 3): every entry point
// the toolkit may call. Those that only OpenGL ES 3 defines are optional, so
// that an OpenGL ES 2 driver still loads and the back end takes its ES 2 paths.
#define RUVO_GL_PROCS(X)                                                                                    \
  X(ActiveTexture, void, (GLenum texture), false)                                                           \
  X(AttachShader, void, (GLuint program, GLuint shader), false)                                             \
  X(BeginQuery, void, (GLenum target, GLuint id), true)                                                     \
  X(BindAttribLocation, void, (GLuint program, GLuint index, const GLchar* name), false)                    \
  X(BindBuffer, void, (GLenum target, GLuint buffer), false)                                                \
  X(BindBufferBase, void, (GLenum target, GLuint index, GLuint buffer), true)                               \
  X(BindFramebuffer, void, (GLenum target, GLuint framebuffer), false)                                      \
  X(BindRenderbuffer, void, (GLenum target, GLuint renderbuffer), false)                                    \
  X(BindTexture, void, (GLenum target, GLuint texture), false)                                              \
  X(BindVertexArray, void, (GLuint array), true)                                                            \
  X(BlendEquation, void, (GLenum mode), false)                                                              \
  X(BlendFuncSeparate, void, (GLenum srcRGB, GLenum dstRGB, GLenum srcA, GLenum dstA), false)               \
  X(BufferData, void, (GLenum target, GLsizeiptr size, const void* data, GLenum usage), false)              \
  X(BufferSubData, void, (GLenum target, GLintptr offset, GLsizeiptr size, const void* data), false)        \
  X(CheckFramebufferStatus, GLenum, (GLenum target), false)                                                 \
  X(Clear, void, (GLbitfield mask), false)                                                                  \
  X(ClearColor, void, (GLfloat r, GLfloat g, GLfloat b, GLfloat a), false)                                  \
  X(ClearDepthf, void, (GLfloat d), false)                                                                  \
  X(DeleteQueries, void, (GLsizei n, const GLuint* ids), true)                                              \
  X(DeleteVertexArrays, void, (GLsizei n, const GLuint* arrays), true)                                      \
  X(CompileShader, void, (GLuint shader), false)                                                            \
  X(CopyTexSubImage2D, void,                                                                                \
    (GLenum target, GLint level, GLint xoff, GLint yoff, GLint x, GLint y, GLsizei w, GLsizei h), false)    \
  X(GenerateMipmap, void, (GLenum target), false)                                                           \
  X(GenBuffers, void, (GLsizei n, GLuint * buffers), false)                                                 \
  X(GenFramebuffers, void, (GLsizei n, GLuint * framebuffers), false)                                       \
  X(GenVertexArrays, void, (GLsizei n, GLuint * arrays), true)                                              \
  X(GetUniformBlockIndex, GLuint, (GLuint program, const GLchar* name), true)                               \
  X(CreateProgram, GLuint, (), false)                                                                       \
  X(GenRenderbuffers, void, (GLsizei n, GLuint * renderbuffers), false)                                     \
  X(CreateShader, GLuint, (GLenum type), false)                                                             \
  X(GenTextures, void, (GLsizei n, GLuint * textures), false)                                               \
  X(DeleteBuffers, void, (GLsizei n, const GLuint* buffers), false)                                         \
  X(DeleteFramebuffers, void, (GLsizei n, const GLuint* framebuffers), false)                               \
  X(DeleteProgram, void, (GLuint program), false)                                                           \
  X(DeleteShader, void, (GLuint shader), false)                                                             \
  X(DeleteRenderbuffers, void, (GLsizei n, const GLuint* renderbuffers), false)                             \
  X(DeleteTextures, void, (GLsizei n, const GLuint* textures), false)                                       \
  X(DepthFunc, void, (GLenum func), false)                                                                  \
  X(DepthMask, void, (GLboolean flag), false)                                                               \
  X(DisableVertexAttribArray, void, (GLuint index), false)                                                  \
  X(Disable, void, (GLenum cap), false)                                                                     \
  X(DrawArrays, void, (GLenum mode, GLint first, GLsizei count), false)                                     \
  X(DrawElements, void, (GLenum mode, GLsizei count, GLenum type, const void* indices), false)              \
  X(Enable, void, (GLenum cap), false)                                                                      \
  X(EnableVertexAttribArray, void, (GLuint index), false)                                                   \
  X(EndQuery, void, (GLenum target), true)                                                                  \
  X(Finish, void, (), false)                                                                                \
  X(Flush, void, (), false)                                                                                 \
  X(FramebufferRenderbuffer, void, (GLenum target, GLenum attachment, GLenum rbtarget, GLuint rb), false)   \
  X(FramebufferTexture2D, void,                                                                             \
    (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level), false)               \
  X(GenQueries, void, (GLsizei n, GLuint * ids), true)                                                      \
  X(GetError, GLenum, (), false)                                                                            \
  X(GetRenderbufferParameteriv, void, (GLenum target, GLenum pname, GLint * params), false)                 \
  X(GetFloatv, void, (GLenum pname, GLfloat * data), false)                                                 \
  X(GetFramebufferAttachmentParameteriv, void,                                                              \
    (GLenum target, GLenum attachment, GLenum pname, GLint * params), false)                                \
  X(GetIntegerv, void, (GLenum pname, GLint * data), false)                                                 \
  X(GetIntegeri_v, void, (GLenum target, GLuint index, GLint * data), true)                                 \
  X(GetProgramiv, void, (GLuint program, GLenum pname, GLint * params), false)                              \
  X(GetProgramInfoLog, void, (GLuint program, GLsizei size, GLsizei * length, GLchar * log), false)         \
  X(GetQueryObjectuiv, void, (GLuint id, GLenum pname, GLuint * params), true)                              \
  X(GetShaderiv, void, (GLuint shader, GLenum pname, GLint * params), false)                                \
  X(GetShaderInfoLog, void, (GLuint shader, GLsizei size, GLsizei * length, GLchar * log), false)           \
  X(GetString, const GLubyte*, (GLenum name), false)                                                        \
  X(GetUniformLocation, GLint, (GLuint program, const GLchar* name), false)                                 \
  X(GetVertexAttribiv, void, (GLuint index, GLenum pname, GLint * params), false)                           \
  X(GetVertexAttribPointerv, void, (GLuint index, GLenum pname, void** pointer), false)                     \
  X(InvalidateFramebuffer, void, (GLenum target, GLsizei n, const GLenum* attachments), true)               \
  X(IsEnabled, GLboolean, (GLenum cap), false)                                                              \
  X(LinkProgram, void, (GLuint program), false)                                                             \
  X(PixelStorei, void, (GLenum pname, GLint param), false)                                                  \
  X(ReadPixels, void, (GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type, void* pixels),   \
    false)                                                                                                  \
  X(RenderbufferStorage, void, (GLenum target, GLenum internalformat, GLsizei w, GLsizei h), false)         \
  X(Scissor, void, (GLint x, GLint y, GLsizei w, GLsizei h), false)                                         \
  X(ShaderSource, void, (GLuint shader, GLsizei count, const GLchar* const* string, const GLint* length),   \
    false)                                                                                                  \
  X(TexImage2D, void,                                                                                       \
    (GLenum target, GLint level, GLint internalformat, GLsizei w, GLsizei h, GLint border, GLenum format,   \
     GLenum type, const void* pixels),                                                                      \
    false)                                                                                                  \
  X(TexStorage2D, void, (GLenum target, GLsizei levels, GLenum internalformat, GLsizei w, GLsizei h), true) \
  X(TexSubImage2D, void,                                                                                    \
    (GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type,        \
     const void* pixels),                                                                                   \
    false)                                                                                                  \
  X(TexParameteri, void, (GLenum target, GLenum pname, GLint param), false)                                 \
  X(UniformBlockBinding, void, (GLuint program, GLuint index, GLuint binding), true)                        \
  X(Uniform1f, void, (GLint location, GLfloat v0), false)                                                   \
  X(Uniform1i, void, (GLint location, GLint v0), false)                                                     \
  X(Uniform2f, void, (GLint location, GLfloat v0, GLfloat v1), false)                                       \
  X(Uniform3f, void, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2), false)                           \
  X(Uniform4f, void, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3), false)               \
  X(UseProgram, void, (GLuint program), false)                                                              \
  X(VertexAttribPointer, void,                                                                              \
    (GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const void* pointer),     \
    false)                                                                                                  \
  X(Viewport, void, (GLint x, GLint y, GLsizei w, GLsizei h), false)

// One pointer per entry point; a missing optional one is null.
struct Procs {
// Turns one row of the list into one member. The row X(BindBuffer, void, (GLenum target, GLuint
// buffer), false) becomes void(* BindBuffer)(GLenum target, GLuint buffer) = nullptr. The
// parameter list arrives in its own parentheses, so the commas within it do not split the macro's
// arguments, and it can be pasted unchanged after the declarator. The es3 flag is dropped here, so
// the member's type does not show whether an entry point is optional; code that calls a row marked
// true has to test the pointer first. Names lack the gl prefix that the exported symbols carry.
#define RUVO_GL_PROC_FIELD(name, ret, params, es3) ret(RUVO_GL_APIENTRY* name) params = nullptr;
  // Expands the whole list into members, in list order, so a new row adds a member here with no
  // other edit to the struct. The null initialisers mean that a new Procs has nothing to call
  // until its pointers are filled in, and a call through a null one is undefined behaviour. The
  // row macro is undefined straight after, while the list macro stays visible to files that
  // include this one, for expansion with a row macro of their own. Macros ignore namespaces, so
  // such an expansion that uses the parameter lists must stand where the GL type aliases above can
  // be found.
  RUVO_GL_PROCS(RUVO_GL_PROC_FIELD)
#undef RUVO_GL_PROC_FIELD
};

}  // namespace ruvo::internal::gl
