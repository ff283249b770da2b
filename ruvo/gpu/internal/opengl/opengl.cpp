/*
 * Implements the driver's Device on OpenGL and OpenGL ES. The objects Backend makes hold GL names
 * and a pointer back to it, and they share its glstate, the record of GL's bindings and switches.
 * A frame runs from BeginFrame or ResumeFrame to EndFrame; begin decides whether it is drawn
 * straight into the target or into a framebuffer of its own, which EndFrame copies over. Within a
 * frame BindPipeline comes before BindUniforms and the draws, and the draws turn the noted vertex
 * buffer into attribute pointers. Failures that GL reports while objects are made mostly come back
 * as Results, while misuse ends in Fatal.
 */
#include "ruvo/gpu/internal/opengl/opengl.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "ruvo/gpu/internal/opengl/mipmap.h"
#include "ruvo/gpu/internal/opengl/srgb.h"
#include "ruvo/gpu/internal/opengl/state.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/internal/gl/gl.h"

namespace ruvo::gpu::internal::opengl {

namespace {

using namespace gl;
using ruvo::internal::fatal::Fatal;

// Does not return, so code after a failed check can rely on what was checked.
template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

class Backend;

// Comes in two sorts: textures from NewTexture, which own their GL names, and the record that
// begin makes for a frame's output, which has a framebuffer but no texture name.
class texture final : public driver::Texture {
 public:
  std::string_view TypeName() const override { return "opengl::texture"; }
  base::Result<void> ReadPixels(image::Rectangle src, std::span<uint8_t> dst, int64_t stride) override;
  void Release() override;
  void Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels,
              int64_t stride) override;

  // Not owned. Release sets it to null, which makes a second Release do nothing.
  Backend* backend = nullptr;
  gl::Texture obj;
  // Made by ensureFBO when the texture is first rendered to or read back.
  Framebuffer fbo;
  // Kept apart from fbo because the name 0 is a framebuffer too, the default one, and so cannot
  // mean that none was made.
  bool hasFBO = false;
  // Internal format, format and type; Upload and ReadPixels choose their path by it.
  textureTriple triple;
  int width = 0, height = 0;
  // The storage has all its levels, so Upload must refill the smaller ones whenever level 0
  // changes.
  bool mipmap = false;
  driver::BufferBinding bindings{};
  // Marks a frame's output record, whose framebuffer belongs to something else; Release refuses
  // it.
  bool foreign = false;
  // Names the texture as a frame's target, never reused.
  uint64_t serial = 0;
};

// A buffer from NewBuffer lives either in a GL object or, for uniforms, in data alone.
class buffer final : public driver::Buffer {
 public:
  void Release() override;
  void Upload(std::span<const uint8_t> data) override;

  Backend* backend = nullptr;
  bool hasBuffer = false;
  gl::Buffer obj;
  driver::BufferBinding typ{};
  // Capacity in bytes. An Upload may bring less, but not more.
  int64_t size = 0;
  bool immutable = false;
  std::vector<uint8_t> data;  // uniform buffers only
};

// Serves as either kind of shader. The sources stay with it because newProgram and NewPipeline
// read the inputs, textures and uniforms they list.
class glshader final : public driver::VertexShader, public driver::FragmentShader {
 public:
  void Release() override;

  Backend* backend = nullptr;
  Shader obj;
  driver::ShaderSources src;
};

// One uniform of a linked program and the place of its value in the bound uniform buffer: offset
// is in bytes, size in components. Three floats at offset 16 take bytes 16 to 27.
struct uniformLocation {
  Uniform uniform;
  int offset = 0;
  driver::DataType typ = driver::DataTypeFloat;
  int size = 0;
};

// size is the number of bytes a bound buffer must at least hold; setUniforms checks it.
struct uniforms {
  std::vector<uniformLocation> locs;
  int size = 0;
};

// The two stages keep separate lists, but BindUniforms fills both from the same buffer, each by
// its own offsets.
struct program {
  Program obj;
  uniforms vertUniforms, fragUniforms;
};

// inputs and layout.Inputs pair up index by index with equal sizes. NewPipeline checks this, and
// setupVertexArrays indexes both lists on the strength of it.
class pipeline final : public driver::Pipeline {
 public:
  void Release() override;

  Backend* backend = nullptr;
  program prog;
  std::vector<driver::InputLocation> inputs;
  driver::VertexLayout layout;
  driver::BlendDesc blend;
  driver::Topology topology = driver::TopologyTriangleStrip;
};

// Textures, buffers, shaders and pipelines call back into this object when they are released, so
// it has to outlive their Release calls.
class Backend final : public driver::Device {
 public:
  explicit Backend(Functions f) : funcs(std::move(f)) {}

  driver::Texture* BeginFrame(driver::RenderTarget* target, bool clear, image::Point viewport) override;
  driver::Texture* ResumeFrame(driver::RenderTarget* target, image::Point viewport,
                               image::Rectangle area) override;
  void BeginRenderPass(driver::Texture* tex, const driver::LoadDesc& desc) override;
  void BindIndexBuffer(driver::Buffer* buf) override;
  void BindPipeline(driver::Pipeline* p) override;
  void BindTexture(int unit, driver::Texture* tex) override;
  void BindUniforms(driver::Buffer* buf) override;
  void BindVertexBuffer(driver::Buffer* buf, int64_t offset) override;
  driver::Caps Caps() const override { return feats; }
  void DrawArrays(int64_t off, int64_t count) override;
  void DrawElements(int64_t off, int64_t count) override;
  void EndFrame() override;
  // Nothing to finish: draws go to whichever framebuffer is bound, and the next pass binds its
  // own.
  void EndRenderPass() override {}
  base::Result<std::unique_ptr<driver::Buffer>> NewBuffer(driver::BufferBinding typ, int64_t size) override;
  base::Result<std::unique_ptr<driver::FragmentShader>> NewFragmentShader(
      const driver::ShaderSources& src) override;
  base::Result<std::unique_ptr<driver::Buffer>> NewImmutableBuffer(driver::BufferBinding typ,
                                                                   std::span<const uint8_t> data) override;
  base::Result<std::unique_ptr<driver::Pipeline>> NewPipeline(const driver::PipelineDesc& desc) override;
  base::Result<std::unique_ptr<driver::Texture>> NewTexture(driver::TextureFormat format, int64_t width,
                                                            int64_t height, driver::TextureFilter minFilter,
                                                            driver::TextureFilter magFilter,
                                                            driver::BufferBinding bindings) override;
  base::Result<std::unique_ptr<driver::VertexShader>> NewVertexShader(
      const driver::ShaderSources& src) override;
  // GL orders writes to a texture before later reads in the same context by itself.
  void PrepareTexture(driver::Texture*) override {}
  void Release() override;
  void Viewport(int64_t x, int64_t y, int64_t width, int64_t height) override;
  void Scissor(std::optional<image::Rectangle> r) override;

