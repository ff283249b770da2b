// Glyph outlines and glyph bitmaps of a run, and the caches around them.
#include <hb.h>

#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/text/cache.h"
#include "ruvo/text/decode.h"
#include "ruvo/text/shaping.h"

namespace ruvo::text {
namespace {

// Turns runs of positioned glyphs into drawing operations, and builds, hashes and compares the
// keys of the layout cache. The Shaper methods look a run up by hash and glyphs; on a miss they
// have shaperImpl record it into a fresh op list, which the cached result shares ownership of.
// Outlines of a run become one clip path, while glyphs stored as images become one recorded call,
// so a run mixing both needs both results. Positions are relative to the X of the first glyph,
// which leaves placing the run to the caller.
constexpr uint32_t kSeedStep = 394168349;
std::atomic<uint32_t> glyphCacheSeed{0};

}  // namespace

// fetch_sub returns the value before the subtraction, so the step is taken off again to give the
// new one. Unsigned wraparound is intended: the first call returns 2^32 - 394168349 = 3900798947.
// As the step is odd, no seed repeats within 2^32 calls.
uint32_t nextGlyphCacheSeed() { return glyphCacheSeed.fetch_sub(kSeedStep) - kSeedStep; }

namespace {

// One hash for both forms of the key, so that a view finds its stored key.
size_t hashKey(std::string_view str, Int26_6 ppem, int maxWidth, int minWidth, int maxLines,
               std::string_view truncator, const layout::Locale& locale, const font::Font& font,
               bool forceTruncate, WrapPolicy wrapPolicy, Int26_6 lineHeight, float lineHeightScale,
               bool disableSpaceTrim) {
  size_t h = std::hash<std::string_view>()(str);
  // Shifting the running hash into each step makes the order count, so swapped widths, say, do not
  // simply cancel out.
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<int>()(ppem));
  mix(std::hash<int>()(maxWidth));
  mix(std::hash<int>()(minWidth));
  mix(std::hash<int>()(maxLines));
  mix(std::hash<std::string_view>()(truncator));
  mix(std::hash<std::string_view>()(locale.Language));
  mix(locale.Direction);
  mix(std::hash<font::Font>()(font));
  mix(forceTruncate);
  mix(wrapPolicy);
  mix(std::hash<int>()(lineHeight));
  mix(std::hash<float>()(lineHeightScale));
  mix(disableSpaceTrim);
  return h;
}

}  // namespace

// Copies the viewed text into a key that owns it. The line limit and forceTruncate come from the
// reference, not from the Parameters. The initialisers are positional and must follow the field
// order of layoutKey.
layoutKey makeLayoutKey(const layoutKeyRef& r) {
  const Parameters& p = *r.p;
  return layoutKey{
      p.PxPerEm, p.MaxWidth,      p.MinWidth,   r.maxLines,   std::string(r.str), p.Truncator,       p.Locale,
      p.Font,    r.forceTruncate, p.WrapPolicy, p.LineHeight, p.LineHeightScale,  p.DisableSpaceTrim};
}

// Compares exactly the fields that hashKey mixes; a layout parameter added to one must be added to
// the other. Alignment is in neither, so layouts differing only in it share an entry.
bool operator==(const layoutKey& k, const layoutKeyRef& r) {
  const Parameters& p = *r.p;
  return k.ppem == p.PxPerEm && k.maxWidth == p.MaxWidth && k.minWidth == p.MinWidth &&
         k.maxLines == r.maxLines && k.str == r.str && k.truncator == p.Truncator &&
         k.locale.Language == p.Locale.Language && k.locale.Direction == p.Locale.Direction &&
         k.font == p.Font && k.forceTruncate == r.forceTruncate && k.wrapPolicy == p.WrapPolicy &&
         k.lineHeight == p.LineHeight && k.lineHeightScale == p.LineHeightScale &&
         k.disableSpaceTrim == p.DisableSpaceTrim;
}

size_t layoutKeyHash::operator()(const layoutKeyRef& r) const noexcept {
  const Parameters& p = *r.p;
  return hashKey(r.str, p.PxPerEm, p.MaxWidth, p.MinWidth, r.maxLines, p.Truncator, p.Locale, p.Font,
                 r.forceTruncate, p.WrapPolicy, p.LineHeight, p.LineHeightScale, p.DisableSpaceTrim);
}

size_t layoutKeyHash::operator()(const layoutKey& k) const noexcept {
  return hashKey(k.str, k.ppem, k.maxWidth, k.minWidth, k.maxLines, k.truncator, k.locale, k.font,
                 k.forceTruncate, k.wrapPolicy, k.lineHeight, k.lineHeightScale, k.disableSpaceTrim);
}

