/*
 * Mirrors the OpenGL state in a glState, so that calls which would change nothing are skipped, and
 * can read that state from a context and put it back. queryState fills the record from the driver;
 * the setters compare against it, call GL and note the new value; the delete methods drop names
 * that are gone. restoreState replays a saved record through those same setters. This holds only
 * while the record matches the context: a binding changed directly through Functions leaves a
 * stale entry, and a later call that was needed gets skipped.
 */
#include "ruvo/gpu/internal/opengl/state.h"

#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::gpu::internal::opengl {

using namespace gl;  // the GL_ constants
using ruvo::internal::fatal::Fatal;

// The version counts only for OpenGL ES: 3.0 sets es3 alone, 3.1 and later set es31 too. Desktop
// contexts get all three flags whatever their version.
glFeatures featuresFor(Version ver, bool gles) {
  glFeatures ft;
  ft.desktop = !gles;
  ft.es3 = !gles || ver.Major >= 3;
  ft.es31 = !gles || ver.Major > 3 || (ver.Major == 3 && ver.Minor >= 1);
  return ft;
}

void glState::activeTexture(Functions& f, Enum unit) {
  if (texUnits.active == unit) return;
  f.ActiveTexture(unit);
  texUnits.active = unit;
}

void glState::bindTexture(Functions& f, int unit, Texture t) {
  if (unit < 0 || unit >= kTexUnits) Fatal("unsupported texture unit");
  // The unit is selected even when the texture is already bound to it. GL applies texture calls to
  // the active unit, and callers such as SRGBFBO::Refresh go straight on to TexImage2D.
  activeTexture(f, GL_TEXTURE0 + Enum(unit));
  if (texUnits.binds[unit] == t) return;
  f.BindTexture(GL_TEXTURE_2D, t);
  texUnits.binds[unit] = t;
}

void glState::bindVertexArray(Functions& f, VertexArray a) {
  if (vertArray == a) return;
  f.BindVertexArray(a);
  vertArray = a;
}

void glState::bindFramebuffer(Functions& f, Enum target, Framebuffer fbo) {
  switch (target) {
    case GL_FRAMEBUFFER:
      // GL_FRAMEBUFFER sets the draw and the read binding together, so both must match before the
      // call can be skipped. With draw 3 and read 5, binding 3 still has to reach GL to move the
      // read side.
      if (drawFBO == fbo && readFBO == fbo) return;
      drawFBO = readFBO = fbo;
      break;
    case GL_DRAW_FRAMEBUFFER:
      if (drawFBO == fbo) return;
      drawFBO = fbo;
      break;
    case GL_READ_FRAMEBUFFER:
      if (readFBO == fbo) return;
      readFBO = fbo;
      break;
    default:
      Fatal("unknown target");
  }
  f.BindFramebuffer(target, fbo);
}

void glState::bindBuffer(Functions& f, Enum target, Buffer buf) {
  // Each target has its own binding in GL and so its own slot here. A target without a slot can't
  // be tracked and ends in Fatal.
  Buffer* slot = nullptr;
  switch (target) {
    case GL_ARRAY_BUFFER:
      slot = &arrayBuf;
      break;
    case GL_ELEMENT_ARRAY_BUFFER:
      slot = &elemBuf;
      break;
    case GL_UNIFORM_BUFFER:
      slot = &uniBuf;
      break;
    case GL_SHADER_STORAGE_BUFFER:
      slot = &storeBuf;
      break;
    default:
      Fatal("unknown buffer target");
  }
  if (*slot == buf) return;
  f.BindBuffer(target, buf);
  *slot = buf;
}

void glState::bindBufferBase(Functions& f, Enum target, int index, Buffer buf) {
  Buffer* generic = nullptr;
  Buffer* indexed = nullptr;
  switch (target) {
    case GL_UNIFORM_BUFFER:
      // The index must fit the tracked array, which may be smaller than what the driver offers.
      if (index < 0 || index >= int(uniBufs.size())) Fatal("unknown buffer target");
      generic = &uniBuf;
      indexed = &uniBufs[index];
      break;
    case GL_SHADER_STORAGE_BUFFER:
      if (index < 0 || index >= int(storeBufs.size())) Fatal("unknown buffer target");
      generic = &storeBuf;
      indexed = &storeBufs[index];
      break;
    default:
      Fatal("unknown buffer target");
  }
  // BindBufferBase changes the indexed binding and the target's general one in a single call. If
  // buffer 7 already sits at this index but the general binding is 4, the call is still needed,
  // and afterwards both are 7.
  if (*generic == buf && *indexed == buf) return;
  f.BindBufferBase(target, index, buf);
  *generic = *indexed = buf;
}

