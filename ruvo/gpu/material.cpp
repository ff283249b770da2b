// Materials (colour, linear gradient, texture), the texture cache, the colour
// programs with their uniform records, and the per-op draw loop: blitted when
// no clip path applies, covered through a mask otherwise.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "ruvo/gpu/renderer.h"
#include "ruvo/gpu/shaders/shaders.h"
#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::gpu {

namespace {

using ::ruvo::internal::fatal::Fatal;

// The standard sRGB transfer function, decoded once per 8-bit value.
const std::array<float, 256>& srgbToLinear() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; i++) {
      double c = i / 255.0;
      t[size_t(i)] = float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return t;
  }();
  return table;
}

Affine2D gradientSpaceTransform(Rectangle clip, Point off, f32::Point stop1, f32::Point stop2) {
  f32::Point d = stop2 - stop1;
  float l = std::sqrt(d.X * d.X + d.Y * d.Y);
  float angle = float(std::atan2(-double(d.Y), double(d.X)));
  f32::Point origin{};
  Point m = clip.Min - off;
  return Affine2D{}
      .Scale(origin, {float(clip.Dx()), float(clip.Dy())})
      .Offset({float(m.X), float(m.Y)})
      .Offset({-stop1.X, -stop1.Y})
      .Rotate(origin, angle)
      .Scale(origin, {1 / l, 1 / l});
}

constexpr driver::PipelineDesc colorPipelineDesc(driver::VertexShader* vs, driver::FragmentShader* fs,
                                                 driver::TextureFormat format) {
  driver::PipelineDesc d;
  d.VertexShader = vs;
  d.FragmentShader = fs;
  d.VertexLayout = {{{driver::DataTypeFloat, 2, 0}, {driver::DataTypeFloat, 2, 8}}, 16};
  d.BlendDesc = {true, driver::BlendFactorOne, driver::BlendFactorOneMinusSrcAlpha};
  d.PixelFormat = format;
  d.Topology = driver::TopologyTriangleStrip;
  return d;
}

void setRows(float r1[4], float r2[4], const Affine2D& t) {
  auto e = t.Elems();
  r1[0] = e.sx, r1[1] = e.hx, r1[2] = e.ox, r1[3] = 0;
  r2[0] = e.hy, r2[1] = e.sy, r2[2] = e.oy, r2[3] = 0;
}

void setColor(float dst[4], const color4& c) {
  for (int i = 0; i < 4; i++) dst[i] = c[size_t(i)];
}

}  // namespace

// ---- the coverage curve of text -------------------------------------------------
//
// Blending in linear light is right for shapes and images, but it makes text
// change weight with the theme: dark text on a light background reads thin and
// grey, light text on a dark one heavy. Platform text renderers correct glyph
// coverage by the text colour's luminance, and so does this one: the curve
// makes a glyph's partly covered pixels come out as if blended in sRGB space
// against the background the colour implies (light behind dark text, dark
// behind light text), with a smooth step between the two for middle greys.
// Only glyph masks get it; everything else keeps linear coverage.

namespace {

float srgbEncode(float l) { return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1 / 2.4f) - 0.055f; }
float srgbDecode(float s) { return s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f); }

// Below this sRGB luminance text is taken as dark on light, above the next as
// light on dark; in between the two curves mix.
constexpr float kDarkTextBelow = 0.35f, kLightTextAbove = 0.65f;
// Samples of the exact curve that the cubic is fitted to.
constexpr int kCurveSamples = 64;

// The coverage that makes linear blending of luminance y over `bg` (0 or 1)
// look like blending in sRGB space: for coverage a, the linear value of
// a s(y) + (1 - a) s(bg), as a fraction of the way from bg to y.
float exactTextCoverage(float a, float y, float bg) {
  return (srgbDecode(a * srgbEncode(y) + (1 - a) * srgbEncode(bg)) - bg) / (y - bg);
}

