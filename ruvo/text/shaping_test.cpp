#include "ruvo/text/shaping.h"

#include <gtest/gtest.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ruvo/text/fontmap.h"
#include "ruvo/text/testutil.h"

namespace ruvo::text {
namespace {

TEST(ShapingTest, MixedLatinArabicDigitsSplitIntoRuns) {
  auto s = builtinShaper();
  auto& impl = ShaperTestPeer::impl(*s);
  // "abc " is left to right; the Arabic word and the space after it are
  // right to left; digits after Arabic are Arabic numbers, a level of
  // their own.
  auto runes = runesOf("abc \u0633\u0644\u0627\u0645 123");
  layout::Locale ltr;
  auto runs = impl.shapeText(16 * 64, ltr, runes);
  ASSERT_EQ(runs.size(), 3u);
  struct Want {
    int offset, count, dir;
  } want[] = {{0, 4, kEngineLTR}, {4, 5, kEngineRTL}, {9, 3, kEngineLTR}};
  for (size_t i = 0; i < runs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].RuneOffset, want[i].offset);
    EXPECT_EQ(runs[i].RuneCount, want[i].count);
    EXPECT_EQ(runs[i].Direction, want[i].dir);
    EXPECT_EQ(runs[i].Face, 0);
  }
  EXPECT_EQ(runs[2].Level, 2);
  // Right-to-left glyphs come in visual order: clusters descend.
  EXPECT_GT(runs[1].Glyphs.front().ClusterIndex, runs[1].Glyphs.back().ClusterIndex);
}

// Each glyph carries its cluster's rune count (to the next cluster in
// logical order, or the run's end) and glyph count, whatever the order the
// clusters come in: ligatures, marks, right-to-left runs, mixed text.
TEST(ShapingTest, ClusterSizesFollowTheClusters) {
  auto s = builtinShaper();
  auto& impl = ShaperTestPeer::impl(*s);
  layout::Locale ltr;
  for (const char* text : {"office affluent fifty", "e\u0301a\u0308\u0323 x", "\u0628\u064e\u062a\u0651\u0649 ab",
                           "abc \u0633\u0644\u0627\u0645 123 \u05e9\u05dc\u05d5\u05dd", ""}) {
    SCOPED_TRACE(text);
    auto runes = runesOf(text);
    const auto& runs = impl.shapeText(16 * 64, ltr, runes);
    for (const Output& r : runs) {
      const int end = r.RuneOffset + r.RuneCount;
      int runesSeen = 0;
      std::vector<int> clusters;
      for (const ShapedGlyph& g : r.Glyphs) {
        int next = end, same = 0;
        for (const ShapedGlyph& o : r.Glyphs) {
          if (o.ClusterIndex > g.ClusterIndex) next = std::min(next, o.ClusterIndex);
          if (o.ClusterIndex == g.ClusterIndex) same++;
        }
        EXPECT_EQ(g.RuneCount, next - g.ClusterIndex) << "cluster " << g.ClusterIndex;
        EXPECT_EQ(g.GlyphCount, same) << "cluster " << g.ClusterIndex;
        if (std::find(clusters.begin(), clusters.end(), g.ClusterIndex) == clusters.end()) {
          clusters.push_back(g.ClusterIndex);
          runesSeen += g.RuneCount;
        }
      }
      // Each rune of the run belongs to one cluster.
      if (!r.Glyphs.empty()) {
        EXPECT_EQ(runesSeen, r.RuneCount);
      }
    }
  }
}