  void clearOutput(float r, float g, float b, float a);
  driver::Texture* begin(driver::RenderTarget* target, bool clear, image::Point viewport,
                         std::optional<image::Rectangle> resumed);
  image::Rectangle windowCopy() const;
  uint64_t targetID(driver::RenderTarget* target) const;
  void BlendFunc(driver::BlendFactor src, driver::BlendFactor dst);
  void ensureFBO(texture* t);
  base::Result<std::unique_ptr<glshader>> newShader(const driver::ShaderSources& src, Enum typ);
  base::Result<program> newProgram(const driver::PipelineDesc& desc, glshader* vs, glshader* fs);
  void setupVertexArrays();
  void setUniforms(const uniforms& u, const std::vector<uint8_t>& data);
  // GL_UNPACK_ROW_LENGTH and GL_PACK_ROW_LENGTH came to OpenGL ES with version 3. Without them,
  // rows with slack at their end are moved one at a time.
  bool rowLengthSupported() const { return !gles || glver.Major >= 3; }

  Functions funcs;
  // Whether the frame replaces what the output held. If not, a frame drawn into sRGBFBO starts
  // transparent and is blended over the output at the end.
  bool clear = false;
  // What GL's bindings and switches are taken to be. A direct call that changes one of them
  // without going through here makes the record stale.
  glState glstate;
  // What the next draw needs beyond GL's own state. Each frame starts with it empty, so the
  // pipeline and the vertex buffer have to be bound again in every frame. The pipeline is not
  // owned; its Release clears the pointer here.
  struct {
    opengl::pipeline* pipeline = nullptr;
    gl::Buffer buffer;
    int64_t offset = 0;
  } state;
  // The host's state at the start of the frame, put back by EndFrame; used with a shared context
  // only.
  glState savedState;
  bool sharedCtx = false;
  Version glver;
  bool gles = false;
  glFeatures glfeats;
  driver::Caps feats;
  // The formats behind TextureFormatFloat and TextureFormatSRGBA. newBackend fills each one in
  // together with its feature bit, so callers should look at the bit before asking for the format.
  textureTriple floatTriple, srgbaTriple;
  // The target's own framebuffer, which receives the copy when the frame is drawn into sRGBFBO.
  Framebuffer outputFBO;
  // Present only while frames are drawn beside their target: EndFrame takes its mere presence as
  // the order to copy.
  std::unique_ptr<SRGBFBO> sRGBFBO;
  // Made at the first frame on desktop GL, whose core profile refuses to draw without a vertex
  // array bound.
  VertexArray vertArray;
  // The record standing for the current frame's output.
  std::unique_ptr<texture> output;
  // What the last ended frame drew into and at what size, while its pixels
  // are still there to resume over (0: nothing kept); the same for the frame
  // under way.
  uint64_t keptTarget = 0, frameTarget = 0;
  image::Point keptViewport, frameViewport;
  // A window's frame: what it changed (all of it unless resumed), and what
  // the window's framebuffer held when it started (its age, 0: unknown).
  image::Rectangle frameArea;
  int frameAge = 0;
  // What the window's last frames changed, the last first, as long as they
  // followed each other into the kept framebuffer.
  static constexpr size_t kAreasKept = 4;
  std::vector<image::Rectangle> lastAreas;
  // Counts up for the life of the device. GL names would not do to recognise a target, as GL may
  // hand out the name of a deleted texture again.
  uint64_t textureSerials = 0;
};

// ---- helpers ----------------------------------------------------------------

std::vector<std::string_view> splitExtensions(std::string_view s) {
  // The pieces are views into s, which has to outlive them; newBackend keeps the string in a
  // variable for that. Runs of spaces give empty pieces, which are dropped.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t sp = s.find(' ');
    std::string_view tok = s.substr(0, sp);
    if (!tok.empty()) out.push_back(tok);
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return out;
}

// Compares whole names. A text search would also find GL_EXT_disjoint_timer_query inside its
// longer _webgl2 sibling.
bool hasExtension(const std::vector<std::string_view>& exts, std::string_view name) {
  for (auto e : exts) {
    if (e == name) return true;
  }
  return false;
}

// The cast gives null for a null argument as well as for a texture of another driver, so one test
// catches both.
texture* asTexture(driver::Texture* t) {
  auto* tex = dynamic_cast<texture*>(t);
  if (tex == nullptr) fatalf("opengl: not an OpenGL texture: {}", t ? t->TypeName() : "null");
  return tex;
}

buffer* asBuffer(driver::Buffer* b) {
  auto* buf = dynamic_cast<buffer*>(b);
  if (buf == nullptr) Fatal("opengl: not an OpenGL buffer");
  return buf;
}

// A buffer may have several uses, and the first match in this order picks the target for creating
// and filling it: indices together with vertices give GL_ELEMENT_ARRAY_BUFFER.
Enum firstBufferTarget(driver::BufferBinding typ) {
  if (typ & driver::BufferBindingIndices) return GL_ELEMENT_ARRAY_BUFFER;
  if (typ & driver::BufferBindingVertices) return GL_ARRAY_BUFFER;
  if (typ & driver::BufferBindingUniforms) return GL_UNIFORM_BUFFER;
  if (typ & (driver::BufferBindingShaderStorageRead | driver::BufferBindingShaderStorageWrite)) {
    return GL_SHADER_STORAGE_BUFFER;
  }
  Fatal("unsupported buffer type");
}

Enum filterFor(driver::TextureFilter f) {
  switch (f) {
    case driver::FilterNearest:
      return GL_NEAREST;
    case driver::FilterLinear:
      return GL_LINEAR;
    case driver::FilterLinearMipmapLinear:
      return GL_LINEAR_MIPMAP_LINEAR;
  }
  Fatal("unsupported texture filter");
}

}  // namespace

// A texture that has only level 0 is incomplete under a mipmap filter and would sample as black,
// so plain linear takes its place.
uint32_t textureMinFilter(driver::TextureFilter min, bool levels) {
  if (min == driver::FilterLinearMipmapLinear && !levels) return uint32_t(GL_LINEAR);
  return uint32_t(filterFor(min));
}

