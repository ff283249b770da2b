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
