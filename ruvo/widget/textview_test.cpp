#include "ruvo/widget/textview.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <sstream>

#include "ruvo/internal/ops/ops.h"
#include "ruvo/widget/editbuffer.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/selectable.h"
#include "ruvo/widget/testutil_test.h"

namespace ruvo::widget {
namespace {

using testing::builtinShaper;
using testing::context;

// A view over a fixed string, laid out at 16 px in a box.
struct View {
  std::unique_ptr<text::Shaper> sh = builtinShaper();
  op::Ops o;
  textView v;
  image::Point box{1000, 1000};

  explicit View(std::string s, image::Point size = {1000, 1000}) : box(size) {
    v.SetSource(std::make_shared<stringSource>(std::move(s)));
    layout();
  }
  void layout(layout::Locale loc = {}) {
    auto gtx = context(o, box);
    gtx.Locale = loc;
    v.Layout(gtx, *sh, {}, unit::Sp(16));
  }
  int caret() const { return v.Selection().first; }
};

// Counts the clip ops of a recording.
int clips(const op::Ops& o) {
  internal::ops::Reader r;
  r.Reset(&o.Internal);
  int n = 0;
  while (auto e = r.Decode()) n += e->Data[0] == internal::ops::TypeClip ? 1 : 0;
  return n;
}

TEST(TextView, Len) {
  EXPECT_EQ(View("").v.Len(), 0);
  EXPECT_EQ(View("ab\n").v.Len(), 3);
  EXPECT_EQ(View("e\u0301\u0645\u0631").v.Len(), 4);
}

TEST(TextView, TextAndBytes) {
  View t("h\u00e9llo\nw\u00f6rld");
  std::string buf;
  EXPECT_EQ(t.v.Text(buf), "h\u00e9llo\nw\u00f6rld");
  t.v.SetCaret(1, 4);
  EXPECT_EQ(t.v.SelectedText(buf), "\u00e9ll");
  EXPECT_EQ(t.v.ByteOffset(2), 3);
  EXPECT_EQ(t.v.ByteOffset(99), 13);
  EXPECT_EQ(t.v.ReadRuneAt(1).r, U'\u00e9');
  EXPECT_EQ(t.v.ReadRuneAt(1).size, 2);
  EXPECT_EQ(t.v.ReadRuneBefore(3).r, U'\u00e9');
  EXPECT_EQ(t.v.ReadRuneBefore(0).size, 0);
  std::ostringstream out;
  EXPECT_EQ(t.v.WriteTo(out), 13);
  EXPECT_EQ(out.str(), "h\u00e9llo\nw\u00f6rld");
  EXPECT_EQ(t.v.Seek(2, 0), 2);
  EXPECT_EQ(t.v.Seek(1, 1), 3);
  EXPECT_EQ(t.v.Seek(-1, 2), 12);
  EXPECT_EQ(t.v.Seek(100, 7), 12);
}

// Rune to byte offsets beyond the cache's spacing of 50 runes.
TEST(TextView, ByteOffsetsOfALongText) {
  std::string s;
  for (int i = 0; i < 300; i++) s += i % 3 == 0 ? "\u00e9" : "a";
  View t(s);
  for (int r : {0, 1, 49, 50, 51, 149, 250, 299, 300}) {
    int64_t want = 0;
    for (int i = 0; i < r; i++) want += i % 3 == 0 ? 2 : 1;
    EXPECT_EQ(t.v.ByteOffset(r), want) << r;
  }
  // Asked again in a different order, from the cache.
  EXPECT_EQ(t.v.ByteOffset(10), 14);
}

TEST(TextView, SingleLine) {
  View t("aaaa bbbb cccc dddd eeee ffff", {60, 100});
  t.v.SingleLine = true;
  t.layout();
  EXPECT_EQ(t.v.index().LineCount(), 1u);
  const auto b = t.v.ScrollBounds();
  EXPECT_EQ(b.Min.Y, 0);
  EXPECT_EQ(b.Max.Y, 0);
  EXPECT_GT(b.Max.X, 0);
  t.v.MoveTextEnd(selectionClear);
  t.v.ScrollToCaret();
  EXPECT_EQ(t.v.ScrollOff().Y, 0);
  EXPECT_EQ(t.v.ScrollOff().X, b.Max.X);
  // The end of a single line remembers a huge wanted x; moving a line up or
  // down from there stays at the end instead of wrapping around to x < 0.
  t.v.SetCaret(0, 0);
  t.v.MoveLineEnd(selectionClear);
  EXPECT_EQ(t.caret(), 29);
  t.v.MoveLines(-1, selectionClear);
  EXPECT_EQ(t.caret(), 29);
  t.v.MoveLines(1, selectionClear);
  EXPECT_EQ(t.caret(), 29);
}

TEST(TextView, ViewSizeChangeLaysOutAgain) {
  View t("aaaa bbbb cccc dddd");
  EXPECT_EQ(t.v.index().LineCount(), 1u);
  t.box = {50, 1000};
  t.layout();
  EXPECT_GT(t.v.index().LineCount(), 1u);
  EXPECT_LE(t.v.Dimensions().Size.X, 50);
}

TEST(TextView, Replace) {
  struct Case {
    const char* name;
    int caretStart, caretEnd;
    int from, to;
    const char* with;
    std::string text;
    int wantStart, wantEnd;
  };
  const Case cases[] = {
      {"insert: caret at k stays", 2, 2, 2, 2, "xy", "abxycdef", 2, 2},
      {"insert: caret after k moves", 4, 1, 2, 2, "xy", "abxycdef", 6, 1},
      {"replace: inside beyond the new end goes to it", 4, 0, 1, 5, "x", "axf", 2, 0},
      {"replace: after the range shifts", 6, 6, 1, 3, "", "adef", 4, 4},
      {"backwards range", 0, 0, 3, 1, "Z", "aZdef", 0, 0},
  };
  for (const auto& c : cases) {
    View t("");
    auto buf0 = std::make_shared<editBuffer>();
    buf0->ReplaceRunes(0, 0, "abcdef");
    t.v.SetSource(buf0);
    t.layout();
    t.v.SetCaret(c.caretStart, c.caretEnd);
    const int n = t.v.Replace(c.from, c.to, c.with);
    EXPECT_EQ(n, static_cast<int>(std::string_view(c.with).size())) << c.name;
    std::string buf;
    EXPECT_EQ(t.v.Text(buf), c.text) << c.name;
    EXPECT_EQ(t.v.Selection(), (std::pair<int, int>{c.wantStart, c.wantEnd})) << c.name;
  }
}

// A layout after an edit lays out again only the paragraphs the edit
// touched and moves the ones after them: the glyphs, caret positions, lines,
// clusters and size must be those of the resulting text laid out afresh,
// over a run of edits that type into, split, join, lengthen and shorten
// paragraphs, in both directions and in a box whose width changes between
// edits.
TEST(TextView, LayoutAfterAnEditEqualsAFreshLayout) {
  const std::string start = "first paragraph of words that wraps around the narrow box\n"
                            "second one\n\nfourth after an empty one, also long enough to wrap twice over\n"
                            "fifth \u05e9\u05dc\u05d5\u05dd mixed and \u0645\u0631\u062d\u0628\u0627 too\n"
                            "last without a newline";
  struct Edit {
    const char* name;
    // Where, found by the text at its ends; an empty `to` is `from`.
    const char* from;
    const char* to;
    const char* with;
    int fromOff = 0, toOff = 0;
    // Not 0: the box takes this width before the edit.
    int width = 0;
  };
  // "^" and "$" stand for the text's start and end.
  const Edit edits[] = {
      {"type inside a paragraph", "cond", "", "x", 1, 1},
      {"type at a paragraph's start", "fourth", "", "y"},
      {"join two paragraphs", "\nsec", "", "", 0, 1},
      {"split a paragraph", "words", "", "\n"},
      {"a paragraph gains lines", "empty", "", "abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxyz "},
      {"a paragraph loses lines", "abcdef", "empty", ""},
      {"undo: the text comes back", "empty", "", "abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxyz "},
      {"redo: it goes again", "abcdef", "empty", ""},
      {"delete across paragraphs", "one", "yfourth", "", 0, 2},
      {"type in mixed directions", "mixed", "", "\u05d0 "},
      {"a combining mark", "too", "", "\u0301", 1, 1},
      {"an emoji", "fifth", "", "\U0001F44D\U0001F3FD "},
      {"a joined emoji", "mixed", "", "\U0001F469\u200D\U0001F469\u200D\U0001F467 "},
      {"type at the end", "$", "", "!"},
      {"type at the start", "^", "", "> "},
      {"end the text with a newline", "$", "", "\n"},
      {"type after the last newline", "$", "", "z"},
      {"delete the last newline", "\nz", "", "", 0, 1},
      {"insert a paragraph before another", "fifth", "", "a new paragraph of its own\n"},
      {"insert empty paragraphs", "fifth", "", "\n\n"},
      {"replace a selection over paragraphs", "new paragraph", "fifth", "one\ntwo\nthree "},
      {"a narrower box", "words", "", "w", 0, 0, 150},
      {"type after the width changed", "wraps", "", "then ", 0, 0},
      {"a wider box", "^", "", "", 0, 0, 300},
      {"delete a paragraph break at the start", "\n", "", "", 0, 1},
      {"delete everything", "^", "$", ""},
      {"type into nothing", "^", "", "a\n\u05e9\u05dc\u05d5\u05dd\nb"},
  };
  for (const auto dir : {layout::LTR, layout::RTL}) {
    SCOPED_TRACE(dir == layout::RTL ? "right to left" : "left to right");
    layout::Locale loc;
    loc.Direction = dir;
    image::Point box{220, 1000};
    View t(start, box);
    auto buf = std::make_shared<editBuffer>();
    std::string text;
    buf->ReplaceRunes(0, 0, t.v.Text(text));
    t.v.SetSource(buf);
    t.layout(loc);
    // The rune offset of the first `at` in the text.
    auto runeAt = [&t](std::string_view at) {
      std::string s;
      t.v.Text(s);
      if (at == "^") return 0;
      if (at == "$") return t.v.Len();
      const size_t b = s.find(at);
      EXPECT_NE(b, std::string::npos) << at;
      if (b == std::string::npos) return 0;
      int n = 0;
      for (size_t i = 0; i < b; i++) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 ? 1 : 0;
      return n;
    };
    bool shared = false;
    for (const auto& e : edits) {
      SCOPED_TRACE(e.name);
      // Every other edit, the shaper lays out another widget's text first,
      // as a theme's shared shaper does.
      if ((shared = !shared)) {
        text::Parameters other;
        other.PxPerEm = 16 * 64;
        other.MaxWidth = 220;
        t.sh->LayoutString("another widget's text\nof two paragraphs", other);
      }
      if (e.width != 0) {
        box.X = e.width;
        t.box = box;
        t.layout(loc);
      }
      const int from = runeAt(e.from) + e.fromOff;
      const int to = (*e.to != 0 ? runeAt(e.to) : runeAt(e.from)) + e.toOff;
      t.v.Replace(from, to, e.with);
      View fresh(t.v.Text(text), box);
      fresh.layout(loc);
      const auto& got = t.v.index();
      const auto& want = fresh.v.index();
      EXPECT_EQ(got.AllGlyphs(), want.AllGlyphs());
      EXPECT_EQ(got.AllPositions(), want.AllPositions());
      const auto gotLines = got.AllLines(), wantLines = want.AllLines();
      ASSERT_EQ(gotLines.size(), wantLines.size());
      for (size_t i = 0; i < gotLines.size(); i++) {
        const auto &a = gotLines[i], &b = wantLines[i];
        EXPECT_TRUE(a.xOff == b.xOff && a.yOff == b.yOff && a.width == b.width && a.ascent == b.ascent &&
                    a.descent == b.descent && a.glyphs == b.glyphs)
            << "line " << i;
      }
      EXPECT_EQ(t.v.graphemes(), fresh.v.graphemes());
      EXPECT_EQ(t.v.FullDimensions(), fresh.v.FullDimensions());
      for (int r : {0, from, to, t.v.Len() / 2, t.v.Len()}) EXPECT_EQ(t.v.ByteOffset(r), fresh.v.ByteOffset(r));
    }
  }
}

// An edit reads the text of the paragraphs it touched, not the rest: the
// same edit in a text with four times as many paragraphs around it reads
// as many bytes, also when the shaper laid out another widget's text since
// the view's last layout (a theme's shaper is shared by every widget).
TEST(TextView, AnEditReadsAsMuchWhateverTheTextAroundIt) {
  struct countingBuffer : editBuffer {
    int64_t read = 0;
    readResult ReadAt(std::span<char> p, int64_t off) override {
      const readResult r = editBuffer::ReadAt(p, off);
      read += static_cast<int64_t>(r.n);
      return r;
    }
  };
  struct Edit {
    const char* name;
    // Replaces `remove` runes at `at` (found by its text; "^" and "$" are
    // the text's ends) by `with`.
    const char* at;
    int remove;
    const char* with;
  };
  const Edit edits[] = {
      {"type inside a paragraph", "edited", 0, "x"},
      {"insert a newline", "paragraph", 0, "\n"},
      {"paste several paragraphs", "paragraph", 0, "one\ntwo \u05e9\u05dc\u05d5\u05dd\nthree "},
      {"delete across a paragraph break", "\nthe edited", 3, ""},
      {"edit at the start", "^", 0, "> "},
      {"edit at the end", "$", 0, "!"},
      {"delete at the end", "$", -1, ""},
  };
  // About 24 and 100 KB around the edited paragraph.
  auto text = [](int fillers) {
    std::string s;
    for (int i = 0; i < fillers; i++) s += "filler words that wrap in the narrow box and fill the text\n";
    s += "the edited paragraph, which wraps over more than one line of the box\n";
    for (int i = 0; i < fillers; i++) s += "filler words that wrap in the narrow box and fill the text\n";
    return s + "the end";
  };
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "another widget's layout between" : "the view's shaper alone");
    for (const auto& e : edits) {
      SCOPED_TRACE(e.name);
      int64_t read[2][2] = {};
      for (int k = 0; k < 2; k++) {
        const std::string s = text(k == 0 ? 200 : 800);
        View t("", {220, 100000});
        auto buf = std::make_shared<countingBuffer>();
        buf->ReplaceRunes(0, 0, s);
        t.v.SetSource(buf);
        t.layout();
        if (shared) {
          text::Parameters other;
          other.PxPerEm = 16 * 64;
          other.MaxWidth = 220;
          t.sh->LayoutString("another widget's text\nof two paragraphs", other);
        }
        int at = t.v.Len();
        if (std::string_view(e.at) != "$") {
          const size_t b = std::string_view(e.at) == "^" ? 0 : s.find(e.at);
          ASSERT_NE(b, std::string::npos);
          at = static_cast<int>(b);  // ASCII before it
        }
        // Twice: the second edit starts from the layout the first left.
        for (int n = 0; n < 2; n++) {
          buf->read = 0;
          t.v.Replace(std::min(at, at + e.remove), std::max(at, at + e.remove), e.with);
          t.v.index();
          read[k][n] = buf->read;
          // Still what the text laid out afresh gives.
          std::string now;
          View fresh(t.v.Text(now), {220, 100000});
          EXPECT_EQ(t.v.index().AllGlyphs(), fresh.v.index().AllGlyphs());
          EXPECT_EQ(t.v.graphemes(), fresh.v.graphemes());
        }
      }
      for (int n = 0; n < 2; n++) {
        EXPECT_EQ(read[0][n], read[1][n]) << "edit " << n;
        EXPECT_LT(read[0][n], 3 * 4096) << "edit " << n;
      }
    }
  }
}