namespace {

Enum blendFactor(driver::BlendFactor f) {
  switch (f) {
    case driver::BlendFactorOne:
      return GL_ONE;
    case driver::BlendFactorOneMinusSrcAlpha:
      return GL_ONE_MINUS_SRC_ALPHA;
    case driver::BlendFactorZero:
      return GL_ZERO;
    case driver::BlendFactorDstColor:
      return GL_DST_COLOR;
  }
  Fatal("unsupported blend factor");
}

Enum drawMode(driver::Topology t) {
  switch (t) {
    case driver::TopologyTriangleStrip:
      return GL_TRIANGLE_STRIP;
    case driver::TopologyTriangles:
      return GL_TRIANGLES;
  }
  Fatal("unsupported draw mode");
}

// The first float format that a framebuffer can render into.
base::Result<textureTriple> floatTripleFor(Functions& f, Version ver,
                                           const std::vector<std::string_view>& exts) {
  // In order of preference, one-channel half floats ahead of the four-channel formats; the loop
  // below stops at the first that works.
  std::vector<textureTriple> triples;
  if (ver.Major >= 3) triples.push_back({GL_R16F, GL_RED, GL_HALF_FLOAT});
  if (hasExtension(exts, "GL_OES_texture_half_float") ||
      hasExtension(exts, "GL_EXT_color_buffer_half_float")) {
    triples.push_back({GL_LUMINANCE, GL_LUMINANCE, GL_HALF_FLOAT_OES});
    triples.push_back({GL_RGBA, GL_RGBA, GL_HALF_FLOAT_OES});
  }
  if (hasExtension(exts, "GL_OES_texture_float") || hasExtension(exts, "GL_EXT_color_buffer_float")) {
    triples.push_back({GL_RGBA, GL_RGBA, GL_FLOAT});
  }
  // Asked from GL itself, because newBackend fills glstate only after this probe. Both bindings
  // are put back at the end, so a host that shares the context does not notice.
  Texture defTex{uint64_t(f.GetBinding(GL_TEXTURE_BINDING_2D))};
  Framebuffer defFBO{uint64_t(f.GetBinding(GL_FRAMEBUFFER_BINDING))};
  Texture tex = f.CreateTexture();
  f.BindTexture(GL_TEXTURE_2D, tex);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, int(GL_CLAMP_TO_EDGE));
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, int(GL_CLAMP_TO_EDGE));
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, int(GL_NEAREST));
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, int(GL_NEAREST));
  Framebuffer fbo = f.CreateFramebuffer();
  f.BindFramebuffer(GL_FRAMEBUFFER, fbo);
  constexpr int kProbeSize = 256;
  std::vector<std::string> attempts;
  // Stays a failure unless a candidate passes, also when there are no candidates at all.
  base::Result<textureTriple> result = base::Fail("");
  for (const auto& tt : triples) {
    // An extension's presence does not prove that the format can be rendered to, so each candidate
    // is tried as a real attachment. TexImage2D replaces the storage each time, which lets one
    // texture serve them all.
    f.TexImage2D(GL_TEXTURE_2D, 0, tt.internalFormat, kProbeSize, kProbeSize, tt.format, tt.typ);
    f.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    Enum st = f.CheckFramebufferStatus(GL_FRAMEBUFFER);
    if (st == GL_FRAMEBUFFER_COMPLETE) {
      result = tt;
      break;
    }
    attempts.push_back(
        fmt::format("(0x{:x}, 0x{:x}, 0x{:x}): 0x{:x}", tt.internalFormat, tt.format, tt.typ, st));
  }
  if (!result) {
    result = base::Fail(
        base::Errorf("floating point fbos not supported (attempted [{}])", fmt::join(attempts, " ")));
  }
  f.BindFramebuffer(GL_FRAMEBUFFER, defFBO);
  f.DeleteFramebuffer(fbo);
  f.BindTexture(GL_TEXTURE_2D, defTex);
  f.DeleteTexture(tex);
  return result;
}

// ---- device -------------------------------------------------------------------

