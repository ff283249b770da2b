// Stencil masks (each curve's signed coverage summed into a float page),
// intersection masks (the product of several masks over an op's rectangle)
// and the covered draw that multiplies a material by its mask.
#include <fmt/format.h>

#include "ruvo/gpu/renderer.h"
#include "ruvo/gpu/shaders/shaders.h"
#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::gpu {

namespace {

using ::ruvo::internal::fatal::Fatal;

// Unwraps a result by moving its value out; an error ends the program with its message.
template <typename T>
T must(base::Result<T> r) {
  if (!r) Fatal(r.error().message());
  return std::move(*r);
}

// Two triangles per curve over its four vertices.
std::vector<uint8_t> curveIndices() {
  // Six indices per curve, two bytes each. Being 16-bit, they can address 65536 vertices, so a
  // batch may not exceed 16384 curves.
  std::vector<uint8_t> b(size_t(pathBatchSize) * 6 * 2);
  size_t at = 0;
  auto put = [&](uint32_t v) {
    b[at++] = uint8_t(v);
    b[at++] = uint8_t(v >> 8);
  };
  for (uint32_t i = 0; i < uint32_t(pathBatchSize); i++) {
    // The triangles share the edge between corners 1 and 2. Curve 1, for example, gives 4, 5, 6
    // and 6, 5, 7.
    for (uint32_t k : {0u, 1u, 2u, 2u, 1u, 3u}) put(4 * i + k);
  }
  return b;
}

pipeline newStencilPipeline(driver::Device* ctx, const driver::ShaderSources& vsSrc,
                            const driver::ShaderSources& fsSrc, std::span<const uint8_t> record,
                            const driver::VertexLayout& layout, driver::BlendDesc blend,
                            driver::Topology topology) {
  auto vs = must(ctx->NewVertexShader(vsSrc));
  auto fs = ctx->NewFragmentShader(fsSrc);
  // Handled by hand rather than through must, so that the vertex shader is released before the
  // program ends.
  if (!fs) {
    vs->Release();
    Fatal(fs.error().message());
  }
  pipeline p;
  p.uniforms = newUniformBuffer(ctx, record);
  driver::PipelineDesc desc;
  desc.VertexShader = vs.get();
  desc.FragmentShader = fs->get();
  desc.VertexLayout = layout;
  desc.BlendDesc = blend;
  desc.PixelFormat = driver::TextureFormatFloat;
  desc.Topology = topology;
  p.pipeline = must(ctx->NewPipeline(desc));
  // The shaders are needed only to create the pipeline, so both are released once it exists.
  vs->Release();
  (*fs)->Release();
  return p;
}

}  // namespace

stenciler::stenciler(driver::Device* c) : ctx(c) {
  auto idx = curveIndices();
  indexBuf = must(ctx->NewImmutableBuffer(driver::BufferBindingIndices, idx));
  const driver::DataType F = driver::DataTypeFloat;
  // The attributes follow the vertex that encodeQuadTo writes: corner, maximum y, from, ctrl, to.
  // Blending one to one adds each curve's signed coverage to what the page holds, so the order of
  // the curves does not matter.
  pipe =
      newStencilPipeline(ctx, shaders::StencilVert(), shaders::StencilFrag(), recordBytes(uniforms),
                         {{{F, 1, 0}, {F, 1, 4}, {F, 2, 8}, {F, 2, 16}, {F, 2, 24}}, vertStride},
                         {true, driver::BlendFactorOne, driver::BlendFactorOne}, driver::TopologyTriangles);
  // Destination colour times source, plus nothing, multiplies each mask into the page. The product
  // needs a page cleared to 1, which intersect() sees to.
  ipipe = newStencilPipeline(ctx, shaders::IntersectVert(), shaders::IntersectFrag(), recordBytes(iuniforms),
                             {{{F, 2, 0}, {F, 2, 8}}, 16},
                             {true, driver::BlendFactorDstColor, driver::BlendFactorZero},
                             driver::TopologyTriangleStrip);
}

void stenciler::release() {
  fbos.deleteFrom(ctx, 0);
  intersections.deleteFrom(ctx, 0);
  pipe.Release();
  ipipe.Release();
  if (indexBuf) indexBuf->Release();
  indexBuf.reset();
}

