#include "ruvo/widget/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>

#include "ruvo/widget/testutil_test.h"

namespace ruvo::widget {
namespace {

using testing::builtinShaper;
using testing::indexOf;
using testing::params;

std::vector<int> runesOf(const glyphIndex& idx) {
  std::vector<int> out;
  for (const auto& p : idx.AllPositions()) out.push_back(p.runes);
  return out;
}

// Every position of a line lies on its line's baseline and the positions of
// a left-to-right line grow to the right.
TEST(GlyphIndex, LatinPositions) {
  auto sh = builtinShaper();
  auto idx = indexOf(*sh, "abc", params());
  EXPECT_EQ(runesOf(idx), (std::vector<int>{0, 1, 2, 3}));
  ASSERT_EQ(idx.AllLines().size(), 1u);
  EXPECT_EQ(idx.AllPositions()[0].x, 0);
  for (size_t i = 1; i < idx.AllPositions().size(); i++) {
    EXPECT_GT(idx.AllPositions()[i].x, idx.AllPositions()[i - 1].x);
    EXPECT_EQ(idx.AllPositions()[i].y, idx.AllPositions()[0].y);
    EXPECT_EQ(idx.AllPositions()[i].lineCol, (screenPos{0, static_cast<int>(i)}));
  }
  EXPECT_EQ(idx.AllLines()[0].width, idx.AllPositions().back().x);
  EXPECT_EQ(idx.AllLines()[0].glyphs, 3);
}

TEST(GlyphIndex, EmptyText) {
  auto sh = builtinShaper();
  auto idx = indexOf(*sh, "", params());
  ASSERT_EQ(idx.AllPositions().size(), 1u);
  EXPECT_EQ(idx.AllPositions()[0].runes, 0);
  EXPECT_EQ(idx.AllPositions()[0].lineCol, (screenPos{0, 0}));
  EXPECT_EQ(idx.AllLines().size(), 1u);
  // An empty index answers with the zero position.
  glyphIndex none;
  EXPECT_EQ(none.closestToRune(5), (std::pair<combinedPos, int>{{}, 0}));
  EXPECT_EQ(none.closestToXY(100, 100), combinedPos{});
  EXPECT_EQ(none.closestToLineCol({3, 3}), combinedPos{});
}

// Right-to-left runs: offsets grow while x shrinks, and the first position
// sits at the run's right edge.
TEST(GlyphIndex, ArabicPositions) {
  auto sh = builtinShaper();
  auto idx = indexOf(*sh, "\u0645\u0631\u062d\u0628\u0627", params(1000, layout::RTL));
  ASSERT_GE(idx.AllPositions().size(), 2u);
  EXPECT_EQ(idx.AllPositions().front().runes, 0);
  EXPECT_EQ(idx.AllPositions().back().runes, 5);
  for (size_t i = 1; i < idx.AllPositions().size(); i++) {
    EXPECT_TRUE(idx.AllPositions()[i].towardOrigin);
    EXPECT_GT(idx.AllPositions()[i].runes, idx.AllPositions()[i - 1].runes);
    EXPECT_LT(idx.AllPositions()[i].x, idx.AllPositions()[i - 1].x);
  }
  // Every rune offset has a position of its own.
  for (int r = 0; r <= 5; r++) EXPECT_EQ(idx.closestToRune(r).first.runes, r);
}

// A letter with a combining mark is one cluster of two runes: the offset
// between them still gets a position, inside the cluster.
TEST(GlyphIndex, CombiningMark) {
  auto sh = builtinShaper();
  auto idx = indexOf(*sh, "e\u0301x", params());
  EXPECT_EQ(runesOf(idx), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_LT(idx.AllPositions()[0].x, idx.AllPositions()[1].x);
  EXPECT_LT(idx.AllPositions()[1].x, idx.AllPositions()[2].x);
}

// Two runs of opposite direction on one line: their shared offset has two
// positions at different x, and closestToRune gives the first of them.
TEST(GlyphIndex, MixedDirection) {
  auto sh = builtinShaper();
  auto idx = indexOf(*sh, "abc \u0645\u0631\u062d", params());
  int atBoundary = 0;
  int firstIdx = -1;
  for (size_t i = 0; i < idx.AllPositions().size(); i++) {
    if (idx.AllPositions()[i].runes == 4) {
      atBoundary++;
      if (firstIdx < 0) firstIdx = static_cast<int>(i);
    }
  }
  ASSERT_EQ(atBoundary, 2);
  EXPECT_NE(idx.AllPositions()[static_cast<size_t>(firstIdx)].x,
            idx.AllPositions()[static_cast<size_t>(firstIdx) + 1].x);
  EXPECT_EQ(idx.closestToRune(4).second, firstIdx);
  EXPECT_EQ(idx.closestToRune(4).first.runIndex, 0);
  // Hit tests find every position whose x is unique on the line.
  const std::vector<combinedPos> positions = idx.AllPositions();
  for (const auto& p : positions) {
    auto sameX = std::count_if(positions.begin(), positions.end(),
                               [&](const combinedPos& q) { return q.x == p.x; });
    if (sameX > 1) continue;
    EXPECT_EQ(idx.closestToXY(p.x, p.y).runes, p.runes) << p.runes;
  }
}

TEST(GlyphIndex, LineBreaks) {
  auto sh = builtinShaper();
  {
    // Hard line feed: the offset before it ends line 0, the one after starts line 1.
    auto idx = indexOf(*sh, "ab\ncd", params());
    ASSERT_EQ(idx.AllLines().size(), 2u);
    EXPECT_EQ(idx.closestToRune(2).first.lineCol, (screenPos{0, 2}));
    EXPECT_EQ(idx.closestToRune(3).first.lineCol, (screenPos{1, 0}));
    EXPECT_EQ(idx.closestToRune(3).first.x, 0);
  }
  {
    // A trailing line feed gets an empty last line with its own position.
    auto idx = indexOf(*sh, "ab\n", params());
    ASSERT_EQ(idx.AllLines().size(), 2u);
    EXPECT_EQ(idx.AllPositions().back().runes, 3);
    EXPECT_EQ(idx.AllPositions().back().lineCol, (screenPos{1, 0}));
    EXPECT_GT(idx.AllPositions().back().y, idx.AllPositions().front().y);
  }
  {
    // A soft wrap: the shared offset keeps only the start of the next line.
    auto idx = indexOf(*sh, "aaaa bbbb", params(50));
    ASSERT_EQ(idx.AllLines().size(), 2u);
    int n = 0;
    for (const auto& p : idx.AllPositions()) n += p.runes == 5 ? 1 : 0;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(idx.closestToRune(5).first.lineCol, (screenPos{1, 0}));
  }
}

TEST(GlyphIndex, Lookups) {
  auto sh = builtinShaper();
  auto idx = indexOf(*sh, "abc\ndefg\nhi", params());
  ASSERT_EQ(idx.AllLines().size(), 3u);
  struct Case {
    screenPos want;
    int runes;
  };
  for (const Case& c : {Case{{1, 0}, 4}, Case{{1, 2}, 6}, Case{{1, INT_MAX}, 8}, Case{{9, 0}, 11},
                        Case{{-1, 0}, 0}, Case{{0, INT_MAX}, 3}, Case{{2, 1}, 10}}) {
    EXPECT_EQ(idx.closestToLineCol(c.want).runes, c.runes) << c.want.line << "," << c.want.col;
  }
  // Beyond the text: the last position.
  EXPECT_EQ(idx.closestToRune(99).first.runes, 11);
  EXPECT_EQ(idx.closestToRune(-3).first.runes, 0);
  // Points: above the text resolves on the first line, below on the last
  // position, left and right of a line to its ends.
  const int y1 = idx.AllLines()[1].yOff;
  EXPECT_EQ(idx.closestToXY(-500, -100).runes, 0);
  EXPECT_EQ(idx.closestToXY(0, 10000).runes, 11);
  EXPECT_EQ(idx.closestToXY(-500, y1).runes, 4);
  EXPECT_EQ(idx.closestToXY(500 * 64, y1).runes, 8);
  // incrementPosition walks every position and reports the end.
  auto p = idx.closestToRune(0).first;
  int steps = 0;
  for (bool eof = false; !eof; steps++) std::tie(p, eof) = idx.incrementPosition(p);
  EXPECT_EQ(steps, static_cast<int>(idx.AllPositions().size()));
  EXPECT_EQ(p.runes, 11);
}

text::Glyph glyph(Int26_6 x, int y, Int26_6 adv, uint16_t runes, uint16_t flags) {
  text::Glyph g;
  g.X = x;
  g.Y = y;
  g.Advance = adv;
  g.Ascent = 12 * 64;
  g.Descent = 4 * 64;
  g.Runes = runes;
  g.Flags = static_cast<text::Flags>(flags);
  return g;
}

// A point at distance 0 from a line's first position and less than half a
// pixel from the next: the next one wins, the first is never taken early.
TEST(GlyphIndex, ClosestToXYTies) {
  glyphIndex idx;
  idx.Glyph(glyph(0, 10, 640, 1, text::FlagClusterBreak));
  idx.Glyph(glyph(640, 10, 640, 1, text::FlagClusterBreak | text::FlagRunBreak | text::FlagLineBreak));
  ASSERT_EQ(idx.AllPositions().size(), 3u);
  glyphIndex tight;
  tight.Glyph(glyph(0, 10, 16, 1, text::FlagClusterBreak));
  tight.Glyph(glyph(16, 10, 16, 1, text::FlagClusterBreak | text::FlagRunBreak | text::FlagLineBreak));
  EXPECT_EQ(tight.closestToXY(0, 10).runes, 1);  // 16/64 px from offset 1
  EXPECT_EQ(idx.closestToXY(0, 10).runes, 0);    // 10 px: the first stays best
  EXPECT_EQ(idx.closestToXY(960, 10).runes, 1);  // equal distances: the earlier wins
}

// A truncator glyph stands for all the runes it hides in one step.
TEST(GlyphIndex, TruncatorIsOneStep) {
  glyphIndex idx;
  idx.Glyph(glyph(0, 10, 64, 1, text::FlagClusterBreak));
  idx.Glyph(glyph(64, 10, 64, 7,
                  text::FlagClusterBreak | text::FlagTruncator | text::FlagRunBreak | text::FlagLineBreak));
  EXPECT_EQ(runesOf(idx), (std::vector<int>{0, 1, 8}));
}

TEST(GlyphIndex, LocateThreeLines) {
  auto sh = builtinShaper();
  auto idx = indexOf(*sh, "abc\ndefgh\nij", params());
  std::vector<Region> regions;
  const image::Rectangle vp{{0, 0}, {1000, 1000}};
  idx.locate(vp, 1, 11, regions);
  ASSERT_EQ(regions.size(), 3u);
  const lineInfo mid = idx.Line(1);
  EXPECT_EQ(regions[1].Bounds.Min.X, fixedRound(mid.xOff));
  EXPECT_EQ(regions[1].Bounds.Max.X, fixedRound(mid.xOff + mid.width));
  EXPECT_EQ(regions[0].Bounds.Min.X, fixedRound(idx.closestToRune(1).first.x));
  EXPECT_EQ(regions[0].Bounds.Max.X, fixedRound(idx.closestToRune(3).first.x));
  EXPECT_EQ(regions[2].Bounds.Min.X, 0);
  EXPECT_EQ(regions[2].Bounds.Max.X, fixedRound(idx.closestToRune(11).first.x));
  // Rectangles are relative to the viewport's corner; lines above it are skipped.
  const image::Rectangle shifted{{5, idx.AllLines()[1].yOff + 6}, {1000, 1000}};
  idx.locate(shifted, 1, 11, regions);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].Bounds.Min.X, -5);
  // The same range backwards gives the same rectangles.
  std::vector<Region> back;
  idx.locate(vp, 11, 1, back);
  idx.locate(vp, 1, 11, regions);
  EXPECT_EQ(back, regions);
}

// A selection over a mixed-direction line: one region per direction.
TEST(GlyphIndex, LocateMixedDirection) {
  auto sh = builtinShaper();
  auto idx = indexOf(*sh, "abc \u0645\u0631\u062d def", params());
  std::vector<Region> regions;
  idx.locate({{0, 0}, {1000, 1000}}, 1, 6, regions);
  ASSERT_EQ(regions.size(), 2u);
  for (const auto& r : regions) EXPECT_GT(r.Bounds.Dx(), 0);
  EXPECT_FALSE(regions[0].Bounds.Overlaps(regions[1].Bounds));
}

class stringBytes : public byteSource {
 public:
  explicit stringBytes(std::string s) : s_(std::move(s)) {}
  readResult ReadAt(std::span<char> p, int64_t off) override {
    if (off < 0) return {0, readStatus::invalid};
    size_t o = static_cast<size_t>(off);
    if (o >= s_.size()) return {0, readStatus::eof};
    size_t n = std::min(p.size(), s_.size() - o);
    std::copy_n(s_.data() + o, n, p.data());
    return {n, n < p.size() ? readStatus::eof : readStatus::ok};
  }