base::Result<std::unique_ptr<Backend>> newBackend(const driver::OpenGL& api) {
  auto funcs = NewFunctions(api.Context, api.ES);
  if (!funcs) return base::Fail(funcs.error());
  auto b = std::make_unique<Backend>(std::move(*funcs));
  Functions& f = b->funcs;
  b->sharedCtx = api.Shared;
  std::string extText = f.GetString(GL_EXTENSIONS);
  auto exts = splitExtensions(extText);
  auto ver = ParseGLVersion(f.GetString(GL_VERSION));
  if (!ver) return base::Fail(ver.error());
  b->glver = ver->first;
  b->gles = ver->second;
  b->glfeats = featuresFor(b->glver, b->gles);
  // A context without float targets is no error: the feature bit stays off and the device still
  // comes up.
  if (auto ft = floatTripleFor(f, b->glver, exts)) {
    b->floatTriple = *ft;
    b->feats.Features |= driver::FeatureFloatRenderTargets;
  }
  if (b->glver.Major >= 3) {
    b->srgbaTriple = {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
    b->feats.Features |= driver::FeatureSRGB;
  } else if (hasExtension(exts, "GL_EXT_sRGB")) {
    // OpenGL ES 2 wants the internal format and the format to be equal, so the same value stands
    // in both places.
    b->srgbaTriple = {GL_SRGB_ALPHA_EXT, GL_SRGB_ALPHA_EXT, GL_UNSIGNED_BYTE};
    b->feats.Features |= driver::FeatureSRGB;
  }
  if (hasExtension(exts, "GL_EXT_disjoint_timer_query_webgl2") ||
      hasExtension(exts, "GL_EXT_disjoint_timer_query")) {
    b->feats.Features |= driver::FeatureTimers;
  }
  b->feats.BottomLeftOrigin = true;
  b->feats.MaxTextureSize = f.GetInteger(GL_MAX_TEXTURE_SIZE);
  // A shared context is read anew in begin, at the start of each frame.
  if (!b->sharedCtx) {
    // Nobody else touches the context: read it once and trust the cache.
    b->glstate = queryState(f, b->glfeats);
  }
  return b;
}

// Window targets are 2n+1 for the framebuffer name n, textures 2(serial+1).
uint64_t Backend::targetID(driver::RenderTarget* target) const {
  // Null and framebuffer 0 both give 1, since both mean the default framebuffer. Framebuffer 3
  // gives 7, the texture with serial 0 gives 2. The result 0 is left for targets of an unknown
  // kind, which matches its meaning of nothing kept.
  if (target == nullptr) return 1;
  if (auto* t = dynamic_cast<driver::OpenGLRenderTarget*>(target)) return 2 * uint64_t(t->V) + 1;
  if (auto* tex = dynamic_cast<texture*>(target)) return 2 * (tex->serial + 1);
  return 0;
}

driver::Texture* Backend::BeginFrame(driver::RenderTarget* target, bool clear, image::Point viewport) {
  return begin(target, clear, viewport, std::nullopt);
}

// Starts a frame over the pixels of the last one, of which only area will change. Returns null,
// with no frame started, unless the last ended frame had the same target and viewport and its
// pixels were kept.
driver::Texture* Backend::ResumeFrame(driver::RenderTarget* target, image::Point viewport,
                                      image::Rectangle area) {
  // Another user of a shared context may have drawn into the output.
  if (sharedCtx || keptTarget == 0 || viewport.X <= 0 || viewport.Y <= 0) return nullptr;
  if (targetID(target) != keptTarget || viewport != keptViewport) return nullptr;
  // clear is true because the kept pixels already make a complete picture: EndFrame must copy
  // them, not blend them. begin itself wipes nothing in that case. The area is cut to the viewport
  // so that the later copy stays inside it.
  return begin(target, true, viewport, area.Intersect({{}, viewport}));
}

// Common start of fresh and resumed frames: notes the target, settles GL's state, finds the
// target's framebuffer and picks the one to draw into. The record it returns belongs to the
// Backend and lasts until the next frame begins or the device is released.
driver::Texture* Backend::begin(driver::RenderTarget* target, bool clear, image::Point viewport,
                                std::optional<image::Rectangle> resumed) {
  const bool resume = resumed.has_value();
  this->clear = clear;
  frameTarget = targetID(target);
  frameViewport = viewport;
  frameArea = resumed.value_or(image::Rectangle{{}, viewport});
  // A fresh frame breaks the chain of partial ones. EndFrame then enters its full area in the
  // list, so a later resumed frame that reaches back over it copies everything.
  if (!resume) lastAreas.clear();
  auto* windowTarget = dynamic_cast<driver::OpenGLRenderTarget*>(target);
  frameAge = windowTarget != nullptr ? windowTarget->Age : 0;
  // Nothing counts as kept while a frame is under way; EndFrame sets it again if the pixels
  // survive.
  keptTarget = 0;
  if (sharedCtx) {
    // The host may have changed its state since the last frame, so what glstate remembers is worth
    // nothing here. The copy is what EndFrame restores.
    glstate = queryState(funcs, glfeats);
    savedState = glstate;
  }
  // A draw before the frame's first BindPipeline now stops in Fatal instead of using the last
  // frame's pipeline.
  state = {};
  // A host's scissor must not hold back the frame's clears and copies.
  glstate.set(funcs, GL_SCISSOR_TEST, false);
  Framebuffer renderFBO;
  if (target == nullptr) {
    renderFBO = {};
  } else if (auto* t = dynamic_cast<driver::OpenGLRenderTarget*>(target)) {
    renderFBO = Framebuffer{t->V};
  } else if (auto* tex = dynamic_cast<texture*>(target)) {
    ensureFBO(tex);
    renderFBO = tex->fbo;
  } else {
    fatalf("opengl: invalid render target type: {}", target->TypeName());
  }
  outputFBO = renderFBO;
  // Bound already here because the encoding query below asks about the bound framebuffer.
  glstate.bindFramebuffer(funcs, GL_FRAMEBUFFER, renderFBO);
  if (gles) {
    // Stays false on OpenGL ES 2, whose targets are taken not to encode.
    bool encodesSRGB = false;
    if (glver.Major >= 3) {
      // The default framebuffer has no numbered attachments; its colour buffer goes by GL_BACK.
      Enum attachment = renderFBO.Valid() ? GL_COLOR_ATTACHMENT0 : GL_BACK;
      Enum enc = Enum(funcs.GetFramebufferAttachmentParameteri(GL_FRAMEBUFFER, attachment,
                                                               GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING));
      encodesSRGB = enc != GL_LINEAR;
    }
    // A window's back buffer is undefined after a swap: the frame is drawn
    // into a framebuffer of its own, kept for the next frame, and copied.
    const bool window = dynamic_cast<texture*>(target) == nullptr;
    // Only a texture that encodes by itself is drawn into directly, or a frame without any size. A
    // framebuffer left from an earlier frame has to go then, or EndFrame would copy its old pixels
    // over the target.
    if ((encodesSRGB && !window) || (viewport.X == 0 && viewport.Y == 0)) {
      if (sRGBFBO) {
        sRGBFBO->Release();
        sRGBFBO.reset();
      }
    } else {
      if (!sRGBFBO) {
        auto s = SRGBFBO::New(&funcs, &glstate);
        if (!s) Fatal(s.error().message());
        sRGBFBO = std::move(*s);
      }
      // The pixels to resume over exist only at the size they were drawn in.
      if (resume && sRGBFBO->size() != viewport) fatalf("opengl: resumed frame of another size");
      if (auto r = sRGBFBO->Refresh(viewport); !r) Fatal(r.error().message());
      // Colours must be encoded just once: by the copy if the target stores them as they come, by
      // the target if it encodes.
      sRGBFBO->setEncode(!encodesSRGB);
      renderFBO = sRGBFBO->framebuffer();
    }
  } else {
    // Desktop GL encodes writes to sRGB attachments only while this switch is on; OpenGL ES 3 does
    // so without being asked.
    glstate.set(funcs, GL_FRAMEBUFFER_SRGB, true);
    if (!vertArray.Valid()) vertArray = funcs.CreateVertexArray();
    glstate.bindVertexArray(funcs, vertArray);
  }
  glstate.bindFramebuffer(funcs, GL_FRAMEBUFFER, renderFBO);
  // The frame will be blended over the target, so whatever it does not draw has to be transparent.
  if (sRGBFBO && !clear) clearOutput(0, 0, 0, 0);
  // The last frame's record dies here, and with it the pointer that was returned for it.
  output = std::make_unique<texture>();
  output->backend = this;
  output->fbo = renderFBO;
  output->hasFBO = true;
  output->foreign = true;
  return output.get();
}

void Backend::EndFrame() {
  // A texture keeps what was drawn; a window only through the frame's own
  // framebuffer.
  if (frameTarget % 2 == 0 || sRGBFBO) {
    keptTarget = frameTarget;
    keptViewport = frameViewport;
  }
  if (sRGBFBO) {
    // Worked out before this frame enters lastAreas, because windowCopy takes the first entry for
    // the frame before this one.
    const image::Rectangle copy = windowCopy();
    lastAreas.insert(lastAreas.begin(), frameArea);
    if (lastAreas.size() > kAreasKept) lastAreas.pop_back();
    glstate.bindFramebuffer(funcs, GL_FRAMEBUFFER, outputFBO);
    // A scissor left on by the last pass would cut the copy short.
    glstate.set(funcs, GL_SCISSOR_TEST, false);
    if (clear) {
      glstate.set(funcs, GL_BLEND, false);
    } else {
      // Lays the frame, whose colours are premultiplied by alpha, over what the target holds.
      BlendFunc(driver::BlendFactorOne, driver::BlendFactorOneMinusSrcAlpha);
      glstate.set(funcs, GL_BLEND, true);
    }
    // Framebuffer rows count from the bottom.
    const int h = frameViewport.Y;
    // In a frame 600 rows high, rows 10 to 50 from the top become rows 550 to 590 from the bottom.
    sRGBFBO->Blit({{copy.Min.X, h - copy.Max.Y}, {copy.Max.X, h - copy.Min.Y}});
  }
  if (sharedCtx) glstate.restoreState(funcs, savedState, glfeats);
}

// What the frame's output must take from the kept frame: what this frame
// changed, and what the frames since the one the output holds changed;
// everything when that is not known.
image::Rectangle Backend::windowCopy() const {
  const image::Rectangle all{{}, frameViewport};
  // Age 1 means the output still holds the previous frame, so this frame's own area is enough. Age
  // 3 also needs the two frames in between, lastAreas[0] and lastAreas[1]; with fewer than age - 1
  // entries the gap is unknown and everything is copied.
  if (frameAge <= 0 || frameArea == all || size_t(frameAge - 1) > lastAreas.size()) return all;
  image::Rectangle r = frameArea;
  for (size_t i = 0; i + 1 < size_t(frameAge); ++i) r = r.Union(lastAreas[i]);
  return r;
}

// GL clears only inside the scissor, so it is switched off to reach the whole surface. It stays
// off afterwards: a pass that wants a scissor has to set it after it began.
void Backend::clearOutput(float r, float g, float b, float a) {
  glstate.set(funcs, GL_SCISSOR_TEST, false);
  glstate.setClearColor(funcs, r, g, b, a);
  funcs.Clear(GL_COLOR_BUFFER_BIT);
}

void Backend::BlendFunc(driver::BlendFactor src, driver::BlendFactor dst) {
  Enum s = blendFactor(src), d = blendFactor(dst);
  glstate.setBlendFuncSeparate(funcs, s, d, s, d);
}

// Frees what the Backend made for itself. Textures, buffers, shaders and pipelines are left to
// their holders, who must release them before the Backend is destroyed.
void Backend::Release() {
  if (sRGBFBO) {
    sRGBFBO->Release();
    sRGBFBO.reset();
  }
  if (vertArray.Valid()) glstate.deleteVertexArray(funcs, vertArray);
  vertArray = {};
  // The record does not own the framebuffer it names, so dropping it is enough.
  output.reset();
  state = {};
}

void Backend::Viewport(int64_t x, int64_t y, int64_t width, int64_t height) {
  glstate.setViewport(funcs, int(x), int(y), int(width), int(height));
}

// GL counts the viewport's rows from its bottom, where clip y is -1.
void Backend::Scissor(std::optional<image::Rectangle> r) {
  // The rectangle is relative to the viewport, which therefore has to be set first. With a
  // viewport at (0, 100), a scissor from (10, 20) starts at (10, 120). A reversed rectangle is
  // given size 0, as GL rejects negative sizes.
  if (r) {
    const std::array<int, 4>& v = glstate.viewport;
    glstate.setScissor(funcs, v[0] + r->Min.X, v[1] + r->Min.Y, std::max(r->Dx(), 0), std::max(r->Dy(), 0));
  }
  glstate.set(funcs, GL_SCISSOR_TEST, r.has_value());
}

// ---- textures -------------------------------------------------------------------

base::Result<std::unique_ptr<driver::Texture>> Backend::NewTexture(driver::TextureFormat format,
                                                                   int64_t width, int64_t height,
                                                                   driver::TextureFilter minFilter,
                                                                   driver::TextureFilter magFilter,
                                                                   driver::BufferBinding bindings) {
  // GL holds on to an error until it is read. Reading it here keeps an older one from being blamed
  // on this texture.
  funcs.GetError();
  auto tex = std::make_unique<texture>();
  tex->backend = this;
  tex->serial = textureSerials++;
  tex->width = int(width);
  tex->height = int(height);
  tex->bindings = bindings;
  switch (format) {
    case driver::TextureFormatSRGBA:
      tex->triple = srgbaTriple;
      break;
    case driver::TextureFormatFloat:
      tex->triple = floatTriple;
      break;
    case driver::TextureFormatRGBA8:
      tex->triple = {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
      break;
    default:
      return base::Fail("unsupported texture format");
  }
  tex->obj = funcs.CreateTexture();
  // The parameter and storage calls below act on the texture bound here.
  glstate.bindTexture(funcs, 0, tex->obj);
  Enum min = filterFor(minFilter);
  Enum mag = filterFor(magFilter);
  // OpenGL ES 2 has no immutable storage to hold the levels; such a texture
  // has only level 0.
  const bool levels = funcs.HasTexStorage2D() && rowLengthSupported();
  tex->mipmap = minFilter == driver::FilterLinearMipmapLinear && levels;
  min = Enum(textureMinFilter(minFilter, levels));
  funcs.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, int(mag));
  funcs.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, int(min));
  funcs.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, int(GL_CLAMP_TO_EDGE));
  funcs.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, int(GL_CLAMP_TO_EDGE));
  if (tex->mipmap) {
    // The number of levels down to a single texel, which Upload fills. For 640x480, bit_width(640)
    // is 10: widths 640, 320, 160, 80, 40, 20, 10, 5, 2 and 1.
    int levels = std::bit_width(uint64_t(std::max(width, height)));
    funcs.TexStorage2D(GL_TEXTURE_2D, levels, tex->triple.internalFormat, int(width), int(height));
  } else {
    funcs.TexImage2D(GL_TEXTURE_2D, 0, tex->triple.internalFormat, int(width), int(height),
                     tex->triple.format, tex->triple.typ);
  }
  if (Enum err = funcs.GetError(); err != GL_NO_ERROR) {
    // Dropping the record would not free the GL texture; only Release does.
    tex->Release();
    return base::Fail(base::Errorf("glGetError: {:#x}", err));
  }
  return std::unique_ptr<driver::Texture>(std::move(tex));
}