// Least-squares c for a + a(1 - a)(c0 + c1 a) ≈ exactTextCoverage(a, y, bg):
// within 0.005 of it everywhere.
coverageCurve fitTextCurve(float y, float bg) {
  double s00 = 0, s01 = 0, s11 = 0, r0 = 0, r1 = 0;
  for (int i = 0; i <= kCurveSamples; i++) {
    double a = double(i) / kCurveSamples;
    double b0 = a * (1 - a), b1 = a * b0;
    double r = double(exactTextCoverage(float(a), y, bg)) - a;
    s00 += b0 * b0, s01 += b0 * b1, s11 += b1 * b1, r0 += b0 * r, r1 += b1 * r;
  }
  double det = s00 * s11 - s01 * s01;
  return {float((r0 * s11 - r1 * s01) / det), float((s00 * r1 - s01 * r0) / det)};
}

coverageCurve curveForLuminance(float sy) {
  const float y = srgbDecode(sy);
  float w = std::clamp((sy - kDarkTextBelow) / (kLightTextAbove - kDarkTextBelow), 0.0f, 1.0f);
  w = w * w * (3 - 2 * w);
  coverageCurve c{};
  if (w < 1) {
    auto dark = fitTextCurve(y, 1);
    c[0] += (1 - w) * dark[0], c[1] += (1 - w) * dark[1];
  }
  if (w > 0) {
    auto light = fitTextCurve(y, 0);
    c[0] += w * light[0], c[1] += w * light[1];
  }
  return c;
}

}  // namespace

coverageCurve textCoverageCurve(const color4& c) {
  // By the luminance's 8-bit sRGB value: finer steps change nothing visible.
  static const std::array<coverageCurve, 256> table = [] {
    std::array<coverageCurve, 256> t{};
    for (int i = 0; i < 256; i++) t[size_t(i)] = curveForLuminance(float(i) / 255);
    return t;
  }();
  const float a = c[3];
  if (a <= 0) return {};
  const float y = std::clamp((0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]) / a, 0.0f, 1.0f);
  return table[size_t(std::lround(srgbEncode(y) * 255))];
}

color4 linearPremul(image::NRGBA c) {
  const auto& t = srgbToLinear();
  float a = float(c.A) / 255;
  return {t[c.R] * a, t[c.G] * a, t[c.B] * a, a};
}

material drawState::materialFor(Rectangle rect, Point off, const Affine2D& partTrans, Rectangle clip) const {
  material m;
  switch (matType) {
    case materialColor:
      m.material = materialColor;
      m.color = linearPremul(color);
      m.opaque = m.color[3] == 1;
      break;
    case materialLinearGradient:
      m.material = materialLinearGradient;
      m.color1 = linearPremul(color1);
      m.color2 = linearPremul(color2);
      m.opaque = m.color1[3] == 1 && m.color2[3] == 1;
      m.uvTrans = partTrans.Mul(gradientSpaceTransform(clip, off, stop1, stop2));
      break;
    case materialTexture: {
      m.material = materialTexture;
      Rectangle dr = rect.Add(off);
      float W = float(image.src->Rect.Dx()), H = float(image.src->Rect.Dy());
      float dx = float(dr.Dx()), dy = float(dr.Dy());
      FRectangle src{{float(clip.Min.X - dr.Min.X) * W / dx, float(clip.Min.Y - dr.Min.Y) * H / dy},
                     {W - float(dr.Max.X - clip.Max.X) * W / dx, H - float(dr.Max.Y - clip.Max.Y) * H / dy}};
      Affine2D s = Affine2D{}
                       .Scale({}, {(src.Max.X - src.Min.X) / W, (src.Max.Y - src.Min.Y) / H})
                       .Offset({src.Min.X / W, src.Min.Y / H});
      m.uvTrans = partTrans.Mul(s);
      m.data = image;
      break;
    }
  }
  return m;
}

clipTransform clipSpaceTransform(Rectangle r, Point viewport) {
  float vx = 2 / float(viewport.X), vy = 2 / float(viewport.Y);
  float w = float(r.Dx()) * vx, h = float(r.Dy()) * vy;
  float x = float(r.Min.X) * vx - 1, y = float(r.Min.Y) * vy - 1;
  return {{w * 0.5f, h * 0.5f}, {x + w * 0.5f, y + h * 0.5f}};
}

// ---- the texture cache ----------------------------------------------------------

