/*
 * Checks how paths, clip shapes and strokes are recorded, by building them into an Ops and reading
 * the list back with iops::Reader. The Path tests look at segment records, contour numbers, bounds
 * and hashes; the Push and Shapes tests look mainly at opcodes and the decoded ClipOp. Three
 * helpers do the reading: one replays a single path, one lists the opcodes met and one decodes the
 * last clip. The death tests at the end match the messages with which misuse stops the program.
 */
#include "ruvo/op/clip/clip.h"

#include <gtest/gtest.h>

#include <limits>
#include <numbers>
#include <vector>

#include "base/bytes.h"
#include "ruvo/internal/scene/scene.h"

namespace ruvo::op::clip {
namespace {

namespace iops = internal::ops;
namespace scene = internal::scene;

struct Segment {
  uint32_t contour;
  scene::Command cmd;
};

// The segment records of a path, read back through the list like a consumer.
std::vector<Segment> segments(const Ops& o, const PathSpec& p) {
  // The path's span is replayed into a fresh list, so the reader meets this path alone even when
  // `o` holds others. The key of the op still names `o`, because the call refers to the recording
  // and does not copy it.
  Ops caller;
  p.spec.Add(caller);
  iops::Reader r;
  r.Reset(&caller.Internal);
  auto aux = r.Decode();
  EXPECT_TRUE(aux);
  std::vector<Segment> out;
  // EXPECT_TRUE does not leave the function, so without this return a missing op would be
  // dereferenced below.
  if (!aux) return out;
  EXPECT_EQ(aux->Data[0], iops::TypeAux);
  EXPECT_EQ(aux->Key.ops, &o.Internal);
  EXPECT_EQ((aux->Data.size() - 1) % 40, 0u);
  // Each record is 40 bytes: the contour number in 4 little-endian bytes, then the command. Byte 0
  // is the opcode, so records start at 1, 41, 81 and so on.
  for (size_t at = 1; at + 40 <= aux->Data.size(); at += 40) {
    out.push_back({base::LoadLE32(&aux->Data[at]), iops::DecodeCommand(aux->Data.subspan(at + 4))});
  }
  return out;
}

// The opcodes a consumer reads from the list.
std::vector<int> opcodes(const Ops& o) {
  // The reader follows calls and steps over recordings, so a pushed path shows up as TypePath and
  // TypeAux, with no macro or call opcodes between them.
  iops::Reader r;
  r.Reset(&o.Internal);
  std::vector<int> got;
  while (auto e = r.Decode()) got.push_back(e->Data[0]);
  EXPECT_FALSE(r.Err());
  return got;
}

// A later clip overwrites an earlier one; a list without clips gives a default ClipOp.
iops::ClipOp lastClip(const Ops& o) {
  iops::Reader r;
  r.Reset(&o.Internal);
  iops::ClipOp c;
  while (auto e = r.Decode()) {
    if (e->Data[0] == iops::TypeClip) c.Decode(e->Data);
  }
  return c;
}

TEST(Path, ZeroLengthSegmentsAreDropped) {
  Ops o;
  Path p;
  p.Begin(o);
  p.LineTo({0, 0});
  p.QuadTo({0, 0}, {0, 0});
  p.CubeTo({0, 0}, {0, 0}, {0, 0});
  PathSpec spec = p.End();
  EXPECT_FALSE(spec.hasSegments);
  EXPECT_EQ(spec.bounds, image::Rectangle{});
  // The path's Aux op is still recorded, holding just its opcode byte: the helper expects to find
  // one.
  EXPECT_TRUE(segments(o, spec).empty());
}

TEST(Path, ContoursGapsAndClose) {
  Ops o;
  Path p;
  p.Begin(o);
  p.MoveTo({0, 0});  // the pen's own position: no new contour
  p.LineTo({10, 0});
  p.MoveTo({20, 20});  // closes contour 1 with a gap back to (0, 0)
  p.Line({5, 0});
  p.Line({0, 5});
  p.Close();
  p.Close();  // already at the start: no segment, but a new contour
  p.MoveTo({30, 30});
  p.LineTo({31, 30});
  PathSpec spec = p.End();
  auto segs = segments(o, spec);
  // Contour 1 is a line and its gap, contour 2 is two lines and the closing line, and contour 5 is
  // a line and its gap: 2 + 3 + 2 = 7.
  ASSERT_EQ(segs.size(), 7u);
  EXPECT_EQ(segs[0].contour, 1u);
  EXPECT_EQ(segs[0].cmd, scene::Line({0, 0}, {10, 0}));
  EXPECT_EQ(segs[1].contour, 1u);
  EXPECT_EQ(segs[1].cmd, scene::Gap({10, 0}, {0, 0}));
  EXPECT_EQ(segs[2].contour, 2u);
  EXPECT_EQ(segs[4].cmd, scene::Line({25, 25}, {20, 20}));  // Close
  EXPECT_EQ(segs[5].contour, 5u);                           // two closes, then a move
  EXPECT_EQ(segs[6].cmd, scene::Gap({31, 30}, {30, 30}));   // End closes the last contour
  EXPECT_EQ(spec.bounds, image::Rect(0, 0, 31, 30));
}

TEST(Path, CubicBoundsIncludeControlPointsRoundedOut) {
  Ops o;
  Path p;
  p.Begin(o);
  // The curve itself reaches only x = 7.65 at its middle (0.75 * 10.2). The bounds take in the
  // control points at 10.2 instead, which rounds out to 11.
  p.CubeTo({10.2f, 0}, {10.2f, 5}, {0, 5});
  EXPECT_EQ(p.End().bounds, image::Rect(0, 0, 11, 5));
}

TEST(Path, ArcFullCircle) {
  Ops o;
  Path p;
  p.Begin(o);
  p.MoveTo({10, 0});
  // Two equal foci make the ellipse a circle around (0, 0), with the pen's distance of 10 as its
  // radius.
  p.ArcTo({0, 0}, {0, 0}, 2 * std::numbers::pi_v<float>);
  EXPECT_NEAR(p.Pos().X, 10, 1e-4);
  EXPECT_NEAR(p.Pos().Y, 0, 1e-4);
  PathSpec spec = p.End();
  auto segs = segments(o, spec);
  // At least 16, since the arc's end may miss its start by a rounding error and End then adds a
  // gap.
  ASSERT_GE(segs.size(), 16u);
  for (size_t i = 0; i < 16; i++) EXPECT_EQ(segs[i].cmd.Op(), scene::OpQuad);
  // The control points sit just outside the circle.
  EXPECT_EQ(spec.bounds, image::Rect(-11, -11, 11, 11));
}

TEST(Path, HashFollowsTheSegments) {
  Ops a, b;
  auto build = [](Ops& o, float x) {
    Path p;
    p.Begin(o);
    p.LineTo({x, 1});
    return p.End();
  };
  // a1 and b1 lie in different lists, a1 and a2 in the same one: the hash must follow the segments
  // and not the place where they are recorded.
  PathSpec a1 = build(a, 1), b1 = build(b, 1), a2 = build(a, 2);
  EXPECT_EQ(a1.hash, b1.hash);
  EXPECT_NE(a1.hash, a2.hash);
  EXPECT_NE(a1.hash, 0u);
}

TEST(Push, RectGoldenBytes) {
  // The corners are out of order in Y (2 above -4) and are written as given. In little-endian
  // bytes 300 is 44 + 1 * 256, and -4 is fc ff ff ff.
  Ops o;
  Stack s = Rect{{1, 2}, {300, -4}}.Push(o);
  s.Pop();
  std::vector<uint8_t> d(o.Internal.Data().begin(), o.Internal.Data().end());
  EXPECT_EQ(
      d, (std::vector<uint8_t>{218, 1, 0, 0, 0, 2, 0, 0, 0, 44, 1, 0, 0, 0xfc, 0xff, 0xff, 0xff, 1, 2, 219}));
}

TEST(Push, StrokeGrowsBoundsByHalfTheWidthRounded) {
  struct Case {
    float width;
    int grow;
  };
  // Widths beyond any screen grow by a clamped amount instead of converting
  // out of range.
  const float inf = std::numeric_limits<float>::infinity();
  // Half of 3 is 1.5 and rounds to 2, half of 2 is 1, and half of 0.8 is 0.4 and rounds to 0. With
  // width 3 the bounds (10, 10)-(20, 20) become (8, 8)-(22, 22).
  for (auto c : {Case{3, 2}, Case{2, 1}, Case{0.8f, 0}, Case{inf, 1 << 24}, Case{1e30f, 1 << 24}}) {
    Ops o;
    Path p;
    p.Begin(o);
    p.MoveTo({10, 10});
    p.LineTo({20, 20});
    PathSpec spec = p.End();
    Stack s = Stroke{spec, c.width}.Op().Push(o);
    s.Pop();
    EXPECT_EQ(opcodes(o), (std::vector<int>{iops::TypePath, iops::TypeAux, iops::TypeStroke, iops::TypeClip,
                                            iops::TypePopClip}));
    iops::ClipOp clip = lastClip(o);
    EXPECT_EQ(clip.Bounds, image::Rect(10 - c.grow, 10 - c.grow, 20 + c.grow, 20 + c.grow)) << c.width;
    EXPECT_FALSE(clip.Outline);
    EXPECT_EQ(clip.Shape, iops::Path);
  }
}

TEST(Push, PathOpCarriesTheHash) {
  Ops o;
  Path p;
  p.Begin(o);
  p.LineTo({5, 5});
  PathSpec spec = p.End();
  Outline{spec}.Op().Push(o).Pop();
  iops::Reader r;
  r.Reset(&o.Internal);
  // The segments were recorded earlier in the list, but the reader skips a recording until it is
  // called, so the path op comes first. Its hash is the 8 little-endian bytes after the opcode.
  auto e = r.Decode();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Data[0], iops::TypePath);
  EXPECT_EQ(base::LoadLE64(&e->Data[1]), spec.hash);
  EXPECT_TRUE(lastClip(o).Outline);
}

TEST(Push, GlyphOutlinesAreMarkedInTheClipOp) {
  for (bool glyphs : {false, true}) {
    Ops o;
    Path p;
    p.Begin(o);
    p.LineTo({5, 5});
    p.LineTo({0, 5});
    PathSpec spec = p.End();
    // The mark is set on the finished spec, after End, and must reach the clip op unchanged.
    spec.glyphs = glyphs;
    Outline{spec}.Op().Push(o).Pop();
    iops::ClipOp clip = lastClip(o);
    EXPECT_TRUE(clip.Outline);
    EXPECT_EQ(clip.Glyphs, glyphs);
  }
}

TEST(Push, StrokedRectBecomesAClosedPath) {
  Ops o;
  // Rect::Path takes no op list and so records no segments. The push of the stroke has to record
  // the edges itself, which is why an Aux op is expected and the shape is no longer Rect.
  Stroke{Rect{{0, 0}, {10, 10}}.Path(), 2}.Op().Push(o).Pop();
  EXPECT_EQ(opcodes(o), (std::vector<int>{iops::TypePath, iops::TypeAux, iops::TypeStroke, iops::TypeClip,
                                          iops::TypePopClip}));
  iops::ClipOp clip = lastClip(o);
  EXPECT_EQ(clip.Shape, iops::Path);
  EXPECT_EQ(clip.Bounds, image::Rect(-1, -1, 11, 11));
}

TEST(Shapes, RRectWithoutRadiiIsARect) {
  Ops o;
  UniformRRect(image::Rect(0, 0, 10, 10), 0).Push(o).Pop();
  // One clip op of 19 bytes and one pop byte; a recorded path would make the list longer.
  EXPECT_EQ(o.Internal.Data().size(), 19u + 1u);
  iops::ClipOp clip = lastClip(o);
  EXPECT_EQ(clip.Shape, iops::Rect);
  EXPECT_TRUE(clip.Outline);
}

TEST(Shapes, RRectPathBoundsAndHash) {
  Ops o;
  RRect rr{image::Rect(0, 0, 100, 50), 10, 10, 10, 10};
  PathSpec a = rr.Path(o);
  PathSpec b = UniformRRect(image::Rect(0, 0, 100, 50), 10).Path(o);
  PathSpec c = UniformRRect(image::Rect(0, 0, 100, 50), 11).Path(o);
  EXPECT_EQ(a.bounds, image::Rect(0, 0, 100, 50));
  EXPECT_EQ(a.shape, iops::Path);
  EXPECT_EQ(a.hash, b.hash);
  // Both paths have the same bounds, so the radius alone must change the hash.
  EXPECT_NE(a.hash, c.hash);
  auto segs = segments(o, a);
  ASSERT_EQ(segs.size(), 8u);  // four edges and four corners, no gap: it ends at its start
  EXPECT_EQ(segs[0].cmd, scene::Line({10, 0}, {90, 0}));
  EXPECT_EQ(segs[1].cmd.Op(), scene::OpCubic);
  auto corner = scene::DecodeCubic(segs[1].cmd);
  // The corner's curve leaves the top edge at x = 90, and its first control point lies at about
  // 95.52, short of the rectangle's corner at 100.
  EXPECT_FLOAT_EQ(corner.ctrl0.X, 100 - 0.44771525f * 10);
}

TEST(Shapes, EllipseBoundsHashAndDegenerate) {
  Ops o;
  PathSpec e = Ellipse{{0, 0}, {40, 20}}.Path(o);
  EXPECT_EQ(e.shape, iops::Ellipse);
  EXPECT_EQ(e.bounds, image::Rect(0, 0, 40, 20));
  Ellipse same{{0, 0}, {40, 20}}, taller{{0, 0}, {40, 21}};
  EXPECT_EQ(same.Path(o).hash, e.hash);
  EXPECT_NE(taller.Path(o).hash, e.hash);
  auto segs = segments(o, e);
  ASSERT_EQ(segs.size(), 4u);
  // The first quarter runs from the top's middle to the right side's middle, so the contour goes
  // clockwise on screen.
  EXPECT_EQ(scene::DecodeCubic(segs[0].cmd).from, (f32::Point{20, 0}));
  EXPECT_EQ(scene::DecodeCubic(segs[0].cmd).to, (f32::Point{40, 10}));

  Ops flat;
  // An ellipse of width 0 records no path and clips to an empty rectangle, so nothing is drawn
  // inside it.
  Ellipse{{5, 5}, {5, 30}}.Push(flat).Pop();
  EXPECT_EQ(opcodes(flat), (std::vector<int>{iops::TypeClip, iops::TypePopClip}));
  iops::ClipOp clip = lastClip(flat);
  EXPECT_EQ(clip.Shape, iops::Rect);
  EXPECT_EQ(clip.Bounds, image::Rectangle{});
}

TEST(Shapes, EllipseClipCarriesItsShape) {
  Ops o;
  Ellipse{{0, 0}, {10, 10}}.Push(o).Pop();
  iops::ClipOp clip = lastClip(o);
  EXPECT_EQ(clip.Shape, iops::Ellipse);
  EXPECT_TRUE(clip.Outline);
  EXPECT_EQ(clip.Bounds, image::Rect(0, 0, 10, 10));
}

// The first path holds the list's multi op open, so a second Begin on the same list is refused.
void beginTwice() {
  Ops o;
  Path a, b;
  a.Begin(o);
  b.Begin(o);
}

// A clip is a single op, which may not be written between the segments of an open path.
void opWhilePathOpen() {
  Ops o;
  Path a;
  a.Begin(o);
  Rect{{0, 0}, {1, 1}}.Push(o);
}

void endWithoutBegin() {
  Path p;
  p.End();
}

// End closes the multi op, so a later segment has none to go into.
void segmentAfterEnd() {
  Ops o;
  Path p;
  p.Begin(o);
  p.End();
  p.LineTo({1, 1});
}

// A rectangle without segments can be stroked from its bounds; an ellipse without segments is
// refused.
void strokedEmptyEllipse() {
  Ops o;
  PathSpec empty;
  empty.shape = iops::Ellipse;
  Stroke{empty, 1}.Op().Push(o);
}

// EXPECT_DEATH runs its statement in a child process and matches the text against what that
// process writes to stderr.
TEST(PathDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(beginTwice(), "cannot mix multi ops with single ones");
  EXPECT_DEATH(opWhilePathOpen(), "cannot mix multi ops with single ones");
  EXPECT_DEATH(endWithoutBegin(), "cannot end non multi ops");
  EXPECT_DEATH(segmentAfterEnd(), "cannot use multi ops in single ops");
  EXPECT_DEATH(strokedEmptyEllipse(), "invalid empty path for shape");
  EXPECT_DEATH(Stack{}.Pop(), "unbalanced operation");
}

}  // namespace
}  // namespace ruvo::op::clip