void glState::useProgram(Functions& f, Program p) {
  if (prog == p) return;
  f.UseProgram(p);
  prog = p;
}

void glState::pixelStorei(Functions& f, Enum pname, int v) {
  int* slot = nullptr;
  switch (pname) {
    case GL_UNPACK_ROW_LENGTH:
      slot = &unpack_row_length;
      break;
    case GL_PACK_ROW_LENGTH:
      slot = &pack_row_length;
      break;
    default:
      Fatal("unsupported PixelStorei pname");
  }
  if (*slot == v) return;
  f.PixelStorei(pname, v);
  *slot = v;
}

void glState::setClearColor(Functions& f, float r, float g, float b, float a) {
  std::array<float, 4> c{r, g, b, a};
  if (clearColor == c) return;
  f.ClearColor(r, g, b, a);
  clearColor = c;
}

void glState::setViewport(Functions& f, int x, int y, int w, int h) {
  std::array<int, 4> v{x, y, w, h};
  if (viewport == v) return;
  f.Viewport(x, y, w, h);
  viewport = v;
}

void glState::setScissor(Functions& f, int x, int y, int w, int h) {
  std::array<int, 4> v{x, y, w, h};
  if (scissor == v) return;
  f.Scissor(x, y, w, h);
  scissor = v;
}

void glState::setBlendFuncSeparate(Functions& f, Enum srcRGB, Enum dstRGB, Enum srcA, Enum dstA) {
  // One GL call sets all four factors, so a difference in any of them sends them all.
  if (blend.srcRGB == srcRGB && blend.dstRGB == dstRGB && blend.srcA == srcA && blend.dstA == dstA) return;
  f.BlendFuncSeparate(srcRGB, dstRGB, srcA, dstA);
  blend.srcRGB = srcRGB;
  blend.dstRGB = dstRGB;
  blend.srcA = srcA;
  blend.dstA = dstA;
}

void glState::set(Functions& f, Enum cap, bool enable) {
  bool* slot = nullptr;
  switch (cap) {
    case GL_BLEND:
      slot = &blend.enable;
      break;
    case GL_FRAMEBUFFER_SRGB:
      slot = &srgb;
      break;
    case GL_SCISSOR_TEST:
      slot = &scissorTest;
      break;
    default:
      Fatal("unknown enable");
  }
  // The slot starts out as the driver's own value when the record comes from queryState, so the
  // first call is skipped correctly as well.
  if (*slot == enable) return;
  if (enable) {
    f.Enable(cap);
  } else {
    f.Disable(cap);
  }
  *slot = enable;
}

void glState::setVertexAttribArray(Functions& f, int index, bool enabled) {
  if (index < 0 || index >= kAttribs) Fatal("unsupported vertex attribute");
  auto& a = vertAttribs[index];
  if (a.enabled == enabled) return;
  if (enabled) {
    f.EnableVertexAttribArray(Attrib(index));
  } else {
    f.DisableVertexAttribArray(Attrib(index));
  }
  a.enabled = enabled;
}

void glState::vertexAttribPointer(Functions& f, Buffer buf, int index, int size, Enum typ, bool normalized,
                                  int stride, uintptr_t offset) {
  if (index < 0 || index >= kAttribs) Fatal("unsupported vertex attribute");
  // GL ties an attribute to whichever buffer is bound to GL_ARRAY_BUFFER at the time of the
  // pointer call, so the bind has to come first. It stays in place afterwards, which callers
  // restoring the array buffer must allow for.
  bindBuffer(f, GL_ARRAY_BUFFER, buf);
  auto& a = vertAttribs[index];
  a.obj = buf;
  a.size = size;
  a.typ = typ;
  a.normalized = normalized;
  a.stride = stride;
  a.offset = offset;
  // Unlike the other setters this one always calls GL; the fields above are recorded but not
  // compared.
  f.VertexAttribPointer(Attrib(index), size, typ, normalized, stride, offset);
}

void glState::deleteFramebuffer(Functions& f, Framebuffer fbo) {
  f.DeleteFramebuffer(fbo);
  // Deleting a bound framebuffer makes GL fall back to framebuffer 0, and the record follows. A
  // stale name would do harm once GL hands it out again: the new object would seem bound already
  // and its bind would be skipped.
  if (drawFBO == fbo) drawFBO = {};
  if (readFBO == fbo) readFBO = {};
}

void glState::deleteBuffer(Functions& f, Buffer b) {
  f.DeleteBuffer(b);
  // The same buffer can be bound in several places at once, so every general and indexed slot is
  // checked.
  for (Buffer* slot : {&arrayBuf, &elemBuf, &uniBuf, &storeBuf}) {
    if (*slot == b) *slot = {};
  }
  for (auto& s : uniBufs) {
    if (s == b) s = {};
  }
  for (auto& s : storeBufs) {
    if (s == b) s = {};
  }
}

