// Atlas packing of stencil masks, intersection masks and opacity layers into
// a few pages, the framebuffer sets behind the pages, and rendering opacity
// layers and splicing them back into the image op list.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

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
  // Min stays put and only Max moves, so the size never exceeds maxDims: with maxDims.X 4096, a
  // span from 50 to 5000 ends at 4146.
  r.Max.X = std::min(r.Max.X, r.Min.X + maxDims.X);
  r.Max.Y = std::min(r.Max.Y, r.Min.Y + maxDims.Y);
  return r;
}

}  // namespace

// Leaves no page at all; tryAdd then fails and add opens the first page.
void packer::clear() {
  sizes.clear();
  spaces.clear();
}

// Replacing spaces closes the page before it: its leftover free areas are dropped, and tryAdd only
// ever fills the last page.
void packer::newPage() {
  pos = {};
  sizes.push_back({});
  spaces.assign(1, Rectangle{{0, 0}, {kPageSpace, kPageSpace}});
}

// False means s does not fit even an empty page; the page opened for that try stays in sizes.
bool packer::add(Point s, placement* out) {
  if (tryAdd(s, out)) return true;
  newPage();
  return tryAdd(s, out);
}

// Picks the free area that keeps the page's used extent smallest. With 100x50 placed first, a
// 20x20 item goes to its right (120x50 = 6000) rather than below it (100x70 = 7000).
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
  // Must be a copy, as the slot is overwritten next by the last free area.
  const Rectangle f = spaces[size_t(best)];
  spaces[size_t(best)] = spaces.back();
  spaces.pop_back();
  // What remains is cut into two areas that do not overlap: a full-width strip below the item, and
  // a strip to its right just as high as the item.
  if (f.Dy() > s.Y) spaces.push_back({{f.Min.X, f.Min.Y + s.Y}, f.Max});
  if (f.Dx() > s.X) spaces.push_back({{f.Min.X + s.X, f.Min.Y}, {f.Max.X, f.Min.Y + s.Y}});
  sizes.back() = bestSize;
  *out = {int(sizes.size()) - 1, f.Min};
  return true;
}

// Textures are kept between calls while they are large enough. A new one gets 5% extra per side,
// 1000 becoming 1050, so slight growth does not reallocate. The texture can thus be larger than
// the packed page, and texture coordinates must be divided by FBO::size.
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

