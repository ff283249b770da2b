/*
 * Builds borders as two contours wound in opposite directions, and separators as plain snapped
 * rectangles. Op fills the outline that Path records.
 */
#include "ruvo/op/clip/border.h"

#include <algorithm>

#include "ruvo/op/clip/rrect_impl.h"

namespace ruvo::op::clip {

namespace {

float radius(int r) { return static_cast<float>(std::max(r, 0)); }

}  // namespace

PathSpec Border::Path(op::Ops& o) const {
  clip::Path p;
  p.Begin(o);
  if (Width > 0 && !Rect.Empty()) {
    roundedContour(p, Rect, radius(SE), radius(SW), radius(NW), radius(NE), true);
    // The inset edge runs the other way round, so that filling leaves the
    // inside open.
    const image::Rectangle in{Rect.Min.Add({Width, Width}), Rect.Max.Sub({Width, Width})};
    // A width of 9 in a 17 px high rectangle leaves no inside, so the outer contour alone is
    // filled.
    if (!in.Empty()) {
      roundedContour(p, in, radius(SE - Width), radius(SW - Width), radius(NW - Width), radius(NE - Width),
                     false);
    }
  }
  PathSpec spec = p.End();
  // End does not set snap, so it is added to the finished spec.
  spec.snap = true;
  return spec;
}

clip::Op Border::Op(op::Ops& o) const { return Outline{Path(o)}.Op(); }

Rect HLine(int x0, int x1, int y, int width) { return {{x0, y}, {x1, y + width}, true}; }
Rect VLine(int x, int y0, int y1, int width) { return {{x, y0}, {x + width, y1}, true}; }

}  // namespace ruvo::op::clip
