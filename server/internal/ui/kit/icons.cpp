/*
 * Draws the interface's icons as vector paths in one colour, each in a square of the asked dp size
 * converted to whole pixels. Shapes are given on a 24-unit grid; strokeIcon and handIcon turn the
 * size into a scale, let a callback add segments to a path, then stroke it. strokeIcon keeps lines
 * at least one pixel wide, handIcon does not. Longer outlines are parsed once into a shared table
 * and replayed at each call's scale, while simple ones are built from the line, arc and rectangle
 * helpers.
 */
#include "server/internal/ui/kit/icons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string_view>
#include <vector>

#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "server/internal/ui/kit/svgpath.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
using PointF = ruvo::f32::Point;

// Glyphs are designed on a square of this many units.
constexpr float kGrid = 24;
// Line widths in grid units.
constexpr float kLineWidth = 2;
// Thinner than kLineWidth and used for the gamepad's body alone; its cross and buttons are filled,
// so no line width applies to them.
constexpr float kGamepadWidth = 1.5f;
// Points of an arc, the last one included.
constexpr int kArcSteps = 48;
constexpr float kGamepadButtonRadius = 0.77f;
constexpr double kFullTurn = 2 * std::numbers::pi;

// The face-button dots of the gamepad icon.
constexpr std::array<PointF, 4> gamepadButtons{
    {{14.56f, 10.53f}, {16.03f, 8.95f}, {17.55f, 10.53f}, {16.03f, 12.05f}}};

