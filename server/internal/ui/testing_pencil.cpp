/*
 * Draws pen input as a band of chart and gauges above a canvas that shows a fading trail and the
 * pen's shadow. Layout trims old graph data, takes one snapshot and hands it to both halves, so
 * chart, gauges and canvas show the same moment; the stats line reads the state directly. Gauges
 * are small value types that return an instrument whose body draws from a copy of them. The trail
 * passes through thinning, grouping into runs and stroking. Dots and trail are recorded into
 * caches that live in the state, and are rebuilt only when their keys change.
 */
#include "server/internal/ui/testing_pencil.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "ruvo/io/event/event.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/icons.h"
#include "server/internal/ui/testing_shapes.h"
#include "server/internal/ui/widgets.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
namespace material = ruvo::widget::material;
using ruvo::f32::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// Pixels of a gauge's body.
constexpr float kGaugeRadius = 4;
constexpr float kThin = 0.5f;
constexpr float kOutline = 1;
constexpr float kCentreDot = 2.5f;
// Share of the dial's radius: a radius of 39 pixels gives an arrow of about 32.
constexpr double kRollArrow = 0.82;
// Degrees of lean under which the pen counts as upright.
constexpr double kUprightLean = 0.5;
// dp: the least dot spacing, in pixels, and the least dot radius.
constexpr int kMinDotSpacing = 4;
constexpr float kMinDotRadius = 0.5f;
// The pen mark's radius and the shadow's proportions, relative to R.
constexpr float kMarkShare = 0.1f;
// The tip length grows with the square root of the lean and the body with the lean itself, so at
// small leans the tip makes up more of the shadow.
constexpr double kTipShare = 2.55;
constexpr double kBodyShare = 11;
constexpr double kHalfWidthShare = 0.6;
// Counts as half a width: trailRuns doubles it, so a segment at zero pressure is about 6 pixels
// wide before rounding.
constexpr float kMinTrailWidth = 3;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

void strokeRRect(ruvo::op::Ops& o, float w, float h, float r, float width, Color c) {
  clip::Path p;
  p.Begin(o);
  roundRect(p, 0, 0, w, h, r);
  strokeFill(o, p.End(), width, c);
}