// Glyph offsets follow the shaping engine: x to the right, y upwards.
op::clip::PathSpec shaperImpl::Shape(op::Ops& ops, std::span<const Glyph> glyphs) {
  op::clip::Path p;
  p.Begin(ops);
  // Every return goes through here, so an empty run also gives a properly ended path marked as
  // glyphs.
  auto end = [&p] {
    op::clip::PathSpec spec = p.End();
    spec.glyphs = true;
    return spec;
  };
  if (glyphs.empty()) return end();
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
    // Clearing keeps the allocation for the next glyph of the run.
    segs.clear();
    if (!parsed->Outline(gid, segs)) continue;
    // Positions are in 1/64 px: an X 640 past the first glyph with an offset of 32 gives 10.5 px.
    // Y is negated because offsets point up and the path's y points down.
    const f32::Point origin{static_cast<float>(g.X - x0 + g.Offset.X) / 64,
                            -static_cast<float>(g.Offset.Y) / 64};
    // Font units to pixels: a ppem of 1024 is 16 px, so with 2048 units per em the scale is 1/128
    // and 256 units become 2 px.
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
  return end();
}

op::CallOp shaperImpl::Bitmaps(op::Ops& ops, std::span<const Glyph> glyphs, size_t& bytes) {
  op::MacroOp macro = op::Record(ops);
  bool any = false;
  bytes = 0;
  const Int26_6 x0 = glyphs.empty() ? 0 : glyphs.front().X;
  for (const Glyph& g : glyphs) {
    int faceIdx = 0;
    Int26_6 ppem = 0;
    uint32_t gid = 0;
    splitGlyphID(g.ID, faceIdx, ppem, gid);
    if (faceIdx < 0 || static_cast<size_t>(faceIdx) >= faces.size()) continue;
    const auto* parsed = faces[faceIdx].parsed;
    if (!parsed->HasBitmaps()) continue;
    // Two levels of optional: a null pointer from the cache means not tried yet, an empty value
    // means tried without getting an image.
    std::optional<bitmap> bm;
    if (std::optional<bitmap>* cached = bitmapGlyphCache.Get(g.ID)) {
      bm = *cached;
    } else {
      auto data = parsed->Bitmap(faces[faceIdx].engine->Font(ppem), gid, ppem >> 6);
      if (data) {
        if (auto img = decodeBitmap(data->format, data->data)) {
          image::Point size = img->Bounds().Size();
          bm = bitmap{op::paint::NewImageOp(std::move(img)), size};
        }
      }
      // Failures are stored too, at size 0, so that a glyph without a usable image is not decoded
      // again while its entry lasts.
      bitmapGlyphCache.Put(g.ID, bm, bm ? bm->Bytes() : 0);
    }
    if (!bm) continue;
    any = true;
    // Counted per drawn glyph, so an image repeated in the run adds its size each time.
    bytes += bm->Bytes();
    const f32::Point off{static_cast<float>(g.X - x0 + g.Offset.X) / 64,
                         static_cast<float>(-g.Offset.Y + g.Bounds.Min.Y) / 64};
    op::TransformStack t = op::Affine(f32::Affine2D().Offset(off)).Push(ops);
    op::clip::Stack c = op::clip::Rect{{0, 0}, bm->size}.Push(ops);
    // Stretches the image to the glyph's bounds in whole pixels: bounds 16 px wide over an image
    // 128 px wide give 0.125.
    const f32::Point factor{static_cast<float>(round26_6(g.Bounds.Max.X) - round26_6(g.Bounds.Min.X)) /
                                static_cast<float>(bm->size.X),
                            static_cast<float>(round26_6(g.Bounds.Max.Y) - round26_6(g.Bounds.Min.Y)) /
                                static_cast<float>(bm->size.Y)};
    // Pushed after the offset, so the scaling is about the image's own corner and does not move
    // it.
    op::TransformStack s = op::Affine(f32::Affine2D().Scale({0, 0}, factor)).Push(ops);
    bm->img.Add(ops);
    op::paint::PaintOp{}.Add(ops);
    // The stacks are popped in the reverse order of their pushes.
    s.Pop();
    c.Pop();
    t.Pop();
  }
  // The macro is stopped even when nothing was drawn; the caller then gets an empty call.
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
  size_t bytes = 0;
  op::CallOp call = shaper_->Bitmaps(*ops, glyphs, bytes).Owned(ops);
  // The run is charged with the bytes of the images its call refers to.
  cache.Put(key, glyphs, cachedCall{call}, bytes);
  return call;
}

}  // namespace ruvo::text