TEST(ShapingTest, CommonRunesJoinTheirPieceLeadingOnesTheFirstScript) {
  auto s = builtinShaper();
  auto& impl = ShaperTestPeer::impl(*s);
  auto runes = runesOf("12 ab, \u0633\u0644 34 cd");
  Input in;
  in.Text = runes;
  in.RunEnd = static_cast<int>(runes.size());
  auto pieces = impl.splitByScript({in});
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].Script, USCRIPT_LATIN);
  EXPECT_EQ(pieces[0].RunStart, 0);
  EXPECT_EQ(pieces[0].RunEnd, 7);  // "12 ab, "
  EXPECT_EQ(pieces[1].Script, USCRIPT_ARABIC);
  EXPECT_EQ(pieces[1].RunEnd, 13);  // Arabic plus " 34 "
  EXPECT_EQ(pieces[2].Script, USCRIPT_LATIN);
  EXPECT_EQ(pieces[2].RunEnd, 15);

  Input digits = in;
  auto only = runesOf("123");
  digits.Text = only;
  digits.RunEnd = 3;
  auto one = impl.splitByScript({digits});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Script, USCRIPT_COMMON);
}

TEST(ShapingTest, EachRuneWithoutFaceIsItsOwnOneEmGlyph) {
  auto s = builtinShaper();
  // Six characters that no built-in face covers, between two that it does.
  s->LayoutString("a\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05b", params16());
  auto gs = allGlyphs(*s);
  ASSERT_EQ(gs.size(), 8u);
  for (size_t i = 1; i <= 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gs[i].Advance, 16 * 64);
    EXPECT_EQ(gs[i].Runes, 1);
    EXPECT_EQ(gs[i].ID, newGlyphID(0, 16 * 64, 0));
    // One caret stop per character, one em apart.
    EXPECT_EQ(gs[i].X, gs[1].X + int(i - 1) * 16 * 64);
    EXPECT_EQ(gs[i].Flags & FlagClusterBreak, FlagClusterBreak);
  }
  EXPECT_EQ(gs[6].Flags & FlagRunBreak, FlagRunBreak);
  EXPECT_EQ(gs[7].X, gs[1].X + 6 * 16 * 64);
}

TEST(ShapingTest, MarksAndJoinersStayWithTheirUncoveredCharacter) {
  auto s = builtinShaper();
  auto& impl = ShaperTestPeer::impl(*s);
  // A character with a variation selector, a joined pair, a lone one.
  auto runes = runesOf("\u4e00\ufe01\u4e01\u200d\u4e02\u4e03");
  Input in;
  in.Text = runes;
  in.RunEnd = static_cast<int>(runes.size());
  in.Size = 16 * 64;
  auto o = impl.shapeOne(in);
  ASSERT_EQ(o.Glyphs.size(), 3u);
  EXPECT_EQ(o.Glyphs[0].RuneCount, 2);
  EXPECT_EQ(o.Glyphs[1].ClusterIndex, 2);
  EXPECT_EQ(o.Glyphs[1].RuneCount, 3);
  EXPECT_EQ(o.Glyphs[2].ClusterIndex, 5);
  EXPECT_EQ(o.Glyphs[2].RuneCount, 1);
  EXPECT_EQ(o.Advance, 3 * 16 * 64);

  // Right to left, the same boxes in visual order.
  in.Direction = kEngineRTL;
  auto r = impl.shapeOne(in);
  ASSERT_EQ(r.Glyphs.size(), 3u);
  EXPECT_EQ(r.Glyphs[0].ClusterIndex, 5);
  EXPECT_EQ(r.Glyphs[2].ClusterIndex, 0);
}

TEST(ShapingTest, ShaperWithoutFacesStillLaysOut) {
  auto s = NewShaper({NoSystemFonts()});
  s->LayoutString("hi", params16());
  auto gs = allGlyphs(*s);
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0].Runes, 1);
  EXPECT_EQ(gs[0].Advance, 16 * 64);
  EXPECT_EQ(gs[1].X, 16 * 64);
  s->LayoutString("", params16());
  EXPECT_EQ(allGlyphs(*s).size(), 1u);
}