// The hand-built outlines, parsed once and shared by every window.
struct iconPaths {
  std::vector<svgSeg> touchpad = mustParseSVGPath(
      "M8,13 L8,4.5 C8,3.67 8.67,3 9.5,3 C10.33,3 11,3.67 11,4.5 L11,12 "
      "M11,11.5 L11,9.5 C11,8.67 11.67,8 12.5,8 C13.33,8 14,8.67 14,9.5 L14,12 "
      "M14,10.5 C14,9.67 14.67,9 15.5,9 C16.33,9 17,9.67 17,10.5 L17,12 "
      "M17,11.5 C17,10.67 17.67,10 18.5,10 C19.33,10 20,10.67 20,11.5 L20,16 C20,19.31 17.31,22 14,22 "
      "L12.21,22 "
      "C10.19,22 8.31,20.99 7.2,19.3 L7,19 C6.69,18.52 5.59,16.61 3.71,13.27 C3.32,12.56 3.55,11.67 "
      "4.25,11.25 "
      "C4.98,10.81 5.92,10.92 6.53,11.53 L8,13 "
      "M2.54,5.59 C3.31,5.03 4.13,4.55 5,4.17 "
      "M14,3.46 C15.32,3.81 16.56,4.36 17.68,5.07");
  std::vector<svgSeg> pointer = mustParseSVGPath(
      "M16.04,13.49 L14.78,12.22 L17.89,10.13 C18.33,9.89 18.58,9.41 18.51,8.91 C18.44,8.41 18.07,8.01 "
      "17.58,7.9 "
      "L4,4 L7.9,17.56 C8.01,18.05 8.41,18.42 8.91,18.49 C9.41,18.56 9.89,18.31 10.13,17.87 L12.22,14.78 "
      "L13.9,16.46 "
      "M19,16 L17,19 L21,19 L19,22");
  std::vector<svgSeg> gamepadBody = mustParseSVGPath(
      "M4.51,7.13 C2.9,9.75 -0.55,19.89 4.18,18.89 C5.36,18.64 6.67,15.74 7.76,15.45 "
      "C8.86,15.17 15.42,15.24 16.24,15.45 C17.33,15.74 18.64,18.64 19.82,18.89 C24.55,19.89 21.1,9.75 "
      "19.49,7.13 "
      "C18.77,6.24 15.43,5.03 11.99,5.04 C8.62,5.06 5.14,6.29 4.51,7.13 Z");
  std::vector<svgSeg> gamepadCross = mustParseSVGPath(
      "M7.78,8.06 C7.59,8.07 7.46,8.11 7.33,8.18 C7.33,8.41 7.37,9.02 7.31,9.26 C7.24,9.49 7.13,9.63 "
      "6.9,9.65 "
      "C6.67,9.66 5.84,9.67 5.84,9.67 C5.84,9.67 5.67,10 5.68,10.33 C5.7,10.7 5.8,11.09 5.86,11.13 "
      "C5.86,11.13 6.7,11.12 6.92,11.16 C7.16,11.19 7.24,11.33 7.26,11.59 C7.29,11.84 7.34,12.34 7.33,12.59 "
      "C7.52,12.69 7.74,12.72 7.96,12.72 L8.03,12.72 C8.25,12.72 8.47,12.69 8.66,12.59 "
      "C8.65,12.34 8.7,11.84 8.73,11.59 C8.75,11.33 8.83,11.19 9.07,11.16 C9.29,11.12 10.13,11.13 "
      "10.13,11.13 "
      "C10.19,11.09 10.29,10.7 10.31,10.33 C10.32,10 10.15,9.67 10.15,9.67 C10.15,9.67 9.32,9.66 9.09,9.65 "
      "C8.86,9.63 8.75,9.49 8.68,9.26 C8.62,9.02 8.67,8.41 8.66,8.18 C8.49,8.09 8.32,8.04 8,8.06 Z");
  std::vector<svgSeg> modePencil = mustParseSVGPath(
      "M4,20 L8,20 L18.5,9.5 C19.6,8.4 19.6,6.6 18.5,5.5 C17.4,4.4 15.6,4.4 14.5,5.5 L4,16 Z");
  std::vector<svgSeg> menuPencil = mustParseSVGPath(
      "M4,20 L8,20 L18.5,9.5 Q20.5,7.5 18.5,5.5 Q16.5,3.5 14.5,5.5 L4,16 Z "
      "M13.5,6.5 L17.5,10.5");
  // The dots are lines of 0.01 unit that show only through their round caps, as in dot(). These
  // two are kept apart from qrRest because MenuIconQRCode adds each one right after the square
  // around it.
  std::vector<svgSeg> qrDot1 = mustParseSVGPath("M7,7 L7.01,7");
  std::vector<svgSeg> qrDot2 = mustParseSVGPath("M17,7 L17.01,7");
  std::vector<svgSeg> qrRest = mustParseSVGPath(
      "M7,17 L7.01,17 M14,14 L17,14 M20,14 L20.01,14 M14,14 L14,17 M14,20 L17,20 M17,17 L20,17 L20,20");
  std::vector<svgSeg> disconnect = mustParseSVGPath(
      "M20,16 L16,20 M16,16 L20,20 "
      "M7,12 L12,17 L10.5,18.5 Q8,21 5,18.5 Q2.5,16 5.5,13.5 L7,12 "
      "M17,12 L12,7 L13.5,5.5 Q16,3 19,5.5 Q21.5,8 18.5,10.5 L17,12 "
      "M3,21 L5.5,18.5 M18.5,5.5 L21,3 M10,11 L8,13 M13,14 L11,16");
  std::vector<svgSeg> trash = mustParseSVGPath(
      "M4,7 L20,7 M10,11 L10,17 M14,11 L14,17 "
      "M5,7 L6,19 Q6,21 8,21 L16,21 Q18,21 18,19 L19,7 "
      "M9,7 L9,4 Q9,3 10,3 L14,3 Q15,3 15,4 L15,7");
  std::vector<svgSeg> errorCross = mustParseSVGPath("M10,10 L14,14 M14,10 L10,14");
  std::vector<svgSeg> warning = mustParseSVGPath(
      "M10.363,3.591 L2.257,17.125 Q0.54,20 3.893,19.996 L20.107,19.996 Q23.46,20 21.743,17.126 L13.637,3.59 "
      "Q12,0.86 10.363,3.591 Z "
      "M12,9 L12,13 M12,16 L12.01,16");
  std::vector<svgSeg> logoutDoor =
      mustParseSVGPath("M14,8 L14,6 Q14,4 12,4 L5,4 Q3,4 3,6 L3,18 Q3,20 5,20 L12,20 Q14,20 14,18 L14,16");
};

// The first icon that needs any outline parses the whole table. Initialisation of a local static
// runs once even with several threads calling, and the table is const afterwards, so the returned
// reference can be shared without a lock.
const iconPaths& paths() {
  static const iconPaths p;
  return p;
}

int pixels(const layout::Context& gtx, float sizeDp) { return gtx.Dp(ruvo::unit::Dp(sizeDp)); }

layout::Dimensions square(int s) { return {{s, s}, 0}; }

// A full circle of radius r around (x, y), in pixels.
void circle(clip::Path& p, PointF centre, float r) {
  // Starts at the rightmost point, and the full turn ends there again. The path is left unclosed:
  // DialogErrorIcon, which strokes the circle, calls Close itself.
  p.MoveTo({centre.X + r, centre.Y});
  p.ArcTo(centre, centre, static_cast<float>(kFullTurn));
}