// Gives the texture a framebuffer with level 0 as its colour attachment, once, and keeps it until
// Release. The binding is left as it was, so callers bind the new framebuffer themselves.
void Backend::ensureFBO(texture* t) {
  if (t->hasFBO) return;
  Framebuffer prev = glstate.drawFBO;
  funcs.GetError();
  Framebuffer fb = funcs.CreateFramebuffer();
  glstate.bindFramebuffer(funcs, GL_FRAMEBUFFER, fb);
  if (Enum err = funcs.GetError(); err != GL_NO_ERROR) {
    glstate.deleteFramebuffer(funcs, fb);
    glstate.bindFramebuffer(funcs, GL_FRAMEBUFFER, prev);
    fatalf("glGetError: {:#x}", err);
  }
  funcs.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->obj, 0);
  // Some formats can be sampled but not rendered to, and that shows here.
  Enum st = funcs.CheckFramebufferStatus(GL_FRAMEBUFFER);
  if (st != GL_FRAMEBUFFER_COMPLETE) {
    Enum err = funcs.GetError();
    glstate.deleteFramebuffer(funcs, fb);
    glstate.bindFramebuffer(funcs, GL_FRAMEBUFFER, prev);
    fatalf("incomplete framebuffer, status = 0x{:x}, err = {}", st, err);
  }
  t->fbo = fb;
  t->hasFBO = true;
  glstate.bindFramebuffer(funcs, GL_FRAMEBUFFER, prev);
}

// Writes a rectangle of level 0, then refills the smaller levels if there are any. Texels count as
// 4 bytes, rows start stride bytes apart, and a stride of 0 means packed rows.
void texture::Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels,
                     int64_t stride) {
  if (size.X <= 0 || size.Y <= 0) return;
  const int64_t rowBytes = int64_t(size.X) * 4;
  // Rows beyond the first start `stride` bytes apart, so the data must reach
  // to the end of the last row; a shorter span would be read past its end.
  const int64_t need = stride > rowBytes ? (int64_t(size.Y) - 1) * stride + rowBytes : rowBytes * size.Y;
  // For 3x2 texels with a stride of 20, need is 20 + 12 = 32.
  if (int64_t(pixels.size()) < need) fatalf("size {} larger than data {}", need, pixels.size());
  Backend& b = *backend;
  Functions& f = b.funcs;
  // Pixels put into a frame's target are not what that frame drew.
  if (b.keptTarget == 2 * (serial + 1)) b.keptTarget = 0;
  b.glstate.bindTexture(f, 0, obj);
  if (stride == rowBytes || stride == 0 || b.rowLengthSupported()) {
    // GL counts the row length in texels, so a stride of 20 bytes becomes 5, and 0 stands for
    // packed rows. It is set for each upload because the value of the last one stays in force.
    b.glstate.pixelStorei(f, GL_UNPACK_ROW_LENGTH, int(stride == rowBytes ? 0 : stride / 4));
    f.TexSubImage2D(GL_TEXTURE_2D, 0, offset.X, offset.Y, size.X, size.Y, triple.format, triple.typ, pixels);
  } else {
    // OpenGL ES 2 cannot skip the slack at the end of each row: one row at a time.
    for (int y = 0; y < size.Y; ++y) {
      f.TexSubImage2D(GL_TEXTURE_2D, 0, offset.X, offset.Y + y, size.X, 1, triple.format, triple.typ,
                      pixels.subspan(size_t(y * stride), size_t(rowBytes)));
    }
  }
  if (!mipmap) return;
  // NextLevel works from the caller's pixels, which make up level 0 only when the upload covers
  // all of it, and it reads one byte per channel. In other cases GL filters its own copy of the
  // texture.
  const bool whole = offset == image::Point{} && size == image::Point{width, height};
  const bool bytes = triple.typ == GL_UNSIGNED_BYTE &&
                     (triple.internalFormat == GL_SRGB8_ALPHA8 || triple.internalFormat == GL_RGBA8);
  if (!whole || !bytes) {
    f.GenerateMipmap(GL_TEXTURE_2D);
    return;
  }
  // The levels of a whole image are made here: glGenerateMipmap compiles
  // shaders in every new context of a software rasteriser.
  b.glstate.pixelStorei(f, GL_UNPACK_ROW_LENGTH, 0);
  std::vector<uint8_t> level, next;
  std::span<const uint8_t> above = pixels;
  // NextLevel wants packed rows, so slack is squeezed out first. Packed pixels are read in place.
  if (stride != 0 && stride != rowBytes) {
    level.resize(size_t(rowBytes) * size_t(size.Y));
    for (int y = 0; y < size.Y; ++y) {
      std::memcpy(&level[size_t(y) * size_t(rowBytes)], &pixels[size_t(y * stride)], size_t(rowBytes));
    }
    above = level;
  }
  const bool srgb = triple.internalFormat == GL_SRGB8_ALPHA8;
  image::Point s = size;
  // Each round makes level l from the one above until both sides are 1: 5x3 gives 2x1, then 1x1.
  for (int l = 1; s.X > 1 || s.Y > 1; ++l) {
    // s must still be the size of the level above in this call; it moves on right after.
    NextLevel(above, s, srgb, next);
    s = NextLevelSize(s);
    f.TexSubImage2D(GL_TEXTURE_2D, l, 0, 0, s.X, s.Y, triple.format, triple.typ, next);
    // The new texels become the source of the next round, and the old buffer is reused for its
    // result. above has to be set again because it viewed the buffer that will now be overwritten.
    level.swap(next);
    above = level;
  }
}

