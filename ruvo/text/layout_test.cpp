#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <sstream>

#include "ruvo/text/testutil.h"

namespace ruvo::text {
namespace {

constexpr uint16_t kLRC = FlagLineBreak | FlagRunBreak | FlagClusterBreak;

TEST(LayoutTest, EmptyStringIsOneGlyph) {
  auto s = builtinShaper();
  for (Alignment a : {Start, End, Middle}) {
    Parameters p = params16(100);
    p.MinWidth = 100;
    p.Alignment = a;
    s->LayoutString("", p);
    auto gs = allGlyphs(*s);
    ASSERT_EQ(gs.size(), 1u);
    const Glyph& g = gs[0];
    EXPECT_EQ(g.Flags, 14);
    EXPECT_EQ(g.ID, 0u);
    EXPECT_EQ(g.Advance, 0);
    EXPECT_EQ(g.Runes, 0);
    EXPECT_GT(g.Ascent, 0);
    EXPECT_EQ(g.Y, (g.Ascent + 63) >> 6);
    EXPECT_EQ(g.X, a == Start ? 0 : a == End ? 100 * 64 : 50 * 64);
    EXPECT_FALSE(s->NextGlyph());
  }
}

TEST(LayoutTest, LetterAndNewline) {
  auto s = builtinShaper();
  s->LayoutString("a\n", params16());
  auto gs = allGlyphs(*s);
  ASSERT_EQ(gs.size(), 3u);
  EXPECT_EQ(gs[0].Flags, FlagClusterBreak);
  EXPECT_EQ(gs[0].Runes, 1);
  EXPECT_GT(gs[0].Advance, 0);
  EXPECT_EQ(gs[1].Flags, FlagParagraphBreak | kLRC);
  EXPECT_EQ(gs[1].Runes, 1);
  EXPECT_EQ(gs[1].Advance, 0);
  EXPECT_EQ(gs[1].X, gs[0].Advance);
  EXPECT_EQ(gs[2].Flags, 46);
  EXPECT_EQ(gs[2].X, 0);
  EXPECT_EQ(gs[2].Y, gs[1].Y + 19);
  EXPECT_EQ(gs[2].Runes, 0);
  EXPECT_FALSE(s->NextGlyph());
}

TEST(LayoutTest, TwoParagraphs) {
  auto s = builtinShaper();
  s->LayoutString("a\nb", params16());
  auto gs = allGlyphs(*s);
  ASSERT_EQ(gs.size(), 3u);
  EXPECT_EQ(gs[1].Flags & FlagParagraphBreak, FlagParagraphBreak);
  EXPECT_EQ(gs[2].Flags, FlagParagraphStart | kLRC);
  EXPECT_EQ(gs[2].X, 0);
  EXPECT_EQ(gs[2].Y, gs[0].Y + 19);
}

// Going on from a paragraph gives the rest of the whole stream from that
// paragraph's first glyph on, whatever the alignment and direction.
TEST(LayoutTest, SeekParagraphGoesOnAsTheWholeStream) {
  auto s = builtinShaper();
  const std::string text = "one two three four five six\n\nseven \u05e9\u05dc\u05d5\u05dd\nlast one\n";
  for (Alignment a : {Start, End, Middle}) {
    for (auto dir : {layout::LTR, layout::RTL}) {
      Parameters p = params16(60);
      p.Alignment = a;
      p.Locale.Direction = dir;
      s->LayoutString(text, p);
      const std::vector<Glyph> all = allGlyphs(*s);
      ASSERT_EQ(s->Paragraphs(), 4u);
      std::vector<size_t> starts{0};
      for (size_t i = 0; i < all.size(); i++) {
        if ((all[i].Flags & FlagParagraphBreak) != 0 && i + 1 < all.size()) starts.push_back(i + 1);
      }
      // The last start is the line after the final newline, no paragraph.
      ASSERT_EQ(starts.size(), 5u);
      for (size_t para = 0; para < 4; para++) {
        SCOPED_TRACE(para);
        s->SeekParagraph(para);
        const std::vector<Glyph> rest = allGlyphs(*s);
        EXPECT_EQ(rest, std::vector<Glyph>(all.begin() + static_cast<ptrdiff_t>(starts[para]), all.end()));
        EXPECT_EQ(s->ParagraphBaseline(para), all[starts[para]].Y);
      }
      // Every line fits the wrapping width, and the lines are placed in it.
      EXPECT_GT(s->AlignWidth(), 0);
      EXPECT_LE(s->AlignWidth(), 60);
    }
  }
}

TEST(LayoutTest, MaxLinesTruncatesFollowingParagraphs) {
  auto s = builtinShaper();
  Parameters p = params16();
  p.MaxLines = 1;
  s->LayoutString("a\nb", p);
  auto gs = allGlyphs(*s);
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0].Flags, FlagRunBreak | FlagClusterBreak);
  EXPECT_EQ(gs[0].Runes, 1);
  // The truncator stands for the dropped newline and the second letter.
  EXPECT_EQ(gs[1].Flags, FlagTruncator | kLRC);
  EXPECT_EQ(gs[1].Runes, 2);
  EXPECT_EQ(gs[1].X, gs[0].Advance);
}

