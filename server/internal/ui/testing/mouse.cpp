/*
 * Turns the pointer events of one canvas into hover, button, trail and scroll state, and draws
 * that state each frame under a chart of the update rate. Update collects the input through the
 * tag that layoutCanvas registers, stamps it with the frame time and expires old samples. Layout
 * then works from the state as it stands and also stores the canvas size, which later trail points
 * are checked against. Old samples vanish only when a frame runs, so the drawing code asks for
 * further frames while a trail fades or a short press lingers.
 */
#include "server/internal/ui/testing/mouse.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>
#include <vector>

#include "ruvo/io/event/event.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/testing/shapes.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
namespace pointer = ruvo::pointer;
namespace material = ruvo::widget::material;
using PointF = ruvo::f32::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// Pixels: trail segments, the hover ring, the mouse's lines, the scroll
// indicator's ring and arrow, and its centre dot's radius.
constexpr float kTrailWidth = 12;
constexpr float kHoverRingWidth = 2;
constexpr float kDiagramWidth = 2;
constexpr float kScrollRingWidth = 1.5f;
constexpr float kMouseArrowWidth = 2.5f;
constexpr float kMouseCentreDot = 3;
// dp between the labels' bottom and the top of the mouse and indicator.
constexpr float kLabelGap = 8;
constexpr double kArrowHead = std::numbers::pi / 6;
// Below this length a vector counts as having no direction; it guards the divisions that normalise
// segments, bisectors and the scroll sum.
constexpr float kDirEpsilon = 0.001f;

double mouseSeconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }
int trunc(float v) { return static_cast<int>(v); }

// Overwrites all three flags from the event's set, so releasing one button leaves another that is
// still held marked as pressed.
void setButtons(MouseTestState& s, pointer::Buttons b) {
  s.LeftPressed = b.Contain(pointer::ButtonPrimary);
  s.RightPressed = b.Contain(pointer::ButtonSecondary);
  s.MiddlePressed = b.Contain(pointer::ButtonTertiary);
}

// The trail's half-width offsets at each point: across the path, along the
// bisector of the two segments that meet there and lengthened so that both
// keep their width, so that neighbouring segments share their ends.
std::vector<PointF> trailOffsets(const std::vector<trailSample>& trail, float half) {
  const size_t n = trail.size();
  // One normal per segment; the guard keeps n - 1 from wrapping on an empty trail. A trail of
  // exactly one point must not get here, since the second loop reads a segment normal for each
  // point; drawRainbowTrail returns early below two.
  std::vector<PointF> normals(n > 0 ? n - 1 : 0);
  PointF last{0, 1};
  for (size_t i = 1; i < n; i++) {
    const PointF d = trail[i].pos - trail[i - 1].pos;
    const float len = std::hypot(d.X, d.Y);
    // A segment too short to have a direction takes the previous one's normal. The starting value
    // {0, 1} is the normal of a segment running right.
    if (len > kDirEpsilon) last = {-d.Y / len, d.X / len};
    normals[i - 1] = last;
  }
  std::vector<PointF> out(n);
  for (size_t k = 0; k < n; k++) {
    // The first and last points have one segment only, so both normals are the same there and the
    // band ends square.
    const PointF a = normals[k > 0 ? k - 1 : 0], b = normals[k < n - 1 ? k : n - 2];
    PointF m{a.X + b.X, a.Y + b.Y};
    const float len = std::hypot(m.X, m.Y);
    if (len < kDirEpsilon) {
      // A turn back on itself: square across the segment.
      out[k] = {a.X * half, a.Y * half};
      continue;
    }
    m = {m.X / len, m.Y / len};
    // Sharp turns would reach far out: limited to twice the width.
    const float scale = half / std::max(m.X * a.X + m.Y * a.Y, 0.5f);
    out[k] = {m.X * scale, m.Y * scale};
  }
  return out;
}

}  // namespace

// ---- model ----