// Reads a rectangle as RGBA bytes through the texture's framebuffer, the row at Min.Y first. A
// stride below the row size is raised to it, which means packed rows.
base::Result<void> texture::ReadPixels(image::Rectangle src, std::span<uint8_t> dst, int64_t stride) {
  if (src.Empty()) return base::Ok();
  const int64_t rowBytes = int64_t(src.Dx()) * 4;
  if (stride < rowBytes) stride = rowBytes;
  // The last row needs no slack behind it, so dst may end with its last texel.
  if (int64_t(dst.size()) < (int64_t(src.Dy()) - 1) * stride + rowBytes) {
    return base::Fail(base::Errorf("opengl: ReadPixels destination of {} bytes is too small", dst.size()));
  }
  Backend& b = *backend;
  Functions& f = b.funcs;
  b.ensureFBO(this);
  Framebuffer prev = b.glstate.drawFBO;
  b.glstate.bindFramebuffer(f, GL_FRAMEBUFFER, fbo);
  f.GetError();
  // A type of 0 is read as bytes too: begin gives a frame's output record no format.
  if (triple.typ != GL_UNSIGNED_BYTE && triple.typ != 0) {
    // Float colour buffers read back as floats only; scale them to bytes.
    std::vector<float> px(size_t(src.Dx()) * size_t(src.Dy()) * 4);
    b.glstate.pixelStorei(f, GL_PACK_ROW_LENGTH, 0);
    f.ReadPixels(src.Min.X, src.Min.Y, src.Dx(), src.Dy(), GL_RGBA, GL_FLOAT, px.data());
    for (int y = 0; y < src.Dy(); ++y) {
      for (int i = 0; i < src.Dx() * 4; ++i) {
        // Values outside 0 to 1 are cut off, and adding one half rounds to the nearest byte: 0.5
        // gives 128.
        float v = std::clamp(px[size_t(y) * size_t(src.Dx()) * 4 + size_t(i)], 0.0f, 1.0f);
        dst[size_t(y * stride + i)] = uint8_t(v * 255 + 0.5f);
      }
    }
  } else if (stride == rowBytes || b.rowLengthSupported()) {
    b.glstate.pixelStorei(f, GL_PACK_ROW_LENGTH, int(stride == rowBytes ? 0 : stride / 4));
    f.ReadPixels(src.Min.X, src.Min.Y, src.Dx(), src.Dy(), GL_RGBA, GL_UNSIGNED_BYTE, dst.data());
  } else {
    for (int y = 0; y < src.Dy(); ++y) {
      // One row per call leaves the slack between the rows of dst untouched.
      f.ReadPixels(src.Min.X, src.Min.Y + y, src.Dx(), 1, GL_RGBA, GL_UNSIGNED_BYTE, dst.data() + y * stride);
    }
  }
  Enum err = f.GetError();
  // Put back before the error is looked at, so that a failed read does not send later draws into
  // this texture.
  b.glstate.bindFramebuffer(f, GL_FRAMEBUFFER, prev);
  if (err != GL_NO_ERROR) return base::Fail(base::Errorf("glGetError: {:#x}", err));
  return base::Ok();
}

void texture::Release() {
  // The framebuffer in a frame's output record is borrowed, and deleting it would take it from its
  // owner.
  if (foreign) Fatal("texture not created by NewTexture");
  if (backend == nullptr) return;
  Backend& b = *backend;
  if (hasFBO) b.glstate.deleteFramebuffer(b.funcs, fbo);
  b.glstate.deleteTexture(b.funcs, obj);
  backend = nullptr;
  hasFBO = false;
  obj = {};
  fbo = {};
}

// ---- buffers ------------------------------------------------------------------

base::Result<std::unique_ptr<driver::Buffer>> Backend::NewBuffer(driver::BufferBinding typ, int64_t size) {
  funcs.GetError();
  auto buf = std::make_unique<buffer>();
  buf->backend = this;
  buf->typ = typ;
  buf->size = size;
  if (typ & driver::BufferBindingUniforms) {
    // Uniform data gets no GL object, so there would be nothing to bind for the other uses.
    if (typ != driver::BufferBindingUniforms)
      return base::Fail("uniforms buffers cannot be bound as anything else");
    // GL uniforms are set one by one from this copy.
    buf->data.assign(size_t(size), 0);
    return std::unique_ptr<driver::Buffer>(std::move(buf));
  }
  buf->hasBuffer = true;
  buf->obj = funcs.CreateBuffer();
  if (Enum err = funcs.GetError(); err != GL_NO_ERROR) {
    buf->Release();
    return base::Fail(base::Errorf("glGetError: {:#x}", err));
  }
  Enum target = firstBufferTarget(typ);
  glstate.bindBuffer(funcs, target, buf->obj);
  // Reserves the room without filling it; the contents come with Upload.
  funcs.BufferData(target, size, GL_DYNAMIC_DRAW, {});
  return std::unique_ptr<driver::Buffer>(std::move(buf));
}

base::Result<std::unique_ptr<driver::Buffer>> Backend::NewImmutableBuffer(driver::BufferBinding typ,
                                                                          std::span<const uint8_t> data) {
  funcs.GetError();
  auto buf = std::make_unique<buffer>();
  buf->backend = this;
  buf->typ = typ;
  buf->size = int64_t(data.size());
  buf->immutable = true;
  buf->hasBuffer = true;
  buf->obj = funcs.CreateBuffer();
  Enum target = firstBufferTarget(typ);
  glstate.bindBuffer(funcs, target, buf->obj);
  funcs.BufferData(target, buf->size, GL_STATIC_DRAW, data);
  // Checked after the data went in, so that GL running out of memory is reported as well.
  if (Enum err = funcs.GetError(); err != GL_NO_ERROR) {
    buf->Release();
    return base::Fail(base::Errorf("glGetError: {:#x}", err));
  }
  return std::unique_ptr<driver::Buffer>(std::move(buf));
}