// All segments go into one path, each with its own MoveTo, so they stay unconnected and are
// stroked together in a single call.
void strokeLines(ruvo::op::Ops& o, std::initializer_list<std::pair<Point, Point>> lines, float width,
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
// Converts degrees to radians and flips the sign: 90 becomes about -1.571.
double rollAngle(float rotation) { return -static_cast<double>(rotation) * std::numbers::pi / 180; }
// Maps a vector component from -1..1 to 0..100, so the centre reads 50 and 0.5 reads 75.
double planeCoord(float v) { return 50.0 * v + 50; }

instrument pressureBar::instrument() const {
  // The type needs its namespace here because the method's own name hides it inside the class.
  ui::instrument in;
  in.Theme = Theme;
  in.Label = "Pressure";
  in.Size = Size;
  // The body captures a copy, since it may run after this gauge, often a temporary, is gone. Theme
  // is still a borrowed pointer and must outlive the instrument.
  in.Body = [self = *this](const layout::Context& gtx) { self.draw(gtx); };
  // Clamped just as in draw, so the number and the bar agree: a pressure of 1.2 reads 100%.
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
    // Pixels grow downwards, so the fraction is turned over: 0.25 of an 80 pixel body puts the
    // line at y = 60.
    const auto y = static_cast<float>((1 - f) * H);
    grid.MoveTo({0, y});
    grid.LineTo({W, y});
  }
  strokeFill(o, grid.End(), kThin, p.Separator);
  // Truncated to whole pixels, so a pressure worth less than one pixel draws no bar.
  const int h = static_cast<int>(clampUnit(Pressure) * H);
  if (h > 0) {
    clip::Path bar;
    bar.Begin(o);
    // The clip is the whole body and not the bar, so the fill follows the gauge's rounded corners
    // while its upper edge stays flat.
    roundRect(bar, 0, 0, W, H, kGaugeRadius);
    clip::Stack c = clip::Outline{bar.End()}.Op().Push(o);
    paint::FillShape(o, p.Primary, clip::Rect{{0, Size.Y - h}, {Size.X, Size.Y}}.Op());
    // Popped before the outline is stroked, so that stroke isn't cut by the fill's clip.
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
  // Shows the rotation with its own sign, neither clamped nor wrapped; only the arrow uses the
  // negated angle.
  in.Readings = {one("", formatFixed0(Rotation) + "°")};
  return in;
}

void rollDial::draw(const layout::Context& gtx) const {
  const Palette& p = Theme->Palette;
  ruvo::op::Ops& o = *gtx.Ops;
  const Point c{static_cast<float>(Size.X) / 2, static_cast<float>(Size.Y) / 2};
  // The pixel taken off leaves room for the circle's stroke inside the body.
  const float R = static_cast<float>(std::min(Size.X, Size.Y)) / 2 - 1;
  strokeCircle(o, p.Separator, c, R, kOutline);
  drawGaugeArrow(o, p.Primary, c.X, c.Y, rollAngle(Rotation), static_cast<float>(kRollArrow * R));
  // Drawn last so that the dot covers the arrow's start at the centre.
  fillDot(o, p.TextSecondary, c, kCentreDot);
}

instrument tiltPlane::instrument() const {
  const Point v = tiltVector(TiltX, TiltY);
  const auto [lean, azimuth] = tiltAngles(TiltX, TiltY);
  ui::instrument in;
  in.Theme = Theme;
  in.Label = "Tilt";
  in.Size = Size;
  in.Body = [self = *this](const layout::Context& gtx) { self.draw(gtx); };
  // X and Y share one group of readings, while angle and lean word get a group each. Unlike the
  // arrow, the angle is still shown when the pen counts as upright.
  in.Readings = {{{"X", formatFixed0(planeCoord(v.X))}, {"Y", formatFixed0(planeCoord(v.Y))}},
                 one("Angle", formatFixed0(azimuth) + "°"),
                 one("Held", std::string(leanWord(lean)))};
  return in;
}

void tiltPlane::draw(const layout::Context& gtx) const {
  const Palette& p = Theme->Palette;
  ruvo::op::Ops& o = *gtx.Ops;
  const auto W = static_cast<float>(Size.X), H = static_cast<float>(Size.Y);
  const Point c{W / 2, H / 2};
  const float R = std::min(W, H) / 2 - 1;
  strokeLines(o, {{{0, H / 2}, {W, H / 2}}, {{W / 2, 0}, {W / 2, H}}}, kThin, p.Separator);
  strokeCircle(o, p.Separator, c, R, kThin);
  const auto [lean, azimuth] = tiltAngles(TiltX, TiltY);
  // Close to upright a tiny change of tilt can swing the azimuth right round, so no arrow is drawn
  // and only the centre dot remains.
  if (lean > kUprightLean) {
    const Point v = tiltVector(TiltX, TiltY);
    // The circle stands for a vector of length 1: with R = 39, a length of 0.5 gives an arrow of
    // 19.5 pixels.
    const auto len = static_cast<float>(std::hypot(v.X, v.Y) * R);
    drawGaugeArrow(o, p.Primary, c.X, c.Y, azimuth * std::numbers::pi / 180, len);
  }
  fillDot(o, p.TextSecondary, c, kCentreDot);
  strokeRRect(o, W, H, kGaugeRadius, kOutline, p.Separator);
}

// The width is converted to pixels now, but the builder is only stored, so callers should capture
// their values by copy.
bandItem gaugeItem(const layout::Context& gtx, float widthDp,
                   std::function<instrument(ruvo::image::Point)> build) {
  return {gtx.Dp(Dp(widthDp)), std::move(build)};
}

// ---- trail ----

double trailAlpha(base::WallTime now, base::WallTime t) {
  // The share of the window this sample has left. It stays fully opaque down to trailOpaqueShare,
  // then fades linearly: at half that share alpha is 0.5. A sample stamped later than now also
  // gives 1.
  const double remaining = 1 - seconds(now - t) / seconds(pencilTrailWindow);
  if (remaining <= 0) return 0;
  if (remaining >= trailOpaqueShare) return 1;
  return remaining / trailOpaqueShare;
}

// Rounds down to a multiple of step, then clamps to a byte: 203.7 with step 16 becomes 192. The
// step must not be zero.
uint8_t quantizeU8(double v, int step) {
  const auto whole = static_cast<int>(std::floor(v));
  return static_cast<uint8_t>(std::clamp(whole - whole % step, 0, 255));
}

// Rounding to steps lets trailRuns compare widths with ==: 7.3 and 7.4 with step 0.5 both become
// 7. The step must not be zero.
float quantizeF32(float v, float step) { return std::floor(v / step) * step; }

// Spreads the hue by position in the trail, not by time. With 64 steps and 2 turns, sample 30 of
// 40 gives 96, which wraps to 32. n must not be zero; trailRuns returns early for short trails.
uint8_t trailHue(int i, int n) {
  return static_cast<uint8_t>(static_cast<int>(static_cast<double>(i) / n * trailHueSteps * trailHueTurns) %
                              trailHueSteps);
}

Color trailColor(uint8_t hue, uint8_t alpha) {
  Color c = rainbowColor(static_cast<double>(hue) / trailHueSteps);
  c.A = alpha;
  return c;
}

// Thins the trail by dropping points closer than minSpacing to the last one kept. With spacing 3,
// points at x = 0, 1, 2, 4, 5 leave 0, 4 and 5, the last being kept regardless. dst is passed in
// only so that its storage can be reused.
std::vector<pencilTrailSample> decimateTrail(const std::vector<pencilTrailSample>& trail,
                                             std::vector<pencilTrailSample> dst, float minSpacing) {
  dst.clear();
  if (trail.empty()) return dst;
  dst.push_back(trail[0]);
  const float min2 = minSpacing * minSpacing;
  for (size_t i = 1; i < trail.size(); i++) {
    const pencilTrailSample& s = trail[i];
    const bool last = i + 1 == trail.size();
    // A stroke's last point is kept however close it is, otherwise the drawn stroke would stop
    // short of where the pen lifted.
    const bool strokeEnd = !last && trail[i + 1].newStroke;
    const float dx = s.pos.X - dst.back().pos.X, dy = s.pos.Y - dst.back().pos.Y;
    if (s.newStroke || last || strokeEnd || dx * dx + dy * dy >= min2) dst.push_back(s);
  }
  return dst;
}

// Groups neighbouring segments of equal look into runs, so that each run can be one stroke. The
// segment from i - 1 to i takes its alpha and width from sample i. The start and end are indices
// into this very trail, so runs must not be used with another one.
std::vector<trailRun> trailRuns(const std::vector<pencilTrailSample>& trail, base::WallTime now,
                                std::vector<trailRun> dst, float circleR) {
  dst.clear();
  const int n = static_cast<int>(trail.size());
  if (n < 2) return dst;
  for (int i = 1; i < n; i++) {
    const pencilTrailSample& s = trail[static_cast<size_t>(i)];
    // Skipping the first sample of a stroke leaves out the segment that would join it to the
    // previous stroke.
    if (s.newStroke) continue;
    const double alpha = trailAlpha(now, s.t);
    if (alpha <= 0) continue;
    const uint8_t a = quantizeU8(255 * alpha, trailAlphaStep);
    // Pressure 0 gives twice kMinTrailWidth and pressure 1 twice circleR: with circleR 23, a
    // pressure of 0.5 gives 2 * (3 + 20 * 0.5) = 26.
    const auto w = static_cast<float>(2 * (kMinTrailWidth + (circleR - kMinTrailWidth) * s.pressure));
    const float width = quantizeF32(w, trailWidthStep);
    const uint8_t hue = trailHue(i, n);
    if (!dst.empty()) {
      trailRun& r = dst.back();
      // The end test matters as much as the look: after a new stroke or a faded sample there is a
      // gap, and extending the run would draw a line across it.
      if (r.alpha == a && r.width == width && r.hue == hue && r.end == i - 1) {
        r.end = i;
        continue;
      }
    }
    // Starting at i - 1 makes the new run share a point with the one before, so a change of colour
    // or width leaves no hole.
    dst.push_back({a, hue, width, i - 1, i});
  }
  return dst;
}

void buildTrailOps(ruvo::op::Ops& o, const std::vector<pencilTrailSample>& trail, base::WallTime now,
                   std::vector<trailRun>& runs, float circleR) {
  // The vector is moved in and handed back, which reuses its storage from one build to the next.
  runs = trailRuns(trail, now, std::move(runs), circleR);
  for (const trailRun& r : runs) {
    clip::Path p;
    p.Begin(o);
    p.MoveTo(trail[static_cast<size_t>(r.start)].pos);
    for (int i = r.start + 1; i <= r.end; i++) p.LineTo(trail[static_cast<size_t>(i)].pos);
    strokeFill(o, p.End(), r.width, trailColor(r.hue, r.alpha));
  }
}

// Returns no shape for an upright pen. Otherwise f is the lean as a share of pencilMaxLean, capped
// at 1. At half the maximum with r = 10, the tip is about 18 pixels, the body 55 and the half
// width 6.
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
  // Created on first use and kept in the state, so the recordings outlive this style object, and
  // const methods can still fill them.
  if (!State->render) State->render = std::make_shared<pencilRenderCache>();
  return *State->render;
}

