// Atlas packing of stencil masks, intersection masks and opacity layers into
// a few pages, the framebuffer sets behind the pages, and rendering opacity
// layers and splicing them back into the image op list.
#include <fmt/format.h>

#include <algorithm>

#include "ruvo/gpu/renderer.h"
#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::gpu {

namespace {

using ::ruvo::internal::fatal::Fatal;

// A fresh page's free area; maxDims is what really bounds it.
constexpr int kPageSpace = 1000000;

// Larger than a page can hold: keep the part that fits from the top left.
// Anything beyond it is not drawn, which beats stopping the program on a
// window wider or taller than the page size.
Rectangle clampToPage(Rectangle r, Point maxDims) {
  r.Max.X = std::min(r.Max.X, r.Min.X + maxDims.X);
  r.Max.Y = std::min(r.Max.Y, r.Min.Y + maxDims.Y);
  return r;
}

}  // namespace

void packer::clear() {
  sizes.clear();
  spaces.clear();
}

void packer::newPage() {
  pos = {};
  sizes.push_back({});
  spaces.assign(1, Rectangle{{0, 0}, {kPageSpace, kPageSpace}});
}

bool packer::add(Point s, placement* out) {
  if (tryAdd(s, out)) return true;
  newPage();
  return tryAdd(s, out);
}

bool packer::tryAdd(Point s, placement* out) {
  if (sizes.empty() || spaces.empty()) return false;
  const Point cur = sizes.back();
  int best = -1;
  Point bestSize;
  int64_t bestArea = 0;
  for (size_t i = 0; i < spaces.size(); i++) {
    const Rectangle& f = spaces[i];
    if (f.Dx() < s.X || f.Dy() < s.Y) continue;
    Point n{std::max(cur.X, f.Min.X + s.X), std::max(cur.Y, f.Min.Y + s.Y)};
    if (n.X > maxDims.X || n.Y > maxDims.Y) continue;
    int64_t area = int64_t(n.X) * n.Y;
    if (best < 0 || area < bestArea) {
      best = int(i);
      bestSize = n;
      bestArea = area;
    }
  }
  if (best < 0) return false;
  const Rectangle f = spaces[size_t(best)];
  spaces[size_t(best)] = spaces.back();
  spaces.pop_back();
  if (f.Dy() > s.Y) spaces.push_back({{f.Min.X, f.Min.Y + s.Y}, f.Max});
  if (f.Dx() > s.X) spaces.push_back({{f.Min.X + s.X, f.Min.Y}, {f.Max.X, f.Min.Y + s.Y}});
  sizes.back() = bestSize;
  *out = {int(sizes.size()) - 1, f.Min};
  return true;
}

void fboSet::resize(driver::Device* ctx, driver::TextureFormat format, const std::vector<Point>& sizes) {
  if (fbos.size() < sizes.size()) fbos.resize(sizes.size());
  const int64_t maxTex = ctx->Caps().MaxTextureSize;
  for (size_t i = 0; i < sizes.size(); i++) {
    FBO& f = fbos[i];
    if (f.tex && f.size.X >= sizes[i].X && f.size.Y >= sizes[i].Y) continue;
    if (f.tex) f.tex->Release();
    f.tex.reset();
    Point sz{int(std::min<int64_t>(maxTex, int64_t(sizes[i].X) * 105 / 100)),
             int(std::min<int64_t>(maxTex, int64_t(sizes[i].Y) * 105 / 100))};
    auto tex = ctx->NewTexture(format, sz.X, sz.Y, driver::FilterNearest, driver::FilterNearest,
                               driver::BufferBindingTexture | driver::BufferBindingFramebuffer);
    if (!tex) Fatal(tex.error().message());
    f.tex = std::move(*tex);
    f.size = sz;
  }
  deleteFrom(ctx, sizes.size());
}

void fboSet::deleteFrom(driver::Device*, size_t idx) {
  for (size_t i = idx; i < fbos.size(); i++) {
    if (fbos[i].tex) fbos[i].tex->Release();
  }
  if (fbos.size() > idx) fbos.resize(idx);
}

void renderer::packStencils(std::vector<pathOp*>& ops) {
  packer.clear();
  for (size_t i = 0; i < ops.size();) {
    pathOp* p = ops[i];
    if (p->clip.Empty()) {
      ops[i] = ops.back();
      ops.pop_back();
      continue;
    }
    p->clip = clampToPage(p->clip, packer.maxDims);
    if (!packer.add(p->clip.Size(), &p->place)) {
      Fatal(fmt::format("clip area {} is larger than maximum texture size {}", p->clip.String(),
                        packer.maxDims.String()));
    }
    i++;
  }
}

std::vector<opacityLayer> renderer::packLayers(std::vector<opacityLayer> ls) {
  for (int i = int(ls.size()) - 1; i >= 0; i--) {
    opacityLayer& l = ls[size_t(i)];
    if (l.parent != -1) {
      auto& parent = ls[size_t(l.parent)];
      parent.clip = parent.clip.Union(l.clip);
    }
    if (l.clip.Empty()) ls.erase(ls.begin() + i);
  }
  layers.clear();
  for (auto& l : ls) {
    if (l.depth != 0) layers.newPage();
    l.clip = clampToPage(l.clip, layers.maxDims);
    if (!layers.add(l.clip.Size(), &l.place)) {
      Fatal(fmt::format("layer size {} is larger than maximum texture size {}", l.clip.Size().String(),
                        layers.maxDims.String()));
    }
  }
  return ls;
}

void renderer::drawLayers(std::vector<opacityLayer>& ls, std::vector<imageOp>& ops) {
  if (layers.sizes.empty()) return;
  layerFBOs.resize(ctx, driver::TextureFormatSRGBA, layers.sizes);
  int page = -1;
  for (int i = int(ls.size()) - 1; i >= 0; i--) {
    const opacityLayer& l = ls[size_t(i)];
    if (l.opEnd <= l.opStart) continue;
    if (l.place.Idx != page) {
      if (page != -1) {
        ctx->EndRenderPass();
        ctx->PrepareTexture(layerFBOs.fbos[size_t(page)].tex.get());
      }
      page = l.place.Idx;
      ctx->BeginRenderPass(layerFBOs.fbos[size_t(page)].tex.get(), {driver::LoadActionClear, {0, 0, 0, 0}});
    }
    ctx->Viewport(l.place.Pos.X, l.place.Pos.Y, l.clip.Dx(), l.clip.Dy());
    std::span<const imageOp> span(ops.data() + l.opStart, size_t(l.opEnd - l.opStart));
    drawOps(true, Point{} - l.clip.Min, l.clip.Size(), span);
    const FBO& f = layerFBOs.fbos[size_t(l.place.Idx)];
    const float W = float(f.size.X), H = float(f.size.Y);
    imageOp comp;
    comp.clip = l.clip;
    comp.material.material = materialTexture;
    comp.material.tex = f.tex.get();
    comp.material.opacity = l.opacity;
    comp.material.uvTrans = Affine2D{}
                                .Scale({}, {float(l.clip.Dx()) / W, float(l.clip.Dy()) / H})
                                .Offset({float(l.place.Pos.X) / W, float(l.place.Pos.Y) / H});
    comp.layerOps = l.opEnd - l.opStart - 1;
    ops[size_t(l.opStart)] = comp;
  }
  if (page != -1) {
    ctx->EndRenderPass();
    ctx->PrepareTexture(layerFBOs.fbos[size_t(page)].tex.get());
  }
}

}  // namespace ruvo::gpu
