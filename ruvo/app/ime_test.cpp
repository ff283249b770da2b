/*
 * Checks editorState on its own, with no window or driver: how an edit moves the selection,
 * composition and snippet, how rune and UTF-16 offsets convert, and where the caret point falls.
 * Each test fills the state directly, runs one operation over a table of cases and compares the
 * result with literal values.
 */
#include <gtest/gtest.h>

#include "ruvo/app/driver.h"

namespace ruvo::app {
namespace {

// The default compose of {-1, -1} means no composition is active, and Replace must then leave it
// untouched.
editorState withSnippet(key::Range snip, std::string text, key::Range sel, key::Range compose = {-1, -1}) {
  editorState s;
  s.state.Snippet = {snip, std::move(text)};
  s.state.Selection.Range = sel;
  s.compose = compose;
  return s;
}

TEST(EditorState, ReplaceMovesSelectionCompositionAndSnippet) {
  struct tc {
    const char* name;
    editorState before;
    key::Range r;
    std::string text;
    key::Range sel, compose;
    key::Snippet snippet;
  };
  // In the last case the three inserted runes take six bytes but replace one rune, so later
  // positions move by 2, not 5: the caret goes from 4 to 6. The edit ends at 1, short of the
  // snippet's start at 2, so a new snippet begins.
  const std::vector<tc> cases = {
      {"inside the snippet",
       withSnippet({2, 7}, "hello", {4, 4}),
       {3, 5},
       "XY Z",
       {4, 4},
       {-1, -1},
       {{2, 9}, "hXY Zlo"}},
      {"range given backwards",
       withSnippet({2, 7}, "hello", {4, 4}),
       {5, 3},
       "XY Z",
       {4, 4},
       {-1, -1},
       {{2, 9}, "hXY Zlo"}},
      {"deletion pulls positions in",
       withSnippet({2, 7}, "hello", {3, 6}),
       {2, 5},
       "",
       {2, 3},
       {-1, -1},
       {{2, 4}, "lo"}},
      {"outside the snippet starts a new one",
       withSnippet({2, 7}, "hello", {4, 4}),
       {10, 12},
       "ab",
       {4, 4},
       {-1, -1},
       {{10, 12}, "ab"}},
      {"multi-byte text before moves the composition",
       withSnippet({2, 7}, "hello", {4, 4}, {4, 6}),
       {0, 1},
       "\xC3\xA9\xC3\xA9\xC3\xA9",
       {6, 6},
       {6, 8},
       {{0, 3}, "\xC3\xA9\xC3\xA9\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replace changes the state in place, so it works on a copy of the const case.
    editorState s = c.before;
    s.Replace(c.r, c.text);
    EXPECT_EQ(s.state.Selection.Range, c.sel);
    EXPECT_EQ(s.compose, c.compose);
    EXPECT_EQ(s.state.Snippet, c.snippet);
  }
}

TEST(EditorState, UTF16OffsetsCountAstralRunesTwice) {
  // "a", U+1F600, "b" at runes 2 to 5.
  const editorState s = withSnippet({2, 5},
                                    "a\xF0\x9F\x98\x80"
                                    "b",
                                    {0, 0});
  // Rune 4 follows the astral rune and so maps to unit 5; 1 and 7 lie outside the snippet, where
  // each rune counts as one unit.
  const std::vector<std::pair<int, int>> runesToUnits = {{-1, -1}, {1, 1}, {2, 2}, {3, 3},
                                                         {4, 5},   {5, 6}, {7, 8}};
  // The pairs must hold in both directions, which is why unit 4, inside the pair, is checked
  // separately.
  for (auto [runes, units] : runesToUnits) {
    EXPECT_EQ(s.UTF16Index(runes), units) << runes;
    EXPECT_EQ(s.RunesIndex(units), runes) << units;
  }
  // Inside the surrogate pair: the rune it belongs to ends there.
  EXPECT_EQ(s.RunesIndex(4), 4);
}

// The caret's foot in window pixels: the editor's transform applied to the
// caret's baseline point lowered by its descent, rounded to the nearest pixel.
TEST(EditorState, CaretPointIsTheCaretsFootInWindowPixels) {
  struct tc {
    const char* name;
    f32::Affine2D transform;
    key::Caret caret;
    image::Point want;
  };
  const f32::Affine2D none;
  // "halves round up" turns 3.5 into 4 and 9.25 into 9. The last case gives -19.6, which must
  // become -20; truncating after adding the half would give -19.
  const std::vector<tc> cases = {
      {"untransformed", none, {{10, 20}, 12, 4}, {10, 24}},
      {"offset by the editor's place", none.Offset({100, 50}), {{10, 20}, 12, 4}, {110, 74}},
      {"scaled", none.Scale({0, 0}, {2, 2}).Offset({5, 5}), {{10, 20}, 12, 4}, {25, 53}},
      {"halves round up", none.Offset({0.5f, 0.25f}), {{3, 7}, 12, 2}, {4, 9}},
      {"left of the window", none.Offset({-30, 0}), {{10.4f, 0}, 12, 0}, {-20, 0}},
  };
  for (const auto& c : cases) {
    editorState s;
    s.state.Selection.Transform = c.transform;
    s.state.Selection.Caret = c.caret;
    EXPECT_EQ(s.CaretPoint(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ruvo::app