// Writes from the start of the buffer. A shorter src leaves the bytes behind it as they were.
void buffer::Upload(std::span<const uint8_t> src) {
  if (immutable) Fatal("immutable buffer");
  if (int64_t(src.size()) > size) Fatal("buffer size overflow");
  // Only uniform buffers have data here. Their bytes reach GL in BindUniforms, so an upload made
  // after that call shows only once the buffer is bound again.
  if (!data.empty()) std::memcpy(data.data(), src.data(), src.size());
  if (hasBuffer) {
    Backend& b = *backend;
    Enum target = firstBufferTarget(typ);
    b.glstate.bindBuffer(b.funcs, target, obj);
    // Replacing the whole storage lets the GL driver hand out fresh memory, where a partial write
    // may have to wait for draws that still read the old contents.
    if (int64_t(src.size()) == size) {
      b.funcs.BufferData(target, size, GL_DYNAMIC_DRAW, src);
    } else {
      b.funcs.BufferSubData(target, 0, src);
    }
  }
}

void buffer::Release() {
  if (backend == nullptr) return;
  if (hasBuffer) backend->glstate.deleteBuffer(backend->funcs, obj);
  backend = nullptr;
  hasBuffer = false;
  obj = {};
  data.clear();
}

// ---- shaders and pipelines ----------------------------------------------------

base::Result<std::unique_ptr<glshader>> Backend::newShader(const driver::ShaderSources& src, Enum typ) {
  // OpenGL ES 3 still accepts the older GLSL ES 1.00, so one text serves both ES versions.
  std::string_view text = gles ? src.GLSL100ES : src.GLSL150;
  auto sh = CreateShader(funcs, typ, text);
  if (!sh) return base::Fail(sh.error());
  auto s = std::make_unique<glshader>();
  s->backend = this;
  s->obj = *sh;
  s->src = src;
  return s;
}

base::Result<std::unique_ptr<driver::VertexShader>> Backend::NewVertexShader(
    const driver::ShaderSources& src) {
  auto s = newShader(src, GL_VERTEX_SHADER);
  if (!s) return base::Fail(s.error());
  return std::unique_ptr<driver::VertexShader>(std::move(*s));
}

base::Result<std::unique_ptr<driver::FragmentShader>> Backend::NewFragmentShader(
    const driver::ShaderSources& src) {
  auto s = newShader(src, GL_FRAGMENT_SHADER);
  if (!s) return base::Fail(s.error());
  return std::unique_ptr<driver::FragmentShader>(std::move(*s));
}

// GL keeps a deleted shader alive while it is attached to a program, and a pipeline copies the
// input list it needs, so shaders may be released once their pipelines are made.
void glshader::Release() {
  if (backend == nullptr) return;
  backend->funcs.DeleteShader(obj);
  backend = nullptr;
  obj = {};
}

// Links the two shaders, ties their samplers to texture units and looks up their uniforms. The new
// program is left in use.
base::Result<program> Backend::newProgram(const driver::PipelineDesc&, glshader* vs, glshader* fs) {
  Program p = funcs.CreateProgram();
  if (!p.Valid()) return base::Fail("opengl: glCreateProgram failed");
  funcs.AttachShader(p, vs->obj);
  funcs.AttachShader(p, fs->obj);
  // Attribute locations take effect at linking, so they are bound before it. setupVertexArrays
  // later addresses the inputs by the same numbers.
  for (const auto& in : vs->src.Inputs) funcs.BindAttribLocation(p, Attrib(in.Location), in.Name);
  funcs.LinkProgram(p);
  if (funcs.GetProgrami(p, GL_LINK_STATUS) == 0) {
    std::string log = funcs.GetProgramInfoLog(p);
    funcs.DeleteProgram(p);
    // Trims blanks from both ends of the log; one of nothing but blanks becomes empty.
    size_t b = log.find_first_not_of(" \t\r\n\v\f");
    size_t e = log.find_last_not_of(" \t\r\n\v\f");
    log = b == std::string::npos ? "" : log.substr(b, e - b + 1);
    return base::Fail(base::Errorf("opengl: program link failed: {}", log));
  }
  // Uniform1i writes to the program in use. The sampler units are settled here once, which leaves
  // BindTexture just a unit to bind to.
  glstate.useProgram(funcs, p);
  for (const auto* sh : {vs, fs}) {
    for (const auto& tb : sh->src.Textures) {
      Uniform u = funcs.GetUniformLocation(p, tb.Name);
      // The linker drops uniforms that no code reads, and their location is then invalid. collect
      // keeps such entries, and setUniforms skips them.
      if (u.Valid()) funcs.Uniform1i(u, tb.Binding);
    }
  }
  program prog;
  prog.obj = p;
  auto collect = [&](const driver::UniformsReflection& r) {
    uniforms u;
    for (const auto& l : r.Locations) {
      u.locs.push_back({funcs.GetUniformLocation(p, l.Name), l.Offset, l.Type, l.Size});
    }
    u.size = r.Size;
    return u;
  };
  prog.vertUniforms = collect(vs->src.Uniforms);
  prog.fragUniforms = collect(fs->src.Uniforms);
  return prog;
}

base::Result<std::unique_ptr<driver::Pipeline>> Backend::NewPipeline(const driver::PipelineDesc& desc) {
  auto* vs = dynamic_cast<glshader*>(desc.VertexShader);
  auto* fs = dynamic_cast<glshader*>(desc.FragmentShader);
  if (vs == nullptr || fs == nullptr) Fatal("opengl: pipeline shaders not made by this back end");
  auto prog = newProgram(desc, vs, fs);
  if (!prog) return base::Fail(prog.error());
  const auto& inputs = vs->src.Inputs;
  const auto& layout = desc.VertexLayout;
  // The program is already linked at this point and no pipeline owns it yet, so a failed check has
  // to delete it.
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<driver::Pipeline>> {
    glstate.deleteProgram(funcs, prog->obj);
    return base::Fail(std::move(e));
  };
  if (layout.Inputs.size() != inputs.size()) {
    return fail(base::Errorf("opengl: got {} inputs, expected {}", layout.Inputs.size(), inputs.size()));
  }
  // Layout and shader inputs pair up by their place in the list, not by name or location.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (layout.Inputs[i].Size != inputs[i].Size) {
      return fail(base::Errorf("opengl: data size mismatch for {}: got {} expected {}",
                               base::Quote(inputs[i].Name), layout.Inputs[i].Size, inputs[i].Size));
    }
  }
  auto p = std::make_unique<pipeline>();
  p->backend = this;
  p->prog = std::move(*prog);
  p->inputs = inputs;
  p->layout = layout;
  p->blend = desc.BlendDesc;
  p->topology = desc.Topology;
  return std::unique_ptr<driver::Pipeline>(std::move(p));
}

void pipeline::Release() {
  if (backend == nullptr) return;
  // Otherwise the next draw would follow a pointer to a released pipeline; with null it stops in
  // Fatal.
  if (backend->state.pipeline == this) backend->state.pipeline = nullptr;
  backend->glstate.deleteProgram(backend->funcs, prog.obj);
  backend = nullptr;
  prog = {};
  inputs.clear();
  layout = {};
}

