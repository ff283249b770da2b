// Glyph outlines and glyph bitmaps of a run, and the caches around them.
#include <hb.h>

#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/text/cache.h"
#include "ruvo/text/decode.h"
#include "ruvo/text/shaping.h"

namespace ruvo::text {
namespace {

constexpr uint32_t kSeedStep = 394168349;
std::atomic<uint32_t> glyphCacheSeed{0};

int32_t round26_6(Int26_6 v) { return (v + 32) >> 6; }

}  // namespace

uint32_t nextGlyphCacheSeed() { return glyphCacheSeed.fetch_sub(kSeedStep) - kSeedStep; }

size_t layoutKeyHash::operator()(const layoutKey& k) const noexcept {
  size_t h = std::hash<std::string>()(k.str);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<int>()(k.ppem));
  mix(std::hash<int>()(k.maxWidth));
  mix(std::hash<int>()(k.minWidth));
  mix(std::hash<int>()(k.maxLines));
  mix(std::hash<std::string>()(k.truncator));
  mix(std::hash<std::string>()(k.locale.Language));
  mix(k.locale.Direction);
  mix(std::hash<font::Font>()(k.font));
  mix(k.forceTruncate);
  mix(k.wrapPolicy);
  mix(std::hash<int>()(k.lineHeight));
  mix(std::hash<float>()(k.lineHeightScale));
  mix(k.disableSpaceTrim);
  return h;
}

// Glyph offsets follow the shaping engine: x to the right, y upwards.
op::clip::PathSpec shaperImpl::Shape(op::Ops& ops, std::span<const Glyph> glyphs) {
  op::clip::Path p;
  p.Begin(ops);
  if (glyphs.empty()) return p.End();
  const Int26_6 x0 = glyphs.front().X;
  std::vector<font::opentype::Segment> segs;
  for (const Glyph& g : glyphs) {
    int faceIdx = 0;
    Int26_6 ppem = 0;
    uint32_t gid = 0;
    splitGlyphID(g.ID, faceIdx, ppem, gid);
    if (faceIdx < 0 || static_cast<size_t>(faceIdx) >= faces.size()) continue;
    const auto* parsed = faces[faceIdx].parsed;
    // Glyphs stored as images are drawn by Bitmaps.
    if (parsed->HasBitmaps() && parsed->Bitmap(faces[faceIdx].engine->Font(ppem), gid, ppem >> 6)) continue;
    segs.clear();
    if (!parsed->Outline(gid, segs)) continue;
    const f32::Point origin{static_cast<float>(g.X - x0 + g.Offset.X) / 64,
                            -static_cast<float>(g.Offset.Y) / 64};
    const float scale = (static_cast<float>(ppem) / 64) / static_cast<float>(parsed->UnitsPerEm());
    auto at = [&](const font::opentype::Segment::Pt& q) {
      return f32::Point{origin.X + q.X * scale, origin.Y - q.Y * scale};
    };
    for (const auto& s : segs) {
      switch (s.op) {
        case font::opentype::Segment::MoveTo:
          p.MoveTo(at(s.pts[0]));
          break;
        case font::opentype::Segment::LineTo:
          p.LineTo(at(s.pts[0]));
          break;
        case font::opentype::Segment::QuadTo:
          p.QuadTo(at(s.pts[0]), at(s.pts[1]));
          break;
        case font::opentype::Segment::CubeTo:
          p.CubeTo(at(s.pts[0]), at(s.pts[1]), at(s.pts[2]));
          break;
        default:
          internal::fatal::Fatal("unsupported segment op");
      }
    }
  }
  return p.End();
}

op::CallOp shaperImpl::Bitmaps(op::Ops& ops, std::span<const Glyph> glyphs) {
  op::MacroOp macro = op::Record(ops);
  bool any = false;
  const Int26_6 x0 = glyphs.empty() ? 0 : glyphs.front().X;
  for (const Glyph& g : glyphs) {
    int faceIdx = 0;
    Int26_6 ppem = 0;
    uint32_t gid = 0;
    splitGlyphID(g.ID, faceIdx, ppem, gid);
    if (faceIdx < 0 || static_cast<size_t>(faceIdx) >= faces.size()) continue;
    const auto* parsed = faces[faceIdx].parsed;
    if (!parsed->HasBitmaps()) continue;
    std::optional<bitmap>* cached = bitmapGlyphCache.Get(g.ID);
    if (cached == nullptr) {
      std::optional<bitmap> bm;
      auto data = parsed->Bitmap(faces[faceIdx].engine->Font(ppem), gid, ppem >> 6);
      if (data) {
        if (auto img = decodeBitmap(data->format, data->data)) {
          image::Point size = img->Bounds().Size();
          bm = bitmap{op::paint::NewImageOp(std::move(img)), size};
        }
      }
      bitmapGlyphCache.Put(g.ID, std::move(bm));
      cached = bitmapGlyphCache.Get(g.ID);
    }
    if (cached == nullptr || !cached->has_value()) continue;
    const bitmap& bm = **cached;
    any = true;
    const f32::Point off{static_cast<float>(g.X - x0 + g.Offset.X) / 64,
                         static_cast<float>(-g.Offset.Y + g.Bounds.Min.Y) / 64};
    op::TransformStack t = op::Affine(f32::Affine2D().Offset(off)).Push(ops);
    op::clip::Stack c = op::clip::Rect{{0, 0}, bm.size}.Push(ops);
    const f32::Point factor{static_cast<float>(round26_6(g.Bounds.Max.X) - round26_6(g.Bounds.Min.X)) /
                                static_cast<float>(bm.size.X),
                            static_cast<float>(round26_6(g.Bounds.Max.Y) - round26_6(g.Bounds.Min.Y)) /
                                static_cast<float>(bm.size.Y)};
    op::TransformStack s = op::Affine(f32::Affine2D().Scale({0, 0}, factor)).Push(ops);
    bm.img.Add(ops);
    op::paint::PaintOp{}.Add(ops);
    s.Pop();
    c.Pop();
    t.Pop();
  }
  op::CallOp call = macro.Stop();
  return any ? call : op::CallOp{};
}

op::clip::PathSpec Shaper::Shape(std::span<const Glyph> glyphs) {
  init();
  auto& cache = caches_->pathCache;
  const uint64_t key = cache.hashGlyphs(glyphs);
  if (cachedPath* hit = cache.Get(key, glyphs)) return hit->spec;
  auto ops = std::make_shared<op::Ops>();
  op::clip::PathSpec spec = shaper_->Shape(*ops, glyphs);
  // The path's list lives as long as any list that draws it, not only as
  // long as the cache keeps the run.
  spec.spec = spec.spec.Owned(ops);
  cache.Put(key, glyphs, cachedPath{spec});
  return spec;
}

op::CallOp Shaper::Bitmaps(std::span<const Glyph> glyphs) {
  init();
  auto& cache = caches_->bitmapShapeCache;
  const uint64_t key = cache.hashGlyphs(glyphs);
  if (cachedCall* hit = cache.Get(key, glyphs)) return hit->call;
  auto ops = std::make_shared<op::Ops>();
  op::CallOp call = shaper_->Bitmaps(*ops, glyphs).Owned(ops);
  cache.Put(key, glyphs, cachedCall{call});
  return call;
}

}  // namespace ruvo::text