 private:
  std::string s_;
};

std::vector<std::vector<int>> paragraphs(const std::string& s) {
  stringBytes src(s);
  graphemeReader gr;
  gr.SetSource(&src);
  std::vector<std::vector<int>> out;
  while (true) {
    const auto& g = gr.Graphemes();
    if (g.empty()) break;
    out.push_back(g);
  }
  return out;
}

TEST(GraphemeReader, Paragraphs) {
  using V = std::vector<std::vector<int>>;
  EXPECT_EQ(paragraphs(""), V{});
  EXPECT_EQ(paragraphs("ab"), (V{{0, 1, 2}}));
  // Combining mark, a flag of two regional indicators, CR LF as one cluster.
  EXPECT_EQ(paragraphs("e\u0301x"), (V{{0, 2, 3}}));
  EXPECT_EQ(paragraphs("\U0001F1E9\U0001F1EA!"), (V{{0, 2, 3}}));
  EXPECT_EQ(paragraphs("a\r\nb"), (V{{0, 1, 3}, {3, 4}}));
  EXPECT_EQ(paragraphs("ab\n\ncd\n"), (V{{0, 1, 2, 3}, {3, 4}, {4, 5, 6, 7}}));
  // Ill-formed bytes count one rune each, as the shaper counts them.
  EXPECT_EQ(paragraphs("a\xff\xfe"), (V{{0, 1, 2, 3}}));
  // Longer than the read buffer.
  std::string big(10000, 'x');
  auto p = paragraphs(big);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].size(), 10001u);
  EXPECT_EQ(p[0].back(), 10000);
}