TEST(TextView, MoveLinesKeepsTheColumn) {
  View t("aaaaaaaaaaaaaaaa\naaa\naaaaaaaaaaaaaaaa");
  t.v.SetCaret(10, 10);
  t.v.MoveLines(1, selectionClear);
  EXPECT_EQ(t.caret(), 20);  // the end of the short line
  t.v.MoveLines(1, selectionClear);
  EXPECT_EQ(t.caret(), 31);  // column 10 of the third line
  t.v.MoveLines(-2, selectionExtend);
  EXPECT_EQ(t.v.Selection(), (std::pair<int, int>{10, 31}));
}

TEST(TextView, MoveWord) {
  struct Case {
    const char* text;
    int from;
    int distance;
    int want;
  };
  const Case cases[] = {
      {"abc  def", 2, 1, 3},  {"abc  def", 3, 1, 8}, {"abc  def", 0, -1, 0}, {"abc  def", 8, -1, 5},
      {"abc  def", 5, -1, 0}, {"abc  def", 0, 2, 8}, {"", 0, 1, 0},          {"  ", 0, 1, 2},
  };
  for (const auto& c : cases) {
    View t(c.text);
    t.v.SetCaret(c.from, c.from);
    t.v.MoveWord(c.distance, selectionClear);
    EXPECT_EQ(t.caret(), c.want) << c.text << " from " << c.from << " by " << c.distance;
  }
}

