// The renderer's public face, the op walk that turns an op list into image
// ops and clip records, and the order of a frame's GPU passes.
#include "ruvo/gpu/gpu.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/bytes.h"
#include "ruvo/gpu/batch_testing.h"
#include "ruvo/gpu/renderer.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::gpu {

namespace {

using ::ruvo::internal::fatal::Fatal;

class gpuImpl final : public GPU {
 public:
  explicit gpuImpl(std::unique_ptr<driver::Device> dev) : ctx(std::move(dev)), renderer(ctx.get()) {}

  void Clear(image::NRGBA color) override {
    drawOps.clear = true;
    drawOps.clearColor = linearPremul(color);
  }

  base::Result<void> Frame(op::Ops& ops, driver::RenderTarget* target, image::Point viewport) override {
    collect(&ops.Internal, viewport);
    frame(target);
    return base::Ok();
  }

  // The parts of the output this frame must draw: all of it, or where its
  // draws differ from the last frame's (possibly nothing).
  std::vector<Rectangle> drawAreas() {
    const Rectangle all{{}, drawOps.viewport};
    // Only a frame that sets every pixel, over one that did, in the same
    // opaque colour, can leave pixels as they are.
    if (!last.valid || !drawOps.clear || !last.clear || last.viewport != drawOps.viewport ||
        last.clearColor != drawOps.clearColor || drawOps.clearColor[3] != 1) {
      return {all};
    }
    damageRects(last.sigs, last.cells, drawOps.sigs, drawOps.cells, &rects);
    for (Rectangle& r : rects) r = r.Intersect(all);
    std::vector<Rectangle> areas = mergeRects(rects, kMaxDamageRects);
    int64_t px = 0;
    for (const Rectangle& r : areas) px += int64_t(r.Dx()) * r.Dy();
    // Mostly everything: a whole frame costs no more.
    if (px * 4 > int64_t(all.Dx()) * all.Dy() * 3) return {all};
    return areas;
  }

  Rectangle Changed() const override { return changed; }
  std::vector<Rectangle> ChangedAreas() const override { return changedAreas; }

  void Release() override {
    renderer.release();
    drawOps.pathCache.release();
    cache.release();
    ctx->Release();
  }

  void collect(const iops::Ops* ops, Point viewport) {
    renderer.blitter.viewport = viewport;
    renderer.pather.viewport = viewport;
    drawOps.reset(viewport);
    // A mesh drawn again unchanged at the same size takes its cells from
    // the last frame's records.
    drawOps.lastSigs = last.viewport == viewport ? std::span<const drawSig>(last.sigs) : std::span<const drawSig>{};
    drawOps.lastCells = last.cells;
    drawOps.collect(ops);
  }

  void frame(driver::RenderTarget* target);

  textureCache cache;
  gpu::drawOps drawOps;
  std::unique_ptr<driver::Device> ctx;
  gpu::renderer renderer;
  Rectangle changed;
  std::vector<Rectangle> changedAreas;  // whose union is changed
  std::vector<Rectangle> rects;
  // The last frame's draws, what the output holds when the device kept it.
  struct {
    bool valid = false;
    bool clear = false;
    color4 clearColor{};
    Point viewport;
    std::vector<drawSig> sigs;
    std::vector<cellSig> cells;
  } last;
};

void gpuImpl::frame(driver::RenderTarget* target) {
  const Point viewport = drawOps.viewport;
  const std::vector<Rectangle> areas = drawAreas();
  Rectangle area;
  for (const Rectangle& r : areas) area = area.Union(r);
  driver::Texture* output = nullptr;
  if (area != Rectangle{{}, viewport}) output = ctx->ResumeFrame(target, viewport, area);
  last.valid = true;
  last.clear = drawOps.clear;
  last.clearColor = drawOps.clearColor;
  last.viewport = viewport;
  last.sigs.swap(drawOps.sigs);
  last.cells.swap(drawOps.cells);
  if (output != nullptr) {
    drawOps.clipTo(areas);
    changed = area;
    changedAreas.clear();
    for (const Rectangle& r : areas)
      if (!r.Empty()) changedAreas.push_back(r);
  } else {
    output = ctx->BeginFrame(target, drawOps.clear, viewport);
    changed = Rectangle{{}, viewport};
    changedAreas.assign(1, changed);
  }
  drawOps.buildPaths(ctx.get());
  for (const auto& img : drawOps.imageOps) expandPathOp(img.path, img.clip);
  renderer.packStencils(drawOps.pathOps, viewport);
  renderer.stencilClips(drawOps.pathCache, drawOps.pathOps);
  renderer.packIntersections(drawOps.imageOps);
  renderer.prepareIntersections(drawOps.imageOps);
  renderer.intersect(drawOps.imageOps);
  renderer.uploadImages(cache, drawOps.imageOps);
  if (!drawOps.triangleVerts.empty()) renderer.triangler.upload(drawOps.triangleVerts);
  renderer.prepareDrawOps(drawOps.imageOps);
  drawOps.layers = renderer.packLayers(std::move(drawOps.layers));
  renderer.drawLayers(drawOps.layers, drawOps.imageOps);
  driver::LoadDesc load;
  load.Action = drawOps.clear ? driver::LoadActionClear : driver::LoadActionKeep;
  for (int i = 0; i < 4; i++) load.ClearColor[i] = drawOps.clearColor[size_t(i)];
  drawOps.clear = false;
  ctx->BeginRenderPass(output, load);
  ctx->Viewport(0, 0, viewport.X, viewport.Y);
  renderer.drawOps(false, {}, viewport, drawOps.imageOps);
  ctx->EndRenderPass();
  cache.frame();
  drawOps.pathCache.frame();
  ctx->EndFrame();
}

}  // namespace