void MouseTestState::Update(const layout::Context& gtx) {
  const pointer::Filter f{.Target = &tag,
                          .Kinds = pointer::Press | pointer::Release | pointer::Move | pointer::Drag |
                                   pointer::Enter | pointer::Leave | pointer::Scroll,
                          .ScrollX = {-10, 10},
                          .ScrollY = {-10, 10}};
  // Every event drained in this call gets the same time, so points that arrive within one frame
  // fade and expire together.
  const base::WallTime now = gtx.Now;
  while (auto ev = gtx.Source.Event(f)) {
    const auto* e = std::get_if<pointer::Event>(&*ev);
    if (e == nullptr) continue;
    if (e->Kind == pointer::Press) {
      SetHover(e->Position);
      // The flags must be set before Press, which copies them to decide which buttons linger.
      setButtons(*this, e->Buttons);
      Press(now);
    } else if (e->Kind == pointer::Release) {
      setButtons(*this, e->Buttons);
    } else if (e->Kind == pointer::Move || e->Kind == pointer::Drag || e->Kind == pointer::Enter) {
      SetHover(e->Position);
      RecordTrail(e->Position, now);
      setButtons(*this, e->Buttons);
    } else if (e->Kind == pointer::Leave) {
      ClearHover();
    } else if (e->Kind == pointer::Scroll) {
      SetHover(e->Position);
      RecordScroll(e->Scroll, now);
    }
  }
  // These run without new events too, since samples expire by time alone.
  UpdateScrollDir(now);
  PruneTrail(now);
}

void MouseTestState::SetHover(PointF pos) {
  Hovering = true;
  HoverPos = pos;
}

// Leaves pressedUntil and the linger flags alone, so a press just before the pointer left still
// shows for its minimum time, at the last hover position.
void MouseTestState::ClearHover() {
  Hovering = false;
  LeftPressed = RightPressed = MiddlePressed = false;
}

// A new press replaces the linger set: if left was already released when right goes down, only
// right lingers from then on.
void MouseTestState::Press(base::WallTime t) {
  pressedUntil = t + minPressDuration;
  lingerLeft = LeftPressed;
  lingerRight = RightPressed;
  lingerMiddle = MiddlePressed;
}

bool MouseTestState::insideCanvas(PointF p) const {
  // Before the first layout the size is unknown and every point is accepted.
  if (canvas == ruvo::image::Point{}) return true;
  return p.X >= 0 && p.Y >= 0 && p.X <= static_cast<float>(canvas.X) && p.Y <= static_cast<float>(canvas.Y);
}

void MouseTestState::RecordTrail(PointF pos, base::WallTime t) {
  // A rejected point leaves no break in the trail: the next accepted one is joined to the last by
  // a straight segment.
  if (!insideCanvas(pos)) return;
  // A repeated position doesn't renew the newest point's time, so the trail of a resting pointer
  // still fades, and the update rate counts changes of position rather than events.
  if (!trail.empty() && trail.back().pos == pos) return;
  trail.push_back({pos, t});
}

void MouseTestState::RecordScroll(PointF scroll, base::WallTime t) { scrollHistory.push_back({scroll, t}); }

void MouseTestState::UpdateScrollDir(base::WallTime now) {
  const base::WallTime cutoff = now - scrollWindow;
  std::erase_if(scrollHistory, [&](const scrollSample& s) { return !(s.t > cutoff); });
  PointF sum;
  for (const scrollSample& s : scrollHistory) sum = sum.Add(s.scroll);
  const float len = std::hypot(sum.X, sum.Y);
  // Either a unit vector or exactly zero, which drawScrollIndicator tests for. Three samples of
  // (0, 1) and one of (0, -1) sum to (0, 2) and give (0, 1); equal opposite scrolls cancel out.
  ScrollDir = len < kDirEpsilon ? PointF{} : PointF{sum.X / len, sum.Y / len};
}

void MouseTestState::PruneTrail(base::WallTime now) {
  // Sampled before the cut, so a trail that expires in this very call can still give the chart a
  // last value.
  if (trail.size() > 1) sampleGraph(now);
  const base::WallTime cutoff = now - trailWindow;
  std::erase_if(trail, [&](const trailSample& s) { return !(s.t > cutoff); });
}

void MouseTestState::sampleGraph(base::WallTime now) {
  if (!graph.due(now) || trail.size() < 2) return;
  graph.add(now, {now, TrailStats().UpdatesPerSec});
}

