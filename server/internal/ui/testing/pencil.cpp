#include "server/internal/ui/testing/pencil.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include "ruvo/io/event/event.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/testing/shapes.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
namespace material = ruvo::widget::material;
using PointF = ruvo::f32::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// Pixels of a gauge's body.
constexpr float kGaugeRadius = 4;
constexpr float kThin = 0.5f;
constexpr float kOutline = 1;
constexpr float kCentreDot = 2.5f;
constexpr double kRollArrow = 0.82;
// Degrees of lean under which the pen counts as upright.
constexpr double kUprightLean = 0.5;
// dp: the least dot spacing, in pixels, and the least dot radius.
constexpr int kMinDotSpacing = 4;
constexpr float kMinDotRadius = 0.5f;
// The pen mark's radius and the shadow's proportions, relative to R.
constexpr float kMarkShare = 0.1f;
constexpr double kTipShare = 2.55;
constexpr double kBodyShare = 11;
constexpr double kHalfWidthShare = 0.6;
constexpr float kMinTrailWidth = 3;

double pencilSeconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

void strokeRRect(ruvo::op::Ops& o, float w, float h, float r, float width, Color c) {
  clip::Path p;
  p.Begin(o);
  roundRect(p, 0, 0, w, h, r);
  strokeFill(o, p.End(), width, c);
}

void strokeLines(ruvo::op::Ops& o, std::initializer_list<std::pair<PointF, PointF>> lines, float width,
                 Color c) {
  clip::Path p;
  p.Begin(o);
  for (const auto& [a, b] : lines) {
    p.MoveTo(a);
    p.LineTo(b);
  }
  strokeFill(o, p.End(), width, c);
}

std::vector<chartReading> one(std::string label, std::string value) {
  return {chartReading{std::move(label), std::move(value)}};
}

}  // namespace

// ---- gauges ----

float clampUnit(float v) { return std::clamp(v, 0.0f, 1.0f); }
double rollAngle(float rotation) { return -static_cast<double>(rotation) * std::numbers::pi / 180; }
double planeCoord(float v) { return 50.0 * v + 50; }

instrument pressureBar::instrument() const {
  ui::instrument in;
  in.Theme = Theme;
  in.Label = "Pressure";
  in.Size = Size;
  in.Body = [self = *this](const layout::Context& gtx) { self.draw(gtx); };
  in.Readings = {one("", formatFixed0(100.0 * clampUnit(Pressure)) + "%")};
  return in;
}

void pressureBar::draw(const layout::Context& gtx) const {
  const Palette& p = Theme->Palette;
  ruvo::op::Ops& o = *gtx.Ops;
  const auto W = static_cast<float>(Size.X), H = static_cast<float>(Size.Y);
  clip::Path grid;
  grid.Begin(o);
  for (double f : chartGridFracs) {
    const auto y = static_cast<float>((1 - f) * H);
    grid.MoveTo({0, y});
    grid.LineTo({W, y});
  }
  strokeFill(o, grid.End(), kThin, p.Separator);
  const int h = static_cast<int>(clampUnit(Pressure) * H);
  if (h > 0) {
    clip::Path bar;
    bar.Begin(o);
    roundRect(bar, 0, 0, W, H, kGaugeRadius);
    clip::Stack c = clip::Outline{bar.End()}.Op().Push(o);
    paint::FillShape(o, p.Primary, clip::Rect{{0, Size.Y - h}, {Size.X, Size.Y}}.Op());
    c.Pop();
  }
  strokeRRect(o, W, H, kGaugeRadius, kOutline, p.Separator);
}

instrument rollDial::instrument() const {
  ui::instrument in;
  in.Theme = Theme;
  in.Label = "Barrel roll";
  in.Size = Size;
  in.Body = [self = *this](const layout::Context& gtx) { self.draw(gtx); };
  in.Readings = {one("", formatFixed0(Rotation) + "°")};
  return in;
}

