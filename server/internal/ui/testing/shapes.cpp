/*
 * Draws circles, dots and arrows by recording fills into an op list. Outlines are built as a path
 * begun on that list, then ended and handed to strokeFill; solid shapes go through fillEllipseBox
 * instead. No state is kept between calls.
 */
#include "server/internal/ui/testing/shapes.h"

#include <cmath>
#include <numbers>

#include "ruvo/op/paint/paint.h"

namespace kavrin::ui {
namespace {

namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
using PointF = ruvo::f32::Point;

// Control distance of a cubic quarter circle, relative to the radius.
constexpr float kArcControl = 0.5522848f;
constexpr float kArrowWidth = 2;
constexpr double kHeadShare = 0.28;

}  // namespace

void strokeFill(ruvo::op::Ops& o, const clip::PathSpec& spec, float width, Color c) {
  paint::FillShape(o, c, clip::Stroke{spec, width}.Op());
}

void circlePath(clip::Path& p, PointF c, float r) {
  // For r = 10 the control points lie about 5.52 along the tangents, which keeps each cubic close
  // to a true quarter circle.
  const float k = kArcControl * r;
  p.MoveTo({c.X + r, c.Y});
  p.CubeTo({c.X + r, c.Y + k}, {c.X + k, c.Y + r}, {c.X, c.Y + r});
  p.CubeTo({c.X - k, c.Y + r}, {c.X - r, c.Y + k}, {c.X - r, c.Y});
  p.CubeTo({c.X - r, c.Y - k}, {c.X - k, c.Y - r}, {c.X, c.Y - r});
  p.CubeTo({c.X + k, c.Y - r}, {c.X + r, c.Y - k}, {c.X + r, c.Y});
  p.Close();
}

void strokeCircle(ruvo::op::Ops& o, Color col, PointF c, float r, float width) {
  clip::Path p;
  p.Begin(o);
  circlePath(p, c, r);
  strokeFill(o, p.End(), width, col);
}

void fillEllipseBox(ruvo::op::Ops& o, float x0, float y0, float x1, float y1, Color c) {
  // The casts drop fractions: a dot at 10.2 with radius 0.1 spans 10 to 10, so its box has no
  // width.
  const clip::Ellipse e{{static_cast<int>(x0), static_cast<int>(y0)},
                        {static_cast<int>(x1), static_cast<int>(y1)}};
  paint::FillShape(o, c, e.Op(o));
}

void fillDot(ruvo::op::Ops& o, Color col, PointF c, float r) {
  fillEllipseBox(o, c.X - r, c.Y - r, c.X + r, c.Y + r, col);
}

void drawGaugeArrow(ruvo::op::Ops& o, Color col, float cx, float cy, double angle, float length) {
  // Written as a negated comparison so that NaN returns here too.
  if (!(length > 0)) return;
  auto dir = [](double a) {
    return PointF{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
  };
  const PointF d = dir(angle);
  const PointF tip{cx + length * d.X, cy + length * d.Y};
  const auto head = static_cast<float>(kHeadShare * length);
  clip::Path p;
  p.Begin(o);
  p.MoveTo({cx, cy});
  p.LineTo(tip);
  // Each head stroke runs back from the tip, 30 degrees to either side of the shaft; a length of
  // 50 gives strokes of 14.
  for (double side : {angle - std::numbers::pi / 6, angle + std::numbers::pi / 6}) {
    const PointF h = dir(side);
    p.MoveTo(tip);
    p.LineTo({tip.X - head * h.X, tip.Y - head * h.Y});
  }
  strokeFill(o, p.End(), kArrowWidth, col);
}

}  // namespace kavrin::ui