namespace testing {

void DrawEachCoverAlone(GPU& g) { dynamic_cast<gpuImpl&>(g).renderer.batchCovers = false; }

}  // namespace testing

base::Result<std::unique_ptr<GPU>> New(const driver::API& api) {
  auto dev = driver::NewDevice(api);
  if (!dev) return base::Fail(dev.error());
  return NewWithDevice(*dev);
}

base::Result<std::unique_ptr<GPU>> NewWithDevice(std::unique_ptr<driver::Device>& device) {
  device->BeginFrame(nullptr, false, {});
  auto caps = device->Caps();
  device->EndFrame();
  if (!(caps.Features & driver::FeatureFloatRenderTargets) || !(caps.Features & driver::FeatureSRGB)) {
    // Destroying the record alone would leave its GPU objects to the context.
    device->Release();
    device.reset();
    return base::Fail("no available GPU driver");
  }
  auto g = std::make_unique<gpuImpl>(std::move(device));
  return std::unique_ptr<GPU>(std::move(g));
}

// ---- the op walk ----------------------------------------------------------------

drawOps::drawOps() { qs.d = this; }

void drawOps::reset(Point vp) {
  viewport = vp;
  imageOps.clear();
  sigs.clear();
  cells.clear();
  lastCellsIndexed = false;
  paints.clear();
  pathOps.clear();
  pathOpUsed = 0;
  vertCache.clear();
  triangleVerts.clear();
  transStack.clear();
  layers.clear();
  opacityStack.clear();
}

pathOp* drawOps::newPathOp() {
  if (pathOpUsed == pathOpCache.size()) pathOpCache.emplace_back();
  pathOp* p = &pathOpCache[pathOpUsed++];
  *p = pathOp{};
  return p;
}

transformSplit transformOffset(const Affine2D& t) {
  auto e = t.Elems();
  double ix = std::trunc(double(e.ox)), iy = std::trunc(double(e.oy));
  float fx = float(double(e.ox) - ix), fy = float(double(e.oy) - iy);
  return {f32::NewAffine2D(e.sx, e.hx, fx, e.hy, e.sy, fy), Point{int(ix), int(iy)}};
}

namespace {

float loadF32(const uint8_t* p) { return std::bit_cast<float>(base::LoadLE32(p)); }

// Gathers values for one hash; each value's bytes as stored, so only types
// without padding.
class sigWriter {
 public:
  template <typename T>
  sigWriter& add(const T& v) {
    static_assert(std::has_unique_object_representations_v<T> || std::is_floating_point_v<T>);
    static_assert(sizeof(T) <= sizeof(buf_));
    if (n_ + sizeof(T) > sizeof(buf_)) flush();
    std::memcpy(buf_ + n_, &v, sizeof(T));
    n_ += sizeof(T);
    return *this;
  }
  sigWriter& add(const Rectangle& r) { return add(r.Min.X).add(r.Min.Y).add(r.Max.X).add(r.Max.Y); }
  sigWriter& add(const Point& p) { return add(p.X).add(p.Y); }
  sigWriter& add(const Affine2D& t) {
    const auto e = t.Elems();
    return add(e.sx).add(e.hx).add(e.ox).add(e.hy).add(e.sy).add(e.oy);
  }
  sigWriter& add(const color4& c) { return add(c[0]).add(c[1]).add(c[2]).add(c[3]); }
  sigWriter& add(bool b) { return add(uint8_t(b)); }
  sigWriter& bytes(std::span<const uint8_t> b) {
    flush();
    h_ = XXH3_64bits_withSeed(b.data(), b.size(), h_);
    return *this;
  }
  uint64_t sum() {
    flush();
    return h_;
  }

 private:
  void flush() {
    if (n_ != 0) h_ = XXH3_64bits_withSeed(buf_, n_, h_);
    n_ = 0;
  }
  uint8_t buf_[128];
  size_t n_ = 0;
  uint64_t h_ = 0;
};

image::NRGBA loadColor(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

}  // namespace

void drawOps::collect(const iops::Ops* ops) {
  walk(ops);
  // A layer left open by the list ends with it.
  for (int i : opacityStack) layers[size_t(i)].opEnd = int(imageOps.size());
  layerSigs();
}

// A layer's draws are composited together, so a change to one changes the
// pixels of them all: each draw's record takes in every layer it lies in.
void drawOps::layerSigs() {
  if (layers.empty()) return;
  std::vector<uint64_t> ls(layers.size());
  for (size_t i = 0; i < layers.size(); i++) {
    const opacityLayer& l = layers[i];
    sigWriter w;
    w.add(l.opacity).add(l.depth).add(l.opEnd - l.opStart);
    for (int j = l.opStart; j < l.opEnd; j++) w.add(sigs[size_t(j)].sig);
    ls[i] = w.sum();
  }
  for (size_t i = 0; i < layers.size(); i++) {
    for (int j = layers[i].opStart; j < layers[i].opEnd; j++) {
      sigs[size_t(j)].sig = sigWriter().add(sigs[size_t(j)].sig).add(ls[i]).sum();
    }
  }
}

void damageRects(std::span<const drawSig> prev, std::span<const drawSig> next, std::vector<Rectangle>* out) {
  damageRects(prev, {}, next, {}, out);
}

namespace {

// The cells where two draws told cell by cell differ: each cell that only
// one has, or where their records differ, by the bounds of both.
void cellDamage(std::span<const cellSig> a, std::span<const cellSig> b, std::vector<Rectangle>* out) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].cell < b[j].cell)) {
      out->push_back(a[i++].bounds);
    } else if (i == a.size() || b[j].cell < a[i].cell) {
      out->push_back(b[j++].bounds);
    } else {
      if (!(a[i] == b[j])) out->push_back(a[i].bounds.Union(b[j].bounds));
      i++, j++;
    }
  }
}

}  // namespace