TEST(TextView, SelectWordAtTheCaret) {
  struct Case {
    int caret;
    int start, end;
  };
  // At the very start of a word after a space that word is selected, not the
  // one before the space.
  for (const Case& c : {Case{5, 4, 7}, Case{4, 4, 7}, Case{2, 0, 3}, Case{3, 0, 3}, Case{0, 0, 3}}) {
    View t("abc def ghi");
    t.v.SetCaret(c.caret, c.caret);
    t.v.SelectWord();
    auto [s, e] = t.v.Selection();
    EXPECT_EQ(std::min(s, e), c.start) << c.caret;
    EXPECT_EQ(std::max(s, e), c.end) << c.caret;
    EXPECT_EQ(s, c.end) << "the caret ends after the word";
  }
}

TEST(TextView, CaretsSnapToGraphemes) {
  View t("ae\u0301b");
  t.v.SetCaret(2, 2);
  EXPECT_EQ(t.caret(), 3);
  t.v.MoveCaret(-1, -1);
  EXPECT_EQ(t.caret(), 1);
  t.v.MoveCaret(1, 0);
  EXPECT_EQ(t.v.Selection(), (std::pair<int, int>{3, 1}));
  // A point over the cluster lands on one of its edges.
  const combinedPos mid = t.v.closestToRune(2);
  const combinedPos p = t.v.closestToXYGraphemes(mid.x, mid.y);
  EXPECT_TRUE(p.runes == 1 || p.runes == 3) << p.runes;
}