// Draws a path into the part of the current page at `uv`, scaled so that `bounds` fills the
// viewport. The caller has begun the pass and bound pipeline and indices. `bounds` must not be
// empty, as its sides are divisors.
void stenciler::stencilPath(Rectangle bounds, Point offset, Point uv, const pathData& data) {
  const int w = bounds.Dx(), h = bounds.Dy();
  ctx->Viewport(uv.X, uv.Y, w, h);
  const float fw = float(w), fh = float(h);
  uniforms.transform[0] = 2 / fw;
  uniforms.transform[1] = 2 / fh;
  // Takes the left edge to -1 and the right one to 1. For x from 10 to 60 the scale is 0.04 and
  // the offset -1.4, so 10 gives -1 and 60 gives 1.
  uniforms.transform[2] = -1 - 2 * float(bounds.Min.X) / fw;
  uniforms.transform[3] = -1 - 2 * float(bounds.Min.Y) / fh;
  uniforms.pathOffset[0] = float(offset.X);
  uniforms.pathOffset[1] = float(offset.Y);
  pipe.UploadUniforms(ctx);
  const int64_t curves = data.ncurves / 4;
  // With no curves nothing is bound or drawn, so a null buffer is fine here.
  for (int64_t start = 0; start < curves;) {
    // Each batch moves the start of the vertex buffer instead of the indices, which lets the same
    // index buffer serve them all.
    ctx->BindVertexBuffer(data.data, start * kCurveBytes);
    int64_t batch = std::min<int64_t>(curves - start, pathBatchSize);
    ctx->DrawElements(0, batch * 6);
    start += batch;
  }
}

coverer::coverer(driver::Device* c) : ctx(c) {
  colorRecords recs{
      {recordBytes(colUniforms), recordBytes(linearGradientUniforms), recordBytes(texUniforms)}};
  if (auto r = createColorPrograms(ctx, shaders::CoverVert(), shaders::CoverFrag(), recs, pipelines); !r) {
    Fatal(r.error().message());
  }
  createCoverBatchPrograms(ctx, recordBytes(batchUniforms), batchPipelines);
}

void coverer::release() {
  for (auto& row : pipelines) {
    for (auto& p : row) p.Release();
  }
  for (auto& p : batchPipelines) p.Release();
  batchBuf.reset();
  batchBufSize = 0;
}

void pather::release() {
  stenciler.release();
  coverer.release();
}

// ---- the mask passes ------------------------------------------------------------

void renderer::stencilClips(opCache& cache, std::vector<pathOp*>& ops) {
  // Without pages there is no mask to draw or to keep.
  if (masks.packer.pages == 0) return;
  auto& st = pather.stenciler;
  // Every page at its full size from the start: a page made larger later
  // would lose the masks it holds.
  st.fbos.resize(ctx, driver::TextureFormatFloat,
                 std::vector<Point>(size_t(masks.packer.pages), masks.packer.pageSize));
  int page = -1;
  for (pathOp* p : ops) {
    // Such a mask already lies in its page, or is the double of one drawn for another op this
    // frame.
    if (!p->stencil) continue;
    if (p->place.Idx != page) {
      if (page != -1) ctx->EndRenderPass();
      page = p->place.Idx;
      // Only the first pass on a fresh page clears it; later ones load it, so that masks from
      // earlier frames survive. The flag falls at once, as a page may be entered again within this
      // loop.
      const bool clear = masks.fresh[size_t(page)];
      masks.fresh[size_t(page)] = false;
      ctx->BeginRenderPass(st.fbos.fbos[size_t(page)].tex.get(),
                           {clear ? driver::LoadActionClear : driver::LoadActionKeep, {0, 0, 0, 0}});
      ctx->BindPipeline(st.pipe.pipeline.get());
      ctx->BindIndexBuffer(st.indexBuf.get());
    }
    opCacheValue v;
    pathData data;
    // The lookup also keeps the path's buffer for the next frame. On a miss the data stays empty
    // and stencilPath draws nothing.
    if (cache.get(p->pathKey, &v)) data = v.data;
    st.stencilPath(p->clip, p->off, p->place.Pos, data);
  }
  if (page != -1) ctx->EndRenderPass();
}

void renderer::packIntersections(std::vector<imageOp>& ops) {
  intersections.clear();
  for (auto& img : ops) {
    int n = 0;
    pathOp* only = nullptr;
    for (pathOp* p = img.path; p != nullptr; p = p->parent) {
      if (!p->path) continue;
      n++;
      // Ends up as the outermost path of the chain, and is used only when it is the single one.
      only = p;
      // A mask clamped to the page size no longer covers all of the op.
      img.clip = img.clip.Intersect(p->clip);
    }
    img.clipType = clipTypeNone;
    // Runs after the whole chain has narrowed the clip, so an op left with nothing visible takes
    // no space in a page.
    if (n == 0 || img.clip.Empty()) continue;
    if (n == 1) {
      img.clipType = clipTypePath;
      // A single mask is sampled where it lies, without a copy. If it covers an area from (10, 10)
      // and is placed at (0, 0), an op clipped from (30, 20) reads it from (20, 10).
      img.place = {only->place.Idx, only->place.Pos + (img.clip.Min - only->clip.Min)};
      continue;
    }
    img.clipType = clipTypeIntersection;
    if (!intersections.add(img.clip.Size(), &img.place)) {
      Fatal("internal error: if the intersection fit, the intersection should fit as well");
    }
  }
}