size_t textureCacheKeyHash::operator()(const textureCacheKey& k) const noexcept {
  return std::hash<uint64_t>{}(k.handle) ^ std::hash<const void*>{}(k.src) ^
         (size_t(k.filter) * 0x9E3779B97F4A7C15ull);
}

void texture::release() {
  if (tex) tex->Release();
  tex.reset();
}

resource* textureCache::get(const textureCacheKey& k) {
  auto it = res.find(k);
  if (it == res.end()) return nullptr;
  it->second.used = true;
  return it->second.resource.get();
}

void textureCache::put(const textureCacheKey& k, std::unique_ptr<resource> r) {
  auto it = res.find(k);
  if (it != res.end()) {
    if (it->second.used) {
      Fatal(fmt::format("key exists, {{{} {} {}}}", k.filter, k.handle, static_cast<const void*>(k.src)));
    }
    it->second.resource->release();
  }
  res[k] = {true, std::move(r)};
}

void textureCache::frame() {
  for (auto it = res.begin(); it != res.end();) {
    if (it->second.used && it->first.handle != 0) {
      it->second.used = false;
      ++it;
    } else {
      it->second.resource->release();
      it = res.erase(it);
    }
  }
}

void textureCache::release() {
  for (auto& [k, v] : res) v.resource->release();
  res.clear();
}

driver::Texture* renderer::texHandle(textureCache& cache, const imageOpData& data) {
  textureCacheKey key{data.filter, data.handle, data.handle == 0 ? data.src : nullptr};
  auto* t = static_cast<texture*>(cache.get(key));
  if (t == nullptr) {
    auto nt = std::make_unique<texture>();
    nt->src = data.src;
    t = nt.get();
    cache.put(key, std::move(nt));
  }
  if (t->tex) return t->tex.get();
  const bool linear = data.filter == filterLinear;
  auto tex =
      ctx->NewTexture(driver::TextureFormatSRGBA, t->src->Rect.Dx(), t->src->Rect.Dy(),
                      linear ? driver::FilterLinearMipmapLinear : driver::FilterNearest,
                      linear ? driver::FilterLinear : driver::FilterNearest, driver::BufferBindingTexture);
  if (!tex) Fatal(tex.error().message());
  t->tex = std::move(*tex);
  driver::UploadImage(t->tex.get(), {}, *t->src);
  return t->tex.get();
}

void renderer::uploadImages(textureCache& cache, std::vector<imageOp>& ops) {
  for (auto& img : ops) {
    if (img.material.material == materialTexture && img.material.data.src != nullptr) {
      img.material.tex = texHandle(cache, img.material.data);
    }
  }
}

void renderer::prepareDrawOps(std::vector<imageOp>& ops) {
  for (auto& img : ops) {
    if (img.material.material == materialTexture && img.material.tex != nullptr) {
      ctx->PrepareTexture(img.material.tex);
    }
    switch (img.clipType) {
      case clipTypePath:
        ctx->PrepareTexture(pather.stenciler.fbos.fbos[size_t(img.place.Idx)].tex.get());
        break;
      case clipTypeIntersection:
        ctx->PrepareTexture(pather.stenciler.intersections.fbos[size_t(img.place.Idx)].tex.get());
        break;
    }
  }
}

// ---- drawing ----------------------------------------------------------------------

namespace {

// A cover of one colour: such covers in a row through one mask page are drawn
// together.
bool colorCover(const imageOp& img) {
  return img.material.material == materialColor && img.clipType != clipTypeNone && !img.clip.Empty();
}

}  // namespace

const FBO& renderer::maskPage(const imageOp& img) const {
  const auto& set = img.clipType == clipTypePath ? pather.stenciler.fbos : pather.stenciler.intersections;
  return set.fbos[size_t(img.place.Idx)];
}

coverPlace renderer::placeCover(const imageOp& img, Point opOff, Point viewport) const {
  const auto ct = clipSpaceTransform(img.clip.Add(opOff), viewport);
  const FBO& page = maskPage(img);
  const float W = float(page.size.X), H = float(page.size.Y);
  Rectangle r{img.place.Pos, img.place.Pos + img.clip.Size()};
  return {
      ct.scale, ct.offset, {float(r.Dx()) / W, float(r.Dy()) / H}, {float(r.Min.X) / W, float(r.Min.Y) / H}};
}

