/*
 * Exercises the path reader on accepted and refused texts, then the step that turns segments into
 * a clip path. Accepted texts are compared as whole segment lists, so command letters, absolute
 * points and order must agree. Refused texts are compared by their full message, which pins the
 * byte position as well as the wording. The last test maps points through a scale, an offset and
 * an origin, and compares a parsed outline with one recorded by hand.
 */
#include "server/internal/ui/kit/svgpath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrin::ui {
namespace {

using PointF = ruvo::f32::Point;

// These builders leave the unused entries of Pts at zero. Since svgSeg compares its whole array,
// the parser has to leave them zero too for a case to match.
svgSeg M(float x, float y) { return {svgMoveTo, {PointF{x, y}}}; }
svgSeg L(float x, float y) { return {svgLineTo, {PointF{x, y}}}; }
svgSeg Q(PointF c, PointF e) { return {svgQuadTo, {c, e}}; }
svgSeg C(PointF a, PointF b, PointF e) { return {svgCubeTo, {a, b, e}}; }
svgSeg Z() { return {svgClose, {}}; }

std::string show(const std::vector<svgSeg>& segs) {
  std::string out;
  for (const auto& s : segs) {
    out += static_cast<char>(s.Op);
    for (const auto& p : s.Pts) out += " " + std::to_string(p.X) + "," + std::to_string(p.Y);
    out += "; ";
  }
  return out;
}

// Relative commands add to the pen: in "m 1 1 l 2 0 h 3 v -4 z" it goes (1,1), (3,1), (6,1),
// (6,-3). Further numbers after a command repeat it, except that pairs following a move become
// lines.
TEST(SVGPath, Commands) {
  struct Case {
    std::string d;
    std::vector<svgSeg> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" ,\t\r\n", {}},
      {"M 10 20 30 40", {M(10, 20), L(30, 40)}},
      {"m 1 1 l 2 0 h 3 v -4 z", {M(1, 1), L(3, 1), L(6, 1), L(6, -3), Z()}},
      {"M 10 10 c 1 1 2 2 3 3", {M(10, 10), C({11, 11}, {12, 12}, {13, 13})}},
      {"M 0 0 C 1 2 3 4 5 6", {M(0, 0), C({1, 2}, {3, 4}, {5, 6})}},
      {"M 0 0 Q 1 2 3 4", {M(0, 0), Q({1, 2}, {3, 4})}},
      {"M 1 1 q 1 2 3 4", {M(1, 1), Q({2, 3}, {4, 5})}},
      {"M 0 0 H 5 V 7", {M(0, 0), L(5, 0), L(5, 7)}},
      {"M 1 1 h 2 3 v 1 1", {M(1, 1), L(3, 1), L(6, 1), L(6, 2), L(6, 3)}},
      {"M1-2", {M(1, -2)}},
      {"M 1e1 2E-1", {M(10, 0.2f)}},
      {"M .5-.5 +1e+1,2", {M(0.5f, -0.5f), L(10, 2)}},
      {"M1,2L3,4", {M(1, 2), L(3, 4)}},
      {"M 0 0 L 1 1 2 2", {M(0, 0), L(1, 1), L(2, 2)}},
      {"m 1 1 2 2 3 3", {M(1, 1), L(3, 3), L(6, 6)}},
      {"M 0 0 C 1 1 2 2 3 3 4 4 5 5 6 6", {M(0, 0), C({1, 1}, {2, 2}, {3, 3}), C({4, 4}, {5, 5}, {6, 6})}},
      // After a close the pen is back at the sub-path's start.
      {"M 1 1 L 5 5 z l 1 1", {M(1, 1), L(5, 5), Z(), L(2, 2)}},
      {"M 1 1 Z m 2 2 Z", {M(1, 1), Z(), M(3, 3), Z()}},
  };
  for (const auto& c : cases) {
    auto got = parseSVGPath(c.d);
    ASSERT_TRUE(got) << c.d << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.d << "\n got " << show(*got) << "\nwant " << show(c.want);
  }