void rollDial::draw(const layout::Context& gtx) const {
  const Palette& p = Theme->Palette;
  ruvo::op::Ops& o = *gtx.Ops;
  const PointF c{static_cast<float>(Size.X) / 2, static_cast<float>(Size.Y) / 2};
  const float R = static_cast<float>(std::min(Size.X, Size.Y)) / 2 - 1;
  strokeCircle(o, p.Separator, c, R, kOutline);
  drawGaugeArrow(o, p.Primary, c.X, c.Y, rollAngle(Rotation), static_cast<float>(kRollArrow * R));
  fillDot(o, p.TextSecondary, c, kCentreDot);
}

instrument tiltPlane::instrument() const {
  const PointF v = tiltVector(TiltX, TiltY);
  const auto [lean, azimuth] = tiltAngles(TiltX, TiltY);
  ui::instrument in;
  in.Theme = Theme;
  in.Label = "Tilt";
  in.Size = Size;
  in.Body = [self = *this](const layout::Context& gtx) { self.draw(gtx); };
  in.Readings = {{{"X", formatFixed0(planeCoord(v.X))}, {"Y", formatFixed0(planeCoord(v.Y))}},
                 one("Angle", formatFixed0(azimuth) + "°"),
                 one("Held", std::string(leanWord(lean)))};
  return in;
}

void tiltPlane::draw(const layout::Context& gtx) const {
  const Palette& p = Theme->Palette;
  ruvo::op::Ops& o = *gtx.Ops;
  const auto W = static_cast<float>(Size.X), H = static_cast<float>(Size.Y);
  const PointF c{W / 2, H / 2};
  const float R = std::min(W, H) / 2 - 1;
  strokeLines(o, {{{0, H / 2}, {W, H / 2}}, {{W / 2, 0}, {W / 2, H}}}, kThin, p.Separator);
  strokeCircle(o, p.Separator, c, R, kThin);
  const auto [lean, azimuth] = tiltAngles(TiltX, TiltY);
  if (lean > kUprightLean) {
    const PointF v = tiltVector(TiltX, TiltY);
    const auto len = static_cast<float>(std::hypot(v.X, v.Y) * R);
    drawGaugeArrow(o, p.Primary, c.X, c.Y, azimuth * std::numbers::pi / 180, len);
  }
  fillDot(o, p.TextSecondary, c, kCentreDot);
  strokeRRect(o, W, H, kGaugeRadius, kOutline, p.Separator);
}

bandItem gaugeItem(const layout::Context& gtx, float widthDp,
                   std::function<instrument(ruvo::image::Point)> build) {
  return {gtx.Dp(Dp(widthDp)), std::move(build)};
}

// ---- trail ----

double trailAlpha(base::WallTime now, base::WallTime t) {
  const double remaining = 1 - pencilSeconds(now - t) / pencilSeconds(pencilTrailWindow);
  if (remaining <= 0) return 0;
  if (remaining >= trailOpaqueShare) return 1;
  return remaining / trailOpaqueShare;
}

uint8_t quantizeU8(double v, int step) {
  const auto whole = static_cast<int>(std::floor(v));
  return static_cast<uint8_t>(std::clamp(whole - whole % step, 0, 255));
}

float quantizeF32(float v, float step) { return std::floor(v / step) * step; }

uint8_t trailHue(int i, int n) {
  return static_cast<uint8_t>(static_cast<int>(static_cast<double>(i) / n * trailHueSteps * trailHueTurns) %
                              trailHueSteps);
}

Color trailColor(uint8_t hue, uint8_t alpha) {
  Color c = rainbowColor(static_cast<double>(hue) / trailHueSteps);
  c.A = alpha;
  return c;
}

std::vector<pencilTrailSample> decimateTrail(const std::vector<pencilTrailSample>& trail,
                                             std::vector<pencilTrailSample> dst, float minSpacing) {
  dst.clear();
  if (trail.empty()) return dst;
  dst.push_back(trail[0]);
  const float min2 = minSpacing * minSpacing;
  for (size_t i = 1; i < trail.size(); i++) {
    const pencilTrailSample& s = trail[i];
    const bool last = i + 1 == trail.size();
    const bool strokeEnd = !last && trail[i + 1].newStroke;
    const float dx = s.pos.X - dst.back().pos.X, dy = s.pos.Y - dst.back().pos.Y;
    if (s.newStroke || last || strokeEnd || dx * dx + dy * dy >= min2) dst.push_back(s);
  }
  return dst;
}