void renderer::drawOps(bool isFBO, Point opOff, Point viewport, std::span<const imageOp> ops) {
  // The next op drawn after op k: a layer's composite stands for its ops.
  auto next = [&](size_t k) { return k + size_t(ops[k].layerOps) + 1; };
  // Covers of one colour each, two or more in a row through one mask page,
  // go into one draw: its rectangles blend in their order, as the draws of
  // each would. Every run's vertices go up in one upload before the draws.
  auto& cv = pather.coverer;
  runs.clear();
  cv.batchVerts.clear();
  for (size_t i = 0; i < ops.size();) {
    if (!colorCover(ops[i])) {
      i = next(i);
      continue;
    }
    const driver::Texture* page = maskPage(ops[i]).tex.get();
    coverRun run{i, i, cv.batchVerts.size() / 4, 0};
    for (size_t j = i; j < ops.size(); j = next(j)) {
      if (ops[j].clip.Empty()) continue;
      if (!colorCover(ops[j]) || maskPage(ops[j]).tex.get() != page) break;
      run.end = next(j);
      run.quads++;
    }
    if (batchCovers && run.quads >= 2) {
      for (size_t j = i; j < run.end; j = next(j)) {
        if (!ops[j].clip.Empty()) cv.addToBatch(ops[j].material, placeCover(ops[j], opOff, viewport));
      }
      runs.push_back(run);
    }
    i = run.end;
  }
  if (!runs.empty()) cv.uploadBatch();
  driver::Texture* coverTex = nullptr;
  auto bindMask = [&](const imageOp& img) {
    driver::Texture* t = maskPage(img).tex.get();
    if (t != coverTex) {
      coverTex = t;
      ctx->BindTexture(1, coverTex);
    }
  };
  auto run = runs.begin();
  for (size_t i = 0; i < ops.size();) {
    if (run != runs.end() && run->first == i) {
      bindMask(ops[i]);
      cv.drawBatch(isFBO, run->quad, run->quads, pather.stenciler.indexBuf.get());
      i = run->end;
      ++run;
      continue;
    }
    const imageOp& img = ops[i];
    i = next(i);
    // Only a clip clamped to the page size can leave an op with nothing to draw.
    if (img.clip.Empty()) continue;
    const uint8_t kind = img.material.material;
    if (kind == materialTriangles) {
      triangler.draw(isFBO, img.material, img.clip, opOff, viewport);
      continue;
    }
    if (kind == materialTexture) ctx->BindTexture(0, img.material.tex);
    if (img.clipType == clipTypeNone) {
      auto ct = clipSpaceTransform(img.clip.Add(opOff), viewport);
      ctx->BindPipeline(blitter.pipelines[isFBO][kind].pipeline.get());
      ctx->BindVertexBuffer(blitter.quadVerts.get(), 0);
      blitter.blit(kind, isFBO, img.material, ct.scale, ct.offset);
      continue;
    }
    bindMask(img);
    ctx->BindPipeline(pather.coverer.pipelines[isFBO][kind].pipeline.get());
    ctx->BindVertexBuffer(blitter.quadVerts.get(), 0);
    pather.coverer.cover(img.material, isFBO, placeCover(img, opOff, viewport));
  }
}

void blitter::blit(uint8_t kind, bool isFBO, const material& m, f32::Point scale, f32::Point offset) {
  pipeline& p = pipelines[isFBO][kind];
  ctx->BindPipeline(p.pipeline.get());
  blitUniforms* u = nullptr;
  switch (kind) {
    case materialColor:
      setColor(colUniforms.color, m.color);
      u = &colUniforms.blit;
      break;
    case materialLinearGradient:
      setColor(linearGradientUniforms.color1, m.color1);
      setColor(linearGradientUniforms.color2, m.color2);
      u = &linearGradientUniforms.blit;
      break;
    default:
      u = &texUniforms.blit;
      break;
  }
  if (kind != materialColor) setRows(u->uvTransformR1, u->uvTransformR2, m.uvTrans);
  u->fbo = isFBO ? 1.0f : 0.0f;
  u->opacity = m.opacity;
  u->transform[0] = scale.X, u->transform[1] = scale.Y, u->transform[2] = offset.X,
  u->transform[3] = offset.Y;
  p.UploadUniforms(ctx);
  ctx->DrawArrays(0, 4);
}

