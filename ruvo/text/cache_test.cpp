#include <gtest/gtest.h>
#include <png.h>

#include "ruvo/internal/ops/ops.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/text/decode.h"
#include "ruvo/text/testutil.h"

namespace ruvo::text {
namespace {

std::vector<Glyph> wordAt(Shaper& s, const std::string& text, std::string_view word) {
  s.LayoutString(text, params16());
  auto gs = allGlyphs(s);
  auto runes = runesOf(text);
  size_t at = text.find(word);
  return {gs.begin() + at, gs.begin() + at + word.size()};
}

TEST(GlyphCacheTest, SameWordTwiceIsOneEntry) {
  auto s = builtinShaper();
  auto& cache = ShaperTestPeer::caches(*s).pathCache;
  auto first = wordAt(*s, "hello world hello", "hello");
  auto again = wordAt(*s, "   hello", "hello");
  ASSERT_NE(first[0].X, again[0].X);
  auto p1 = s->Shape(first);
  auto p2 = s->Shape(again);
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_TRUE(p1.hasSegments);
  EXPECT_EQ(p1.hash, p2.hash);
  EXPECT_FALSE(p1.bounds.Empty());
  // The outline sits on the baseline: ink above it is negative y.
  EXPECT_LT(p1.bounds.Min.Y, 0);

  // The same glyphs spaced differently miss.
  auto spaced = first;
  spaced[2].X += 64;
  s->Shape(spaced);
  EXPECT_EQ(cache.Len(), 2u);
}

TEST(GlyphCacheTest, ThousandAndFirstRunEvictsOldest) {
  glyphLRU<int> c;
  auto run = [](int i) {
    return std::vector<Glyph>{Glyph{.ID = GlyphID(i), .X = 100}, Glyph{.ID = 7, .X = 164}};
  };
  for (int i = 0; i < 1000; i++) {
    auto r = run(i);
    c.Put(c.hashGlyphs(r), r, i);
  }
  auto r0 = run(0);
  auto r1 = run(1);
  ASSERT_NE(c.Get(c.hashGlyphs(r0), r0), nullptr);  // refresh the oldest
  auto r = run(1000);
  c.Put(c.hashGlyphs(r), r, 1000);
  EXPECT_EQ(c.Len(), 1000u);
  EXPECT_EQ(c.Get(c.hashGlyphs(r1), r1), nullptr);
  EXPECT_NE(c.Get(c.hashGlyphs(r0), r0), nullptr);
}

TEST(GlyphCacheTest, KeysUseRelativePositionsAndSeedsDiffer) {
  glyphLRU<int> a, b;
  std::vector<Glyph> run{Glyph{.ID = 1, .X = 0}, Glyph{.ID = 2, .X = 500}};
  std::vector<Glyph> moved{Glyph{.ID = 1, .X = 1000}, Glyph{.ID = 2, .X = 1500}};
  EXPECT_EQ(a.hashGlyphs(run), a.hashGlyphs(moved));
  EXPECT_NE(a.hashGlyphs(run), b.hashGlyphs(run));
  EXPECT_EQ(a.hashGlyphs({}), 0u);
  EXPECT_NE(a.seed, 0u);
  EXPECT_EQ(uint32_t(b.seed - a.seed), uint32_t(-394168349));
  // A key collision with other glyphs is a miss.
  a.Put(a.hashGlyphs(run), run, 1);
  std::vector<Glyph> other{Glyph{.ID = 9, .X = 0}};
  EXPECT_EQ(a.Get(a.hashGlyphs(run), other), nullptr);
}

TEST(GlyphCacheTest, OutlineRunHasNoBitmapsAndUnknownFacesAreSkipped) {
  auto s = builtinShaper();
  auto word = wordAt(*s, "ink", "ink");
  s->Bitmaps(word);
  EXPECT_EQ(ShaperTestPeer::caches(*s).bitmapShapeCache.Len(), 1u);
  std::vector<Glyph> unknown{Glyph{.ID = newGlyphID(999, 1024, 5)}};
  EXPECT_FALSE(s->Shape(unknown).hasSegments);
}

// A frame that draws more distinct runs than the caches hold: the runs drawn
// first are evicted while the frame's list still calls them, and the list
// must keep them alive until it is reset.
TEST(GlyphCacheTest, AFrameKeepsEvictedRunsAlive) {
  auto s = builtinShaper();
  constexpr int kRuns = static_cast<int>(maxSize) + 200;
  op::Ops frame;
  for (int i = 0; i < kRuns; i++) {
    // One glyph of the regular face per run, each a different glyph number
    // or position, so every run is its own cache entry.
    std::vector<Glyph> run{Glyph{.ID = newGlyphID(0, 16 * 64, 36 + uint32_t(i % 60)), .X = 0},
                           Glyph{.ID = newGlyphID(0, 16 * 64, 36), .X = 64 * (1 + i / 60)}};
    auto path = s->Shape(run);
    ASSERT_TRUE(path.hasSegments) << i;
    ASSERT_TRUE(path.glyphs) << "glyph outlines are marked for the renderer";
    op::clip::Stack c = op::clip::Outline{path}.Op().Push(frame);
    op::paint::PaintOp{}.Add(frame);
    c.Pop();
    s->Bitmaps(run).Add(frame);
  }
  EXPECT_EQ(ShaperTestPeer::caches(*s).pathCache.Len(), maxSize);

  // Read every op of the frame, following the calls into the paths.
  internal::ops::Reader r;
  r.Reset(&frame.Internal);
  int outlines = 0;
  uint64_t sum = 0;
  while (auto e = r.Decode()) {
    if (e->Data[0] != internal::ops::TypeAux) continue;
    outlines++;
    for (uint8_t b : e->Data) sum += b;
  }
  EXPECT_FALSE(r.Err().has_value());
  EXPECT_EQ(outlines, kRuns);
  EXPECT_NE(sum, 0u);
}

std::vector<uint8_t> pngOf(int w, int h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pix(size_t(w) * h * 4, 0x80);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, pix.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, pix.data(), 0, nullptr);
  out.resize(size);
  return out;
}

TEST(BitmapDecodeTest, DecodesPNGAndRefusesTheRest) {
  auto png = pngOf(3, 2);
  auto img = decodeBitmap("png", png);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Bounds(), image::Rect(0, 0, 3, 2));
  EXPECT_EQ(img->At(1, 1).A, 0x80);

  auto truncated = png;
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(decodeBitmap("png", truncated), nullptr);
  std::vector<uint8_t> junk(100, 0x42);
  EXPECT_EQ(decodeBitmap("png", junk), nullptr);
  EXPECT_EQ(decodeBitmap("jpg", junk), nullptr);
  EXPECT_EQ(decodeBitmap("tiff", junk), nullptr);
  EXPECT_EQ(decodeBitmap("png", {}), nullptr);
  EXPECT_EQ(decodeBitmap("png", pngOf(kMaxBitmapSide + 1, 1)), nullptr);
}

}  // namespace
}  // namespace ruvo::text