void damageRects(std::span<const drawSig> prev, std::span<const cellSig> prevCells, std::span<const drawSig> next,
                 std::span<const cellSig> nextCells, std::vector<Rectangle>* out) {
  out->clear();
  size_t pre = 0;
  while (pre < prev.size() && pre < next.size() && prev[pre] == next[pre]) pre++;
  size_t suf = 0;
  while (suf < prev.size() - pre && suf < next.size() - pre &&
         prev[prev.size() - 1 - suf] == next[next.size() - 1 - suf]) {
    suf++;
  }
  prev = prev.subspan(pre, prev.size() - pre - suf);
  next = next.subspan(pre, next.size() - pre - suf);
  // Between the common ends, each new draw takes the first equal old one
  // after the last taken: an increasing match, so a common subsequence.
  std::vector<std::pair<uint64_t, uint32_t>> byID(prev.size());
  for (size_t i = 0; i < prev.size(); i++) byID[i] = {prev[i].sig, uint32_t(i)};
  std::sort(byID.begin(), byID.end());
  std::vector<bool> taken(prev.size());
  // The old draw each new one took, or -1.
  std::vector<int64_t> match(next.size(), -1);
  int64_t after = -1;
  for (size_t k = 0; k < next.size(); k++) {
    const drawSig& n = next[k];
    auto it = std::lower_bound(byID.begin(), byID.end(), std::pair{n.sig, uint32_t(after + 1)});
    if (it != byID.end() && it->first == n.sig && prev[it->second].bounds == n.bounds) {
      taken[it->second] = true;
      after = it->second;
      match[k] = after;
    }
  }
  // A new draw told cell by cell without an equal pairs with the first old
  // one told so, untaken, between the old draws taken by the new ones around
  // it: the pairs keep the match increasing, so outside the cells where a
  // pair differs a pixel is still covered by the same draws in the same
  // order.
  auto cellsOf = [](const drawSig& d, std::span<const cellSig> cs) {
    return d.cellCount == 0 || size_t(d.cellFirst) + d.cellCount > cs.size()
               ? std::span<const cellSig>{}
               : cs.subspan(d.cellFirst, d.cellCount);
  };
  std::vector<int64_t> before(next.size() + 1, int64_t(prev.size()));
  for (size_t k = next.size(); k-- > 0;) before[k] = match[k] != -1 ? match[k] : before[k + 1];
  after = -1;
  for (size_t k = 0; k < next.size(); k++) {
    if (match[k] != -1) {
      after = match[k];
      continue;
    }
    const drawSig& n = next[k];
    bool paired = false;
    if (const auto nc = cellsOf(n, nextCells); !nc.empty()) {
      for (int64_t p = after + 1; p < before[k + 1] && !paired; p++) {
        const auto pc = cellsOf(prev[size_t(p)], prevCells);
        if (taken[size_t(p)] || pc.empty()) continue;
        taken[size_t(p)] = true;
        after = p;
        paired = true;
        cellDamage(pc, nc, out);
      }
    }
    if (!paired && !n.bounds.Empty()) out->push_back(n.bounds);
  }
  for (size_t i = 0; i < prev.size(); i++) {
    if (!taken[i] && !prev[i].bounds.Empty()) out->push_back(prev[i].bounds);
  }
}

Rectangle damage(std::span<const drawSig> prev, std::span<const drawSig> next) {
  std::vector<Rectangle> rs;
  damageRects(prev, next, &rs);
  Rectangle d;
  for (const Rectangle& r : rs) d = d.Union(r);
  return d;
}

std::vector<Rectangle> mergeRects(std::span<const Rectangle> rs, size_t most) {
  std::vector<Rectangle> out;
  auto area = [](const Rectangle& r) { return int64_t(r.Dx()) * r.Dy(); };
  // Joins r with every rectangle it overlaps, again as it grows.
  auto put = [&](Rectangle r) {
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t i = 0; i < out.size(); i++) {
        if (out[i].Intersect(r).Empty()) continue;
        r = r.Union(out[i]);
        out[i] = out.back();
        out.pop_back();
        grew = true;
        break;
      }
    }
    out.push_back(r);
  };
  // The rectangles' edges and areas apart, for the search below: it runs
  // for each rectangle past the limit, over every pair.
  std::vector<int32_t> x0, y0, x1, y1;
  std::vector<int64_t> areas;
  // Joins the pair whose union adds least (the first such pair). None of
  // `out` is empty, so a union is the span of the edges.
  auto joinCheapest = [&] {
    const size_t n = out.size();
    x0.resize(n);
    y0.resize(n);
    x1.resize(n);
    y1.resize(n);
    areas.resize(n);
    for (size_t i = 0; i < n; i++) {
      x0[i] = out[i].Min.X;
      y0[i] = out[i].Min.Y;
      x1[i] = out[i].Max.X;
      y1[i] = out[i].Max.Y;
      areas[i] = area(out[i]);
    }
    size_t bi = 0, bj = 1;
    int64_t best = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < n; i++) {
      const int32_t ax0 = x0[i], ay0 = y0[i], ax1 = x1[i], ay1 = y1[i];
      const int64_t ai = areas[i];
      for (size_t j = i + 1; j < n; j++) {
        const int64_t w = std::max(ax1, x1[j]) - std::min(ax0, x0[j]);
        const int64_t h = std::max(ay1, y1[j]) - std::min(ay0, y0[j]);
        const int64_t cost = w * h - ai - areas[j];
        if (cost < best) {
          best = cost;
          bi = i;
          bj = j;
        }
      }
    }
    const Rectangle u = out[bi].Union(out[bj]);
    out.erase(out.begin() + long(bj));
    out.erase(out.begin() + long(bi));
    put(u);
  };
  most = std::max<size_t>(most, 1);
  // Many apart (a frame of scattered changes) are joined as they come, so
  // the search for the cheapest pair stays short.
  for (const Rectangle& r : rs) {
    if (r.Empty()) continue;
    put(r);
    while (out.size() > 4 * most) joinCheapest();
  }
  while (out.size() > most) joinCheapest();
  return out;
}

