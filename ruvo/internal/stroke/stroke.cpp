/*
 * Turns a stored path into the outline of its stroke, made of quadratic curves. StrokePathCommands
 * decodes the records into quads, splits them by contour number and offsets each contour by half
 * the width to both sides, with round joins between pieces. A closed contour gives two rings,
 * which are emitted in opposite directions; an open one gives a single ring with round caps. The
 * curve under construction is a list whose last end point acts as the pen, so the helpers that
 * draw from the pen need a list that is not empty.
 */
#include "ruvo/internal/stroke/stroke.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/bytes.h"
#include "ruvo/internal/f32/f32.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/internal/scene/scene.h"

namespace ruvo::internal::stroke {
namespace {

using f32::Affine2D;

// A record is a 4-byte contour number followed by a 36-byte command, 40 bytes in all.
constexpr size_t kRecordSize = 4 + scene::CommandSize;
// Largest sweep of one quadratic arc segment: 22.5 degrees.
constexpr float kArcStep = 0.3926991f;
// Gaps below this between consecutive pieces are rounding, and get bridged.
constexpr double kBridgeGap = 0.01;
constexpr float kFlatness = 0.01f;
constexpr int kMaxCubicSplits = 32;

struct strokeState {
  Point p0, p1;  // start and end
  Point n0, n1;  // offset normals at start and end, of length half the width
  float r0, r1;  // signed radius of curvature at start and end
  Point ctl;     // control point
};

Point lerp(Point a, Point b, float t) { return a.Mul(1 - t).Add(b.Mul(t)); }

double dist(Point a, Point b) {
  return std::hypot(static_cast<double>(a.X) - static_cast<double>(b.X),
                    static_cast<double>(a.Y) - static_cast<double>(b.Y));
}

Point pen(const StrokeQuads& qs) { return qs.back().Quad.To; }

// A line as a quad, with the control point halfway between the ends.
StrokeQuad straight(Point from, Point to) { return {0, {from, from.Add(to).Mul(0.5f), to}}; }

void lineTo(StrokeQuads& qs, Point pt) { qs.push_back(straight(pen(qs), pt)); }

void closeQuads(StrokeQuads& qs) {
  Point start = qs.front().Quad.From;
  if (pen(qs) != start) lineTo(qs, start);
}

void arc(StrokeQuads& qs, Point f1, Point f2, float angle) {
  Point p = pen(qs);
  // The foci arrive relative to the pen.
  auto [m, n] = ArcTransform(p, f1.Add(p), f2.Add(p), angle);
  for (int i = 0; i < n; i++) {
    Point p0 = pen(qs);
    Point p1 = m.Transform(p0);
    Point p2 = m.Transform(p1);
    // Puts the middle of the quad on the arc: at t = 0.5 a quad is (p0 + 2 * ctl + p2) / 4, which
    // with this control point comes out as p1.
    Point ctl = p1.Mul(2).Sub(p0.Add(p2).Mul(0.5f));
    qs.push_back({0, {p0, ctl, p2}});
  }
}

void arcAround(StrokeQuads& qs, Point centre, float angle) {
  Point rel = centre.Sub(pen(qs));
  // With both foci at the centre the ellipse is a circle whose radius is the distance from the
  // pen.
  arc(qs, rel, rel, angle);
}

void reverse(StrokeQuads& qs) {
  std::reverse(qs.begin(), qs.end());
  // Reversing the order alone would leave each quad pointing forwards, so the ends are swapped
  // too. The control point serves both directions.
  for (auto& q : qs) std::swap(q.Quad.From, q.Quad.To);
}

// Appends ps to qs, bridging a rounding gap between them.
void appendQuads(StrokeQuads& qs, const StrokeQuads& ps) {
  if (ps.empty()) return;
  if (!qs.empty()) {
    Point p = pen(qs);
    Point first = ps.front().Quad.From;
    // Larger gaps stay open, as they do between two separate rings in one list.
    if (p != first && dist(p, first) < kBridgeGap) qs.push_back(straight(p, first));
  }
  qs.insert(qs.end(), ps.begin(), ps.end());
}

// Scales p to length |l| and turns it round when l is negative: (3, 4) with l = 10 gives (6, 8). A
// zero vector or a zero length gives the zero point, which avoids dividing by zero.
Point normPt(Point p, float l) {
  if (p == Point{} || l == 0) return {};
  float al = std::fabs(l);
  bool axisAligned = (p.X == 0 && std::fabs(p.Y) == al) || (p.Y == 0 && std::fabs(p.X) == al);
  double length = std::hypot(static_cast<double>(p.X), static_cast<double>(p.Y));
  // A vector that already has the wanted length is returned without scaling, so its coordinates
  // pick up no rounding.
  if (axisAligned || std::fabs(length - static_cast<double>(l)) < 1e-10) {
    return l < 0 ? Point{-p.X, -p.Y} : p;
  }
  return p.Mul(static_cast<float>(static_cast<double>(l) / length));
}

Point strokePathNorm(Point p0, Point p1, Point p2, float t, float d) {
  Point v;
  if (t == 0) {
    v = p1.Sub(p0);
  } else if (t == 1) {
    v = p2.Sub(p1);
  } else {
    fatal::Fatal("impossible");
  }
  if (v == Point{}) return {};
  // The tangent turned by a quarter: direction (1, 0) with d = 2 gives (0, -2), and d = -2 gives
  // the opposite side. A control point that coincides with the end point leaves no tangent and
  // gives a zero offset.
  return normPt({v.Y, -v.X}, d);
}

float strokePathCurv(Point p0, Point ctl, Point p2, float t) {
  Point d1 = ctl.Sub(p0).Mul(2 * (1 - t)).Add(p2.Sub(ctl).Mul(2 * t));
  Point d2 = p2.Sub(ctl.Mul(2)).Add(p0).Mul(2);
  double cross = static_cast<double>(d1.X * d2.Y - d1.Y * d2.X);
  // The radius is |d1|^3 divided by the cross product of the first and second derivatives. Where
  // the curve is straight that product vanishes, and NaN stands for no radius.
  if (std::fabs(cross) < 1e-10) return std::numeric_limits<float>::quiet_NaN();
  double sq = static_cast<double>(d1.X * d1.X + d1.Y * d1.Y);
  return static_cast<float>(std::pow(sq, 1.5) / cross);
}

// One piece of a flattened offset curve, as a straight quad that starts where
// the previous piece ended.
void addLine(StrokeQuads& qs, Point p0, Point ctrl, Point p1, float d) {
  // The first piece starts on the offset normal. Later ones start at the pen, so no gaps open
  // between pieces.
  Point start = qs.empty() ? p0.Add(strokePathNorm(p0, ctrl, p1, 0, d)) : pen(qs);
  Point end = p1.Add(strokePathNorm(p0, ctrl, p1, 1, d));
  qs.push_back(straight(start, end));
}

// Cuts the curve into pieces from the front. Each round picks the parameter t up to which a
// straight piece is close enough, emits it, and goes on with the rest of the curve as a quad of
// its own.
void flattenQuadBezier(StrokeQuads& qs, Point p0, Point p1, Point p2, float d, float flatness) {
  for (;;) {
    double den = dist(p1, p0);
    float s2 = (p2.X - p0.X) * (p1.Y - p0.Y) - (p2.Y - p0.Y) * (p1.X - p0.X);
    // Zero when the three points lie on one line or p1 equals p0. The rest then goes out as one
    // piece, and the division below is avoided.
    if (static_cast<double>(s2) * den == 0) break;
    // s2 / den is the distance of p2 from the line through p0 and p1. With a distance of 1 and a
    // flatness of 0.01, t = 2 * sqrt(0.01 / 3), about 0.115.
    float t = 2 * static_cast<float>(std::sqrt(static_cast<double>(flatness) / 3 /
                                               std::fabs(static_cast<double>(s2) / den)));
    if (t >= 1) break;
    Point bt = p0.Mul((1 - t) * (1 - t)).Add(p1.Mul(2 * (1 - t) * t)).Add(p2.Mul(t * t));
    addLine(qs, p0, lerp(p0, p1, t), bt, d);
    p1 = lerp(p1, p2, t);
    p0 = bt;
  }
  addLine(qs, p0, p1, p2, d);
}

void strokePathRoundJoin(StrokeQuads& rhs, StrokeQuads& lhs, Point pivot, Point a, Point b) {
  Point rp = pivot.Add(b);
  Point lp = pivot.Sub(b);
  double angle = std::atan2(static_cast<double>(b.Y), static_cast<double>(b.X)) -
                 std::atan2(static_cast<double>(a.Y), static_cast<double>(a.X));
  // The turn between the normals, the short way round. Unreduced, a turn
  // across atan2's cut at ±pi (which a normal of (-w, -0) reaches) became a
  // three-quarter arc swept the wrong way on the inner ring, and coverage was
  // counted twice at that one corner of every closed shape.
  if (angle > std::numbers::pi) {
    angle -= 2 * std::numbers::pi;
  } else if (angle <= -std::numbers::pi) {
    angle += 2 * std::numbers::pi;
  }
  if (angle <= 0) {
    // The outer side of the turn gets the arc and the inner side a plain line. The short line
    // after the arc lands exactly on the next offset point, whatever the arc's rounding.
    arcAround(lhs, pivot, static_cast<float>(angle));
    lineTo(lhs, lp);
    lineTo(rhs, rp);
  } else {
    arcAround(rhs, pivot, static_cast<float>(angle));
    lineTo(rhs, rp);
    lineTo(lhs, lp);
  }
}

// A half turn about the end point takes the pen from one side of the stroke to the other.
void strokePathRoundCap(StrokeQuads& qs, Point pivot) { arcAround(qs, pivot, std::numbers::pi_v<float>); }

bool ccw(const StrokeQuads& qs) {
  float area = 0;
  for (size_t i = 1; i < qs.size(); i++) {
    Point a = qs[i - 1].Quad.To, b = qs[i].Quad.To;
    // The sign of this sum gives the direction of the contour. Control points play no part, and a
    // sum of zero counts as true.
    area += (b.X - a.X) * (b.Y + a.Y);
  }
  return area <= 0;
}

// Offsets one contour, which must not be empty, by hw to both sides. A closed contour returns two
// rings; an open one returns its whole outline first and an empty second list, by which the caller
// tells the two cases apart.
std::pair<StrokeQuads, StrokeQuads> offset(const StrokeQuads& qs, float hw) {
  bool closed = qs.front().Quad.From == qs.back().Quad.To;
  std::vector<strokeState> states;
  states.reserve(qs.size());
  for (const auto& q : qs) {
    Point p0 = q.Quad.From, ctl = q.Quad.Ctrl, p2 = q.Quad.To;
    states.push_back({p0, p2, strokePathNorm(p0, ctl, p2, 0, hw), strokePathNorm(p0, ctl, p2, 1, hw),
                      strokePathCurv(p0, ctl, p2, 0), strokePathCurv(p0, ctl, p2, 1), ctl});
  }
  StrokeQuads rhs, lhs, piece;
  for (size_t i = 0; i < states.size(); i++) {
    const strokeState& s = states[i];
    piece.clear();
    flattenQuadBezier(piece, s.p0, s.ctl, s.p1, hw, kFlatness);
    appendQuads(rhs, piece);
    piece.clear();
    flattenQuadBezier(piece, s.p0, s.ctl, s.p1, -hw, kFlatness);
    appendQuads(lhs, piece);

    const strokeState* next = nullptr;
    if (i + 1 < states.size()) {
      next = &states[i + 1];
    } else if (closed) {
      // In a closed contour the last piece joins back to the first. In an open one it has no
      // successor and gets a cap further down.
      next = &states[0];
    }
    if (next != nullptr && next->n0 != s.n1) strokePathRoundJoin(rhs, lhs, s.p1, s.n1, next->n0);
  }
  if (closed) {
    closeQuads(rhs);
    closeQuads(lhs);
    return {std::move(rhs), std::move(lhs)};
  }
  // The outline runs forwards along one side, round the end cap, back along the other side and
  // round the start cap. The second side must therefore be reversed before it is appended.
  reverse(lhs);
  strokePathRoundCap(rhs, states.back().p1);
  appendQuads(rhs, lhs);
  strokePathRoundCap(rhs, states.front().p0);
  closeQuads(rhs);
  return {std::move(rhs), StrokeQuads()};
}

StrokeQuads decodeToStrokeQuads(std::span<const uint8_t> data) {
  StrokeQuads quads;
  quads.reserve(2 * data.size() / kRecordSize);
  std::vector<QuadSegment> scratch;
  scratch.reserve(10);
  // Stops before a trailing part that is shorter than a record.
  for (size_t at = 0; at + kRecordSize <= data.size(); at += kRecordSize) {
    uint32_t contour = base::LoadLE32(&data[at]);
    scene::Command cmd = scene::DecodeCommand(&data[at + 4]);
    switch (cmd.Op()) {
      case scene::OpLine: {
        auto [from, to] = scene::DecodeLine(cmd);
        quads.push_back({contour, {from, from.Add(to).Mul(0.5f), to}});
        break;
      }
      case scene::OpGap:
        break;
      case scene::OpQuad: {
        auto [from, ctrl, to] = scene::DecodeQuad(cmd);
        quads.push_back({contour, {from, ctrl, to}});
        break;
      }
      case scene::OpCubic: {
        auto [from, ctrl0, ctrl1, to] = scene::DecodeCubic(cmd);
        // SplitCubic empties and refills scratch on each call, so its quads are copied out before
        // the next cubic is read.
        for (const auto& q : SplitCubic(from, ctrl0, ctrl1, to, scratch)) quads.push_back({contour, q});
        break;
      }
      default:
        fatal::Fatal("unsupported scene command");
    }
  }
  return quads;
}

std::vector<StrokeQuads> split(const StrokeQuads& qs) {
  std::vector<StrokeQuads> groups;
  uint32_t contour = 0;
  for (const auto& q : qs) {
    // A new group starts whenever the number changes, so numbers 1, 1, 2, 1 give three groups. The
    // test for an empty list lets a first contour numbered 0 open its group.
    if (groups.empty() || q.Contour != contour) {
      contour = q.Contour;
      groups.emplace_back();
    }
    groups.back().push_back(q);
  }
  return groups;
}

// Replaces the cubic by one quad if that is close enough, and otherwise halves it and treats both
// halves. The number of splits so far is passed in and returned, so the limit of 32 holds for the
// whole cubic, not for the depth: at most 33 quads come out.
int approxCubeTo(std::vector<QuadSegment>& quads, int splits, float maxDistSq, Point from, Point ctrl0,
                 Point ctrl1, Point to) {
  Point q0 = ctrl0.Mul(3).Sub(from);
  Point q1 = ctrl1.Mul(3).Sub(to);
  Point c = q0.Add(q1).Mul(0.25f);
  Point dq = q0.Sub(q1);
  // Squared distance between the cubic and the quad with control point c: (sqrt(3) / 36 * |dq|)^2,
  // where 36^2 = 1296. Comparing squares saves the root.
  float distSq = (dq.X * dq.X + dq.Y * dq.Y) * 3 / 1296;
  if (splits >= kMaxCubicSplits || maxDistSq >= distSq) {
    quads.push_back({from, c, to});
    return splits;
  }
  auto mid = [](Point a, Point b) { return a.Add(b.Sub(a).Mul(0.5f)); };
  // Halves the cubic by repeated midpoints. Both halves use the same m, so they meet exactly.
  Point c0 = mid(from, ctrl0), c1 = mid(ctrl0, ctrl1), c2 = mid(ctrl1, to);
  Point c01 = mid(c0, c1), c12 = mid(c1, c2);
  Point m = mid(c01, c12);
  splits = approxCubeTo(quads, splits + 1, maxDistSq, from, c0, c01, m);
  return approxCubeTo(quads, splits, maxDistSq, m, c12, c2, to);
}

}  // namespace

QuadSegment QuadSegment::Transform(const f32::Affine2D& t) const {
  return {t.Transform(From), t.Transform(Ctrl), t.Transform(To)};
}

StrokeQuads StrokePathCommands(StrokeStyle style, std::span<const uint8_t> pathData) {
  float hw = 0.5f * style.Width;
  StrokeQuads out;
  for (const auto& group : split(decodeToStrokeQuads(pathData))) {
    auto [rhs, lhs] = offset(group, hw);
    if (lhs.empty()) {
      // Two rings must run in opposite directions so that their windings cancel inside the inner
      // one. Both come from offset in the direction of the path, so one of them is reversed; the
      // contour's own direction decides which.
      appendQuads(out, rhs);
    } else if (ccw(group)) {
      appendQuads(out, rhs);
      reverse(lhs);
      appendQuads(out, lhs);
    } else {
      appendQuads(out, lhs);
      reverse(rhs);
      appendQuads(out, rhs);
    }
  }
  return out;
}

ArcSteps ArcTransform(Point p, Point f1, Point f2, float angle) {
  // An angle of 1 needs ceil(1 / 0.3927) = 3 steps. A zero angle still gives one step, so the
  // division by n below holds.
  double steps = std::ceil(static_cast<double>(std::fabs(angle / kArcStep)));
  int n = steps > 0 ? static_cast<int>(steps) : 1;

  double rx, ry, alpha;
  if (f1 == f2) {
    rx = ry = dist(f1, p);
    alpha = 0;
  } else {
    // The distances from a point of an ellipse to its foci add up to 2a. With foci (-3, 0) and (3,
    // 0) and p = (0, 4), a = 5, c = 3 and b = 4.
    double a = (dist(f1, p) + dist(f2, p)) / 2;
    double c = dist(f1, f2) / 2;
    double b = std::sqrt(a * a - c * c);
    rx = std::max(a, b);
    ry = std::min(a, b);
    if (f1.X == f2.X) {
      alpha = f1.Y < f2.Y ? -std::numbers::pi / 2 : std::numbers::pi / 2;
    } else {
      double dx = static_cast<double>(f2.X) - static_cast<double>(f1.X);
      double dy = static_cast<double>(f2.Y) - static_cast<double>(f1.Y);
      alpha = std::numbers::pi / 2 - std::asin((std::fabs(dx) / 2) / c);
      // The major axis falls when the foci's x and y differences have
      // opposite signs; without this the ellipse would be mirrored.
      if (dx * dy < 0) alpha = -alpha;
    }
  }
  Point centre = f1.Add(f2).Mul(0.5f);
  // Maps the ellipse to the unit circle round the origin. There a step is a plain rotation, which
  // the inverse carries back to the ellipse.
  Affine2D T = f32::AffineId()
                   .Offset(Point{} - centre)
                   .Rotate({}, static_cast<float>(-alpha))
                   .Scale({}, {static_cast<float>(1 / rx), static_cast<float>(1 / ry)});
  // Half a step, because arc applies the transform twice per quad, once for the middle point and
  // once for the end.
  Affine2D R = f32::AffineId().Rotate({}, 0.5f * (angle / static_cast<float>(n)));
  return {T.Invert().Mul(R).Mul(T), n};
}

std::vector<QuadSegment>& SplitCubic(Point from, Point ctrl0, Point ctrl1, Point to,
                                     std::vector<QuadSegment>& quads) {
  quads.clear();
  // Canon puts the corners in order, since the points of a curve may run in any direction.
  f32::Rectangle hull = f32::Rectangle{from, ctrl0}.Canon().Union(f32::Rectangle{ctrl1, to}.Canon());
  // The tolerance is a thousandth of the longer side of the box round all four points: a box of
  // 100 by 40 allows 0.1, passed on squared as 0.01.
  float l = 0.001f * std::max(hull.Dy(), hull.Dx());
  approxCubeTo(quads, 0, l * l, from, ctrl0, ctrl1, to);
  return quads;
}

}  // namespace ruvo::internal::stroke