TrailStatsResult MouseTestState::TrailStats() const {
  if (trail.size() < 2) return {};
  const double s = mouseSeconds(trail.back().t - trail.front().t);
  // Points that all came in one frame span no time and have no rate.
  if (s == 0) return {};
  // Counts points, not the gaps between them: 61 points over half a second give 122.
  return {static_cast<double>(trail.size()) / s};
}

// Everything follows from the height: 600 pixels give a mouse of 140 by 210, a gap of 42 and a
// scroll radius of 105, so the indicator is as tall as the mouse.
mouseMetrics computeMouseMetrics(ruvo::image::Point canvas) {
  mouseMetrics m;
  m.mouseH = 0.35f * static_cast<float>(canvas.Y);
  m.mouseW = 2 * m.mouseH / 3;
  m.gap = 0.3f * m.mouseW;
  m.scrollR = 0.5f * m.mouseH;
  return m;
}

Color trailSegmentColor(int i, int n, double alpha) {
  // The hue depends on the index within the current trail, so a segment's colour shifts as older
  // points drop out. Alpha must stay within 0 to 1 to fit the byte.
  Color c = rainbowColor(2.0 * i / n);
  c.A = static_cast<uint8_t>(255 * alpha);
  return c;
}

// ---- drawing ----

layout::Dimensions MouseTabStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  g.Constraints.Min = g.Constraints.Max;
  MouseTestState& s = *State;
  if (s.ClearClick.Clicked(g)) s.graph.clear();
  const base::Duration span = chartVisibleDuration(mouseChartCols, g);
  s.graph.prune(g.Now, span);
  // The oldest point leaves the chart then, whether or not the line scrolls.
  if (!s.graph.samples.empty()) scheduleFrameAt(g, s.graph.samples.front().t + span);
  const layout::Flex col{.Axis = layout::Vertical};
  return col.Layout(g, layout::Rigid([&](layout::Context c) { return chartBand(c); }),
                    layout::Flexed(1, [&](layout::Context c) { return layoutCanvas(c); }));
}

layout::Dimensions MouseTabStyle::chartBand(const layout::Context& gtx) const {
  MouseTestState& s = *State;
  chartBandStyle band{Theme, &s.ClearClick, nullptr, {}, mouseChartHeight};
  band.Rows = {{chartItem(
      Theme, seriesOf("Updates per second", s.graph.samples, [](const graphSample& p) { return p.ups; }), gtx,
      &s.chart)}};
  return band.Layout(gtx);
}

layout::Dimensions MouseTabStyle::layoutCanvas(const layout::Context& gtx) const {
  MouseTestState& s = *State;
  const ruvo::image::Point size = gtx.Constraints.Max;
  s.canvas = size;
  ruvo::op::Ops& o = *gtx.Ops;
  // Held until after the hint, so that a trail or hover circle near the edge can't spill over the
  // chart band.
  clip::Stack area = clip::Rect{{0, 0}, size}.Push(o);
  ruvo::event::Op(o, &s.tag);
  paint::Fill(o, Theme->Palette.Surface);
  if (s.trail.size() >= 2) {
    drawRainbowTrail(gtx);
    scheduleAnimation(gtx);
  }
  const bool visual = s.VisualPressed(gtx.Now);
  if (s.Hovering || visual) drawHoverCircle(gtx);
  // A lingering press must end on time.
  if (visual && !s.AnyButtonPressed()) scheduleAnimation(gtx);
  drawMouseAndScroll(gtx);
  drawCanvasHint(*Theme, "Click and scroll inside the window", gtx);
  area.Pop();
  return {size, 0};
}



