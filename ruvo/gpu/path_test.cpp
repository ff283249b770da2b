// Path vertices, their splitting and maximum-y pass, the path cache, and the
// batching of stencil draws.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

#include "base/bytes.h"
#include "ruvo/gpu/fakedevice_test.h"
#include "ruvo/gpu/renderer.h"

namespace ruvo::gpu {
namespace {

namespace stroke = ::ruvo::internal::stroke;
using ::testing::ElementsAre;

float f32At(const std::vector<uint8_t>& v, size_t off) {
  return std::bit_cast<float>(base::LoadLE32(&v[off]));
}

struct curve {
  float maxy;
  f32::Point from, ctrl, to;
};
// Reads the first vertex of each curve only, as the other three differ from it just in the corner
// value. The second float is a maximum y only once fillMaxY has run.
std::vector<curve> curves(const std::vector<uint8_t>& v) {
  std::vector<curve> out;
  for (size_t c = 0; c + kCurveBytes <= v.size(); c += kCurveBytes) {
    out.push_back({f32At(v, c + 4),
                   {f32At(v, c + 8), f32At(v, c + 12)},
                   {f32At(v, c + 16), f32At(v, c + 20)},
                   {f32At(v, c + 24), f32At(v, c + 28)}});
  }
  return out;
}

TEST(PathTest, EncodeQuadWritesFourCorners) {
  std::vector<uint8_t> b(kCurveBytes);
  encodeQuadTo(b, 7, {1, 2}, {3, 4}, {5, 6});
  const float corners[4] = {0.5f, 0.75f, 0.0f, 0.25f};
  for (int i = 0; i < 4; i++) {
    size_t v = size_t(i) * vertStride;
    EXPECT_EQ(f32At(b, v), corners[i]);
    // Still the integer contour here, since fillMaxY has not been applied.
    EXPECT_EQ(base::LoadLE32(&b[v + 4]), 7u);
    EXPECT_EQ(f32At(b, v + 8), 1);
    EXPECT_EQ(f32At(b, v + 28), 6);
  }
  // One byte short of a curve is enough to end the program before anything is written.
  std::vector<uint8_t> small(kCurveBytes - 1);
  EXPECT_DEATH(encodeQuadTo(small, 0, {}, {}, {}), "out of range");
}

TEST(PathTest, SplitsAtTheXExtremumOnly) {
  struct Case {
    const char* name;
    stroke::QuadSegment q;
    size_t curves;
    FRectangle bounds;
  };
  const Case cases[] = {
      {"x extremum", {{0, 0}, {2, 1}, {0, 2}}, 2, {{0, 0}, {1, 2}}},
      {"monotonic", {{0, 0}, {1, 1}, {2, 2}}, 1, {{0, 0}, {2, 2}}},
      // A y extremum widens the bounds but does not split.
      {"y extremum", {{0, 0}, {1, 2}, {2, 0}}, 1, {{0, 0}, {2, 1}}},
  };
  for (const auto& c : cases) {
    drawOps d;
    // splitAndEncode only ever widens the bounds, so they must start inverted; buildVerts does
    // this for its callers.
    d.qs.bounds = {{1e30f, 1e30f}, {-1e30f, -1e30f}};
    d.qs.splitAndEncode(c.q);
    auto cs = curves(d.vertCache);
    EXPECT_EQ(cs.size(), c.curves) << c.name;
    EXPECT_EQ(d.qs.bounds, c.bounds) << c.name;
    if (c.curves == 2) {
      // The split falls at t = 0.5, halfway along x 0, 2, 0 and y 0, 1, 2.
      EXPECT_EQ(cs[0].to, (f32::Point{1, 1})) << c.name;
    }
  }
}

TEST(PathTest, FillMaxYPerContourRun) {
  std::vector<uint8_t> v(4 * kCurveBytes);
  // Contours 5, 5, 6, 5: three runs.
  const uint32_t contours[] = {5, 5, 6, 5};
  const float ys[] = {1, 9, 4, 2};
  for (size_t i = 0; i < 4; i++) {
    // The end points have y = 0, so each maximum can come from the control point alone.
    encodeQuadTo(std::span<uint8_t>(v).subspan(i * kCurveBytes), contours[i], {0, 0}, {1, ys[i]}, {2, 0});
  }
  fillMaxY(v);
  auto cs = curves(v);
  EXPECT_EQ(cs[0].maxy, 9);
  EXPECT_EQ(cs[1].maxy, 9);
  // The last 5 is not joined to the first two across contour 6, so its maximum stays 2 and not 9.
  EXPECT_EQ(cs[2].maxy, 4);
  EXPECT_EQ(cs[3].maxy, 2);
}

TEST(PathTest, BuildVertsOfLinesStrokesAndNothing) {
  // One contour, a closed triangle of lines (40-byte records).
  std::vector<uint8_t> path;
  auto line = [&](f32::Point a, f32::Point b) {
    size_t at = path.size();
    path.resize(at + 40);
    // Writes records in the layout the decoder reads: the contour number, then the command.
    base::StoreLE32(&path[at], 1);
    iops::EncodeCommand(std::span<uint8_t>(path).subspan(at + 4), ::ruvo::internal::scene::Line(a, b));
  };
  line({0, 0}, {10, 0});
  line({10, 0}, {0, 10});
  line({0, 10}, {0, 0});
  drawOps d;
  auto [verts, fb] = d.buildVerts(path, f32::AffineId().Offset({2, 3}), true, 0);
  auto cs = curves(d.vertCache);
  ASSERT_EQ(cs.size(), 3u);
  // A line's control point is its midpoint; the transform is applied.
  EXPECT_EQ(cs[0].ctrl, (f32::Point{7, 3}));
  // The first line is flat at y = 3 after the offset, yet it takes 13 from the triangle's lowest
  // corner, (0, 10) moved by 3, because all three lines share a contour.
  EXPECT_EQ(cs[0].maxy, 13);
  EXPECT_EQ(fb, (FRectangle{{2, 3}, {12, 13}}));
  EXPECT_EQ(verts.len, 3u * kCurveBytes);

  // The outline starts at x = 0, so a stroke of width 2 around it must reach negative x.
  auto [sv, sb] = d.buildVerts(path, {}, false, 2);
  EXPECT_GT(sv.len, 0u);
  EXPECT_LT(sb.Min.X, 0);  // the stroke reaches outside the outline

  auto [nv, nb] = d.buildVerts(path, {}, false, 0);
  EXPECT_EQ(nv.len, 0u);
  // With no curve added the bounds remain infinite and inverted, which has to round to an empty
  // rectangle.
  EXPECT_TRUE(nb.Round().Empty());
}

// Keys that differ in pc and nothing else.
opKey keyAt(uint32_t pc) {
  opKey k;
  k.Key.pc = pc;
  return k;
}

TEST(PathCacheTest, EntriesLiveWhileUsed) {
  fake::Device dev;
  opCache c;
  opCacheValue v;
  // Bounds only, then looked up in the same frame: bounds, no buffer.
  c.put(keyAt(1), image::Rect(0, 0, 5, 5));
  ASSERT_TRUE(c.get(keyAt(1), &v));
  EXPECT_EQ(v.bounds, image::Rect(0, 0, 5, 5));
  EXPECT_EQ(v.data.data, nullptr);
  std::vector<uint8_t> verts(kCurveBytes);
  c.put(keyAt(1), image::Rect(0, 0, 5, 5), buildPath(&dev, verts));
  // Storing an entry marks it as used, so the first sweep keeps it and merely clears the mark.
  c.frame();
  EXPECT_EQ(dev.live, 1);
  // Not used in the next frame: released at its end.
  c.frame();
  EXPECT_EQ(dev.live, 0);
  EXPECT_FALSE(c.get(keyAt(1), &v));
  // A key stored again lands in the freed slot and survives later sweeps.
  c.put(keyAt(2), {}, buildPath(&dev, verts));
  c.put(keyAt(1), {}, buildPath(&dev, verts));
  c.frame();
  // These lookups are what carry both entries through the next sweep, besides checking that they
  // are there.
  EXPECT_TRUE(c.get(keyAt(1), &v));
  EXPECT_TRUE(c.get(keyAt(2), &v));
  c.frame();
  EXPECT_TRUE(c.get(keyAt(1), &v));
  EXPECT_TRUE(c.get(keyAt(2), &v));
  // Storing again under a key releases the buffer it held, once.
  c.put(keyAt(1), {}, buildPath(&dev, verts));
  // Two and not three: the buffer that key 1 held before went when its slot was refilled.
  EXPECT_EQ(dev.live, 2);
  // Storing without a buffer also drops the old one, leaving only key 2's alive.
  c.put(keyAt(1), image::Rect(0, 0, 1, 1));
  EXPECT_EQ(dev.live, 1);
  ASSERT_TRUE(c.get(keyAt(1), &v));
  EXPECT_EQ(v.data.data, nullptr);
  c.release();
  EXPECT_EQ(dev.live, 0);
  EXPECT_EQ(c.size(), 0u);
}

TEST(StencilTest, LongPathsAreDrawnInBatches) {
  fake::Device dev;
  dev.logAll = true;
  stenciler st(&dev);
  // Forgets what the constructor logged, so that only the stencil calls remain.
  dev.log.clear();
  fake::Buffer buf;
  buf.dev = &dev;
  buf.name = "path";
  // The length is given in vertices: 25000 curves of four. A batch holds 10000 curves, so the
  // draws cover 10000, 10000 and 5000 curves with six indices each, and each vertex offset
  // advances by 10000 × 128 = 1280000 bytes.
  st.stencilPath(image::Rect(0, 0, 10, 10), {}, {}, {25000 * 4, &buf});
  std::vector<std::string> draws;
  for (const auto& l : dev.log) {
    if (l.starts_with("Draw") || l.starts_with("BindVertex")) draws.push_back(l);
  }
  EXPECT_THAT(draws,
              ElementsAre("BindVertexBuffer path 0", "DrawElements 0 60000", "BindVertexBuffer path 1280000",
                          "DrawElements 0 60000", "BindVertexBuffer path 2560000", "DrawElements 0 30000"));
  st.release();
  EXPECT_EQ(dev.live, 0);
}

}  // namespace
}  // namespace ruvo::gpu