imageOp drawOps::clearOp(Rectangle r) const {
  imageOp bg;
  bg.clip = r;
  bg.material.material = materialColor;
  bg.material.opaque = true;
  bg.material.color = clearColor;
  return bg;
}

bool drawOps::cutTo(size_t i, Rectangle r, std::vector<imageOp>* out) {
  imageOp op = imageOps[i];
  const Rectangle c = op.clip.Intersect(r);
  if (c.Empty()) return false;
  if (c != op.clip && op.material.material == materialTriangles) {
    // Pixel centres lie half a pixel inside c: a triangle whose bounds
    // end short of them has no pixel in it.
    const float x0 = float(c.Min.X) + 0.5f, x1 = float(c.Max.X) - 0.5f;
    const float y0 = float(c.Min.Y) + 0.5f, y1 = float(c.Max.Y) - 0.5f;
    const size_t first = triangleVerts.size();
    const size_t from = op.material.firstVertex, to = from + op.material.vertices;
    for (size_t t = from; t + 3 <= to; t += 3) {
      const triangleVertex* v = &triangleVerts[t];
      if (std::max({v[0].pos[0], v[1].pos[0], v[2].pos[0]}) < x0 ||
          std::min({v[0].pos[0], v[1].pos[0], v[2].pos[0]}) > x1 ||
          std::max({v[0].pos[1], v[1].pos[1], v[2].pos[1]}) < y0 ||
          std::min({v[0].pos[1], v[1].pos[1], v[2].pos[1]}) > y1) {
        continue;
      }
      // Copied through a value: the vector may move as it grows.
      const std::array<triangleVertex, 3> tri{v[0], v[1], v[2]};
      triangleVerts.insert(triangleVerts.end(), tri.begin(), tri.end());
    }
    if (triangleVerts.size() == first) return false;
    op.material.firstVertex = first;
    op.material.vertices = triangleVerts.size() - first;
    op.material.cut = true;
  } else if (c != op.clip) {
    // A texture's or gradient's place in the draw depends on its area.
    op.material = paintMaterial(paints[i], c);
  }
  op.clip = c;
  out->push_back(op);
  return true;
}

std::optional<size_t> drawOps::hidingDraw(Rectangle r) const {
  if (!layers.empty()) return std::nullopt;
  for (size_t i = imageOps.size(); i-- > 0;) {
    const imageOp& op = imageOps[i];
    if (op.material.opaque && op.material.opacity == 1 && op.material.material == materialColor &&
        (op.path == nullptr || op.path->rect) && op.clip.Intersect(r) == r) {
      return i;
    }
  }
  return std::nullopt;
}

void drawOps::clipTo(Rectangle r) {
  std::vector<imageOp> kept;
  kept.reserve(imageOps.size() + 1);
  const std::optional<size_t> hiding = hidingDraw(r);
  const size_t first = hiding.value_or(0);
  if (clear && !r.Empty() && !hiding) kept.push_back(clearOp(r));
  clear = false;
  // Draws kept before each index, for the layers' ranges.
  std::vector<int> before(imageOps.size() + 1);
  for (auto& l : layers) l.clip = {};
  for (size_t i = 0; i < imageOps.size(); i++) {
    before[i] = int(kept.size());
    if (i < first || !cutTo(i, r, &kept)) continue;
    if (int l = paints[i].layer; l != -1) {
      auto& lc = layers[size_t(l)].clip;
      const Rectangle c = kept.back().clip;
      lc = lc.Empty() ? c : lc.Union(c);
    }
  }
  before[imageOps.size()] = int(kept.size());
  for (auto& l : layers) {
    l.opStart = before[size_t(l.opStart)];
    l.opEnd = before[size_t(l.opEnd)];
  }
  imageOps.swap(kept);
}

void drawOps::clipTo(std::span<const Rectangle> rs) {
  if (rs.size() == 1 || !layers.empty()) {
    Rectangle all;
    for (const Rectangle& r : rs) all = all.Union(r);
    clipTo(all);
    return;
  }
  std::vector<imageOp> kept;
  for (const Rectangle& r : rs) {
    if (r.Empty()) continue;
    const std::optional<size_t> hiding = hidingDraw(r);
    if (clear && !hiding) kept.push_back(clearOp(r));
    for (size_t i = hiding.value_or(0); i < imageOps.size(); i++) cutTo(i, r, &kept);
  }
  clear = false;
  imageOps.swap(kept);
}