// Hand-built icons: the path that `build` records, stroked `widthUnits` wide
// with no one-pixel floor, filled with c.
template <typename F>
layout::Dimensions handIcon(const layout::Context& gtx, float sizeDp, Color c, float widthUnits, F build) {
  // The scale comes from the whole-pixel size, not from the dp value, so the shape fits the
  // returned square exactly. At 36 px it is 1.5 and a 2-unit line is 3 px wide; at 9 px it is
  // 0.375 and the same line is 0.75 px.
  const int s = pixels(gtx, sizeDp);
  const float scale = static_cast<float>(s) / kGrid;
  clip::Path p;
  p.Begin(*gtx.Ops);
  build(p, scale);
  paint::FillShape(*gtx.Ops, c, clip::Stroke{p.End(), widthUnits * scale}.Op());
  return square(s);
}

layout::Dimensions svgIcon(const layout::Context& gtx, float sizeDp, Color c,
                           const std::vector<svgSeg>& segs) {
  // Capturing segs by reference is enough, since handIcon runs the callback before it returns.
  return handIcon(gtx, sizeDp, c, kLineWidth,
                  [&](clip::Path& p, float scale) { svgReplay(p, segs, {.Scale = scale}); });
}

}  // namespace

// The callback gets the pixels per grid unit and must only add segments; the width and colour are
// applied here once it is done. At 48 px the scale is 2 and lines are 4 px wide. Below 12 px the
// one-pixel floor takes over: 9 px would give 0.75 and is raised to 1.
layout::Dimensions strokeIcon(const layout::Context& gtx, float sizeDp, Color c, IconBuild build) {
  const int s = pixels(gtx, sizeDp);
  clip::Path p;
  p.Begin(*gtx.Ops);
  build(p, static_cast<float>(s) / kGrid);
  const float width = std::max(kLineWidth * static_cast<float>(s) / kGrid, 1.0f);
  paint::FillShape(*gtx.Ops, c, clip::Stroke{p.End(), width}.Op());
  return square(s);
}

PointF pt(float x, float y, float s) { return {x * s, y * s}; }

// Begins with a MoveTo, so it is a separate stroke and does not connect to what the path held
// before.
void line(clip::Path& p, float s, float x0, float y0, float x1, float y1) {
  p.MoveTo(pt(x0, y0, s));
  p.LineTo(pt(x1, y1, s));
}

// Coordinates are x, y pairs in grid units. Fewer than two add nothing, and a single pair only
// moves the pen. An odd value at the end is ignored: with five floats the loop draws to the second
// point and stops. The shape is not closed, so a closed one must repeat its first point.
void polyline(clip::Path& p, float s, std::span<const float> coords) {
  if (coords.size() < 2) return;
  p.MoveTo(pt(coords[0], coords[1], s));
  for (size_t i = 2; i + 1 < coords.size(); i += 2) p.LineTo(pt(coords[i], coords[i + 1], s));
}

// Approximates the arc by 48 chords in grid units, with angles in radians. As y grows downwards,
// rising angles run clockwise on screen, and an end below start runs the other way. A full turn
// has 7.5 degrees per chord, which strays from a circle of radius 9 by about 0.02 units at most.
void arc(clip::Path& p, float s, double cx, double cy, double r, double start, double end) {
  for (int i = 0; i <= kArcSteps; i++) {
    const double a = start + (end - start) * i / kArcSteps;
    const PointF q =
        pt(static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a)), s);
    if (i == 0) {
      p.MoveTo(q);
    } else {
      p.LineTo(q);
    }
  }
}

void dot(clip::Path& p, float s, float x, float y) {
  // The stroke's round caps make the tiny line a dot.
  constexpr float kDotLength = 0.01f;
  p.MoveTo(pt(x, y, s));
  p.LineTo(pt(x + kDotLength, y, s));
}

// Takes pixels, unlike line, polyline, arc and dot, which take grid units and a scale; callers
// multiply first. The radius is not clamped, so it must be at most half the shorter side, or the
// straight edges would run backwards.
void roundRect(clip::Path& p, float x0, float y0, float x1, float y1, float r) {
  if (r <= 0) {
    p.MoveTo({x0, y0});
    p.LineTo({x1, y0});
    p.LineTo({x1, y1});
    p.LineTo({x0, y1});
    p.Close();
    return;
  }
  const float quarter = std::numbers::pi_v<float> / 2;
  p.MoveTo({x0 + r, y0});
  p.LineTo({x1 - r, y0});
  // Arc's points are relative to the pen: from (x1 - r, y0) the centre lies r below, and the
  // quarter turn ends at (x1, y0 + r), where the right edge starts. The other three corners follow
  // the same pattern clockwise.
  p.Arc({0, r}, {0, r}, quarter);
  p.LineTo({x1, y1 - r});
  p.Arc({-r, 0}, {-r, 0}, quarter);
  p.LineTo({x0 + r, y1});
  p.Arc({0, -r}, {0, -r}, quarter);
  p.LineTo({x0, y0 + r});
  p.Arc({r, 0}, {r, 0}, quarter);
  p.Close();
}