void glState::deleteProgram(Functions& f, Program p) {
  f.DeleteProgram(p);
  if (prog == p) prog = {};
}

void glState::deleteVertexArray(Functions& f, VertexArray a) {
  f.DeleteVertexArray(a);
  if (vertArray == a) vertArray = {};
}

void glState::deleteTexture(Functions& f, Texture t) {
  f.DeleteTexture(t);
  // A texture may be bound on more than one unit, and GL clears each of them. The active unit
  // stays as it is.
  for (auto& b : texUnits.binds) {
    if (b == t) b = {};
  }
}

glState queryState(Functions& f, glFeatures feats) {
  glState s;
  s.prog = Program{uint64_t(f.GetBinding(GL_CURRENT_PROGRAM))};
  s.arrayBuf = Buffer{uint64_t(f.GetBinding(GL_ARRAY_BUFFER_BINDING))};
  s.elemBuf = Buffer{uint64_t(f.GetBinding(GL_ELEMENT_ARRAY_BUFFER_BINDING))};
  // On contexts with separate bindings this query reports the draw framebuffer; the read one is
  // asked for below.
  s.drawFBO = Framebuffer{uint64_t(f.GetBinding(GL_FRAMEBUFFER_BINDING))};
  s.clearColor = f.GetFloat4(GL_COLOR_CLEAR_VALUE);
  s.viewport = f.GetInteger4(GL_VIEWPORT);
  s.scissorTest = f.IsEnabled(GL_SCISSOR_TEST);
  s.scissor = f.GetInteger4(GL_SCISSOR_BOX);
  // OpenGL ES 2 has no row lengths, and asking for an unknown value raises a GL error. The other
  // feature checks here guard their queries in the same way.
  if (feats.es3) {
    s.unpack_row_length = f.GetInteger(GL_UNPACK_ROW_LENGTH);
    s.pack_row_length = f.GetInteger(GL_PACK_ROW_LENGTH);
  }
  s.blend.enable = f.IsEnabled(GL_BLEND);
  s.blend.srcRGB = Enum(f.GetInteger(GL_BLEND_SRC_RGB));
  s.blend.dstRGB = Enum(f.GetInteger(GL_BLEND_DST_RGB));
  s.blend.srcA = Enum(f.GetInteger(GL_BLEND_SRC_ALPHA));
  s.blend.dstA = Enum(f.GetInteger(GL_BLEND_DST_ALPHA));
  s.texUnits.active = Enum(f.GetInteger(GL_ACTIVE_TEXTURE));
  if (feats.desktop) s.srgb = f.IsEnabled(GL_FRAMEBUFFER_SRGB);
  if (feats.es3) {
    s.vertArray = VertexArray{uint64_t(f.GetBinding(GL_VERTEX_ARRAY_BINDING))};
    s.readFBO = Framebuffer{uint64_t(f.GetBinding(GL_READ_FRAMEBUFFER_BINDING))};
    s.uniBuf = Buffer{uint64_t(f.GetBinding(GL_UNIFORM_BUFFER_BINDING))};
    if (f.HasIndexedGet()) {
      for (int i = 0; i < int(s.uniBufs.size()); ++i) {
        s.uniBufs[i] = Buffer{uint64_t(f.GetBindingi(GL_UNIFORM_BUFFER_BINDING, i))};
      }
    }
  } else {
    // Without separate read framebuffers both bindings are the one.
    s.readFBO = s.drawFBO;
  }
  if (feats.es31) {
    s.storeBuf = Buffer{uint64_t(f.GetBinding(GL_SHADER_STORAGE_BUFFER_BINDING))};
    for (int i = 0; i < int(s.storeBufs.size()); ++i) {
      s.storeBufs[i] = Buffer{uint64_t(f.GetBindingi(GL_SHADER_STORAGE_BUFFER_BINDING, i))};
    }
  }
  // GL reports the texture binding of the active unit only, so the loop has to step through the
  // units. That overwrites texUnits.active, which is why it is kept here and selected again
  // afterwards: if unit 3 was active before, it is active when queryState returns.
  Enum active = s.texUnits.active;
  for (int i = 0; i < glState::kTexUnits; ++i) {
    s.activeTexture(f, GL_TEXTURE0 + Enum(i));
    s.texUnits.binds[i] = Texture{uint64_t(f.GetBinding(GL_TEXTURE_BINDING_2D))};
  }
  s.activeTexture(f, active);
  for (int i = 0; i < glState::kAttribs; ++i) {
    auto& a = s.vertAttribs[i];
    a.enabled = f.GetVertexAttrib(Attrib(i), GL_VERTEX_ATTRIB_ARRAY_ENABLED) != 0;
    // This is the buffer captured when the attribute's pointer was set, which can differ from the
    // current array buffer in s.arrayBuf.
    a.obj = Buffer{uint64_t(f.GetVertexAttrib(Attrib(i), GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING))};
    a.size = f.GetVertexAttrib(Attrib(i), GL_VERTEX_ATTRIB_ARRAY_SIZE);
    a.typ = Enum(f.GetVertexAttrib(Attrib(i), GL_VERTEX_ATTRIB_ARRAY_TYPE));
    a.normalized = f.GetVertexAttrib(Attrib(i), GL_VERTEX_ATTRIB_ARRAY_NORMALIZED) != 0;
    a.stride = f.GetVertexAttrib(Attrib(i), GL_VERTEX_ATTRIB_ARRAY_STRIDE);
    a.offset = f.GetVertexAttribPointer(Attrib(i), GL_VERTEX_ATTRIB_ARRAY_POINTER);
  }
  return s;
}

