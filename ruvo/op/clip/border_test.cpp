/*
 * Checks borders through the path spec they produce, and separators through their corner
 * coordinates. Nothing is rendered: the spec's hash stands for the sequence of segments and its
 * bounds for their extent.
 */
#include "ruvo/op/clip/border.h"

#include <gtest/gtest.h>

namespace ruvo::op::clip {
namespace {

// The expected bounds are the outer rectangle's even with an inner edge, since that edge lies
// inside it; a path without segments keeps zero bounds.
TEST(Border, PathBoundsAndEmptyCases) {
  struct Case {
    const char* name;
    Border b;
    bool segments;
    image::Rectangle bounds;
  };
  const image::Rectangle r = image::Rect(2, 3, 40, 20);
  for (const Case& c : std::vector<Case>{
           {"square corners", {r, 1}, true, r},
           {"rounded corners", {r, 2, 6, 6, 6, 6}, true, r},
           {"wider than half the height: no inner edge", {r, 9}, true, r},
           {"no width", {r, 0}, false, {}},
           {"empty rectangle", {image::Rect(5, 5, 5, 9), 1}, false, {}},
       }) {
    Ops o;
    PathSpec p = c.b.Path(o);
    EXPECT_EQ(p.hasSegments, c.segments) << c.name;
    EXPECT_EQ(p.bounds, c.bounds) << c.name;
  }
}

// Without room for an inner edge a border is just its rounded rectangle, the
// same segments as RRect's (a negative radius counts as none).
TEST(Border, OuterEdgeIsTheRoundedRectangle) {
  struct Case {
    const char* name;
    int se, sw, nw, ne;
    RRect same;
  };
  const image::Rectangle r = image::Rect(2, 3, 40, 20);
  for (const Case& c : std::vector<Case>{
           {"square", 0, 0, 0, 0, {r}},
           {"uneven radii", 1, 2, 3, 7, {r, 1, 2, 3, 7}},
           {"negative radii", -4, 5, -1, 2, {r, 0, 5, 0, 2}},
       }) {
    Ops o;
    // Rows 3 to 20 inset by 9 would run from 12 to 11, so no inner edge is added. The hashes
    // compare across paths because both start from the same process seed.
    const PathSpec border = Border{r, 9, c.se, c.sw, c.nw, c.ne}.Path(o);
    const PathSpec rrect = c.same.Path(o);
    EXPECT_EQ(border.hash, rrect.hash) << c.name;
    EXPECT_EQ(border.bounds, rrect.bounds) << c.name;
    // A width of 1 leaves room inside, and the extra segments change the hash.
    const PathSpec inset = Border{r, 1, c.se, c.sw, c.nw, c.ne}.Path(o);
    EXPECT_NE(border.hash, inset.hash) << c.name << ": an inner edge";
  }
}

TEST(Border, SeparatorsAreWholePixelRectangles) {
  Rect h = HLine(3, 30, 7, 1);
  EXPECT_EQ(h.Min, image::Pt(3, 7));
  EXPECT_EQ(h.Max, image::Pt(30, 8));
  Rect v = VLine(4, 10, 20, 2);
  EXPECT_EQ(v.Min, image::Pt(4, 10));
  EXPECT_EQ(v.Max, image::Pt(6, 20));
}

}  // namespace
}  // namespace ruvo::op::clip