layout::Dimensions layoutPlusIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) {
    line(p, s, 12, 5, 12, 19);
    line(p, s, 5, 12, 19, 12);
  });
}

layout::Dimensions layoutMinusIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) { line(p, s, 5, 12, 19, 12); });
}

layout::Dimensions layoutMenuIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) {
    line(p, s, 4, 6, 20, 6);
    line(p, s, 4, 12, 20, 12);
    line(p, s, 4, 18, 20, 18);
  });
}

layout::Dimensions layoutPowerIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) {
    // The ring passes through (7, 6) and (17, 6) and is open at the top.
    constexpr double kCy = 11.921359641163505, kDy = 6 - kCy, kRadius = 7.75;
    double a1 = std::atan2(kDy, -5.0);
    const double a2 = std::atan2(kDy, 5.0);
    // atan2 gives about -130 degrees for the left end and -50 for the right one. Drawn as they
    // are, they would make the short 80-degree arc across the top. Adding a turn makes the start
    // 230, so the arc runs down through 180, 90 and 0 to -50, some 280 degrees by way of the
    // bottom.
    if (a1 < a2) a1 += kFullTurn;
    arc(p, s, 12, kCy, kRadius, a1, a2);
    line(p, s, 12, 4, 12, 12);
  });
}

layout::Dimensions layoutInfoIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) {
    arc(p, s, 12, 12, 9, 0, kFullTurn);
    dot(p, s, 12, 9);
    const float stem[] = {11, 12, 12, 12, 12, 16, 13, 16};
    polyline(p, s, stem);
  });
}

layout::Dimensions layoutSettingsIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) {
    arc(p, s, 14, 6, 2, 0, kFullTurn);
    line(p, s, 4, 6, 12, 6);
    line(p, s, 16, 6, 20, 6);
    arc(p, s, 8, 12, 2, 0, kFullTurn);
    line(p, s, 4, 12, 6, 12);
    line(p, s, 10, 12, 20, 12);
    arc(p, s, 17, 18, 2, 0, kFullTurn);
    line(p, s, 4, 18, 15, 18);
    line(p, s, 19, 18, 20, 18);
  });
}

layout::Dimensions layoutActivityIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) {
    const float pulse[] = {3, 12, 7, 12, 10, 20, 14, 4, 17, 12, 21, 12};
    polyline(p, s, pulse);
  });
}

layout::Dimensions layoutLogoutIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) {
    svgReplay(p, paths().logoutDoor, {.Scale = s});
    // The shaft and the upper half of the head are one stroke, turning at the tip (21, 12); the
    // lower half is a line of its own ending at that tip.
    const float arrow[] = {9, 12, 21, 12, 18, 9};
    polyline(p, s, arrow);
    line(p, s, 18, 15, 21, 12);
  });
}

layout::Dimensions layoutScreenIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) {
    roundRect(p, 3 * s, 4 * s, 21 * s, 16 * s, s);
    line(p, s, 7, 20, 17, 20);
    line(p, s, 9, 16, 9, 20);
    line(p, s, 15, 16, 15, 20);
  });
}

layout::Dimensions layoutUSBIcon(const layout::Context& gtx, float sizeDp, Color c) {
  // The symbol is described upright, with its tip at the top, and turned by a quarter about the
  // middle of the square, so it still fills the same square. The pivot uses the same pixel
  // conversion as strokeIcon, which keeps it at the exact centre.
  const float half = static_cast<float>(pixels(gtx, sizeDp)) / 2;
  const ruvo::f32::Affine2D turn = ruvo::f32::Affine2D{}.Rotate({half, half}, std::numbers::pi_v<float> / 2);
  ruvo::op::TransformStack t = ruvo::op::Affine(turn).Push(*gtx.Ops);
  const layout::Dimensions d = strokeIcon(gtx, sizeDp, c, [](clip::Path& p, float s) {
    arc(p, s, 12, 19, 2, 0, kFullTurn);
    line(p, s, 12, 17, 12, 5.5f);
    const float left[] = {7, 10, 7, 13, 12, 16};
    polyline(p, s, left);
    const float right[] = {12, 14.5f, 17, 12.5f, 17, 10};
    polyline(p, s, right);
    roundRect(p, 16 * s, 8 * s, 18 * s, 10 * s, 0);
    arc(p, s, 7, 9, 1, 0, kFullTurn);
    // The first point is repeated at the end to complete the triangle, as polyline does not close
    // it.
    const float head[] = {10, 5.5f, 14, 5.5f, 12, 3, 10, 5.5f};
    polyline(p, s, head);
  });
  // Must come before the return, or whatever is drawn next would be turned too.
  t.Pop();
  return d;
}