size_t maskKeyHash::operator()(const maskKey& k) const noexcept {
  uint64_t h = k.geometry;
  for (int v : {k.off.X, k.off.Y, k.rect.Min.X, k.rect.Min.Y, k.rect.Max.X, k.rect.Max.Y}) {
    // The cast keeps a negative coordinate from sign-extending into the upper half. Multiplying at
    // each step makes the order of the coordinates count.
    h = (h ^ uint32_t(v)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return size_t(h);
}

void shelfPacker::clear() {
  pages = 0;
  shelves_.clear();
  top_.clear();
}

// False, with nothing changed, when s exceeds the page or a further page would pass maxPages.
bool shelfPacker::add(Point s, int maxPages, placement* out) {
  if (s.X > pageSize.X || s.Y > pageSize.Y) return false;
  // Heights rounded up to a class, so a shelf wastes under a quarter.
  int h = std::max(s.Y, 8);
  // Steps are a quarter of the power of two at or below h, and at least 8. Height 100 gives 64 / 4
  // = 16 and rounds up to 112; 300 gives 64 and rounds up to 320.
  const int step = std::max(8, int(std::bit_floor(unsigned(h))) / 4);
  h = std::min(pageSize.Y, (h + step - 1) / step * step);
  for (shelf& sh : shelves_) {
    if (sh.h == h && sh.x + s.X <= pageSize.X) {
      *out = {sh.page, {sh.x, sh.y}};
      sh.x += s.X;
      return true;
    }
  }
  int page = 0;
  while (page < pages && top_[size_t(page)] + h > pageSize.Y) page++;
  // top_ holds one used height per page, so it has to grow together with pages.
  if (page == pages) {
    if (pages >= maxPages) return false;
    pages++;
    top_.push_back(0);
  }
  shelves_.push_back({page, top_[size_t(page)], h, s.X});
  top_[size_t(page)] += h;
  *out = {page, {0, shelves_.back().y}};
  return true;
}

// Keys and packer must be emptied together, or an old key would point at space that is handed out
// again. The fresh list keeps its length with every flag set.
void maskCache::reset(Point size) {
  packer.clear();
  packer.pageSize = size;
  masks.clear();
  fresh.assign(fresh.size(), true);
  resets++;
}

void renderer::packStencils(std::vector<pathOp*>& ops, Point viewport) {
  const Point maxDims = intersections.maxDims;
  const Point page{std::min(maxDims.X, std::max(kMinMaskPage, viewport.X)),
                   std::min(maxDims.Y, std::max(kMinMaskPage, viewport.Y))};
  if (page != masks.packer.pageSize) masks.reset(page);
  const Rectangle all{{}, viewport};
  for (size_t i = 0; i < ops.size();) {
    pathOp* p = ops[i];
    // No draw of this frame lies in it.
    if (p->clip.Empty()) {
      // Swapping in the last op changes the order of ops; i stays, so the op moved here is checked
      // too.
      ops[i] = ops.back();
      ops.pop_back();
      continue;
    }
    // The whole mask, not only the part this frame draws, so that the
    // next frame finds it whatever it draws.
    p->clip = clampToPage(p->intersect.Intersect(all), page);
    i++;
  }
  auto placeAll = [&](bool fresh) {
    for (pathOp* p : ops) {
      const maskKey key{p->geometry, p->off, p->clip};
      // Also hits for a mask placed earlier in this same frame, so equal paths share one place and
      // only the first is stencilled.
      if (auto it = masks.masks.find(key); it != masks.masks.end()) {
        p->place = it->second;
        p->stencil = false;
        continue;
      }
      p->stencil = true;
      const int pages = fresh ? std::numeric_limits<int>::max() : std::max(kMaskPages, masks.budget);
      if (!masks.packer.add(p->clip.Size(), pages, &p->place)) {
        if (!fresh) return false;
        Fatal(fmt::format("clip area {} is larger than maximum texture size {}", p->clip.String(),
                          page.String()));
      }
      masks.masks.emplace(key, p->place);
    }
    return true;
  };
  // The first pass may have taken hits from the old cache, which the reset invalidates, so every
  // op is placed again, now without a page limit. A frame that needs 5 pages on its own sets the
  // budget to 10, leaving room for later frames' masks.
  if (!placeAll(false)) {
    masks.reset(page);
    placeAll(true);
    masks.budget = 2 * masks.packer.pages;
  }
  if (masks.fresh.size() < size_t(masks.packer.pages)) masks.fresh.resize(size_t(masks.packer.pages), true);
}

std::vector<opacityLayer> renderer::packLayers(std::vector<opacityLayer> ls) {
  // Runs backwards so that a child's clip has reached its parent before the parent is tested for
  // being empty. This needs parents to come before their children; erasing then shifts only layers
  // already handled.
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
    // A nested layer is sampled while its parent is drawn, so it cannot share the parent's page.
    // Page numbers never decrease along the list.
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
  // Backwards, nested layers are finished before the layers that contain them. Each page also
  // comes up in one unbroken run, which matters because beginning its pass clears it.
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
    // The shift by -clip.Min brings the layer's top left corner to the origin of its viewport.
    // Layers nested in this span are already single composite ops.
    drawOps(true, Point{} - l.clip.Min, l.clip.Size(), span);
    const FBO& f = layerFBOs.fbos[size_t(l.place.Idx)];
    const float W = float(f.size.X), H = float(f.size.Y);
    imageOp comp;
    comp.clip = l.clip;
    comp.material.material = materialTexture;
    comp.material.tex = f.tex.get();
    comp.material.opacity = l.opacity;
    // Maps the unit square to the layer's part of the texture: 256x128 at (0, 64) in 512x512 gives
    // u from 0 to 0.5 and v from 0.125 to 0.375.
    comp.material.uvTrans = Affine2D{}
                                .Scale({}, {float(l.clip.Dx()) / W, float(l.clip.Dy()) / H})
                                .Offset({float(l.place.Pos.X) / W, float(l.place.Pos.Y) / H});
    // Counts the ops after the composite that the texture already contains: for the range 10 to
    // 15, the composite sits at 10 and layerOps is 4.
    comp.layerOps = l.opEnd - l.opStart - 1;
    // Only after drawOps, since this overwrites the layer's own first op.
    ops[size_t(l.opStart)] = comp;
  }
  // The loop ends a pass only on a page change, so the last one is still open here.
  if (page != -1) {
    ctx->EndRenderPass();
    ctx->PrepareTexture(layerFBOs.fbos[size_t(page)].tex.get());
  }
}

}  // namespace ruvo::gpu
