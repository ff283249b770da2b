// The shaper's caches: paragraphs by layout key, and outline paths and
// bitmap calls by glyph run. Private to the text package.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/text/lru.h"
#include "ruvo/text/shaping.h"
#include "ruvo/text/text.h"

namespace ruvo::text {

struct layoutKey {
  Int26_6 ppem = 0;
  int maxWidth = 0, minWidth = 0, maxLines = 0;
  std::string str;
  std::string truncator;
  layout::Locale locale;
  font::Font font;
  bool forceTruncate = false;
  WrapPolicy wrapPolicy = WrapHeuristically;
  Int26_6 lineHeight = 0;
  float lineHeightScale = 0;
  bool disableSpaceTrim = false;

  bool operator==(const layoutKey& o) const {
    return ppem == o.ppem && maxWidth == o.maxWidth && minWidth == o.minWidth && maxLines == o.maxLines &&
           str == o.str && truncator == o.truncator && locale.Language == o.locale.Language &&
           locale.Direction == o.locale.Direction && font == o.font && forceTruncate == o.forceTruncate &&
           wrapPolicy == o.wrapPolicy && lineHeight == o.lineHeight && lineHeightScale == o.lineHeightScale &&
           disableSpaceTrim == o.disableSpaceTrim;
  }
};

// A layout key as a view of the parameters and the paragraph: what a lookup
// uses, so that a hit copies no text.
struct layoutKeyRef {
  const Parameters* p = nullptr;
  std::string_view str;
  int maxLines = 0;
  bool forceTruncate = false;
};

layoutKey makeLayoutKey(const layoutKeyRef& r);
bool operator==(const layoutKey& k, const layoutKeyRef& r);

struct layoutKeyHash {
  using is_transparent = void;
  size_t operator()(const layoutKey& k) const noexcept;
  size_t operator()(const layoutKeyRef& r) const noexcept;
};

// The process-wide counter that glyph caches draw their seeds from.
uint32_t nextGlyphCacheSeed();

struct glyphInfo {
  GlyphID ID = 0;
  Int26_6 X = 0;  // relative to the run's first glyph
};

template <typename V>
struct glyphValue {
  V v{};
  std::vector<glyphInfo> glyphs;
};

// A cache keyed by glyph runs: the same glyphs at the same relative
// positions hit the same entry wherever the run stands.
template <typename V>
class glyphLRU {
 public:
  uint64_t hashGlyphs(std::span<const Glyph> gs) {
    if (seed == 0) seed = nextGlyphCacheSeed();
    if (gs.empty()) return 0;
    uint64_t h = seed;
    const Int26_6 x0 = gs.front().X;
    for (const Glyph& g : gs) {
      const int32_t dx = static_cast<int32_t>(static_cast<uint32_t>(g.X) - static_cast<uint32_t>(x0));
      h = (h + static_cast<uint64_t>(static_cast<int64_t>(dx))) * 0x15959F0E48823D57ULL +
          g.ID * 0xCF862C0FA5AD5ULL;
    }
    return h;
  }

  V* Get(uint64_t key, std::span<const Glyph> gs) {
    glyphValue<V>* v = cache.Get(key);
    if (v == nullptr || !gidsEqual(v->glyphs, gs)) return nullptr;
    return &v->v;
  }

  // `bytes`: what the value holds on to, counted against the byte budget.
  void Put(uint64_t key, std::span<const Glyph> gs, V v, size_t bytes = 0) {
    glyphValue<V> val{std::move(v), {}};
    val.glyphs.reserve(gs.size());
    for (const Glyph& g : gs) val.glyphs.push_back({g.ID, g.X - gs.front().X});
    cache.Put(key, std::move(val), bytes);
  }

  size_t Len() const { return cache.Len(); }

  glyphLRU() = default;
  explicit glyphLRU(size_t byteBudget) : cache(byteBudget) {}

  uint64_t seed = 0;
  lru<uint64_t, glyphValue<V>> cache;

 private:
  static bool gidsEqual(const std::vector<glyphInfo>& a, std::span<const Glyph> b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i].ID != b[i].ID || a[i].X != b[i].X - b.front().X) return false;
    }
    return true;
  }
};

// A cached result. Its call owns the op list it was recorded into, so the
// list outlives both the cache entry and every frame that draws it.
struct cachedPath {
  op::clip::PathSpec spec;
};
struct cachedCall {
  op::CallOp call;
};

struct ShaperCaches {
  glyphLRU<cachedPath> pathCache;
  // Cached runs keep their glyph images alive through their op lists, so
  // they count the images' bytes too.
  glyphLRU<cachedCall> bitmapShapeCache{kBitmapCacheBytes};
  lru<layoutKey, std::shared_ptr<const paragraphLayout>, layoutKeyHash> layoutCache;
};

}  // namespace ruvo::text
