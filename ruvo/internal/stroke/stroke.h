// Turning clip path data into quadratic outlines: the stroker (offset
// curves with round joins and caps), cubic-to-quadratic approximation and
// the quadratic approximation of elliptical arcs.
//
// Pure functions on values and caller-owned lists.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ruvo/f32/f32.h"

namespace ruvo::internal::stroke {

using Point = ruvo::f32::Point;

struct QuadSegment {
  Point From, Ctrl, To;

  QuadSegment Transform(const f32::Affine2D& t) const;
  bool operator==(const QuadSegment&) const = default;
};

struct StrokeQuad {
  uint32_t Contour = 0;
  QuadSegment Quad;
  bool operator==(const StrokeQuad&) const = default;
};

// Its pen is the To of its last element.
using StrokeQuads = std::vector<StrokeQuad>;

struct StrokeStyle {
  float Width = 0;
};

// The outline of the stroke of `pathData` (40-byte records: a contour number
// and a segment command). Every element has contour 0.
StrokeQuads StrokePathCommands(StrokeStyle style, std::span<const uint8_t> pathData);

struct ArcSteps {
  f32::Affine2D M;  // applied twice, turns a point of the ellipse by one step
  int n = 1;        // number of quadratic segments
};
// The arc from `p` sweeping `angle` radians around the centre of the foci
// f1 and f2, on the ellipse through p with those foci.
ArcSteps ArcTransform(Point p, Point f1, Point f2, float angle);

// Empties `quads` and fills it with quadratic segments approximating the cubic.
std::vector<QuadSegment>& SplitCubic(Point from, Point ctrl0, Point ctrl1, Point to,
                                     std::vector<QuadSegment>& quads);

}  // namespace ruvo::internal::stroke