TEST(LayoutTest, MaxLinesCountsWrapperCuts) {
  auto s = builtinShaper();
  Parameters p = params16(60);
  p.MaxLines = 1;
  p.Truncator = "..";
  s->LayoutString("one two three\nfour", p);
  auto gs = allGlyphs(*s);
  int shown = 0, hidden = 0;
  for (const auto& g : gs) {
    if (g.Flags & FlagTruncator) {
      hidden += g.Runes;
    } else {
      shown += g.Runes;
    }
  }
  // 13 runes of the first paragraph, its newline and 4 more.
  EXPECT_EQ(shown + hidden, 13 + 1 + 4);
  EXPECT_GT(hidden, 5);
  EXPECT_TRUE(gs.back().Flags & FlagTruncator);
  int truncGlyphs = 0;
  for (const auto& g : gs) truncGlyphs += (g.Flags & FlagTruncator) != 0;
  EXPECT_EQ(truncGlyphs, 2);  // ".." shapes to two glyphs, one cluster break
  for (const auto& g : gs) EXPECT_LE(g.X + g.Advance, 60 * 64);
}

TEST(LayoutTest, DefaultLineHeight) {
  auto s = builtinShaper();
  s->LayoutString("a\nb\nc", params16());
  auto gs = allGlyphs(*s);
  ASSERT_EQ(gs.size(), 5u);
  EXPECT_EQ(gs[2].Y - gs[0].Y, 19);
  EXPECT_EQ(gs[4].Y - gs[2].Y, 19);

  Parameters p = params16();
  p.LineHeight = 20 * 64;
  p.LineHeightScale = 1;
  s->LayoutString("a\nb", p);
  gs = allGlyphs(*s);
  EXPECT_EQ(gs[2].Y - gs[0].Y, 20);

  // A scale that is not a number or not finite gives a bounded line height
  // (65,536 px at most, none for NaN and negative scales).
  struct Case {
    float scale;
    int wantStep;
  } cases[] = {{std::numeric_limits<float>::infinity(), 65536}, {std::nanf(""), 0}, {-2, 0}, {1e30f, 65536}};
  for (const Case& c : cases) {
    p = params16();
    p.LineHeightScale = c.scale;
    s->LayoutString("a\nb", p);
    gs = allGlyphs(*s);
    ASSERT_EQ(gs.size(), 3u);
    EXPECT_EQ(gs[2].Y - gs[0].Y, c.wantStep) << c.scale;
  }
}

