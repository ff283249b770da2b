#include "ruvo/op/clip/border.h"

#include <algorithm>

namespace ruvo::op::clip {

namespace {

// A quarter circle's Bézier control points, as a fraction of its radius from
// the corner.
constexpr float kCornerCtrl = 0.44771525f;

// One closed contour of a rectangle with rounded corners (radii as in
// RRect), clockwise on screen or counter-clockwise.
void roundedContour(clip::Path& p, image::Rectangle r, float se, float sw, float nw, float ne,
                    bool clockwise) {
  constexpr float q = kCornerCtrl;
  const float x0 = static_cast<float>(r.Min.X), y0 = static_cast<float>(r.Min.Y);
  const float x1 = static_cast<float>(r.Max.X), y1 = static_cast<float>(r.Max.Y);
  p.MoveTo({x0 + nw, y0});
  if (clockwise) {
    p.LineTo({x1 - ne, y0});
    p.CubeTo({x1 - q * ne, y0}, {x1, y0 + q * ne}, {x1, y0 + ne});
    p.LineTo({x1, y1 - se});
    p.CubeTo({x1, y1 - q * se}, {x1 - q * se, y1}, {x1 - se, y1});
    p.LineTo({x0 + sw, y1});
    p.CubeTo({x0 + q * sw, y1}, {x0, y1 - q * sw}, {x0, y1 - sw});
    p.LineTo({x0, y0 + nw});
    p.CubeTo({x0, y0 + q * nw}, {x0 + q * nw, y0}, {x0 + nw, y0});
  } else {
    p.CubeTo({x0 + q * nw, y0}, {x0, y0 + q * nw}, {x0, y0 + nw});
    p.LineTo({x0, y1 - sw});
    p.CubeTo({x0, y1 - q * sw}, {x0 + q * sw, y1}, {x0 + sw, y1});
    p.LineTo({x1 - se, y1});
    p.CubeTo({x1 - q * se, y1}, {x1, y1 - q * se}, {x1, y1 - se});
    p.LineTo({x1, y0 + ne});
    p.CubeTo({x1, y0 + q * ne}, {x1 - q * ne, y0}, {x1 - ne, y0});
  }
  p.Close();
}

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
    if (!in.Empty()) {
      roundedContour(p, in, radius(SE - Width), radius(SW - Width), radius(NW - Width), radius(NE - Width),
                     false);
    }
  }
  PathSpec spec = p.End();
  spec.snap = true;
  return spec;
}

clip::Op Border::Op(op::Ops& o) const { return Outline{Path(o)}.Op(); }

Rect HLine(int x0, int x1, int y, int width) { return {{x0, y}, {x1, y + width}, true}; }
Rect VLine(int x, int y0, int y1, int width) { return {{x, y0}, {x + width, y1}, true}; }

}  // namespace ruvo::op::clip