TEST(ShapingTest, FamilyListPicksFaces) {
  auto s = builtinShaper();
  auto& impl = ShaperTestPeer::impl(*s);
  EXPECT_EQ(impl.DefaultFaces().size(), 12u);
  EXPECT_EQ(impl.FaceCount(), 8u);  // shared roles load once
  auto faceOf = [&](const char* typeface, font::Style st, font::Weight w) {
    Parameters p = params16();
    p.Font = {typeface, st, w};
    s->LayoutString("x", p);
    auto g = s->NextGlyph();
    int f;
    Int26_6 ppem;
    uint32_t gid;
    splitGlyphID(g->ID, f, ppem, gid);
    return impl.FaceMeta(f);
  };
  EXPECT_EQ(faceOf("", font::Regular, font::Normal).Typeface, "DejaVu Sans");
  EXPECT_EQ(faceOf("'DejaVu Sans Mono', sans", font::Regular, font::Normal).Typeface, "DejaVu Sans Mono");
  auto bold = faceOf("Nope, dejavu sans mono", font::Italic, font::Bold);
  EXPECT_EQ(bold, (font::Font{"DejaVu Sans Mono", font::Italic, font::Bold}));
  // A list that does not parse falls back to the default families.
  EXPECT_EQ(faceOf("\"broken", font::Regular, font::Bold),
            (font::Font{"DejaVu Sans", font::Regular, font::Bold}));
}

// A fresh folder for the font index, named as the user's cache folder
// while it lives (Linux and Windows name it in different variables).
class TempCacheDir {
 public:
  TempCacheDir()
      : path_(std::filesystem::temp_directory_path() /
              ("ruvo-text-cache-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempCacheDir() {
    Unset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path() const { return path_.string(); }
  void Set() const {
    setenv("XDG_CACHE_HOME", Path().c_str(), 1);
    setenv("LocalAppData", Path().c_str(), 1);
  }
  void Unset() const {
    unsetenv("XDG_CACHE_HOME");
    unsetenv("LocalAppData");
  }

 private:
  std::filesystem::path path_;
};

TEST(ShapingTest, SystemFontsLoadWithIndexInCacheFolder) {
  TempCacheDir dir;
  dir.Set();
  auto s = NewShaper();
  dir.Unset();
  s->LayoutString("system", params16());
  auto gs = allGlyphs(*s);
  EXPECT_EQ(gs.size(), 6u);
}

// The system's fonts are scanned once per process and their faces loaded
// once: every map and shaper shares them, and shapers on several threads lay
// text out at once.
TEST(ShapingTest, SystemFontsAreSharedAcrossShapersAndThreads) {
  TempCacheDir dir;
  FontMap a(debugPrintf), b(debugPrintf);
  ASSERT_TRUE(a.UseSystemFonts(dir.Path()));
  ASSERT_TRUE(b.UseSystemFonts(dir.Path() + "/elsewhere"));
  EXPECT_EQ(a.SystemFontCount(), b.SystemFontCount());
  if (a.SystemFontCount() == 0) GTEST_SKIP() << "this machine has no system fonts";
  a.SetQuery({}, false, 400);
  b.SetQuery({}, false, 400);
  const font::FontFace* fa = a.ResolveFace(U'a');
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(b.ResolveFace(U'a'), fa);

  dir.Set();
  constexpr int kThreads = 4;
  std::vector<std::vector<Glyph>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&got, t] {
        auto s = NewShaper();
        Parameters p = params16(120);
        p.Font.Typeface = "DejaVu Serif, DejaVu Sans, sans-serif";
        for (int i = 0; i < 20; i++) {
          s->LayoutString("Shared faces, \u00e9t\u00e9 " + std::to_string(i), p);
          got[t] = allGlyphs(*s);
        }
        // Outlines come from the shared fonts too.
        EXPECT_TRUE(s->Shape(got[t]).hasSegments);
      });
    }
  }
  dir.Unset();
  for (int t = 1; t < kThreads; t++) {
    ASSERT_EQ(got[t].size(), got[0].size());
    for (size_t i = 0; i < got[0].size(); i++) {
      EXPECT_EQ(got[t][i].X, got[0][i].X);
      EXPECT_EQ(got[t][i].Advance, got[0][i].Advance);
    }
  }
}

}  // namespace
}  // namespace ruvo::text