std::vector<trailRun> trailRuns(const std::vector<pencilTrailSample>& trail, base::WallTime now,
                                std::vector<trailRun> dst, float circleR) {
  dst.clear();
  const int n = static_cast<int>(trail.size());
  if (n < 2) return dst;
  for (int i = 1; i < n; i++) {
    const pencilTrailSample& s = trail[static_cast<size_t>(i)];
    if (s.newStroke) continue;
    const double alpha = trailAlpha(now, s.t);
    if (alpha <= 0) continue;
    const uint8_t a = quantizeU8(255 * alpha, trailAlphaStep);
    const auto w = static_cast<float>(2 * (kMinTrailWidth + (circleR - kMinTrailWidth) * s.pressure));
    const float width = quantizeF32(w, trailWidthStep);
    const uint8_t hue = trailHue(i, n);
    if (!dst.empty()) {
      trailRun& r = dst.back();
      if (r.alpha == a && r.width == width && r.hue == hue && r.end == i - 1) {
        r.end = i;
        continue;
      }
    }
    dst.push_back({a, hue, width, i - 1, i});
  }
  return dst;
}

namespace {

constexpr float kHalfPixel = 0.5f;
// How far a mitre may stand out of the round join it stands for, and a
// fan's chords fall short of its circle: a quarter pixel.
constexpr float kRoundTolerance = 0.25f;

PointF unit(PointF v) {
  const float l = std::hypot(v.X, v.Y);
  return l > 0 ? v * (1 / l) : PointF{};
}

// A segment of the trail as painted: from a to b along the unit direction d,
// its width and colour, where its two edges start and end (the +n side's,
// then the -n side's, half a pixel beyond the edge: the antialiasing fades
// the colour out across the pixel centred on the edge), and whether the bend
// at its end takes a fan, with the point the fan's triangles meet at.
struct trailSegment {
  PointF a, b, d;
  float len = 0, hw = 0;
  Color c;
  std::array<PointF, 2> from, to;
  bool bend = false;
  PointF pivot;
};

// How far each edge line lies out from the centre line, signed along +n.
std::array<float, 2> edgeOffsets(float hw) { return {hw + kHalfPixel, -(hw + kHalfPixel)}; }

// The trail as painted triangles. Each unbroken piece is a band with round
// caps; consecutive segments of one width share their edge points at a
// bend (a mitre) on its inner side and on both sides of a slight bend, and
// a round fan fills the outer side of a sharper one, so no pixel inside a
// piece is painted twice unless the pen crossed its own path or turned back
// within the band's width (or, where the width changes, on the inner side
// of a bend). Each vertex carries its distance across the band for the
// antialiasing of the edges.
class trailMesh {
 public:
  explicit trailMesh(std::vector<paint::Vertex>& out) : v_(out) {}

  void piece(std::vector<trailSegment>& segs) {
    if (segs.empty()) return;
    trailSegment& first = segs.front();
    const std::array<float, 2> o0 = edgeOffsets(first.hw);
    for (size_t k = 0; k < 2; k++) first.from[k] = first.a + normal(first.d) * o0[k];
    fan(first.a, first.a, normal(first.d), std::numbers::pi_v<float>, first.hw, first.c);
    for (size_t k = 0; k + 1 < segs.size(); k++) join(segs[k], segs[k + 1]);
    trailSegment& last = segs.back();
    const std::array<float, 2> o1 = edgeOffsets(last.hw);
    for (size_t k = 0; k < 2; k++) last.to[k] = last.b + normal(last.d) * o1[k];
    for (size_t k = 0; k < segs.size(); k++) {
      band(segs[k]);
      if (k + 1 < segs.size()) bend(segs[k], segs[k + 1]);
    }
    fan(last.b, last.b, normal(last.d) * -1, std::numbers::pi_v<float>, last.hw, last.c);
  }

  // A piece of no length: a round dot.
  void dot(PointF p, float hw, Color c) { fan(p, p, {1, 0}, 2 * std::numbers::pi_v<float>, hw, c); }

 private:
  static PointF normal(PointF d) { return {-d.Y, d.X}; }
  // The signed angle from direction d1 to d2.
  static float turn(PointF d1, PointF d2) {
    return std::atan2(d1.X * d2.Y - d1.Y * d2.X, d1.X * d2.X + d1.Y * d2.Y);
  }