// Walks the same chains as intersectPath and prepares each mask texture that will be bound there.
// stencilClips must have run, since it sizes these textures.
void renderer::prepareIntersections(std::vector<imageOp>& ops) {
  for (auto& img : ops) {
    if (img.clipType != clipTypeIntersection) continue;
    for (pathOp* p = img.path; p != nullptr; p = p->parent) {
      if (p->path) ctx->PrepareTexture(pather.stenciler.fbos.fbos[size_t(p->place.Idx)].tex.get());
    }
  }
}

void renderer::intersect(std::vector<imageOp>& ops) {
  if (intersections.sizes.empty()) return;
  auto& st = pather.stenciler;
  // The sizes come from packIntersections, which must run first in the frame.
  st.intersections.resize(ctx, driver::TextureFormatFloat, intersections.sizes);
  int page = -1;
  for (auto& img : ops) {
    if (img.clipType != clipTypeIntersection) continue;
    // Each pass clears its whole page, so the ops of one page have to follow each other in `ops`.
    if (img.place.Idx != page) {
      if (page != -1) ctx->EndRenderPass();
      page = img.place.Idx;
      // Cleared to 1, the neutral value of a product: masks of 0.5 and 0.5 then leave 0.25.
      ctx->BeginRenderPass(st.intersections.fbos[size_t(page)].tex.get(),
                           {driver::LoadActionClear, {1, 0, 0, 0}});
      ctx->BindPipeline(st.ipipe.pipeline.get());
      ctx->BindVertexBuffer(blitter.quadVerts.get(), 0);
    }
    ctx->Viewport(img.place.Pos.X, img.place.Pos.Y, img.clip.Dx(), img.clip.Dy());
    intersectPath(img.path, img.clip);
  }
  if (page != -1) ctx->EndRenderPass();
}

// Recurses to the outermost ancestor first, then multiplies in one quad for each path on the way
// back. Links without a path only pass the call on.
void renderer::intersectPath(pathOp* p, Rectangle clip) {
  if (p->parent != nullptr) intersectPath(p->parent, clip);
  if (!p->path) return;
  auto& st = pather.stenciler;
  const FBO& f = st.fbos.fbos[size_t(p->place.Idx)];
  ctx->BindTexture(0, f.tex.get());
  // The texture's real size and not the packed one, because fboSet may make or keep a texture
  // larger than asked.
  const float W = float(f.size.X), H = float(f.size.Y);
  Rectangle r{p->place.Pos, p->place.Pos + p->clip.Size()};
  auto& u = st.iuniforms;
  u.uvTransform[0] = float(r.Dx()) / W;
  u.uvTransform[1] = float(r.Dy()) / H;
  u.uvTransform[2] = float(r.Min.X) / W;
  u.uvTransform[3] = float(r.Min.Y) / H;
  const float pw = float(p->clip.Dx()), ph = float(p->clip.Dy());
  // Selects the op's part within the mask, as fractions of the mask. For a mask over x 10 to 60
  // and an op over 30 to 40, the scale is 10 / 50 = 0.2 and the offset 20 / 50 = 0.4. The clip
  // lies inside each mask, since packIntersections intersected it with them all.
  u.subUVTransform[0] = float(clip.Dx()) / pw;
  u.subUVTransform[1] = float(clip.Dy()) / ph;
  u.subUVTransform[2] = float(clip.Min.X - p->clip.Min.X) / pw;
  u.subUVTransform[3] = float(clip.Min.Y - p->clip.Min.Y) / ph;
  st.ipipe.UploadUniforms(ctx);
  ctx->DrawArrays(0, 4);
}

// ---- the renderer ----------------------------------------------------------------

renderer::renderer(driver::Device* c) : ctx(c), blitter(c), pather(c), triangler(c) {
  const int64_t maxTex = ctx->Caps().MaxTextureSize;
  // The smaller limit is chosen in 64 bits before narrowing, so a large device limit cannot
  // overflow the int.
  const int m = int(std::min<int64_t>(maxTex, kMaxPageSize));
  intersections.maxDims = layers.maxDims = {m, m};
}

void renderer::release() {
  pather.release();
  triangler.release();
  blitter.release();
  layerFBOs.deleteFrom(ctx, 0);
}

}  // namespace ruvo::gpu