namespace {

// A cover's place as its draw reads it, whether from uniforms or from the
// vertices of a batch.
void writePlace(const coverPlace& at, float transform[4], float uvCoverTransform[4]) {
  transform[0] = at.scale.X, transform[1] = at.scale.Y, transform[2] = at.off.X, transform[3] = at.off.Y;
  uvCoverTransform[0] = at.coverScale.X, uvCoverTransform[1] = at.coverScale.Y;
  uvCoverTransform[2] = at.coverOff.X, uvCoverTransform[3] = at.coverOff.Y;
}

}  // namespace

void coverer::cover(const material& m, bool isFBO, const coverPlace& at) {
  coverUniforms* u = nullptr;
  coverCurveUniforms* curve = nullptr;
  switch (m.material) {
    case materialColor:
      setColor(colUniforms.color, m.color);
      u = &colUniforms.cover;
      curve = &colUniforms.curve;
      break;
    case materialLinearGradient:
      setColor(linearGradientUniforms.color1, m.color1);
      setColor(linearGradientUniforms.color2, m.color2);
      u = &linearGradientUniforms.cover;
      curve = &linearGradientUniforms.curve;
      break;
    default:
      u = &texUniforms.cover;
      curve = &texUniforms.curve;
      break;
  }
  curve->curve[0] = m.curve[0];
  curve->curve[1] = m.curve[1];
  if (m.material != materialColor) setRows(u->uvTransformR1, u->uvTransformR2, m.uvTrans);
  u->fbo = isFBO ? 1.0f : 0.0f;
  writePlace(at, u->transform, u->uvCoverTransform);
  pipelines[isFBO][m.material].UploadUniforms(ctx);
  ctx->DrawArrays(0, 4);
}

namespace {

// Uploads `verts` into `buf` (of `bufSize` bytes), made anew a power of two
// in size, and of at least `least` vertices, when they do not fit. The whole
// buffer goes up, `verts` padded to its size, so that the device may give it
// new storage instead of waiting for draws still reading the last upload.
template <typename Vertex>
void uploadWholeBuffer(driver::Device* ctx, ownedBuffer& buf, size_t& bufSize, std::vector<Vertex>& verts,
                       size_t least) {
  const size_t need = verts.size() * sizeof(Vertex);
  if (need > bufSize) {
    bufSize = std::max<size_t>(std::bit_ceil(need), least * sizeof(Vertex));
    auto b = ctx->NewBuffer(driver::BufferBindingVertices, int64_t(bufSize));
    if (!b) Fatal(b.error().message());
    buf.reset(b->release());
  }
  verts.resize(bufSize / sizeof(Vertex));
  buf->Upload({reinterpret_cast<const uint8_t*>(verts.data()), bufSize});
}

}  // namespace

void coverer::addToBatch(const material& m, const coverPlace& at) {
  coverVertex v{};
  writePlace(at, v.transform, v.uvCoverTransform);
  setColor(v.color, m.color);
  v.curve[0] = m.curve[0], v.curve[1] = m.curve[1];
  // The corners in the order of the single draw's quad.
  for (auto [x, y] : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {-1.0f, 1.0f}, {1.0f, 1.0f}}) {
    v.pos[0] = x, v.pos[1] = y;
    batchVerts.push_back(v);
  }
}

void coverer::uploadBatch() { uploadWholeBuffer(ctx, batchBuf, batchBufSize, batchVerts, 64); }