void Backend::BindPipeline(driver::Pipeline* pp) {
  auto* p = dynamic_cast<pipeline*>(pp);
  if (p == nullptr) Fatal("opengl: not an OpenGL pipeline");
  // Kept because the draw takes its topology and vertex layout from it.
  state.pipeline = p;
  glstate.useProgram(funcs, p->prog.obj);
  glstate.set(funcs, GL_BLEND, p->blend.Enable);
  BlendFunc(p->blend.SrcFactor, p->blend.DstFactor);
}

// Copies values from the buffer into the program in use, which must be the one that u was
// collected from.
void Backend::setUniforms(const uniforms& u, const std::vector<uint8_t>& data) {
  if (int64_t(data.size()) < u.size) fatalf("uniform buffer too small, got {} need {}", data.size(), u.size);
  for (const auto& l : u.locs) {
    if (!l.uniform.Valid()) continue;
    // Just vectors of one to four floats are handled, and each must lie wholly inside the buffer:
    // four floats at offset 16 need 32 bytes.
    if (l.typ != driver::DataTypeFloat || l.size < 1 || l.size > 4 ||
        size_t(l.offset) + size_t(l.size) * 4 > data.size()) {
      Fatal("unsupported uniform data type or size");
    }
    float v[4];
    // Copied out because the bytes need not be aligned for a float.
    std::memcpy(v, data.data() + l.offset, size_t(l.size) * 4);
    switch (l.size) {
      case 1:
        funcs.Uniform1f(l.uniform, v[0]);
        break;
      case 2:
        funcs.Uniform2f(l.uniform, v[0], v[1]);
        break;
      case 3:
        funcs.Uniform3f(l.uniform, v[0], v[1], v[2]);
        break;
      default:
        funcs.Uniform4f(l.uniform, v[0], v[1], v[2], v[3]);
    }
  }
}

void Backend::BindUniforms(driver::Buffer* b) {
  buffer* buf = asBuffer(b);
  if (!(buf->typ & driver::BufferBindingUniforms)) Fatal("not a uniform buffer");
  if (state.pipeline == nullptr) Fatal("opengl: uniforms bound without a pipeline");
  // Uniform calls act on the program in use, and NewPipeline may have put another one there since
  // BindPipeline.
  glstate.useProgram(funcs, state.pipeline->prog.obj);
  setUniforms(state.pipeline->prog.vertUniforms, buf->data);
  setUniforms(state.pipeline->prog.fragUniforms, buf->data);
}

void Backend::BindVertexBuffer(driver::Buffer* b, int64_t offset) {
  buffer* buf = asBuffer(b);
  if (!(buf->typ & driver::BufferBindingVertices)) Fatal("not a vertex buffer");
  // Only noted. The attribute pointers also depend on the pipeline's layout, so they are set at
  // the draw, and pipeline and vertex buffer may be bound in either order.
  state.buffer = buf->obj;
  state.offset = offset;
}

void Backend::BindIndexBuffer(driver::Buffer* b) {
  buffer* buf = asBuffer(b);
  if (!(buf->typ & driver::BufferBindingIndices)) Fatal("not an index buffer");
  // Takes effect at once, unlike the vertex buffer. Creating or filling another index buffer moves
  // the same binding, so this call has to come after those and before DrawElements.
  glstate.bindBuffer(funcs, GL_ELEMENT_ARRAY_BUFFER, buf->obj);
}

void Backend::BindTexture(int unit, driver::Texture* t) {
  texture* tex = asTexture(t);
  // NewTexture and Upload bind to unit 0 for their own work, so the texture a draw reads from unit
  // 0 has to be bound after them.
  glstate.bindTexture(funcs, unit, tex->obj);
}

// Points each shader input at its place in the noted vertex buffer. It runs before every draw,
// when the pipeline, buffer and offset are all settled.
void Backend::setupVertexArrays() {
  pipeline* p = state.pipeline;
  if (p == nullptr || p->inputs.empty()) return;
  bool used[glState::kAttribs] = {};
  for (size_t i = 0; i < p->inputs.size(); ++i) {
    const auto& in = p->inputs[i];
    if (in.Location < 0 || in.Location >= glState::kAttribs) continue;
    Enum typ = 0;
    switch (in.Type) {
      case driver::DataTypeFloat:
        typ = GL_FLOAT;
        break;
      case driver::DataTypeShort:
        typ = GL_SHORT;
        break;
      default:
        Fatal("unsupported data type");
    }
    // The two offsets add up in bytes: a buffer bound at 64 with an input at 8 is read from 72 on,
    // then every layout.Stride bytes.
    const auto& l = p->layout.Inputs[i];
    glstate.vertexAttribPointer(funcs, state.buffer, in.Location, int(l.Size), typ, false,
                                int(p->layout.Stride), uintptr_t(state.offset + l.Offset));
    used[in.Location] = true;
  }
  // An array left on by an earlier pipeline would still point into that pipeline's buffer, so
  // those not used here are switched off.
  for (int i = 0; i < glState::kAttribs; ++i) glstate.setVertexAttribArray(funcs, i, used[i]);
}

void Backend::DrawArrays(int64_t off, int64_t count) {
  if (state.pipeline == nullptr) Fatal("opengl: draw without a pipeline");
  setupVertexArrays();
  funcs.DrawArrays(drawMode(state.pipeline->topology), int(off), int(count));
}

void Backend::DrawElements(int64_t off, int64_t count) {
  if (state.pipeline == nullptr) Fatal("opengl: draw without a pipeline");
  setupVertexArrays();
  // off counts indices but GL wants bytes. Indices are 16 bits wide, so index 6 starts at byte 12.
  funcs.DrawElements(drawMode(state.pipeline->topology), int(count), GL_UNSIGNED_SHORT, 2 * off);
}

// ---- render passes ------------------------------------------------------------

void Backend::BeginRenderPass(driver::Texture* t, const driver::LoadDesc& desc) {
  texture* tex = asTexture(t);
  // The record returned by BeginFrame passes straight through here, as begin already gave it a
  // framebuffer.
  ensureFBO(tex);
  glstate.bindFramebuffer(funcs, GL_FRAMEBUFFER, tex->fbo);
  switch (desc.Action) {
    case driver::LoadActionClear:
      clearOutput(desc.ClearColor[0], desc.ClearColor[1], desc.ClearColor[2], desc.ClearColor[3]);
      break;
    case driver::LoadActionInvalidate:
      // OpenGL ES 2 has no invalidation; keeping the contents is as good.
      if (funcs.HasInvalidateFramebuffer()) funcs.InvalidateFramebuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
      break;
    case driver::LoadActionKeep:
      break;
  }
}

// The variable exists for the effect of its initialiser, which runs during static initialisation
// and puts this back end's constructor into the driver's hook.
[[maybe_unused]] const bool registered = [] {
  driver::NewOpenGLDevice = [](const driver::OpenGL& api) { return newOpenGLDevice(api); };
  return true;
}();

}  // namespace

base::Result<std::unique_ptr<driver::Device>> newOpenGLDevice(const driver::OpenGL& api) {
  auto b = newBackend(api);
  if (!b) return base::Fail(b.error());
  return std::unique_ptr<driver::Device>(std::move(*b));
}

}  // namespace ruvo::gpu::internal::opengl