// This object must describe the context as it is now, and `saved` what it should become. `feats`
// should be the same as for the queryState call that filled `saved`, or defaults that were never
// read would be applied as if they were real.
void glState::restoreState(Functions& f, const glState& saved, glFeatures feats) {
  for (int i = 0; i < kTexUnits; ++i) bindTexture(f, i, saved.texUnits.binds[i]);
  // Comes after the loop, since each bindTexture selects its own unit.
  activeTexture(f, saved.texUnits.active);
  // This sets both bindings, so the read framebuffer has to follow. With draw 3 and read 5 saved,
  // both become 3 and then read becomes 5; in the opposite order the 5 would be lost.
  bindFramebuffer(f, GL_FRAMEBUFFER, saved.drawFBO);
  if (feats.es3) bindFramebuffer(f, GL_READ_FRAMEBUFFER, saved.readFBO);
  set(f, GL_BLEND, saved.blend.enable);
  setBlendFuncSeparate(f, saved.blend.srcRGB, saved.blend.dstRGB, saved.blend.srcA, saved.blend.dstA);
  if (feats.desktop) set(f, GL_FRAMEBUFFER_SRGB, saved.srgb);
  // GL stores the element buffer and the attributes in the bound vertex array, so it is switched
  // before them. Otherwise they would be written into the vertex array that is being left.
  if (feats.es3) bindVertexArray(f, saved.vertArray);
  useProgram(f, saved.prog);
  bindBuffer(f, GL_ELEMENT_ARRAY_BUFFER, saved.elemBuf);
  if (feats.es3) {
    for (int i = 0; i < int(uniBufs.size()); ++i) bindBufferBase(f, GL_UNIFORM_BUFFER, i, saved.uniBufs[i]);
    // Each indexed bind above also moved the general binding. With 7 and 9 in the last two slots
    // it now stands at 9, so the saved one can only be set after the loop.
    bindBuffer(f, GL_UNIFORM_BUFFER, saved.uniBuf);
  }
  if (feats.es31) {
    for (int i = 0; i < int(storeBufs.size()); ++i) {
      bindBufferBase(f, GL_SHADER_STORAGE_BUFFER, i, saved.storeBufs[i]);
    }
    bindBuffer(f, GL_SHADER_STORAGE_BUFFER, saved.storeBuf);
  }
  setClearColor(f, saved.clearColor[0], saved.clearColor[1], saved.clearColor[2], saved.clearColor[3]);
  for (int i = 0; i < kAttribs; ++i) {
    const auto& a = saved.vertAttribs[i];
    setVertexAttribArray(f, i, a.enabled);
    vertexAttribPointer(f, a.obj, i, a.size, a.typ, a.normalized, a.stride, a.offset);
  }
  // Has to follow the attributes, because every vertexAttribPointer call binds its own array
  // buffer.
  bindBuffer(f, GL_ARRAY_BUFFER, saved.arrayBuf);
  setViewport(f, saved.viewport[0], saved.viewport[1], saved.viewport[2], saved.viewport[3]);
  setScissor(f, saved.scissor[0], saved.scissor[1], saved.scissor[2], saved.scissor[3]);
  set(f, GL_SCISSOR_TEST, saved.scissorTest);
  if (feats.es3) {
    pixelStorei(f, GL_UNPACK_ROW_LENGTH, saved.unpack_row_length);
    pixelStorei(f, GL_PACK_ROW_LENGTH, saved.pack_row_length);
  }
}

}  // namespace ruvo::gpu::internal::opengl