TEST(LayoutTest, AlignTable) {
  struct Case {
    Alignment a;
    layout::TextDirection dir;
    Int26_6 want;
  } cases[] = {
      {Start, layout::LTR, 0},
      {End, layout::LTR, 100 * 64 - 640},
      {Middle, layout::LTR, (6400 - 640) / 2},
      {Start, layout::RTL, 6400 - 640},
      {End, layout::RTL, 0},
      {Middle, layout::RTL, (6400 - 640) / 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Align(c.a, c.dir, 640, 100), c.want) << String(c.a);
  EXPECT_EQ(Align(Middle, layout::LTR, 1, 0), 0);  // -1/2 truncates toward zero
}

TEST(LayoutTest, RightToLeftEndAlignmentStartsAtZero) {
  auto s = builtinShaper();
  Parameters p = params16(300);
  p.Locale.Direction = layout::RTL;
  p.Alignment = End;
  s->LayoutString("\u0633\u0644\u0627\u0645", p);
  auto gs = allGlyphs(*s);
  ASSERT_FALSE(gs.empty());
  Int26_6 minX = gs[0].X;
  for (const auto& g : gs) {
    minX = std::min(minX, g.X);
    EXPECT_TRUE(g.Flags & FlagTowardOrigin);
  }
  EXPECT_EQ(minX, 0);
  // Logical order: each glyph stands left of the one before.
  for (size_t i = 1; i < gs.size(); i++) EXPECT_LT(gs[i].X, gs[i - 1].X);
  EXPECT_TRUE(gs.back().Flags & FlagLineBreak);
}

TEST(LayoutTest, StreamMatchesString) {
  auto a = builtinShaper(), b = builtinShaper();
  const std::string text = "first line\nsecond \u0634 line\n\nlast";
  a->LayoutString(text, params16(80));
  std::istringstream in(text);
  b->Layout(in, params16(80));
  EXPECT_EQ(allGlyphs(*a), allGlyphs(*b));
}

// A text store that hands its bytes out a few at a time.
class chunkReader : public ByteReader {
 public:
  chunkReader(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  size_t Read(std::span<char> buf) override {
    size_t n = std::min({chunk_, buf.size(), text_.size()});
    std::copy_n(text_.data(), n, buf.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  size_t chunk_;
};

TEST(LayoutTest, ByteReaderMatchesStringInAnyPieces) {
  std::string longParagraph;
  for (int i = 0; i < 700; i++) longParagraph += "word ";  // beyond one read buffer
  struct Case {
    const char* name;
    std::string text;
    int maxLines;
  } cases[] = {
      {"paragraphs", "first line\nsecond \u0634 line\n\nlast", 0},
      {"final newline", "one\n", 0},
      {"empty", "", 0},
      {"long paragraph", longParagraph + "\nend", 0},
      {"truncated", "a\nb\u00e9c\nd", 1},
      // Runes hidden by the truncation are counted the same way, bad bytes too.
      {"truncated bad tail", "a\nb\xe0\x80z\xff\n\xf0\x9f\x98", 1},
      {"truncated long tail", "x\n" + longParagraph, 1},
  };
  for (const Case& c : cases) {
    Parameters p = params16(80);
    p.MaxLines = c.maxLines;
    auto want = builtinShaper();
    want->LayoutString(c.text, p);
    auto wantGlyphs = allGlyphs(*want);
    auto s = builtinShaper();
    for (size_t chunk : {size_t(1), size_t(3), size_t(4096), size_t(1) << 20}) {
      chunkReader r(c.text, chunk);
      s->Layout(r, p);
      EXPECT_EQ(allGlyphs(*s), wantGlyphs) << c.name << " in pieces of " << chunk;
    }
  }
}

// A view keeps its layout apart while the shared shaper lays out other
// text, and gets it back whole; a layout never goes to a shaper that did
// not make it (its glyphs name that shaper's faces).
TEST(LayoutTest, ASavedLayoutComesBackToItsShaperOnly) {
  auto s = builtinShaper();
  auto other = builtinShaper();
  SavedLayout empty, saved;
  EXPECT_FALSE(s->RestoreLayout(empty));
  s->LayoutString("the view's text\nof two paragraphs", params16(100));
  const auto want = allGlyphs(*s);
  s->LayoutString("the view's text\nof two paragraphs", params16(100));
  const uint64_t generation = s->Generation();
  s->SaveLayout(saved);
  EXPECT_FALSE(s->NextGlyph());
  s->LayoutString("another widget's", params16(100));
  const auto between = allGlyphs(*s);
  EXPECT_FALSE(other->RestoreLayout(saved));
  ASSERT_TRUE(s->RestoreLayout(saved));
  EXPECT_EQ(s->Generation(), generation);
  EXPECT_EQ(allGlyphs(*s), want);
  // Saved again, the shaper has the other layout back, read to its end.
  s->SaveLayout(saved);
  EXPECT_FALSE(s->NextGlyph());
  ASSERT_TRUE(s->RestoreLayout(saved));
  EXPECT_EQ(allGlyphs(*s), want);
  s->SaveLayout(saved);
  // Another shaper saving into it drops the layout rather than take it.
  other->LayoutString("x", params16(100));
  const auto x = allGlyphs(*other);
  other->LayoutString("x", params16(100));
  other->SaveLayout(saved);
  EXPECT_FALSE(other->NextGlyph());
  EXPECT_FALSE(s->RestoreLayout(saved));
  ASSERT_TRUE(other->RestoreLayout(saved));
  EXPECT_EQ(allGlyphs(*other), x);
}

TEST(LayoutTest, LayoutIsCachedPerParagraph) {
  auto s = builtinShaper();
  s->LayoutString("same\nsame", params16());
  auto first = allGlyphs(*s);
  EXPECT_EQ(ShaperTestPeer::caches(*s).layoutCache.Len(), 2u);  // "same\n" and "same"
  s->LayoutString("same\nsame", params16());
  EXPECT_EQ(allGlyphs(*s), first);
  EXPECT_EQ(ShaperTestPeer::caches(*s).layoutCache.Len(), 2u);
}

// An edited layout is the layout of the new text: every glyph, paragraph
// baseline and the width lines align in, over edits that type into, split,
// join, add and remove paragraphs, change their line counts and the widest
// line, aligned to the end so that a wrong width moves every glyph.
TEST(LayoutTest, AnEditedLayoutIsTheFreshLayoutOfTheNewText) {
  const std::string longWords = "many words to make the first paragraph wrap over the box more than once ";
  struct Edit {
    const char* name;
    // Where: after the first `after` ("^" and "$" are the text's ends).
    std::string after;
    size_t remove;
    std::string with;
  };
  const Edit edits[] = {
      {"type inside a paragraph", "se", 0, "x"},
      {"split the widest paragraph", "widest ", 0, "\n"},
      {"paste several paragraphs", "empty one\n", 0, "one\ntwo words\n\nthree "},
      {"delete across paragraph breaks", "two w", 9, ""},
      {"a paragraph gains lines and is the widest", "^", 0, longWords},
      {"it loses them again", "^", longWords.size(), ""},
      {"edit at the end", "$", 0, "!"},
      {"end with a newline", "$", 0, "\n"},
      {"type after the last newline", "$", 0, "z"},
      {"delete the last paragraph", "last!", 2, ""},
      {"edit at the start", "^", 0, "> "},
      {"delete everything", "^", std::string::npos, ""},
      {"type into nothing", "^", 0, "a\nb"},
  };
  Parameters p = params16(400);
  p.Alignment = End;
  std::string text = "first\nsecond\n\nfourth after an empty one\nthe widest paragraph of them all\nlast";
  auto s = builtinShaper();
  auto fresh = builtinShaper();
  s->LayoutString(text, p);
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    size_t at = e.after == "^" ? 0 : e.after == "$" ? text.size() : text.find(e.after);
    ASSERT_NE(at, std::string::npos);
    if (e.after != "^" && e.after != "$") at += e.after.size();
    const size_t remove = std::min(e.remove, text.size() - at);
    // The edited paragraph starts after the last newline before `at`.
    const size_t paraStart = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
    const auto para =
        static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(paraStart), '\n'));
    text.replace(at, remove, e.with);
    const int newEnd = static_cast<int>(at + e.with.size());
    chunkReader r(std::string_view(text).substr(paraStart), 7);
    ASSERT_TRUE(s->LayoutEdit(r, p, para, newEnd, newEnd - static_cast<int>(at + remove)));
    fresh->LayoutString(text, p);
    EXPECT_EQ(s->AlignWidth(), fresh->AlignWidth());
    ASSERT_EQ(s->Paragraphs(), fresh->Paragraphs());
    for (size_t k = 0; k < s->Paragraphs(); k++) {
      EXPECT_EQ(s->ParagraphBaseline(k), fresh->ParagraphBaseline(k)) << k;
    }
    EXPECT_EQ(allGlyphs(*s), allGlyphs(*fresh));
    // Going on from a paragraph gives the rest of the stream.
    const size_t last = s->Paragraphs() - 1;
    s->SeekParagraph(last);
    fresh->SeekParagraph(last);
    EXPECT_EQ(allGlyphs(*s), allGlyphs(*fresh));
  }
}

// Typing lays the edited paragraph out again at every key: each version is
// laid out once, so none is kept in the cache (they would stay there, a
// whole paragraph's layout each, and the memory for every next one would be
// new), while the paragraphs it did not touch stay cached.
TEST(LayoutTest, EditsKeepNoLayoutOfEachVersionOfAParagraph) {
  auto s = builtinShaper();
  auto fresh = builtinShaper();
  const Parameters p = params16(80);
  std::string text = "first paragraph\nthe edited one, which wraps\nlast";
  s->LayoutString(text, p);
  const size_t cached = ShaperTestPeer::caches(*s).layoutCache.Len();
  EXPECT_EQ(cached, 3u);
  const size_t second = text.find('\n') + 1;
  for (int i = 0; i < 20; i++) {
    text.insert(second + 4, "x");
    chunkReader r(std::string_view(text).substr(second), 4096);
    ASSERT_TRUE(s->LayoutEdit(r, p, 1, static_cast<int>(second) + 5, 1));
    fresh->LayoutString(text, p);
    EXPECT_EQ(allGlyphs(*s), allGlyphs(*fresh));
  }
  EXPECT_EQ(ShaperTestPeer::caches(*s).layoutCache.Len(), cached);
  // The untouched paragraphs are still the cached ones.
  s->LayoutString("first paragraph\n", p);
  s->LayoutString("last", p);
  EXPECT_EQ(ShaperTestPeer::caches(*s).layoutCache.Len(), cached);
}

TEST(LayoutTest, ControlCharactersBecomeSpaces) {
  auto s = builtinShaper();
  s->LayoutString("a\rb", params16());
  auto cr = allGlyphs(*s);
  s->LayoutString("a b", params16());
  auto sp = allGlyphs(*s);
  ASSERT_EQ(cr.size(), sp.size());
  for (size_t i = 0; i < cr.size(); i++) EXPECT_EQ(cr[i].ID, sp[i].ID);
}

TEST(LayoutTest, Strings) {
  EXPECT_EQ(String(Start), "Start");
  EXPECT_EQ(String(End), "End");
  EXPECT_EQ(String(Middle), "Middle");
  EXPECT_EQ(String(static_cast<Flags>(0)), "_______");
  EXPECT_EQ(String(static_cast<Flags>(127)), "SPTLRC\u2026");
  EXPECT_EQ(String(static_cast<Flags>(46)), "S__LRC_");
}

TEST(LayoutDeathTest, InvalidAlignment) {
  EXPECT_DEATH(String(static_cast<Alignment>(3)), "invalid Alignment");
  EXPECT_DEATH(Align(static_cast<Alignment>(3), layout::LTR, 0, 0), "unknown alignment 3");
  EXPECT_DEATH(newGlyphID(0x10000, 0, 0), "face index out of bounds");
  EXPECT_DEATH(newGlyphID(0, -1, 0), "ppem out of bounds");
}

TEST(LayoutTest, GlyphIDRoundTrip) {
  GlyphID id = newGlyphID(3, 1024, 77);
  EXPECT_EQ(id, (uint64_t{3} << 48) | (uint64_t{1024} << 32) | 77);
  int f;
  Int26_6 ppem;
  uint32_t gid;
  splitGlyphID(id, f, ppem, gid);
  EXPECT_EQ(f, 3);
  EXPECT_EQ(ppem, 1024);
  EXPECT_EQ(gid, 77u);
}

}  // namespace
}  // namespace ruvo::text