  // Uses the reader directly because parseSVGPath returns just the segments. The pen must end at
  // (1,1), where the sub-path began, not at (6,-3), the last point drawn.
  svgPathReader r{.d = "m 1 1 l 2 0 h 3 v -4 z"};
  ASSERT_TRUE(r.parse());
  EXPECT_EQ(r.pen, (PointF{1, 1}));
}

TEST(SVGPath, Errors) {
  struct Case {
    std::string d, want;
  };
  // A number is reported at its first byte, or at the end of the text when it is missing, as for
  // "M 1" at 3. "1.2.3" is taken as one token and refused, not split into 1.2 and .3.
  const std::vector<Case> cases = {
      {"10 20", "svg path: coordinates before any command at 0"},
      {"  -1", "svg path: coordinates before any command at 2"},
      {"M 0 0 Z 1 1", "svg path: coordinates after close at 8"},
      {"M 0 0 z.5", "svg path: coordinates after close at 7"},
      {"M 0 0 A 1 1", "svg path: unsupported command 'A' at 6"},
      {"M 0 0 s 1 1 2 2", "svg path: unsupported command 's' at 6"},
      {"M 0 0 T 1 1", "svg path: unsupported command 'T' at 6"},
      {"M 0 0 #", "svg path: unsupported command '#' at 6"},
      {"M 0 0\x01", "svg path: unsupported command '\\x01' at 5"},
      {"M 1", "svg path: bad number at 3: invalid number \"\""},
      {"M 1.2.3 4", "svg path: bad number at 2: invalid number \"1.2.3\""},
      {"M 1 x", "svg path: bad number at 4: invalid number \"\""},
      {"M 1 2 L", "svg path: bad number at 7: invalid number \"\""},
      {"M 1e 2", "svg path: bad number at 2: invalid number \"1e\""},
      {"M - 2", "svg path: bad number at 2: invalid number \"-\""},
      {"M 1 2 C 1 2 3 4 5", "svg path: bad number at 17: invalid number \"\""},
      {"M 1e99 0", "svg path: bad number at 2: number out of range \"1e99\""},
  };
  for (const auto& c : cases) {
    auto got = parseSVGPath(c.d);
    ASSERT_FALSE(got) << c.d;
    EXPECT_EQ(got.error().message(), c.want) << c.d;
  }
}

// The death assertion runs its statement in a child process and matches the text against what that
// process writes to stderr, so the test itself goes on to the valid path.
TEST(SVGPathDeathTest, MalformedBuiltInStops) {
  EXPECT_DEATH(mustParseSVGPath("M 0 0 A 1 1"),
               "ui: bad SVG path data: svg path: unsupported command 'A' at 6");
  EXPECT_EQ(mustParseSVGPath("M 1 2"), std::vector<svgSeg>{M(1, 2)});
}

TEST(SVGPath, SpecMapsPoints) {
  ruvo::op::Ops o;
  const svgTransform t{.Scale = 2, .Origin = {10, 0}, .Offset = {1, 1}};
  auto spec = svgPathSpec(o, mustParseSVGPath("M 0 0 L 1 1"), t);
  EXPECT_TRUE(spec.hasSegments);
  // (0,0) becomes (0+1)×2+10 = 12 and (0+1)×2+0 = 2; (1,1) becomes 14 and 4.
  EXPECT_EQ(spec.bounds, (ruvo::image::Rectangle{{12, 2}, {14, 4}}));

  // The same outline recorded by hand hashes alike.
  auto again = [&](const char* d) { return svgPathSpec(o, mustParseSVGPath(d), {.Scale = 3}).hash; };
  // The points below are those of the text under `again`, multiplied by its scale of 3: 2,1 is
  // written as 6,3.
  ruvo::op::clip::Path p;
  p.Begin(o);
  p.MoveTo({3, 3});
  p.QuadTo({6, 3}, {6, 6});
  p.CubeTo({9, 9}, {12, 9}, {12, 3});
  p.Close();
  // Ended before the next path begins on the same ops.
  const uint64_t byHand = p.End().hash;
  EXPECT_EQ(again("M1,1 Q2,1 2,2 C3,3 4,3 4,1 Z"), byHand);
  EXPECT_FALSE(svgPathSpec(o, {}, {}).hasSegments);
}

}  // namespace
}  // namespace kavrin::ui