void drawOps::walk(const iops::Ops* ops) {
  reader.Reset(ops);
  drawState state;
  quadsOp quads;
  while (auto op = reader.Decode()) {
    auto d = op->Data;
    switch (d[0]) {
      case iops::TypeTransform: {
        auto ta = iops::DecodeTransform(d);
        if (ta.push) transStack.push_back(state.t);
        state.t = state.t.Mul(ta.t);
        break;
      }
      case iops::TypePopTransform:
        if (transStack.empty()) Fatal("runtime error: index out of range [-1]");
        state.t = transStack.back();
        transStack.pop_back();
        break;
      case iops::TypePushOpacity: {
        opacityLayer l;
        l.opacity = iops::DecodeOpacity(d);
        l.parent = opacityStack.empty() ? -1 : opacityStack.back();
        l.depth = int(opacityStack.size());
        l.opStart = int(imageOps.size());
        layers.push_back(l);
        opacityStack.push_back(int(layers.size()) - 1);
        break;
      }
      case iops::TypePopOpacity:
        if (opacityStack.empty()) Fatal("runtime error: index out of range [-1]");
        layers[size_t(opacityStack.back())].opEnd = int(imageOps.size());
        opacityStack.pop_back();
        break;
      case iops::TypeImage: {
        state.matType = materialTexture;
        if (op->Refs.size() >= 2 && !op->Refs[1].IsNil()) {
          const image::RGBA* src = op->Refs[0].Get<image::RGBA>();
          if (src == nullptr) Fatal("interface conversion: image is not *image.RGBA");
          // The handle names the image; a handle of another kind than the
          // recording side's has no ID (see textureCacheKey).
          const auto* handle = op->Refs[1].Get<::ruvo::op::paint::ImageHandle>();
          state.image = {src, handle != nullptr ? handle->ID() : 0, d[1]};
        } else {
          state.image = {};
        }
        break;
      }
      case iops::TypePaint:
        paint(state, *op);
        break;
      case iops::TypeColor:
        state.matType = materialColor;
        state.color = loadColor(&d[1]);
        break;
      case iops::TypeLinearGradient:
        state.matType = materialLinearGradient;
        state.stop1 = {loadF32(&d[1]), loadF32(&d[5])};
        state.stop2 = {loadF32(&d[9]), loadF32(&d[13])};
        state.color1 = loadColor(&d[17]);
        state.color2 = loadColor(&d[21]);
        break;
      case iops::TypeSave: {
        size_t n = size_t(iops::DecodeSave(d));
        if (states.size() < n + 1) states.resize(n + 1);
        states[n] = state.t;
        break;
      }
      case iops::TypeLoad: {
        size_t n = size_t(iops::DecodeLoad(d));
        if (n >= states.size()) {
          Fatal(fmt::format("runtime error: index out of range [{}] with length {}", n, states.size()));
        }
        state = drawState{};
        state.t = states[n];
        break;
      }
      case iops::TypeClip:
        clipOp(state, quads, *op);
        break;
      case iops::TypePopClip:
        if (state.cpath == nullptr) Fatal("runtime error: invalid memory address or nil pointer dereference");
        state.cpath = state.cpath->parent;
        break;
      case iops::TypePath: {
        auto aux = reader.Decode();
        if (!aux) return;
        quads.aux = byteRange{nullptr, 0, 0, aux->Data.subspan(1)};
        quads.key.path = XXH3_64bits(quads.aux.ext.data(), quads.aux.ext.size());
        break;
      }
      case iops::TypeStroke:
        quads.key.strokeWidth = loadF32(&d[1]);
        break;
      case iops::TypeTriangles: {
        auto aux = reader.Decode();
        if (!aux) return;
        triangles(state, aux->Data.subspan(1));
        break;
      }
      default:
        break;
    }
  }
}