void coverer::drawBatch(bool isFBO, size_t first, size_t quads, driver::Buffer* indices) {
  pipeline& p = batchPipelines[isFBO];
  ctx->BindPipeline(p.pipeline.get());
  batchUniforms.fbo = isFBO ? 1.0f : 0.0f;
  p.UploadUniforms(ctx);
  ctx->BindIndexBuffer(indices);
  for (size_t at = 0; at < quads;) {
    const size_t n = std::min<size_t>(quads - at, size_t(pathBatchSize));
    ctx->BindVertexBuffer(batchBuf.get(), int64_t((first + at) * 4 * sizeof(coverVertex)));
    ctx->DrawElements(0, int64_t(n) * 6);
    at += n;
  }
}

// ---- programs and uniform buffers ---------------------------------------------------

std::unique_ptr<uniformBuffer> newUniformBuffer(driver::Device* ctx, std::span<const uint8_t> record) {
  auto buf = ctx->NewBuffer(driver::BufferBindingUniforms, int64_t(record.size()));
  if (!buf) Fatal(buf.error().message());
  auto u = std::make_unique<uniformBuffer>();
  u->buf = std::move(*buf);
  u->ptr = record;
  return u;
}

void uniformBuffer::Release() {
  if (buf) buf->Release();
  buf.reset();
}

void pipeline::UploadUniforms(driver::Device* ctx) {
  if (!uniforms) return;
  uniforms->buf->Upload(uniforms->ptr);
  ctx->BindUniforms(uniforms->buf.get());
}

void pipeline::Release() {
  if (pipeline) pipeline->Release();
  pipeline.reset();
  if (uniforms) uniforms->Release();
  uniforms.reset();
}

base::Result<void> createColorPrograms(driver::Device* ctx, const driver::ShaderSources& vsSrc,
                                       const std::array<driver::ShaderSources, 3>& fsSrc,
                                       const colorRecords& recs, colorPipelines& out) {
  auto vs = ctx->NewVertexShader(vsSrc);
  if (!vs) return base::Fail(vs.error());
  std::vector<std::unique_ptr<driver::FragmentShader>> shaders;
  auto cleanup = [&] {
    (*vs)->Release();
    for (auto& s : shaders) s->Release();
  };
  const driver::TextureFormat formats[2] = {driver::TextureFormatOutput, driver::TextureFormatSRGBA};
  const int order[3] = {materialTexture, materialColor, materialLinearGradient};
  for (int target = 0; target < 2; target++) {
    for (int kind : order) {
      auto fs = ctx->NewFragmentShader(fsSrc[size_t(kind)]);
      if (!fs) {
        for (auto& row : out) {
          for (auto& p : row) p.Release();
        }
        cleanup();
        return base::Fail(fs.error());
      }
      shaders.push_back(std::move(*fs));
      auto p = ctx->NewPipeline(colorPipelineDesc(vs->get(), shaders.back().get(), formats[target]));
      if (!p) {
        for (auto& row : out) {
          for (auto& q : row) q.Release();
        }
        cleanup();
        return base::Fail(p.error());
      }
      auto& slot = out[size_t(target)][size_t(kind)];
      slot.pipeline = std::move(*p);
      if (!recs.records[size_t(kind)].empty())
        slot.uniforms = newUniformBuffer(ctx, recs.records[size_t(kind)]);
    }
  }
  cleanup();
  return base::Ok();
}

void createCoverBatchPrograms(driver::Device* ctx, std::span<const uint8_t> record,
                              std::array<pipeline, 2>& out) {
  auto vs = ctx->NewVertexShader(shaders::CoverBatchVert());
  if (!vs) Fatal(vs.error().message());
  auto fs = ctx->NewFragmentShader(shaders::CoverBatchFrag());
  if (!fs) Fatal(fs.error().message());
  const driver::TextureFormat formats[2] = {driver::TextureFormatOutput, driver::TextureFormatSRGBA};
  for (size_t target = 0; target < 2; target++) {
    driver::PipelineDesc desc = colorPipelineDesc(vs->get(), fs->get(), formats[target]);
    const driver::DataType F = driver::DataTypeFloat;
    desc.VertexLayout = {{{F, 2, 0}, {F, 4, 8}, {F, 4, 24}, {F, 4, 40}, {F, 2, 56}}, sizeof(coverVertex)};
    desc.Topology = driver::TopologyTriangles;
    auto p = ctx->NewPipeline(desc);
    if (!p) Fatal(p.error().message());
    out[target].pipeline = std::move(*p);
    out[target].uniforms = newUniformBuffer(ctx, record);
  }
  (*vs)->Release();
  (*fs)->Release();
}

