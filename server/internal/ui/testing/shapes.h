// Small drawing steps the Input Testing window's tabs share: stroked paths,
// circles about float centres, discs in boxes of whole pixels, and the
// gauges' arrow. Each records straight into the given op list.
#pragma once

#include "ruvo/f32/f32.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// Strokes an ended path `width` pixels wide and fills the stroke with c.
void strokeFill(ruvo::op::Ops& o, const ruvo::op::clip::PathSpec& spec, float width, Color c);
// Appends a closed circle of four cubic quarter arcs, starting at (cx + r, cy).
void circlePath(ruvo::op::clip::Path& p, ruvo::f32::Point c, float r);
// A circle outline `width` pixels wide.
void strokeCircle(ruvo::op::Ops& o, Color col, ruvo::f32::Point c, float r, float width);
// The filled ellipse inside the box whose corners are truncated toward zero.
void fillEllipseBox(ruvo::op::Ops& o, float x0, float y0, float x1, float y1, Color c);
// A filled dot of radius r about c (its box truncated as above).
void fillDot(ruvo::op::Ops& o, Color col, ruvo::f32::Point c, float r);
// An arrow from the centre at `angle` radians, `length` long, with two head
// strokes 0.28 of its length; stroked 2 pixels wide. Nothing for a length of
// 0 or less.
void drawGaugeArrow(ruvo::op::Ops& o, Color col, float cx, float cy, double angle, float length);

}  // namespace kavrin::ui