layout::Dimensions PencilTabStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // Raising the minimum to the maximum makes the tab fill its space.
  g.Constraints.Min = g.Constraints.Max;
  PencilTestState& s = *State;
  // Clearing and pruning come before the snapshot, so a click shows its effect in this same frame.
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
  // Computed for this frame's time, not taken from the snapshot.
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
  // The full size is returned even without text, so the band keeps its height when the stats come
  // and go.
  return {size, 0};
}

layout::Dimensions PencilTabStyle::layoutCanvas(const layout::Context& gtx,
                                                const PencilSnapshot& snap) const {
  const ruvo::image::Point size = gtx.Constraints.Max;
  const auto R = static_cast<float>(gtx.Dp(Dp(pencilCircleRadius)));
  ruvo::op::Ops& o = *gtx.Ops;
  clip::Stack area = clip::Rect{{0, 0}, size}.Push(o);
  // The tag is the address of a field in State, which must therefore stay in place between frames.
  ruvo::event::Op(o, &State->tag);
  paint::Fill(o, Theme->Palette.Surface);
  drawDottedBackground(size, gtx);
  // A single point has no segment to draw. The fade depends on time and not on input, so frames
  // keep being requested while a trail remains.
  if (snap.Trail.size() > 1) {
    drawPencilTrail(snap.Trail, R, gtx);
    scheduleAnimation(gtx);
  }
  drawCanvasHint(*Theme, "Use your pencil inside the window", gtx);
  // Popped before the shadow is drawn, so the canvas clip doesn't cut a shadow that reaches over
  // the edge.
  area.Pop();
  // Pen events bring their own frames: the mark and shadow only follow them.
  if (snap.Hovering && snap.InRange) drawPenShadow(R, gtx, snap);
  return {size, 0};
}