  // Where the edges of s end and those of t start (one width): one shared
  // mitre point on the inner side of the bend, and on both sides of a slight
  // one. On the outer side of a sharper bend each ends square, and a fan
  // around the inner mitre point fills the gap (around the bend's point when
  // the mitre would reach past either segment's middle: the two then overlap
  // on the inner side).
  static void join(trailSegment& s, trailSegment& t) {
    const PointF p = t.a, n1 = normal(s.d), n2 = normal(t.d);
    const float phi = turn(s.d, t.d);
    if (s.hw != t.hw) {
      // Where the pressure changes each keeps its own width up to the point:
      // both end square there, and a fan from the one's edge to the other's
      // fills the outer side of any bend.
      const std::array<float, 2> os = edgeOffsets(s.hw), ot = edgeOffsets(t.hw);
      for (size_t k = 0; k < 2; k++) {
        s.to[k] = p + n1 * os[k];
        t.from[k] = p + n2 * ot[k];
      }
      s.bend = phi != 0;
      s.pivot = p;
      return;
    }
    const PointF m = unit(n1 + n2);
    const float cosHalf = m.X * n1.X + m.Y * n1.Y;
    const std::array<float, 2> o = edgeOffsets(t.hw);
    // A slight bend: the outer mitre stays within the tolerance of the round
    // join, 1 / cos(phi / 2) - 1 of the edge's offset.
    const bool smooth = cosHalf > 0 && o[0] * (1 / cosHalf - 1) <= kRoundTolerance;
    const float reach = o[0] * std::tan(std::fabs(phi) / 2);
    const bool innerMitre = smooth || (cosHalf > 0 && reach <= 0.5f * std::min(s.len, t.len));
    for (size_t k = 0; k < 2; k++) {
      // Turning towards +n (phi > 0) puts the +n edge inside.
      const bool inner = (o[k] > 0) == (phi > 0);
      if (smooth || (inner && innerMitre)) {
        s.to[k] = t.from[k] = p + m * (o[k] / cosHalf);
      } else {
        s.to[k] = p + n1 * o[k];
        t.from[k] = p + n2 * o[k];
      }
    }
    s.bend = !smooth;
    s.pivot = innerMitre ? s.to[phi > 0 ? 0 : 1] : p;
  }

  // The round fill on the outer side of a bend sharper than a slight one.
  void bend(const trailSegment& s, const trailSegment& t) {
    if (!s.bend) return;
    const float phi = turn(s.d, t.d);
    const float side = phi > 0 ? -1.0f : 1.0f;
    if (s.hw == t.hw) {
      fan(t.a, s.pivot, normal(s.d) * side, phi, t.hw, t.c);
      return;
    }
    // From the end of s's outer edge to the start of t's, the radius going
    // from the one width to the other: the fan's rim starts and ends on
    // the bands' own corners, leaving no seam between them.
    const size_t outer = side > 0 ? 0 : 1;
    fan(t.a, s.pivot, normal(s.d) * side, phi, s.hw, t.c, t.hw, &t.from[outer]);
  }

  // The band of s (a segment keeps one width all along).
  void band(const trailSegment& s) {
    const float e = s.hw + kHalfPixel;
    const paint::Vertex a0{s.from[0], s.c, {e, e}}, a1{s.from[1], s.c, {-e, e}};
    const paint::Vertex b0{s.to[0], s.c, {e, e}}, b1{s.to[1], s.c, {-e, e}};
    tri(a0, b0, b1);
    tri(a0, b1, a1);
  }