TEST(TextView, DocumentEnds) {
  View t("abc\ndef\nghi");
  t.v.SetCaret(5, 5);
  t.v.MoveTextEnd(selectionExtend);
  EXPECT_EQ(t.v.Selection(), (std::pair<int, int>{11, 5}));
  t.v.MoveTextStart(selectionClear);
  EXPECT_EQ(t.v.Selection(), (std::pair<int, int>{0, 0}));
  t.v.SetCaret(5, 5);
  t.v.MoveLineStart(selectionClear);
  EXPECT_EQ(t.caret(), 4);
  t.v.MoveLineEnd(selectionExtend);
  EXPECT_EQ(t.v.Selection(), (std::pair<int, int>{7, 4}));
}

TEST(TextView, ScrollAndPages) {
  std::string s;
  for (int i = 0; i < 40; i++) s += "line\n";
  View t(s, {200, 100});
  EXPECT_EQ(t.v.Dimensions().Size.Y, 100);
  const int maxY = t.v.ScrollBounds().Max.Y;
  EXPECT_GT(maxY, 500);
  t.v.scrollAbs(0, 1 << 30);
  EXPECT_EQ(t.v.ScrollOff().Y, maxY);
  t.v.ScrollRel(0, -10);
  EXPECT_EQ(t.v.ScrollOff().Y, maxY - 10);
  t.v.SetCaret(0, 0);
  t.v.MovePages(1, selectionClear);
  const int line = t.v.closestToRune(t.caret()).lineCol.line;
  EXPECT_GE(line, 4);
  EXPECT_LE(line, 6);
  t.v.ScrollToCaret();
  // A text shorter than the view scrolls to 0.
  View shortText("x");
  shortText.v.scrollAbs(0, -5);
  EXPECT_EQ(shortText.v.ScrollOff(), (image::Point{0, 0}));
}

