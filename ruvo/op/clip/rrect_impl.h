// The rounded-rectangle contour shared by RRect and Border, private to the
// clip package.
#pragma once

#include "ruvo/image/image.h"
#include "ruvo/op/clip/clip.h"

namespace ruvo::op::clip {

// Adds one closed contour of `r` with rounded corners (radii in pixels, as in
// RRect) to the open path: clockwise on screen, or counter-clockwise for an
// inner edge that filling leaves open. Both start at the top edge's left end.
void roundedContour(clip::Path& p, image::Rectangle r, float se, float sw, float nw, float ne,
                    bool clockwise);

}  // namespace ruvo::op::clip