  // The round piece around p from the unit direction `from`, turning by
  // `sweep` radians; its triangles meet at pivot, p itself or a point on
  // the opposite edge.
  // With another width at its end (hwEnd), the radius goes from the one
  // to the other along the sweep, to the given last point of the rim.
  void fan(PointF p, PointF pivot, PointF from, float sweep, float hw, Color c, float hwEnd = -1,
           const PointF* last = nullptr) {
    if (hwEnd < 0) hwEnd = hw;
    const float e0 = hw + kHalfPixel, e1 = hwEnd + kHalfPixel, eMax = std::max(e0, e1);
    const int steps = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / arcStep(std::max(hw, hwEnd)))));
    const float da = sweep / static_cast<float>(steps);
    const float a0 = std::atan2(from.Y, from.X);
    const paint::Vertex centre{pivot, c, {pivot == p ? 0 : -eMax, eMax}};
    paint::Vertex prev{p + from * e0, c, {e0, e0}};
    for (int k = 1; k <= steps; k++) {
      const float a = a0 + da * static_cast<float>(k);
      const float e = e0 + (e1 - e0) * static_cast<float>(k) / static_cast<float>(steps);
      const PointF rim = k == steps && last != nullptr ? *last : p + PointF{std::cos(a), std::sin(a)} * e;
      const paint::Vertex next{rim, c, {e, e}};
      tri(centre, prev, next);
      prev = next;
    }
  }

  // The angle of one arc step: its chord stays within the tolerance of the
  // circle.
  static float arcStep(float hw) {
    const float r = hw + kHalfPixel;
    return r <= kRoundTolerance ? std::numbers::pi_v<float> : 2 * std::acos(1 - kRoundTolerance / r);
  }
  void tri(paint::Vertex a, paint::Vertex b, paint::Vertex c) {
    v_.push_back(a);
    v_.push_back(b);
    v_.push_back(c);
  }

  std::vector<paint::Vertex>& v_;
};

}  // namespace

void buildTrailOps(ruvo::op::Ops& o, const std::vector<pencilTrailSample>& trail, base::WallTime now,
                   std::vector<trailRun>& runs, std::vector<paint::Vertex>& mesh, float circleR) {
  runs = trailRuns(trail, now, std::move(runs), circleR);
  mesh.clear();
  trailMesh m(mesh);
  // The unbroken piece being gathered: its segments of some length, and the
  // sample it reached with that sample's width and colour.
  std::vector<trailSegment> segs;
  int end = -1;
  float hw = 0;
  Color col;
  auto finish = [&] {
    if (end < 0) return;
    if (segs.empty()) {
      m.dot(trail[static_cast<size_t>(end)].pos, hw, col);
    } else {
      m.piece(segs);
    }
    segs.clear();
    end = -1;
  };
  for (const trailRun& r : runs) {
    const Color c = trailColor(r.hue, r.alpha);
    const float w = r.width / 2;
    for (int i = r.start + 1; i <= r.end; i++) {
      // A run of another width goes on in the piece: each run is as wide
      // as its pressure all along, ending square where the next begins.
      // Round ends there, as the strokes of the runs would have, painted a
      // disc of the pen's width at every change (the pressure of a drawing
      // pen changes at almost every sample): the trail's pixels many times
      // over, tens of milliseconds a frame on a software renderer, where
      // the square ends differ from them by half the width step at most.
      if (end != i - 1) finish();
      const PointF a = trail[static_cast<size_t>(i - 1)].pos, b = trail[static_cast<size_t>(i)].pos;
      const PointF d = b - a;
      const float len = std::hypot(d.X, d.Y);
      if (len > 0) segs.push_back({a, b, d * (1 / len), len, w, c, {}, {}, false, {}});
      end = i;
      hw = w;
      col = c;
    }
  }
  finish();
  paint::PaintTriangles(o, mesh);
}

std::optional<penShadowShape> penShadow(float tiltX, float tiltY, float r) {
  const auto [lean, azimuth] = tiltAngles(tiltX, tiltY);
  if (lean <= kUprightLean) return std::nullopt;
  const double f = std::min(lean / pencilMaxLean, 1.0);
  return penShadowShape{static_cast<float>(azimuth * std::numbers::pi / 180),
                        static_cast<float>(kTipShare * r * std::sqrt(f)),
                        static_cast<float>(kBodyShare * r * f), static_cast<float>(kHalfWidthShare * r)};
}

std::string pencilStatsText(const PencilStatsResult& s, double cumUPS) {
  return formatFixed0(s.UpdatesPerSec) + " updates/s    avg: " + formatFixed0(cumUPS) +
         " updates/s    pressure: " + formatFixed0(100 * s.AvgPressure) +
         "%    avg gap: " + formatFixed1(s.AvgDist) + " px    max gap: " + formatFixed1(s.MaxDist) + " px";
}