void MouseTabStyle::drawRainbowTrail(const layout::Context& gtx) const {
  const auto& trail = State->trail;
  const int n = static_cast<int>(trail.size());
  if (n < 2) return;
  // One band of quadrilaterals that meet edge to edge, each segment in its
  // own colour: a continuous line, where separately stroked segments with
  // their round ends overlap into a string of beads. Painted as triangles
  // whose edges lie half a pixel beyond the band's and fade out across that
  // pixel: a filled outline for each segment, its colour moving with every
  // frame's fade, had every one recorded, rasterised and drawn on its own
  // each frame (a thousand of them after a second of a 1,000 Hz mouse).
  constexpr float kHalfPixel = 0.5f;
  const float e = kTrailWidth / 2 + kHalfPixel;
  const std::vector<PointF> off = trailOffsets(trail, e);
  std::vector<paint::Vertex>& mesh = State->trailMesh;
  mesh.clear();
  for (int i = 1; i < n; i++) {
    // The newer end sets the fade of the whole segment: at an age of 250 ms alpha is 0.75.
    const double alpha = 1 - mouseSeconds(gtx.Now - trail[i].t) / mouseSeconds(trailWindow);
    if (!(alpha > 0)) continue;
    const PointF a = trail[i - 1].pos, b = trail[i].pos, oa = off[i - 1], ob = off[i];
    const Color c = trailSegmentColor(i, n, std::min(alpha, 1.0));
    // The signed distance runs from e on one edge to -e on the other, passing zero on the centre
    // line; e is 6.5 here.
    const paint::Vertex a0{a + oa, c, {e, e}}, b0{b + ob, c, {e, e}}, b1{b - ob, c, {-e, e}},
        a1{a - oa, c, {-e, e}};
    mesh.insert(mesh.end(), {a0, b0, b1, a0, b1, a1});
  }
  paint::PaintTriangles(*gtx.Ops, mesh);
}

void MouseTabStyle::drawHoverCircle(const layout::Context& gtx) const {
  const MouseTestState& s = *State;
  const auto r = static_cast<float>(gtx.Dp(Dp(hoverCircleRadius)));
  const PointF c = s.HoverPos;
  ruvo::op::Ops& o = *gtx.Ops;
  if (s.VisualPressed(gtx.Now)) fillEllipseBox(o, c.X - r, c.Y - r, c.X + r, c.Y + r, colorHoverFill);
  strokeCircle(o, colorHoverStroke, c, r, kHoverRingWidth);
}

void MouseTabStyle::drawMouseAndScroll(const layout::Context& gtx) const {
  const ruvo::image::Point size = gtx.Constraints.Max;
  const mouseMetrics m = computeMouseMetrics(size);
  // Centres the pair as one block. On a 1000 by 600 canvas the block is 392 wide, so left is 304,
  // mx 374 and sx 591.
  const float left = (static_cast<float>(size.X) - (m.gap + m.mouseW + 2 * m.scrollR)) * 0.5f;
  const float cy = 0.5f * static_cast<float>(size.Y);
  const float mx = left + 0.5f * m.mouseW;
  const float sx = left + m.mouseW + m.gap + m.scrollR;
  const float labelBottom = cy - m.scrollR - static_cast<float>(gtx.Dp(Dp(kLabelGap)));
  drawLabel(gtx, "Buttons", mx, labelBottom);
  drawLabel(gtx, "Scroll", sx, labelBottom);
  drawMouseTopView(gtx, mx, cy, m);
  drawScrollIndicator(gtx, sx, cy, m.scrollR);
}

void MouseTabStyle::drawLabel(const layout::Context& gtx, const std::string& text, float cx,
                              float bottom) const {
  material::LabelStyle l = material::Label(*Theme->Material, Sp(TextCaption), text);
  l.Color = Theme->Palette.TextSecondary;
  l.Alignment = ruvo::text::Middle;
  layout::Context g = gtx;
  g.Constraints = {{}, {1 << 20, 1 << 20}};
  // Recorded first because the text's size is needed to place it: centred on cx, with its lower
  // edge at bottom.
  ruvo::op::MacroOp m = ruvo::op::Record(*g.Ops);
  const ruvo::image::Point s = l.Layout(g).Size;
  const ruvo::op::CallOp call = m.Stop();
  ruvo::op::TransformStack t = ruvo::op::Offset({trunc(cx) - s.X / 2, trunc(bottom) - s.Y}).Push(*g.Ops);
  call.Add(*g.Ops);
  t.Pop();
}

