/*
 * Checks the stroker, the arc transform and the cubic splitter by the geometry of their results,
 * mostly with no stored outlines. Paths are put together as encoded records, stroked with width 2
 * so that the outline lies 1 from the path, and the pieces are then tested for joining up,
 * distance, area and direction. Joints between pieces are compared exactly, while computed
 * positions get a tolerance. Death and NaN cases cover input that has no sensible outline or
 * curve.
 */
#include "ruvo/internal/stroke/stroke.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "base/bytes.h"
#include "ruvo/internal/scene/scene.h"

namespace ruvo::internal::stroke {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Builds path data record by record: bytes 0 to 3 hold the contour number in little-endian order
// and the command starts at byte 4. A second record therefore starts at byte 40 and its command at
// byte 44.
struct PathData {
  std::vector<uint8_t> bytes;

  PathData& add(uint32_t contour, const scene::Command& c) {
    size_t at = bytes.size();
    // Growing comes before any pointer into the buffer is taken, because a resize may move the
    // storage. It also zeroes the new bytes.
    bytes.resize(at + 40);
    base::StoreLE32(&bytes[at], contour);
    scene::EncodeCommand(&bytes[at + 4], c);
    return *this;
  }
  PathData& line(uint32_t contour, Point a, Point b) { return add(contour, scene::Line(a, b)); }
};

double dist(Point a, Point b) { return std::hypot(double(a.X) - b.X, double(a.Y) - b.Y); }

// The bound is strict and a NaN distance fails it too, as NaN is not less than anything.
void expectNear(Point got, Point want, double eps = 1e-4) {
  EXPECT_LT(dist(got, want), eps) << got.String() << " want " << want.String();
}

// The outline of a stroke is a chain: each piece starts where the previous ended.
void expectChained(const StrokeQuads& qs) {
  // Equality is exact, since even a tiny break would leave the outline open. Whether the last
  // piece returns to the first is not tested here; callers check that themselves.
  for (size_t i = 1; i < qs.size(); i++) {
    EXPECT_EQ(qs[i].Quad.From, qs[i - 1].Quad.To) << "break before piece " << i;
  }
  for (const auto& q : qs) EXPECT_EQ(q.Contour, 0u);
}

// A line along +x with half width 1 has its first side at y = -1. Two sides and two caps of 8
// pieces make the minimum of 18; bridges that close rounding gaps may add to that.
TEST(Stroke, LineGetsTwoSidesAndTwoRoundCaps) {
  PathData d;
  d.line(1, {0, 0}, {10, 0});
  StrokeQuads qs = StrokePathCommands({2}, d.bytes);
  expectChained(qs);
  ASSERT_GE(qs.size(), 18u);
  EXPECT_EQ(qs.front().Quad.From, (Point{0, -1}));
  EXPECT_EQ(qs.front().Quad.To, (Point{10, -1}));
  EXPECT_EQ(qs.back().Quad.To, qs.front().Quad.From);

  // The cap around (10, 0): 8 pieces from (10, -1) through (11, 0) to (10, 1).
  for (int k = 1; k <= 8; k++) {
    // The angle runs from straight up on screen: k = 4 gives (11, 0) and k = 8 gives (10, 1).
    float a = kPi / 8 * float(k);
    expectNear(qs[size_t(k)].Quad.To, {10 + std::sin(a), -std::cos(a)});
  }
  // Then back along y = 1 (after a rounding bridge, if any).
  size_t back = 9;
  while (back < qs.size() && qs[back].Quad.To.X > 5) back++;
  // Piece 0 is the first side and pieces 1 to 8 are the cap, so the way back is piece 9, or 10 if
  // a bridge that still ends near x = 10 precedes it.
  ASSERT_LT(back, qs.size());
  expectNear(qs[back].Quad.To, {0, 1});
  EXPECT_LE(back, 10u);
  // The cap around (0, 0): through (-1, 0) back to (0, -1).
  for (int k = 1; k <= 8; k++) {
    float a = kPi / 8 * float(k);
    expectNear(qs[back + size_t(k)].Quad.To, {-std::sin(a), std::cos(a)});
  }
  // At most a closing bridge after that.
  EXPECT_LE(qs.size(), back + 10);
  for (const auto& q : qs) {
    // Whatever lies beyond the line's end must belong to the round cap, a circle of radius 1
    // around (10, 0).
    if (q.Quad.To.X > 10) {
      EXPECT_NEAR(dist(q.Quad.To, {10, 0}), 1, 1e-4);
    }
  }
}

// A gap that leads back to the start must change nothing: neither closing the line nor adding
// pieces, so both outlines are equal element by element.
TEST(Stroke, GapIsNotStroked) {
  PathData d;
  d.line(1, {0, 0}, {10, 0}).add(1, scene::Gap({10, 0}, {0, 0}));
  PathData plain;
  plain.line(1, {0, 0}, {10, 0});
  EXPECT_EQ(StrokePathCommands({2}, d.bytes), StrokePathCommands({2}, plain.bytes));
}

// Distance from p to the quadratic curve, by dense sampling.
double distToQuad(Point p, Point p0, Point p1, Point p2) {
  double best = 1e9;
  for (int i = 0; i <= 4000; i++) {
    float t = float(i) / 4000;
    // The weights are those of a quadratic Bézier curve. At t = 0.5 they are 0.25, 0.5 and 0.25,
    // which for the curve of the next test gives (10, 5).
    Point b = p0.Mul((1 - t) * (1 - t)).Add(p1.Mul(2 * (1 - t) * t)).Add(p2.Mul(t * t));
    best = std::min(best, dist(p, b));
  }
  return best;
}

TEST(Stroke, QuadOutlineStaysHalfTheWidthAway) {
  Point p0{0, 0}, p1{10, 10}, p2{20, 0};
  PathData d;
  d.add(1, scene::Quad(p0, p1, p2));
  StrokeQuads qs = StrokePathCommands({2}, d.bytes);
  expectChained(qs);
  // The curve sets out along (1, 1), and the first side lies on the same hand as for a line:
  // direction (dx, dy) gives the offset (dy, -dx), here (0.707, -0.707).
  expectNear(qs.front().Quad.From, {float(std::sqrt(0.5)), -float(std::sqrt(0.5))});
  EXPECT_EQ(qs.back().Quad.To, qs.front().Quad.From);
  EXPECT_GT(qs.size(), 20u);  // flattened into several pieces per side
  // The looser 0.02 leaves room for the flattening. Testing only To is enough, as the chain and
  // the closing check tie each From to some To.
  for (const auto& q : qs) EXPECT_NEAR(distToQuad(q.Quad.To, p0, p1, p2), 1, 0.02) << q.Quad.To.String();
}

// Shoelace sum over the chords from From to To, ignoring the control points, so it needs a closed
// ring. The sign gives the direction: the corners (0,0), (10,0), (10,10), (0,10) in that order
// give +100, and reversed -100.
double signedArea(const StrokeQuads& ring) {
  double a = 0;
  for (const auto& q : ring) a += double(q.Quad.From.X) * q.Quad.To.Y - double(q.Quad.To.X) * q.Quad.From.Y;
  return a / 2;
}

// Every start corner, clockwise and counter-clockwise on screen: the rings
// and their corners must not depend on where the contour starts or which way
// it runs.
struct SquareCase {
  const char* name;
  int start;  // index into the corners (0,0), (10,0), (10,10), (0,10)
  bool clockwise;
};

// GoogleTest finds this overload by argument type and prints the case's name in failures instead
// of its raw bytes.
void PrintTo(const SquareCase& c, std::ostream* os) { *os << c.name; }

class ClosedSquare : public ::testing::TestWithParam<SquareCase> {};

TEST_P(ClosedSquare, GetsTwoOppositeRingsWithRoundOuterJoinsAtEveryCorner) {
  const Point corners[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  PathData d;
  for (int k = 0; k < 4; k++) {
    // A step of 3 is one step back modulo 4 without a negative index: from corner 0 it visits 0,
    // 3, 2, 1 and returns to 0.
    int step = GetParam().clockwise ? 1 : 3;
    Point a = corners[(GetParam().start + step * k) % 4];
    Point b = corners[(GetParam().start + step * (k + 1)) % 4];
    d.line(1, a, b);
  }
  StrokeQuads qs = StrokePathCommands({2}, d.bytes);
  // The first piece to end where the outline began closes the first ring, and split is the index
  // just after it. Zero means that no ring closed, and a split at the end that the second ring is
  // absent.
  size_t split = 0;
  for (size_t i = 0; i < qs.size(); i++) {
    if (qs[i].Quad.To == qs.front().Quad.From) {
      split = i + 1;
      break;
    }
  }
  ASSERT_GT(split, 0u);
  ASSERT_LT(split, qs.size());
  StrokeQuads first(qs.begin(), qs.begin() + long(split));
  StrokeQuads second(qs.begin() + long(split), qs.end());
  expectChained(first);
  expectChained(second);
  EXPECT_EQ(second.back().Quad.To, second.front().Quad.From);
  EXPECT_LT(signedArea(first) * signedArea(second), 0) << "rings must run in opposite directions";
  // The order of the rings depends on the direction of the path, so they are told apart by the
  // size of their areas.
  const bool firstIsOuter = std::fabs(signedArea(first)) > std::fabs(signedArea(second));
  const StrokeQuads& outer = firstIsOuter ? first : second;
  const StrokeQuads& inner = firstIsOuter ? second : first;

  // Outer ring: every vertex is 1 from the square; the corners are quarter circles.
  auto distToSquare = [](Point p) {
    // Distance to the filled square, which is 0 for points inside; a vertex that strays inwards
    // therefore fails as well.
    double dx = std::max({0.0, -double(p.X), double(p.X) - 10});
    double dy = std::max({0.0, -double(p.Y), double(p.Y) - 10});
    return std::hypot(dx, dy);
  };
  for (const auto& q : outer) EXPECT_NEAR(distToSquare(q.Quad.To), 1, 1e-4) << q.Quad.To.String();
  // 12 × 12 less the four corners that the quarter circles round off.
  EXPECT_NEAR(std::fabs(signedArea(outer)), 144 - (4 - std::numbers::pi), 0.1);
  // Inner ring: straight along the inner offset lines at every corner. A
  // join swept the long way round would put an arc here, covering that
  // corner twice.
  for (const auto& q : inner) {
    Point p = q.Quad.To;
    // The lines are taken as endless, so an offset side that runs past the corner, to (10, 1) for
    // example, still passes.
    bool onLine = std::fabs(p.X - 1) < 1e-4 || std::fabs(p.X - 9) < 1e-4 || std::fabs(p.Y - 1) < 1e-4 ||
                  std::fabs(p.Y - 9) < 1e-4;
    EXPECT_TRUE(onLine) << p.String();
  }
  // Every corner is rounded: some vertex sits on its outward diagonal.
  const float r = float(std::sqrt(0.5));
  // Each point is 1 from its corner, since 0.707 squared twice sums to 1. Finding a vertex there
  // needs an arc that has a joint at its middle, which a plain bevel would lack.
  Point diagonals[] = {{-r, -r}, {10 + r, -r}, {10 + r, 10 + r}, {-r, 10 + r}};
  for (Point want : diagonals) {
    bool found = false;
    for (const auto& q : qs) found = found || dist(q.Quad.To, want) < 1e-4;
    EXPECT_TRUE(found) << want.String();
  }
}

// The names become parts of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stroke, ClosedSquare,
    ::testing::Values(SquareCase{"cw_top_left", 0, true}, SquareCase{"cw_top_right", 1, true},
                      SquareCase{"cw_bottom_right", 2, true}, SquareCase{"cw_bottom_left", 3, true},
                      SquareCase{"ccw_top_left", 0, false}, SquareCase{"ccw_top_right", 1, false},
                      SquareCase{"ccw_bottom_right", 2, false}, SquareCase{"ccw_bottom_left", 3, false}),
    [](const ::testing::TestParamInfo<SquareCase>& info) { return info.param.name; });

TEST(Stroke, RoundingGapsBetweenOutlinesAreBridged) {
  // The first outline ends at (0, -1) and the second starts at (0, gap - 1), so the distance
  // between them is the gap itself. The pair of values encloses the limit below which a connecting
  // piece is added, even across contours.
  for (auto [gap, bridged] : {std::pair{0.005f, true}, std::pair{0.02f, false}}) {
    PathData d;
    d.line(1, {0, 0}, {10, 0}).line(2, {0, gap}, {10, gap});
    StrokeQuads qs = StrokePathCommands({2}, d.bytes);
    bool found = false;
    for (const auto& q : qs) {
      if (q.Quad.From == (Point{0, -1}) && q.Quad.To == (Point{0, gap - 1})) found = true;
    }
    EXPECT_EQ(found, bridged) << gap;
  }
}

TEST(StrokeDeathTest, ReservedCommandIsFatal) {
  scene::Command c;
  c.words[0] = scene::OpFillColor;
  PathData d;
  d.add(1, c);
  EXPECT_DEATH(StrokePathCommands({2}, d.bytes), "unsupported scene command");
}

TEST(ArcTransform, SegmentCounts) {
  // A full turn in 16 segments is one per π/8, so a quarter turn takes 4. The sign of the angle
  // does not matter, and a tiny or zero angle still yields one segment.
  EXPECT_EQ(ArcTransform({1, 0}, {0, 0}, {0, 0}, 2 * kPi).n, 16);
  EXPECT_EQ(ArcTransform({1, 0}, {0, 0}, {0, 0}, 0.1f).n, 1);
  EXPECT_EQ(ArcTransform({1, 0}, {0, 0}, {0, 0}, -kPi / 2).n, 4);
  EXPECT_EQ(ArcTransform({1, 0}, {0, 0}, {0, 0}, 0).n, 1);
}

TEST(ArcTransform, FollowsCircleAndEllipse) {
  // Equal foci make a circle, here of radius 3 around (2, 2). M moves by half a segment, hence 2 *
  // n applications: 8 of them for the quarter turn.
  auto [m, n] = ArcTransform({5, 2}, {2, 2}, {2, 2}, kPi / 2);
  Point p{5, 2};
  for (int i = 0; i < 2 * n; i++) {
    p = m.Transform(p);
    EXPECT_NEAR(dist(p, {2, 2}), 3, 1e-4);
  }
  expectNear(p, {2, 5});  // clockwise on screen: +x towards +y

  // The distances from (0, 4) to the foci are 5 each, so the half axes are 5 and 4, which gives
  // the divisors 25 and 16 below.
  auto e = ArcTransform({0, 4}, {-3, 0}, {3, 0}, kPi);
  p = {0, 4};
  for (int i = 0; i < 2 * e.n; i++) {
    p = e.M.Transform(p);
    EXPECT_NEAR(p.X * p.X / 25 + p.Y * p.Y / 16, 1, 1e-4) << p.String();
  }
}

TEST(ArcTransform, FollowsEllipsesWithDiagonalFoci) {
  for (auto [f1, f2] : {std::pair{Point{-2, 2}, Point{2, -2}}, std::pair{Point{-2, -2}, Point{2, 2}}}) {
    Point start{3, 3};
    // The sum of the distances to both foci is constant on an ellipse, so this check needs no
    // axes. The foci lie on either diagonal to catch a rotation of the wrong sign.
    double sum = dist(start, f1) + dist(start, f2);
    auto [m, n] = ArcTransform(start, f1, f2, kPi);
    Point p = start;
    for (int i = 0; i < 2 * n; i++) {
      p = m.Transform(p);
      EXPECT_NEAR(dist(p, f1) + dist(p, f2), sum, 1e-3) << f1.String() << " " << p.String();
    }
  }
}

TEST(SplitCubic, RaisedQuadraticIsOneQuad) {
  std::vector<QuadSegment> qs;
  // This cubic is a quadratic written with two control points. Either end gives back the same one:
  // (3 * (2, 4) - (0, 0)) / 2 = (3, 6) and (3 * (4, 4) - (6, 0)) / 2 = (3, 6).
  SplitCubic({0, 0}, {2, 4}, {4, 4}, {6, 0}, qs);
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0], (QuadSegment{{0, 0}, {3, 6}, {6, 0}}));
}