void drawOps::clipOp(drawState& state, quadsOp& quads, const iops::EncodedOp& op) {
  iops::ClipOp c;
  c.Decode(op.Data);
  quads.key.outline = c.Outline;
  const uint64_t content = sigWriter()
                               .add(c.Bounds)
                               .add(c.Outline)
                               .add(c.Snap)
                               .add(c.Glyphs)
                               .add(quads.key.strokeWidth)
                               .add(state.t)
                               .bytes(quads.aux.bytes())
                               .sum();
  auto [trans, off] = transformOffset(state.t);
  Rectangle bounds;
  // Snapping needs straight edges to stay straight: an axis-aligned
  // transform. Strokes keep their own geometry.
  const auto e = trans.Elems();
  if (c.Snap && quads.key.strokeWidth == 0 && e.hx == 0 && e.hy == 0 && e.sx != 0 && e.sy != 0) {
    if (quads.aux.empty()) {
      edgesX = {float(c.Bounds.Min.X), float(c.Bounds.Max.X)};
      edgesY = {float(c.Bounds.Min.Y), float(c.Bounds.Max.Y)};
    } else {
      pathEdges(quads.aux.bytes(), &edgesX, &edgesY);
    }
    const snapAxis sx(edgesX, e.sx, e.ox), sy(edgesY, e.sy, e.oy);
    if (quads.aux.empty()) {
      // A rectangle stays one, now of whole pixels.
      const float x0 = sx.map(float(c.Bounds.Min.X)), x1 = sx.map(float(c.Bounds.Max.X));
      const float y0 = sy.map(float(c.Bounds.Min.Y)), y1 = sy.map(float(c.Bounds.Max.Y));
      bounds = {{int(std::min(x0, x1)), int(std::min(y0, y1))},
                {int(std::max(x0, x1)), int(std::max(y0, y1))}};
      quads.key = opKey{};
      quads.key.Key = op.Key;
    } else {
      quads.key.SetTransform(trans);
      quads.key.snap = true;
      quads.key.fx = e.ox;
      quads.key.fy = e.oy;
      opCacheValue v;
      if (pathCache.get(quads.key, &v)) {
        bounds = v.bounds;
      } else {
        snapPath(quads.aux.bytes(), sx, sy, &snapped);
        auto [verts, fb] = buildVerts(snapped, Affine2D{}, quads.key.outline, 0);
        quads.aux = verts;
        bounds = fb.Round();
        pathCache.put(quads.key, bounds);
      }
    }
  } else if (!quads.aux.empty()) {
    quads.key.SetTransform(trans);
    quads.key.fx = e.ox;
    quads.key.fy = e.oy;
    opCacheValue v;
    if (pathCache.get(quads.key, &v)) {
      bounds = v.bounds;
    } else {
      auto [verts, fb] = buildVerts(quads.aux.bytes(), trans, quads.key.outline, quads.key.strokeWidth);
      quads.aux = verts;
      bounds = fb.Round();
      pathCache.put(quads.key, bounds);
    }
  } else {
    auto rb = boundsForTransformedRect(c.Bounds, trans);
    quads.aux = rb.aux;
    bounds = rb.bnd;
    quads.key = opKey{};
    quads.key.Key = op.Key;
    quads.key.SetTransform(trans);
  }
  addClipPath(state, quads.aux, quads.key, bounds, off, content);
  pathOp* p = state.cpath;
  p->geometry = content;
  p->glyphs = c.Glyphs || (p->parent != nullptr && p->parent->glyphs);
  p->sig = sigWriter().add(p->sig).add(p->glyphs).sum();
  quads = quadsOp{};
}

void drawOps::paint(drawState& state, const iops::EncodedOp& op) {
  auto [trans, off] = transformOffset(state.t);
  if (state.matType == materialColor) {
    auto e = trans.Elems();
    if (e.sx == 1 && e.hx == 0 && e.hy == 0 && e.sy == 1) trans = Affine2D{};
  }
  Rectangle src{{-1000000, -1000000}, {1000000, 1000000}};
  if (state.matType == materialTexture) {
    // An image op without its image has nothing to sample: paint nothing
    // rather than draw through a missing texture.
    if (state.image.src == nullptr) return;
    src = {{0, 0}, state.image.src->Rect.Size()};
  }
  auto rb = boundsForTransformedRect(src, trans);
  Rectangle cl = Rectangle{{0, 0}, viewport}.Intersect(rb.bnd.Add(off));
  if (state.cpath != nullptr) cl = state.cpath->intersect.Intersect(cl);
  if (cl.Empty()) return;
  const bool tempClip = !rb.aux.empty();
  if (tempClip) {
    opKey key;
    key.Key = op.Key;
    key.SetTransform(trans);
    const uint64_t geometry = sigWriter().add(src).add(trans).sum();
    addClipPath(state, rb.aux, key, rb.bnd, off, geometry);
    state.cpath->geometry = geometry;
  }
  const paintRecord rec{state, rb.bnd, off, rb.ptr, state.cpath != nullptr && state.cpath->glyphs,
                        opacityStack.empty() ? -1 : opacityStack.back()};
  material mat = paintMaterial(rec, cl);
  const bool rectClip = state.cpath == nullptr || state.cpath->rect;
  if (cl == Rectangle{{0, 0}, viewport} && rectClip && mat.opaque && mat.material == materialColor &&
      opacityStack.empty()) {
    // Everything drawn so far is hidden: start the frame with a clear instead.
    // Closed layers lose their ops too, so they go as well.
    imageOps.clear();
    layers.clear();
    clearColor = mat.color;
    clearColor[3] = 1;
    clear = true;
    sigs.clear();
    cells.clear();
    paints.clear();
  } else {
    imageOps.push_back({state.cpath, cl, mat, clipTypeNone, {}, 0});
    sigWriter w;
    w.add(cl).add(state.cpath != nullptr ? state.cpath->sig : 0);
    w.add(mat.material).add(mat.opaque).add(mat.color).add(mat.color1).add(mat.color2).add(mat.opacity);
    w.add(mat.uvTrans).add(mat.curve[0]).add(mat.curve[1]);
    if (mat.material == materialTexture) {
      w.add(mat.data.filter).add(mat.data.handle);
      // An image named for this frame only is never the same as the last one.
      if (mat.data.handle == 0) w.add(++unnamedImages);
    }
    sigs.push_back({w.sum(), cl});
    paints.push_back(rec);
    if (!opacityStack.empty()) {
      auto& l = layers[size_t(opacityStack.back())];
      l.clip = l.clip.Empty() ? cl : l.clip.Union(cl);
    }
  }
  if (tempClip) state.cpath = state.cpath->parent;
}