layout::Dimensions ModeIconTouchpad(const layout::Context& gtx, float sizeDp, Color c) {
  return svgIcon(gtx, sizeDp, c, paths().touchpad);
}

layout::Dimensions ModeIconPointer(const layout::Context& gtx, float sizeDp, Color c) {
  return svgIcon(gtx, sizeDp, c, paths().pointer);
}

layout::Dimensions ModeIconGamepad(const layout::Context& gtx, float sizeDp, Color c) {
  const layout::Dimensions d = handIcon(gtx, sizeDp, c, kGamepadWidth, [](clip::Path& p, float scale) {
    svgReplay(p, paths().gamepadBody, {.Scale = scale});
  });
  // The direction pad and the buttons are solid shapes, not outlines.
  const float scale = static_cast<float>(d.Size.X) / kGrid;
  // A second path is needed because one path gets one paint operation: the body was stroked above,
  // this one is filled. The scale comes from the returned size, so both line up; at 48 px it is 2
  // and a button's radius is 1.54 px.
  clip::Path p;
  p.Begin(*gtx.Ops);
  svgReplay(p, paths().gamepadCross, {.Scale = scale});
  for (const PointF b : gamepadButtons) circle(p, pt(b.X, b.Y, scale), kGamepadButtonRadius * scale);
  paint::FillShape(*gtx.Ops, c, clip::Outline{p.End()}.Op());
  return d;
}

layout::Dimensions ModeIconPencil(const layout::Context& gtx, float sizeDp, Color c) {
  return svgIcon(gtx, sizeDp, c, paths().modePencil);
}

// Modes from 4 up have no icon and give a null function, so callers must test the result before
// calling it.
IconFunc ModeIcon(uint8_t mode) {
  switch (mode) {
    case 0:
      return ModeIconTouchpad;
    case 1:
      return ModeIconPointer;
    case 2:
      return ModeIconGamepad;
    case 3:
      return ModeIconPencil;
    default:
      return nullptr;
  }
}

layout::Dimensions MenuIconPencil(const layout::Context& gtx, float sizeDp, Color c) {
  return svgIcon(gtx, sizeDp, c, paths().menuPencil);
}

layout::Dimensions MenuIconQRCode(const layout::Context& gtx, float sizeDp, Color c) {
  return handIcon(gtx, sizeDp, c, kLineWidth, [](clip::Path& p, float s) {
    const svgTransform t{.Scale = s};
    // Three 6-unit squares with a corner radius of one unit. The first two get their centre dots
    // from qrDot1 and qrDot2; the dot of the third, at (7, 17), is the first piece of qrRest.
    roundRect(p, 4 * s, 4 * s, 10 * s, 10 * s, s);
    svgReplay(p, paths().qrDot1, t);
    roundRect(p, 14 * s, 4 * s, 20 * s, 10 * s, s);
    svgReplay(p, paths().qrDot2, t);
    roundRect(p, 4 * s, 14 * s, 10 * s, 20 * s, s);
    svgReplay(p, paths().qrRest, t);
  });
}

layout::Dimensions MenuIconDisconnect(const layout::Context& gtx, float sizeDp, Color c) {
  return svgIcon(gtx, sizeDp, c, paths().disconnect);
}

layout::Dimensions MenuIconTrash(const layout::Context& gtx, float sizeDp, Color c) {
  return svgIcon(gtx, sizeDp, c, paths().trash);
}

layout::Dimensions DialogErrorIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return handIcon(gtx, sizeDp, c, kLineWidth, [](clip::Path& p, float s) {
    circle(p, pt(12, 12, s), 9 * s);
    // Joins the ring's ends before the cross starts strokes of its own.
    p.Close();
    svgReplay(p, paths().errorCross, {.Scale = s});
  });
}

layout::Dimensions DialogWarningIcon(const layout::Context& gtx, float sizeDp, Color c) {
  return svgIcon(gtx, sizeDp, c, paths().warning);
}

}  // namespace kavrin::ui