void PencilTabStyle::drawDottedBackground(ruvo::image::Point size, const layout::Context& gtx) const {
  dottedBackgroundCache& c = cache().dots;
  // The lower bound also keeps the loops below finite, as a spacing of 0 would never advance.
  const int spacing = std::max(kMinDotSpacing, gtx.Dp(Dp(pencilDotSpacing)));
  const float radius = std::max(kMinDotRadius, static_cast<float>(gtx.Dp(Dp(pencilDotRadius))));
  const Color col = Theme->Palette.Separator;
  // Every input of the recording is compared here; one added later must also be compared and
  // stored below, or stale dots would be replayed.
  if (!c.rec.valid || c.size != size || c.spacing != spacing || c.radius != radius || c.color != col) {
    ruvo::op::Ops& o = c.rec.begin();
    clip::Path p;
    p.Begin(o);
    for (int y = spacing; y < size.Y; y += spacing) {
      for (int x = spacing; x < size.X; x += spacing) {
        p.MoveTo({static_cast<float>(x), static_cast<float>(y)});
        // The segment has almost no length; the stroke width of twice the radius is what gives the
        // dot its size.
        p.LineTo({static_cast<float>(x) + 0.01f, static_cast<float>(y)});
      }
    }
    strokeFill(o, p.End(), 2 * radius, col);
    c.rec.end();
    c.size = size;
    c.spacing = spacing;
    c.radius = radius;
    c.color = col;
    c.builds++;
  }
  c.rec.add(*gtx.Ops);
}