// ---- tab ----

pencilRenderCache& PencilTabStyle::cache() const {
  if (!State->render) State->render = std::make_shared<pencilRenderCache>();
  return *State->render;
}

layout::Dimensions PencilTabStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  g.Constraints.Min = g.Constraints.Max;
  PencilTestState& s = *State;
  if (s.ClearClick.Clicked(g)) s.ClearGraph();
  const base::Duration span = chartVisibleDuration(1, g);
  s.PruneGraph(g.Now, span);
  const PencilSnapshot snap = s.Snapshot();
  // The oldest point leaves the chart then, whether or not the line scrolls.
  if (!snap.GraphSamples.empty()) scheduleFrameAt(g, snap.GraphSamples.front().t + span);
  const layout::Flex col{.Axis = layout::Vertical};
  return col.Layout(g, layout::Rigid([&](layout::Context c) { return chartBand(c, snap); }),
                    layout::Flexed(1, [&](layout::Context c) { return layoutCanvas(c, snap); }));
}

layout::Dimensions PencilTabStyle::chartBand(const layout::Context& gtx, const PencilSnapshot& snap) const {
  const ui::Theme* th = Theme;
  chartBandStyle band{th,
                      &State->ClearClick,
                      [this](const layout::Context& c) { return layoutStats(c); },
                      {},
                      pencilGaugeHeight};
  band.Rows = {{
      chartItem(
          th,
          seriesOf("Updates per second", snap.GraphSamples, [](const pencilGraphSample& p) { return p.ups; }),
          gtx, &cache().chart),
      gaugeItem(gtx, pencilBarWidth,
                [th, v = snap.Pressure](ruvo::image::Point sz) {
                  return pressureBar{th, v, sz}.instrument();
                }),
      gaugeItem(gtx, pencilGaugeHeight,
                [th, v = snap.Rotation](ruvo::image::Point sz) {
                  return rollDial{th, v, sz}.instrument();
                }),
      gaugeItem(gtx, pencilGaugeHeight,
                [th, x = snap.TiltX, y = snap.TiltY](ruvo::image::Point sz) {
                  return tiltPlane{th, x, y, sz}.instrument();
                }),
  }};
  return band.Layout(gtx);
}

layout::Dimensions PencilTabStyle::layoutStats(const layout::Context& gtx) const {
  const ruvo::image::Point size{gtx.Constraints.Max.X, gtx.Dp(Dp(pencilStatsBandHeight))};
  const auto [stats, ok] = State->DisplayStats(gtx.Now);
  // Kept after the trail emptied, they leave on time with nothing else moving.
  if (auto end = State->LingeringStatsEnd(gtx.Now)) scheduleFrameAt(gtx, *end);
  if (ok) {
    material::LabelStyle l =
        material::Label(*Theme->Material, Sp(TextCaption), pencilStatsText(stats, State->CumulativeUPS()));
    l.Color = Theme->Palette.TextSecondary;
    l.MaxLines = 1;
    layout::Context g = gtx;
    g.Constraints = layout::Exact(size);
    layout::Center.Layout(g, [&](layout::Context c) { return l.Layout(c); });
  }
  return {size, 0};
}

layout::Dimensions PencilTabStyle::layoutCanvas(const layout::Context& gtx,
                                                const PencilSnapshot& snap) const {
  const ruvo::image::Point size = gtx.Constraints.Max;
  const auto R = static_cast<float>(gtx.Dp(Dp(pencilCircleRadius)));
  ruvo::op::Ops& o = *gtx.Ops;
  clip::Stack area = clip::Rect{{0, 0}, size}.Push(o);
  ruvo::event::Op(o, &State->tag);
  paint::Fill(o, Theme->Palette.Surface);
  static const std::string hint = "Use your pencil inside the window";
  drawDottedBackground(size, canvasHintBounds(*Theme, hint, gtx), gtx);
  if (snap.Trail.size() > 1) {
    drawPencilTrail(snap.Trail, R, gtx);
    scheduleAnimation(gtx);
  }
  drawCanvasHint(*Theme, hint, gtx);
  area.Pop();
  // Pen events bring their own frames: the mark and shadow only follow them.
  if (snap.Hovering && snap.InRange) drawPenShadow(R, gtx, snap);
  return {size, 0};
}

