// Clip areas: the Path builder that records outlines straight into an op
// list, the clip Op pushed and popped around drawing, and the shapes it is
// made from (Rect, RRect, Ellipse, Outline, Stroke).
//
// Everything here belongs to the task that records the frame.
#pragma once

#include <cstdint>

#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/f32/f32.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/op/op.h"

namespace ruvo::op::clip {

using Shape = internal::ops::Shape;
using f32::Point;

// A finished path: its recorded segments and what the clip op needs of it.
// Valid while the list that holds the segments is not reset.
struct PathSpec {
  CallOp spec;
  bool hasSegments = false;
  image::Rectangle bounds;  // the float bounds rounded outwards
  Shape shape = internal::ops::Path;
  uint64_t hash = 0;
  // The path holds glyph outlines (set by the text shaper): the renderer
  // draws them with the coverage curve of text.
  bool glyphs = false;
  // The renderer puts the path's horizontal and vertical edges on whole
  // device pixels, whatever the transform (set by Border and the lines).
  bool snap = false;
};

// Records an outline of lines, quadratic and cubic Béziers and elliptical
// arcs. Points ending in "To" are absolute; the others are relative to the
// pen. While a path is open nothing but its segments may be written to the
// list.
class Path {
 public:
  void Begin(op::Ops& o);
  PathSpec End();

  Point Pos() const { return pen_; }
  void MoveTo(Point to);
  void Move(Point delta) { MoveTo(pen_.Add(delta)); }
  void LineTo(Point to);
  void Line(Point delta) { LineTo(pen_.Add(delta)); }
  void QuadTo(Point ctrl, Point to);
  void Quad(Point ctrl, Point to) { QuadTo(pen_.Add(ctrl), pen_.Add(to)); }
  void CubeTo(Point ctrl0, Point ctrl1, Point to);
  void Cube(Point ctrl0, Point ctrl1, Point to) { CubeTo(pen_.Add(ctrl0), pen_.Add(ctrl1), pen_.Add(to)); }
  // An elliptical arc around the foci f1 and f2 from the pen, sweeping
  // `angle` radians (clockwise on screen for positive angles).
  void ArcTo(Point f1, Point f2, float angle);
  void Arc(Point f1, Point f2, float angle) { ArcTo(pen_.Add(f1), pen_.Add(f2), angle); }
  void Close();

 private:
  void segment(const internal::scene::Command& cmd);
  void gap();
  void expand(Point p);

  op::Ops* ops_ = nullptr;
  int contour_ = 0;
  Point pen_;
  MacroOp macro_;
  Point start_;
  bool hasSegments_ = false;
  internal::f32::Rectangle bounds_;
  uint64_t hash_ = 0;
};

// A pushed clip area; Pop ends it.
class Stack {
 public:
  void Pop();

 private:
  friend struct Op;
  internal::ops::Ops* ops_ = nullptr;
  internal::ops::StackID id_;
  uint32_t macroID_ = 0;
};

// A clip area ready to push: the inside of `path` when `outline` is set, its
// stroke when `width` is above 0.
struct Op {
  PathSpec path;
  bool outline = false;
  float width = 0;

  Stack Push(op::Ops& o) const;
};

struct Rect {
  image::Point Min;
  image::Point Max;
  // Its edges go on whole device pixels at any transform (see PathSpec).
  bool Snap = false;

  PathSpec Path() const;
  clip::Op Op() const;
  Stack Push(op::Ops& o) const { return Op().Push(o); }
};

// A rectangle with rounded corners; radii are not clamped.
struct RRect {
  image::Rectangle Rect;
  int SE = 0, SW = 0, NW = 0, NE = 0;

  PathSpec Path(op::Ops& o) const;
  clip::Op Op(op::Ops& o) const;
  Stack Push(op::Ops& o) const { return Op(o).Push(o); }
};

RRect UniformRRect(image::Rectangle r, int radius);

// The ellipse inscribed in Min-Max.
struct Ellipse {
  image::Point Min;
  image::Point Max;

  PathSpec Path(op::Ops& o) const;
  clip::Op Op(op::Ops& o) const;
  Stack Push(op::Ops& o) const { return Op(o).Push(o); }
};

// The inside of a closed path.
struct Outline {
  PathSpec Path;
  clip::Op Op() const { return {Path, true, 0}; }
};

// The stroke of a path.
struct Stroke {
  PathSpec Path;
  float Width = 0;
  clip::Op Op() const { return {Path, false, Width}; }
};

}  // namespace ruvo::op::clip