void PencilTabStyle::drawPencilTrail(const std::vector<pencilTrailSample>& trail, float circleR,
                                     const layout::Context& gtx) const {
  // Also guards trail.back() in the key below against an empty trail.
  if (trail.size() < 2) return;
  trailCache& c = cache().trailRender;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(gtx.Now.time_since_epoch()).count();
  // The time is cut into fade ticks, so frames within one tick replay the same recording: with a
  // 50 ms tick, 110 ms and 140 ms both fall in tick 2. A new sample or another radius forces a
  // rebuild at once.
  const trailCacheKey key{static_cast<int>(trail.size()), trail.back().t, ns / trailFadeTick.count(),
                          circleR};
  if (!c.rec.valid || !(c.key == key)) {
    ruvo::op::Ops& o = c.rec.begin();
    // The key describes the full trail, but the runs index the thinned copy, so both are rebuilt
    // together.
    c.decimated = decimateTrail(trail, std::move(c.decimated), trailMinSpacing);
    buildTrailOps(o, c.decimated, gtx.Now, c.runs, circleR);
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
  const Point P = snap.HoverPos;
  // The mark is drawn before the lean is checked, so an upright pen still shows its position.
  fillDot(o, col, P, kMarkShare * circleR);
  const auto shape = penShadow(snap.TiltX, snap.TiltY, circleR);
  if (!shape) return;
  // d is the unit vector along the lean and q the same vector turned a quarter. With angle 0 and P
  // at (100, 100), at(10, 4) is (110, 104).
  const Point d{std::cos(shape->angle), std::sin(shape->angle)};
  const Point q{-d.Y, d.X};
  auto at = [&](float along, float across) {
    return Point{P.X + along * d.X + across * q.X, P.Y + along * d.Y + across * q.Y};
  };
  const float len = shape->length();
  clip::Path p;
  p.Begin(o);
  // The outline starts as a point at the pen, widens to full width at tipLen and runs on with
  // parallel sides to len.
  p.MoveTo(P);
  p.LineTo(at(shape->tipLen, shape->halfW));
  p.LineTo(at(len, shape->halfW));
  p.LineTo(at(len, -shape->halfW));
  p.LineTo(at(shape->tipLen, -shape->halfW));
  p.Close();
  clip::Stack c = clip::Outline{p.End()}.Op().Push(o);
  // Keeps the same colour with zero alpha, so the gradient changes only in opacity on its way from
  // the pen to the far end.
  Color clear = col;
  clear.A = 0;
  paint::LinearGradientOp{P, col, at(len, 0), clear}.Add(o);
  paint::PaintOp{}.Add(o);
  c.Pop();
}

}  // namespace kavrin::ui