void drawOps::triangles(drawState& state, std::span<const uint8_t> verts) {
  constexpr size_t kSize = iops::TrianglesVertexSize;
  const size_t n = verts.size() / kSize - verts.size() / kSize % 3;
  if (n == 0) return;
  auto [trans, off] = transformOffset(state.t);
  const size_t first = triangleVerts.size();
  triangleVerts.resize(first + n);
  constexpr float kMax = std::numeric_limits<float>::max();
  FRectangle fb{{kMax, kMax}, {-kMax, -kMax}};
  for (size_t i = 0; i < n; i++) {
    const uint8_t* v = &verts[i * kSize];
    const f32::Point p = trans.Transform({loadF32(v), loadF32(v + 4)}) + f32::Point{float(off.X), float(off.Y)};
    const color4 c = linearPremul(loadColor(v + 8));
    triangleVertex& out = triangleVerts[first + i];
    out.pos[0] = p.X, out.pos[1] = p.Y;
    for (size_t k = 0; k < 4; k++) out.color[k] = c[k];
    out.edge[0] = loadF32(v + 12), out.edge[1] = loadF32(v + 16);
    fb.Min = {std::min(fb.Min.X, p.X), std::min(fb.Min.Y, p.Y)};
    fb.Max = {std::max(fb.Max.X, p.X), std::max(fb.Max.Y, p.Y)};
  }
  // Whole pixels around every fragment the triangles can reach (held to a
  // range that converts, far beyond any output).
  auto whole = [](float v) { return int(std::clamp(v, -1e9f, 1e9f)); };
  const Rectangle bounds{{whole(std::floor(fb.Min.X)), whole(std::floor(fb.Min.Y))},
                         {whole(std::ceil(fb.Max.X)), whole(std::ceil(fb.Max.Y))}};
  Rectangle cl = Rectangle{{0, 0}, viewport}.Intersect(bounds);
  if (state.cpath != nullptr) cl = state.cpath->intersect.Intersect(cl);
  if (cl.Empty()) {
    triangleVerts.resize(first);
    return;
  }
  material mat;
  mat.material = materialTriangles;
  mat.firstVertex = first;
  mat.vertices = n;
  // Drawn by themselves, not through a mask: the clip's bounds hold them.
  imageOps.push_back({nullptr, cl, mat, clipTypeNone, {}, 0});
  const uint64_t sig = sigWriter()
                           .add(cl)
                           .add(state.cpath != nullptr ? state.cpath->sig : 0)
                           .add(mat.material)
                           .add(state.t)
                           .bytes(verts.first(n * kSize))
                           .sum();
  const auto cellFirst = uint32_t(cells.size());
  uint32_t cellCount = 0;
  // In a layer a change anywhere changes all its pixels.
  if (opacityStack.empty()) {
    if (!lastCellsIndexed) {
      lastCellsIndexed = true;
      lastCellsBySig.clear();
      for (size_t i = 0; i < lastSigs.size(); i++) {
        const drawSig& d = lastSigs[i];
        if (d.cellCount != 0 && size_t(d.cellFirst) + d.cellCount <= lastCells.size()) lastCellsBySig[d.sig] = i;
      }
    }
    if (auto it = lastCellsBySig.find(sig); it != lastCellsBySig.end() && lastSigs[it->second].bounds == cl) {
      const drawSig& d = lastSigs[it->second];
      const auto from = lastCells.subspan(d.cellFirst, d.cellCount);
      cells.insert(cells.end(), from.begin(), from.end());
      cellCount = d.cellCount;
    } else {
      cellCount = triangleCells(first, n, cl);
    }
  }
  sigs.push_back({sig, cl, cellFirst, cellCount});
  paints.push_back({state, bounds, off, Affine2D{}, false, opacityStack.empty() ? -1 : opacityStack.back()});
  if (!opacityStack.empty()) {
    auto& l = layers[size_t(opacityStack.back())];
    l.clip = l.clip.Empty() ? cl : l.clip.Union(cl);
  }
}

// Each triangle's hash goes into the hash of every cell its pixel bounds
// reach: a cell's hash is of the triangles that can touch its pixels, in the
// order they are drawn, so two draws with equal cell records put the same
// pixels in that cell. What a triangle reaches is a little more than it
// touches, never less.
uint32_t drawOps::triangleCells(size_t first, size_t n, Rectangle clip) {
  constexpr int C = kDamageCell;
  // Clips lie inside the output, at coordinates of zero or more.
  const int x0 = clip.Min.X / C, y0 = clip.Min.Y / C;
  const int gw = (clip.Max.X - 1) / C + 1 - x0, gh = (clip.Max.Y - 1) / C + 1 - y0;
  if (int64_t(gw) * gh <= 1) return 0;
  const size_t ncells = size_t(gw) * size_t(gh);
  cellHashes.assign(ncells, 0);
  cellBounds.assign(ncells, Rectangle{});
  // A triangle reaching many cells costs each of them; past this many cells
  // a triangle on average, the draw's bounds do.
  const size_t budget = 8 * (n / 3) + ncells;
  size_t reached = 0;
  const int columns = (viewport.X + C - 1) / C;
  for (size_t t = first; t + 3 <= first + n; t += 3) {
    const triangleVertex* v = &triangleVerts[t];
    const float minX = std::min({v[0].pos[0], v[1].pos[0], v[2].pos[0]});
    const float maxX = std::max({v[0].pos[0], v[1].pos[0], v[2].pos[0]});
    const float minY = std::min({v[0].pos[1], v[1].pos[1], v[2].pos[1]});
    const float maxY = std::max({v[0].pos[1], v[1].pos[1], v[2].pos[1]});
    const Rectangle b = clip.Intersect({{int(std::floor(std::max(minX, -1e9f))), int(std::floor(std::max(minY, -1e9f)))},
                                        {int(std::ceil(std::min(maxX, 1e9f))), int(std::ceil(std::min(maxY, 1e9f)))}});
    if (b.Empty()) continue;
    const uint64_t h = XXH3_64bits(v, 3 * sizeof(triangleVertex));
    const int cx0 = b.Min.X / C, cx1 = (b.Max.X - 1) / C, cy0 = b.Min.Y / C, cy1 = (b.Max.Y - 1) / C;
    reached += size_t(cx1 - cx0 + 1) * size_t(cy1 - cy0 + 1);
    if (reached > budget) return 0;
    for (int cy = cy0; cy <= cy1; cy++) {
      for (int cx = cx0; cx <= cx1; cx++) {
        const size_t k = size_t(cy - y0) * size_t(gw) + size_t(cx - x0);
        cellHashes[k] = XXH3_64bits_withSeed(&h, sizeof h, cellHashes[k]);
        cellBounds[k] = cellBounds[k].Union(b.Intersect({{cx * C, cy * C}, {cx * C + C, cy * C + C}}));
      }
    }
  }
  uint32_t count = 0;
  for (int cy = y0; cy < y0 + gh; cy++) {
    for (int cx = x0; cx < x0 + gw; cx++) {
      const size_t k = size_t(cy - y0) * size_t(gw) + size_t(cx - x0);
      if (cellBounds[k].Empty()) continue;
      const Rectangle part = clip.Intersect({{cx * C, cy * C}, {cx * C + C, cy * C + C}});
      cells.push_back({sigWriter().add(cellHashes[k]).add(part).sum(), cy * columns + cx, cellBounds[k]});
      count++;
    }
  }
  return count;
}

