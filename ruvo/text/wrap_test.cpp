#include <gtest/gtest.h>

#include "ruvo/text/testutil.h"

namespace ruvo::text {
namespace {

struct Line {
  std::string text;
  Int26_6 width = 0;
};

// The lines of a left-to-right layout, rebuilt from the glyphs' rune counts.
std::vector<Line> linesOf(Shaper& s, const std::string& text, Parameters p) {
  s.LayoutString(text, p);
  auto runes = runesOf(text);
  std::vector<Line> out(1);
  size_t r = 0;
  Int26_6 lineStart = -1;
  for (auto g = s.NextGlyph(); g; g = s.NextGlyph()) {
    if (lineStart < 0) lineStart = g->X;
    for (int i = 0; i < g->Runes && r < runes.size(); i++) base::AppendRune(out.back().text, runes[r++]);
    out.back().width = std::max(out.back().width, g->X + g->Advance - lineStart);
    if (g->Flags & FlagLineBreak) {
      out.emplace_back();
      lineStart = -1;
    }
  }
  out.pop_back();
  return out;
}

const std::string kParagraph =
    "Wrapping text at several widths: incomprehensibilities and short words alike.";

TEST(WrapTest, IsSpaceIsUnicodeWhiteSpace) {
  for (char32_t r : {U' ', U'\t', U'\n', U'\u0085', U'\u00A0', U'\u2003', U'\u2028', U'\u3000'})
    EXPECT_TRUE(IsSpace(r)) << uint32_t(r);
  // Zero-width space and joiners are format characters, not space.
  for (char32_t r : {U'a', U'\u200B', U'\u200D', U'\u2060', U'\uFEFF', char32_t{0xFFFD}})
    EXPECT_FALSE(IsSpace(r)) << uint32_t(r);
}

TEST(WrapTest, PoliciesAtSeveralWidths) {
  auto s = builtinShaper();
  for (int width : {40, 90, 150, 260, 2000}) {
    for (WrapPolicy policy : {WrapHeuristically, WrapWords, WrapGraphemes}) {
      SCOPED_TRACE(testing::Message() << "width " << width << " policy " << int(policy));
      Parameters p = params16(width);
      p.WrapPolicy = policy;
      auto lines = linesOf(*s, kParagraph, p);
      std::string joined;
      for (const auto& l : lines) joined += l.text;
      EXPECT_EQ(joined, kParagraph);
      for (size_t i = 0; i < lines.size(); i++) {
        const auto& l = lines[i];
        const bool last = i + 1 == lines.size();
        const bool endsAtWord = last || l.text.back() == ' ' || l.text.back() == '-';
        if (policy == WrapWords) {
          EXPECT_TRUE(endsAtWord) << l.text;
        } else {
          // Heuristic and grapheme lines never overflow.
          EXPECT_LE(l.width, width * 64) << l.text;
        }
        if (policy == WrapHeuristically && !endsAtWord) {
          // A word is split only when it cannot fit on a line of its own.
          EXPECT_EQ(l.text.find(' '), std::string::npos) << l.text;
        }
      }
      if (width == 2000) {
        EXPECT_EQ(lines.size(), 1u);
      }
    }
  }
}

// WrapSpaces breaks only after white space: a path keeps its slashes on one
// line, where the other policies may break after a slash.
TEST(WrapTest, SpacesKeepPathsWhole) {
  auto s = builtinShaper();
  const std::string text = "give your user access to /dev/uinput and /dev/uhid, then start it again.";
  bool otherSplits = false;
  bool pathWhole = false;
  for (int width : {60, 90, 120, 150, 180, 210, 240}) {
    SCOPED_TRACE(width);
    Parameters p = params16(width);
    p.WrapPolicy = WrapSpaces;
    auto lines = linesOf(*s, text, p);
    std::string joined;
    for (size_t i = 0; i < lines.size(); i++) {
      joined += lines[i].text;
      // A line ends after a space, unless a word too long for a line by
      // itself is split.
      if (i + 1 < lines.size() && lines[i].text.back() != ' ') {
        EXPECT_EQ(lines[i].text.find(' '), std::string::npos) << lines[i].text;
      }
      EXPECT_LE(lines[i].width, width * 64) << lines[i].text;
    }
    EXPECT_EQ(joined, text);
    for (const auto& l : lines) pathWhole |= l.text.rfind("/dev/uinput", 0) == 0;
    p.WrapPolicy = WrapWords;
    for (const auto& l : linesOf(*s, text, p)) otherSplits |= l.text.back() == '/';
  }
  EXPECT_TRUE(otherSplits) << "no width where a slash ends a word-wrapped line: the case is not tested";
  EXPECT_TRUE(pathWhole) << "no width where a line starts with the path";
  // A word longer than the line still breaks inside, as it must to fit.
  Parameters p = params16(40);
  p.WrapPolicy = WrapSpaces;
  for (const auto& l : linesOf(*s, "incomprehensibilities", p)) EXPECT_LE(l.width, 40 * 64) << l.text;
}

// A line cut short ends its last word with the truncator: the space after
// the word is not kept before it.
TEST(WrapTest, TruncatorFollowsTheLastWord) {
  auto s = builtinShaper();
  const std::string text = "one two three four five six";
  const auto runes = runesOf(text);
  for (int width = 40; width <= 200; width += 3) {
    SCOPED_TRACE(width);
    Parameters p = params16(width);
    p.MaxLines = 1;
    p.Truncator = "\u2026";
    s->LayoutString(text, p);
    size_t r = 0, lastShown = 0;
    bool any = false;
    for (auto g = s->NextGlyph(); g; g = s->NextGlyph()) {
      if (g->Flags & FlagTruncator) break;
      r += size_t(g->Runes);
      lastShown = r;
      any = true;
    }
    if (!any || lastShown >= runes.size()) continue;
    EXPECT_NE(runes[lastShown - 1], U' ') << "a space before the truncator after " << lastShown << " runes";
  }
}

TEST(WrapTest, GraphemesFillLinesWordsDoNot) {
  auto s = builtinShaper();
  Parameters p = params16(150);
  p.WrapPolicy = WrapGraphemes;
  auto graph = linesOf(*s, kParagraph, p);
  p.WrapPolicy = WrapWords;
  auto words = linesOf(*s, kParagraph, p);
  EXPECT_LE(graph.size(), words.size());
  bool splitInWord = false;
  for (size_t i = 0; i + 1 < graph.size(); i++) splitInWord |= graph[i].text.back() != ' ';
  EXPECT_TRUE(splitInWord);
  // The long word overflows on its own line under WrapWords.
  p.MaxWidth = 90;
  bool overflow = false;
  for (const auto& l : linesOf(*s, kParagraph, p)) overflow |= l.width > 90 * 64;
  EXPECT_TRUE(overflow);
}

TEST(WrapTest, TrailingSpaceTrim) {
  auto s = builtinShaper();
  Parameters p = params16(60);
  auto trimmed = linesOf(*s, "aaa bbb", p);
  ASSERT_EQ(trimmed.size(), 2u);
  EXPECT_EQ(trimmed[0].text, "aaa ");
  p.DisableSpaceTrim = true;
  auto kept = linesOf(*s, "aaa bbb", p);
  ASSERT_EQ(kept.size(), 2u);
  // The space keeps its advance only with DisableSpaceTrim.
  EXPECT_GT(kept[0].width, trimmed[0].width);
}

}  // namespace
}  // namespace ruvo::text