TEST(SplitCubic, ApproximatesWithinTolerance) {
  Point p0{0, 0}, c0{100, 100}, c1{0, 100}, p1{100, 0};
  std::vector<QuadSegment> qs;
  SplitCubic(p0, c0, c1, p1, qs);
  EXPECT_GT(qs.size(), 2u);
  EXPECT_EQ(qs.front().From, p0);
  EXPECT_EQ(qs.back().To, p1);
  for (size_t i = 1; i < qs.size(); i++) EXPECT_EQ(qs[i].From, qs[i - 1].To);
  // Each quad's midpoint lies on the cubic within a small multiple of 0.1 (= 0.001 of 100).
  for (const auto& q : qs) {
    // The quadratic's point at t = 0.5, where it is far from both of its ends.
    Point mid = q.From.Mul(0.25f).Add(q.Ctrl.Mul(0.5f)).Add(q.To.Mul(0.25f));
    double best = 1e9;
    for (int i = 0; i <= 20000; i++) {
      float t = float(i) / 20000, u = 1 - t;
      Point b =
          p0.Mul(u * u * u).Add(c0.Mul(3 * u * u * t)).Add(c1.Mul(3 * u * t * t)).Add(p1.Mul(t * t * t));
      best = std::min(best, dist(mid, b));
    }
    EXPECT_LT(best, 0.2);
  }
}

// With a NaN control point no error estimate means anything, yet the splitting must end, and with
// exactly this many pieces.
TEST(SplitCubic, SplittingDepthIsBounded) {
  std::vector<QuadSegment> qs;
  float nan = std::numeric_limits<float>::quiet_NaN();
  SplitCubic({0, 0}, {nan, 1}, {2, 2}, {3, 0}, qs);
  EXPECT_EQ(qs.size(), 33u);
}

TEST(QuadSegment, Transform) {
  QuadSegment q{{1, 0}, {2, 0}, {3, 0}};
  auto t = f32::AffineId().Offset({0, 5});
  EXPECT_EQ(q.Transform(t), (QuadSegment{{1, 5}, {2, 5}, {3, 5}}));
}

}  // namespace
}  // namespace ruvo::internal::stroke