triangler::triangler(driver::Device* c) : ctx(c) {
  auto vs = ctx->NewVertexShader(shaders::TrianglesVert());
  if (!vs) Fatal(vs.error().message());
  auto fs = ctx->NewFragmentShader(shaders::TrianglesFrag());
  if (!fs) Fatal(fs.error().message());
  const driver::TextureFormat formats[2] = {driver::TextureFormatOutput, driver::TextureFormatSRGBA};
  for (size_t target = 0; target < 2; target++) {
    driver::PipelineDesc desc = colorPipelineDesc(vs->get(), fs->get(), formats[target]);
    const driver::DataType F = driver::DataTypeFloat;
    desc.VertexLayout = {{{F, 2, 0}, {F, 4, 8}, {F, 2, 24}}, sizeof(triangleVertex)};
    desc.Topology = driver::TopologyTriangles;
    auto p = ctx->NewPipeline(desc);
    if (!p) Fatal(p.error().message());
    pipelines[target].pipeline = std::move(*p);
    pipelines[target].uniforms = newUniformBuffer(ctx, recordBytes(uniforms));
  }
  (*vs)->Release();
  (*fs)->Release();
}

void triangler::release() {
  for (auto& p : pipelines) p.Release();
  buf.reset();
  bufSize = 0;
}

void triangler::upload(std::vector<triangleVertex>& verts) { uploadWholeBuffer(ctx, buf, bufSize, verts, 1024); }

void triangler::draw(bool isFBO, const material& m, Rectangle clip, Point opOff, Point viewport) {
  pipeline& p = pipelines[isFBO];
  ctx->BindPipeline(p.pipeline.get());
  const float vx = 2 / float(viewport.X), vy = 2 / float(viewport.Y);
  uniforms.transform[0] = vx, uniforms.transform[1] = vy;
  uniforms.transform[2] = float(opOff.X) * vx - 1, uniforms.transform[3] = float(opOff.Y) * vy - 1;
  uniforms.clipRect[0] = float(clip.Min.X), uniforms.clipRect[1] = float(clip.Min.Y);
  uniforms.clipRect[2] = float(clip.Max.X), uniforms.clipRect[3] = float(clip.Max.Y);
  uniforms.fbo = isFBO ? 1.0f : 0.0f;
  p.UploadUniforms(ctx);
  ctx->BindVertexBuffer(buf.get(), 0);
  if (!m.cut) {
    ctx->DrawArrays(int64_t(m.firstVertex), int64_t(m.vertices));
    return;
  }
  // The shader drops the fragments outside the clip; the scissor spares the
  // device rasterising the parts of triangles cut off. Its rows count from
  // clip y -1: the output's bottom, a page's top.
  const Rectangle r = clip.Add(opOff);
  ctx->Scissor(isFBO ? r : Rectangle{{r.Min.X, viewport.Y - r.Max.Y}, {r.Max.X, viewport.Y - r.Min.Y}});
  ctx->DrawArrays(int64_t(m.firstVertex), int64_t(m.vertices));
  ctx->Scissor(std::nullopt);
}

blitter::blitter(driver::Device* c) : ctx(c) {
  static const float quad[16] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};
  auto qv = ctx->NewImmutableBuffer(driver::BufferBindingVertices,
                                    {reinterpret_cast<const uint8_t*>(quad), sizeof(quad)});
  if (!qv) Fatal(qv.error().message());
  quadVerts = std::move(*qv);
  colorRecords recs{
      {recordBytes(colUniforms), recordBytes(linearGradientUniforms), recordBytes(texUniforms)}};
  if (auto r = createColorPrograms(ctx, shaders::BlitVert(), shaders::BlitFrag(), recs, pipelines); !r) {
    Fatal(r.error().message());
  }
}

void blitter::release() {
  if (quadVerts) quadVerts->Release();
  quadVerts.reset();
  for (auto& row : pipelines) {
    for (auto& p : row) p.Release();
  }
}

}  // namespace ruvo::gpu