TEST(TextView, PaintCaretOnlyInView) {
  std::string s;
  for (int i = 0; i < 40; i++) s += "line\n";
  View t(s, {200, 100});
  op::Ops o;
  auto gtx = context(o, t.box);
  t.v.PaintCaret(gtx, {});
  EXPECT_EQ(clips(o), 1);
  o.Reset();
  t.v.MoveTextEnd(selectionClear);
  t.v.PaintCaret(gtx, {});
  EXPECT_EQ(clips(o), 0);
}

// The caret is two pixels wide at one pixel per dp. Between two glyphs it
// is centred on their boundary; after the last glyph it stands one pixel
// clear of the boundary (centred, it touched the glyph), on the left of a
// right-to-left glyph; in an empty line
// whose hint is centred or at the end, it stands before the hint, one
// pixel clear of it, rather than through it.
TEST(TextView, CaretStandsClearOfGlyphsAndHints) {
  struct Case {
    const char* name;
    std::string text;
    int caret;
    text::Alignment align;
    int hint;
    // The caret's left edge from the boundary's x, or (absolute) from 0.
    int fromBoundary;
    std::optional<int> at;
  };
  const Case cases[] = {
      {"between glyphs", "vm", 1, text::Start, 0, -1, {}},
      {"after the last glyph", "vm", 2, text::Start, 0, 1, {}},
      {"after the last glyph, centred line", "vm", 2, text::Middle, 0, 1, {}},
      {"empty, no hint: as after a last glyph", "", 0, text::Middle, 0, 1, {}},
      {"empty, centred hint of 100 in 300", "", 0, text::Middle, 100, 0, 97},
      {"empty, hint of 100 at the end of 300", "", 0, text::End, 100, 0, 197},
      {"empty, hint at the start: as after a last glyph", "", 0, text::Start, 100, 1, {}},
      // The last glyph of a right-to-left run stands on the caret's right.
      {"between right-to-left glyphs", "\u05e9\u05dc\u05d5\u05dd", 2, text::Start, 0, -1, {}},
      {"after the last right-to-left glyph, line at the end", "\u05e9\u05dc\u05d5\u05dd", 4, text::End, 0, -3, {}},
      {"after the last right-to-left glyph, centred line", "\u05e9\u05dc\u05d5\u05dd", 4, text::Middle, 0, -3,
       {}},
      {"after the last right-to-left glyph at the view's left edge: inside it", "\u05e9\u05dc\u05d5\u05dd", 4,
       text::Start, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View t(c.text, {300, 40});
    t.v.Alignment = c.align;
    t.v.SingleLine = true;
    // A field's view: as wide as the field, whatever the text.
    op::Ops lo;
    t.v.Layout(context(lo, t.box, t.box), *t.sh, {}, unit::Sp(16));
    t.v.SetCaret(c.caret, c.caret);
    op::Ops o;
    auto gtx = context(o, t.box);
    t.v.PaintCaret(gtx, {}, c.hint);
    const auto v = testing::view(o);
    ASSERT_EQ(v.paints.size(), 1u);
    const image::Rectangle r = v.paints[0].clip;
    const int want = c.at ? *c.at : t.v.CaretInfo().pos.X + c.fromBoundary;
    EXPECT_EQ(r.Min.X, want);
    EXPECT_EQ(r.Dx(), 2);
    if (c.hint > 0 && c.align == text::Middle) {
      EXPECT_LT(r.Max.X, (300 - c.hint) / 2) << "clear of the hint";
    }
  }
}

// A view no wider than its text keeps the caret after the last glyph
// inside it.
TEST(TextView, CaretAtTheEndOfAFittedViewStaysInIt) {
  View t("vm", {300, 40});
  t.v.SetCaret(2, 2);
  op::Ops o;
  auto gtx = context(o, t.box);
  t.v.PaintCaret(gtx, {});
  const auto v = testing::view(o);
  ASSERT_EQ(v.paints.size(), 1u);
  EXPECT_EQ(v.paints[0].clip.Dx(), 2);
  EXPECT_EQ(v.paints[0].clip.Max.X, t.v.Dimensions().Size.X);
}

TEST(TextView, PaintSelectionAndText) {
  View t("abc\ndef\nghi");
  op::Ops o;
  auto gtx = context(o, t.box);
  t.v.SetCaret(1, 9);
  t.v.PaintSelection(gtx, {});
  // The view's clip and one rectangle per line.
  EXPECT_EQ(clips(o), 4);
  o.Reset();
  t.v.PaintText(gtx, {});
  EXPECT_GT(clips(o), 3);
}

TEST(TextView, Masked) {
  View t("ab\ncd");
  t.v.Mask = U'\u2022';
  t.layout();
  EXPECT_EQ(t.v.index().LineCount(), 2u);
  EXPECT_EQ(t.v.Len(), 5);
  std::string buf;
  EXPECT_EQ(t.v.Text(buf), "ab\ncd");
}

TEST(MaskReader, ReplacesAllButLineFeeds) {
  struct src : text::ByteReader {
    std::string s;
    size_t pos = 0;
    size_t Read(std::span<char> b) override {
      // One byte at a time, to split runes across reads.
      if (pos >= s.size() || b.empty()) return 0;
      b[0] = s[pos++];
      return 1;
    }
  } in;
  in.s =
      "a\u00e9\n\xff"
      "b";
  maskReader m;
  m.Reset(&in, U'\u2022');
  std::string out;
  char buf[3];
  while (size_t n = m.Read(std::span<char>(buf, 3))) out.append(buf, n);
  EXPECT_EQ(out, "\u2022\u2022\n\u2022\u2022");
}

}  // namespace
}  // namespace ruvo::widget

namespace ruvo::widget {
namespace {

// Stepping a grapheme at a time through mixed-direction text visits every
// cluster boundary in logical order, whatever the visual order of the runs.
TEST(TextView, MixedDirectionSteps) {
  for (auto dir : {layout::LTR, layout::RTL}) {
    View t("ab \u0645\u0631\u062d\u0628\u0627 cd e\u0301");
    t.layout({"", dir});
    const std::vector<int> want = t.v.graphemes();
    std::vector<int> got{t.caret()};
    for (size_t i = 0; i + 1 < want.size(); i++) {
      t.v.MoveCaret(1, 1);
      got.push_back(t.caret());
    }
    EXPECT_EQ(got, want) << int(dir);
    t.v.MoveCaret(1, 1);
    EXPECT_EQ(t.caret(), want.back());
    // A hit at every position lands on a boundary.
    for (const auto& p : t.v.index().AllPositions()) {
      const int r = t.v.closestToXYGraphemes(p.x, p.y).runes;
      EXPECT_TRUE(std::binary_search(want.begin(), want.end(), r)) << r;
    }
  }
}

}  // namespace
}  // namespace ruvo::widget