TEST(TextIterator, LineLimit) {
  auto sh = builtinShaper();
  sh->LayoutString("a\nb\nc", params());
  textIterator it{.viewport = {{0, 0}, {1000, 1000}}, .maxLines = 2};
  int processed = 0;
  while (auto g = sh->NextGlyph()) {
    if (!it.processGlyph(*g, true)) break;
    processed++;
  }
  // a, line feed, b, then the second line feed stops it.
  EXPECT_EQ(processed, 3);
  EXPECT_EQ(it.linesSeen, 2);
}

TEST(TextIterator, BoundsAndViewport) {
  auto sh = builtinShaper();
  sh->LayoutString("abc\ndef\nghi", params());
  std::vector<text::Glyph> gs;
  while (auto g = sh->NextGlyph()) gs.push_back(*g);
  textIterator all{.viewport = {{0, 0}, {INT_MAX, INT_MAX}}};
  for (const auto& g : gs) ASSERT_TRUE(all.processGlyph(g, true));
  EXPECT_EQ(all.bounds.Min, (image::Point{0, 0}));
  EXPECT_EQ(all.baseline, gs[0].Y);
  EXPECT_GT(all.bounds.Max.Y, gs.back().Y);
  // A viewport that ends on the first line: the stream stops on line two.
  textIterator top{.viewport = {{0, 0}, {1000, gs[0].Y}}};
  size_t i = 0;
  while (i < gs.size() && top.processGlyph(gs[i], true)) i++;
  EXPECT_LT(i, gs.size());
  EXPECT_EQ(gs[i].Y, gs[4].Y);
  EXPECT_LE(top.bounds.Max.Y, gs[0].Y + fixedCeil(gs[0].Descent));
}

}  // namespace
}  // namespace ruvo::widget