void drawOps::addClipPath(drawState& state, byteRange aux, const opKey& key, Rectangle bounds, Point off,
                          uint64_t content) {
  pathOp* p = newPathOp();
  p->rect = true;
  p->parent = state.cpath;
  p->bounds = bounds;
  p->off = off;
  p->intersect = bounds.Add(off);
  if (p->parent != nullptr) {
    p->rect = p->parent->rect;
    p->intersect = p->parent->intersect.Intersect(p->intersect);
  }
  if (!aux.empty()) {
    p->rect = false;
    p->pathKey = key;
    p->path = true;
    p->pathVerts = aux;
    pathOps.push_back(p);
  }
  p->sig = sigWriter()
               .add(p->parent != nullptr ? p->parent->sig : 0)
               .add(content)
               .add(bounds)
               .add(off)
               .add(p->rect)
               .add(p->path)
               .sum();
  state.cpath = p;
}

drawOps::rectBounds drawOps::boundsForTransformedRect(Rectangle r, const Affine2D& tr) {
  if (tr == Affine2D{}) return {{}, r, Affine2D{}};
  f32::Point corners[4] = {
      {float(r.Min.X), float(r.Min.Y)},
      {float(r.Max.X), float(r.Min.Y)},
      {float(r.Max.X), float(r.Max.Y)},
      {float(r.Min.X), float(r.Max.Y)},
  };
  constexpr float kMax = std::numeric_limits<float>::max();
  FRectangle fb{{kMax, kMax}, {-kMax, -kMax}};
  for (auto& c : corners) {
    c = tr.Transform(c);
    fb.Min = {std::min(fb.Min.X, c.X), std::min(fb.Min.Y, c.Y)};
    fb.Max = {std::max(fb.Max.X, c.X), std::max(fb.Max.Y, c.Y)};
  }
  const size_t at = vertCache.size();
  vertCache.resize(at + 4 * kCurveBytes);
  for (int i = 0; i < 4; i++) {
    f32::Point a = corners[i], b = corners[(i + 1) % 4];
    encodeQuadTo(std::span<uint8_t>(vertCache).subspan(at + size_t(i) * kCurveBytes), 0, a, (a + b) * 0.5f,
                 b);
  }
  fillMaxY(std::span<uint8_t>(vertCache).subspan(at, 4 * kCurveBytes));
  f32::Point q[4];
  const float w = fb.Max.X - fb.Min.X, h = fb.Max.Y - fb.Min.Y;
  for (int i = 0; i < 4; i++) q[i] = {(corners[i].X - fb.Min.X) / w, (corners[i].Y - fb.Min.Y) / h};
  Affine2D m = f32::NewAffine2D(q[2].X - q[3].X, q[2].X - q[1].X, q[1].X - q[2].X + q[3].X, q[2].Y - q[3].Y,
                                q[2].Y - q[1].Y, q[1].Y - q[2].Y + q[3].Y);
  return {byteRange{&vertCache, at, 4 * kCurveBytes, {}}, fb.Round(), m.Invert()};
}

material drawOps::paintMaterial(const paintRecord& p, Rectangle clip) {
  material mat = p.state.materialFor(p.bnd, p.off, p.ptr, clip);
  if (p.glyphs) {
    switch (mat.material) {
      case materialColor:
        mat.curve = textCoverageCurve(mat.color);
        break;
      case materialLinearGradient: {
        color4 mid;
        for (size_t i = 0; i < 4; i++) mid[i] = (mat.color1[i] + mat.color2[i]) / 2;
        mat.curve = textCoverageCurve(mid);
        break;
      }
      default:  // an image seen through text keeps its coverage
        break;
    }
  }
  return mat;
}

void expandPathOp(pathOp* p, Rectangle clip) {
  for (; p != nullptr; p = p->parent) {
    if (!p->clip.Empty()) clip = clip.Union(p->clip);
    p->clip = clip;
  }
}

}  // namespace ruvo::gpu