void MouseTabStyle::drawMouseTopView(const layout::Context& gtx, float mx, float cy,
                                     const mouseMetrics& m) const {
  const MouseTestState& s = *State;
  ruvo::op::Ops& o = *gtx.Ops;
  const float W = m.mouseW, H = m.mouseH;
  const float left = mx - W / 2, right = mx + W / 2, top = cy - H / 2, bottom = cy + H / 2;
  const float r = W / 4;
  const float divY = top + 0.35f * H;
  const int ri = trunc(r);
  paint::FillShape(o, diagramFill(),
                   clip::UniformRRect({{trunc(left), trunc(top)}, {trunc(right), trunc(bottom)}}, ri).Op(o));
  // A pressed button lights up in its own shape: rounded where the body's
  // corner is, square along the middle line and the division (rounding all
  // four corners of so small a box leaves a disc).
  if (s.VisualLeftPressed(gtx.Now)) {
    // The two halves meet at trunc(mx) without overlapping, since the translucent colour would
    // show darker where both were painted.
    paint::FillShape(
        o, colorButtonPressed,
        clip::RRect{{{trunc(left) + 1, trunc(top) + 1}, {trunc(mx), trunc(divY)}}, 0, 0, ri, 0}.Op(o));
  }
  if (s.VisualRightPressed(gtx.Now)) {
    paint::FillShape(
        o, colorButtonPressed,
        clip::RRect{{{trunc(mx), trunc(top) + 1}, {trunc(right) - 1, trunc(divY)}}, 0, 0, 0, ri}.Op(o));
  }
  const float wr = 0.08f * W;
  const float wy = top + 0.18f * H;
  // With a 140 pixel mouse wr is 11.2: idle is a circle 22.4 across, pressed a filled ellipse of
  // that width and twice the height.
  if (s.VisualMiddlePressed(gtx.Now)) {
    fillEllipseBox(o, mx - wr, wy - 2 * wr, mx + wr, wy + 2 * wr, Theme->Palette.Primary);
  } else {
    strokeCircle(o, diagramStroke(), {mx, wy}, wr, kDiagramWidth);
  }
  clip::Path outline;
  outline.Begin(o);
  roundRect(outline, left, top, right, bottom, r);
  strokeFill(o, outline.End(), kDiagramWidth, diagramStroke());
  clip::Path lines;
  lines.Begin(o);
  lines.MoveTo({left + r / 2, divY});
  lines.LineTo({right - r / 2, divY});
  strokeFill(o, lines.End(), kDiagramWidth, diagramStroke());
  clip::Path mid;
  mid.Begin(o);
  mid.MoveTo({mx, top + r / 2});
  mid.LineTo({mx, divY});
  strokeFill(o, mid.End(), kDiagramWidth, diagramStroke());
}

void MouseTabStyle::drawScrollIndicator(const layout::Context& gtx, float sx, float cy, float R) const {
  const Palette& p = Theme->Palette;
  ruvo::op::Ops& o = *gtx.Ops;
  fillEllipseBox(o, sx - R, cy - R, sx + R, cy + R, p.Surface);
  strokeCircle(o, p.TextSecondary, {sx, cy}, R, kScrollRingWidth);
  fillEllipseBox(o, sx - kMouseCentreDot, cy - kMouseCentreDot, sx + kMouseCentreDot, cy + kMouseCentreDot,
                 p.TextSecondary);
  const PointF d = State->ScrollDir;
  if (d == PointF{}) return;
  // ScrollDir has unit length, so the arrow shows direction only and is equally long for slow and
  // fast scrolling.
  const PointF tip{sx + d.X * 0.85f * R, cy + d.Y * 0.85f * R};
  clip::Path shaft;
  shaft.Begin(o);
  shaft.MoveTo({sx, cy});
  shaft.LineTo(tip);
  strokeFill(o, shaft.End(), kMouseArrowWidth, p.Primary);
  const double a = std::atan2(d.Y, d.X);
  const double len = 0.3 * R;
  clip::Path head;
  head.Begin(o);
  // Each barb runs back from the tip, 30 degrees to either side of the shaft. For a scroll along
  // +X they end 0.26 R behind the tip and 0.15 R above and below it.
  for (double side : {a - kArrowHead, a + kArrowHead}) {
    head.MoveTo(tip);
    head.LineTo(
        {static_cast<float>(tip.X - len * std::cos(side)), static_cast<float>(tip.Y - len * std::sin(side))});
  }
  strokeFill(o, head.End(), kMouseArrowWidth, p.Primary);
}

}  // namespace kavrin::ui
