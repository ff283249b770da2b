// Crisp edges of whole pixels: a border filled between a rounded rectangle
// and the same rectangle inset by the border's width, and separators that are
// plain rectangles. Widgets and the UI kit draw their borders, separators and
// outlines with these rather than with strokes: a stroke centred on whole
// pixels spreads a 1 px line over two rows at half strength, and its round
// caps make a separator a pixel longer.
//
// Everything here belongs to the task that records the frame.
#pragma once

#include "ruvo/image/image.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"

namespace ruvo::op::clip {

// A border of Width whole pixels just inside Rect: the area between the
// rectangle (with its corner radii) and the same rectangle inset by Width,
// whose corner radii are the outer ones less Width. Its edges fall on pixel
// boundaries, so a 1 px border is one crisp row and column. Drawn under a
// scale or a fractional offset, the renderer moves its straight edges to
// whole device pixels, each edge at least one pixel from the next. An
// outline drawn outside a widget is the Border of the widget's rectangle
// grown by Width.
struct Border {
  image::Rectangle Rect;
  int Width = 1;
  int SE = 0, SW = 0, NW = 0, NE = 0;

  PathSpec Path(op::Ops& o) const;
  clip::Op Op(op::Ops& o) const;
  Stack Push(op::Ops& o) const { return Op(o).Push(o); }
};

// Separators `width` whole pixels thick: a horizontal one over the columns
// x0 to x1 (exclusive) from row y down, a vertical one over the rows y0 to
// y1 (exclusive) from column x right. They end exactly there.
Rect HLine(int x0, int x1, int y, int width);
Rect VLine(int x, int y0, int y1, int width);

}  // namespace ruvo::op::clip