void PencilTabStyle::drawDottedBackground(ruvo::image::Point size, ruvo::image::Rectangle hint,
                                          const layout::Context& gtx) const {
  dottedBackgroundCache& c = cache().dots;
  const int spacing = std::max(kMinDotSpacing, gtx.Dp(Dp(pencilDotSpacing)));
  const float radius = std::max(kMinDotRadius, static_cast<float>(gtx.Dp(Dp(pencilDotRadius))));
  const Color col = Theme->Palette.Separator;
  // No dot within half a spacing of the hint: the text stands on the plain
  // canvas rather than on the grid, whose dots fell between its words.
  const int clear = spacing / 2;
  const ruvo::image::Rectangle hole{hint.Min - ruvo::image::Point{clear, clear},
                                   hint.Max + ruvo::image::Point{clear, clear}};
  if (!c.rec.valid || c.size != size || c.spacing != spacing || c.radius != radius || c.color != col ||
      c.hole != hole) {
    ruvo::op::Ops& o = c.rec.begin();
    // Painted as triangles, one round dot at each place: filled through a
    // coverage mask, the dots' path read the mask over the whole canvas.
    std::vector<paint::Vertex> mesh;
    trailMesh m(mesh);
    for (int y = spacing; y < size.Y; y += spacing) {
      for (int x = spacing; x < size.X; x += spacing) {
        if (hole.Contains({x, y})) continue;
        m.dot({static_cast<float>(x), static_cast<float>(y)}, radius, col);
      }
    }
    paint::PaintTriangles(o, mesh);
    c.rec.end();
    c.size = size;
    c.spacing = spacing;
    c.radius = radius;
    c.color = col;
    c.hole = hole;
    c.builds++;
  }
  c.rec.add(*gtx.Ops);
}

void PencilTabStyle::drawPencilTrail(const std::vector<pencilTrailSample>& trail, float circleR,
                                     const layout::Context& gtx) const {
  if (trail.size() < 2) return;
  trailCache& c = cache().trailRender;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(gtx.Now.time_since_epoch()).count();
  const trailCacheKey key{static_cast<int>(trail.size()), trail.back().t, ns / trailFadeTick.count(),
                          circleR};
  if (!c.rec.valid || !(c.key == key)) {
    ruvo::op::Ops& o = c.rec.begin();
    c.decimated = decimateTrail(trail, std::move(c.decimated), trailMinSpacing);
    buildTrailOps(o, c.decimated, gtx.Now, c.runs, c.mesh, circleR);
    c.rec.end();
    c.key = key;
    c.builds++;
  }
  c.rec.add(*gtx.Ops);
}

void PencilTabStyle::drawPenShadow(float circleR, const layout::Context& gtx,
                                   const PencilSnapshot& snap) const {
  ruvo::op::Ops& o = *gtx.Ops;
  Color col = Theme->Palette.TextPrimary;
  col.A = pencilShadowAlpha;
  const PointF P = snap.HoverPos;
  fillDot(o, col, P, kMarkShare * circleR);
  const auto shape = penShadow(snap.TiltX, snap.TiltY, circleR);
  if (!shape) return;
  const PointF d{std::cos(shape->angle), std::sin(shape->angle)};
  const PointF q{-d.Y, d.X};
  auto at = [&](float along, float across) {
    return PointF{P.X + along * d.X + across * q.X, P.Y + along * d.Y + across * q.Y};
  };
  const float len = shape->length();
  clip::Path p;
  p.Begin(o);
  p.MoveTo(P);
  p.LineTo(at(shape->tipLen, shape->halfW));
  p.LineTo(at(len, shape->halfW));
  p.LineTo(at(len, -shape->halfW));
  p.LineTo(at(shape->tipLen, -shape->halfW));
  p.Close();
  clip::Stack c = clip::Outline{p.End()}.Op().Push(o);
  Color clear = col;
  clear.A = 0;
  paint::LinearGradientOp{P, col, at(len, 0), clear}.Add(o);
  paint::PaintOp{}.Add(o);
  c.Pop();
}

}  // namespace kavrin::ui
