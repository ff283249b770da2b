// The program's small glyphs, drawn as vector paths on a 24-unit grid scaled
// to the requested size: the stroke-icon kit (strokeIcon and its path
// builders) with the icons built on it, and hand-built icons for the input
// modes, the device menu and the dialogs. Every icon function has the shape
// of IconFunc (theme.h) and returns a square of the size in pixels.
//
// Icons keep no state; each call records a new path into the frame's list.
#pragma once

#include <cstdint>
#include <span>

#include "ruvo/f32/f32.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/clip/clip.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

using IconBuild = ruvo::layout::FunctionRef<void(ruvo::op::clip::Path& p, float scale)>;

// Strokes what `build` records on a begun path (given the scale s / 24) with
// lines 2 units wide, at least one pixel, and fills the stroke with `c`.
ruvo::layout::Dimensions strokeIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c, IconBuild build);

// Path builders; coordinates in grid units, scaled by s.
ruvo::f32::Point pt(float x, float y, float s);
void line(ruvo::op::clip::Path& p, float s, float x0, float y0, float x1, float y1);
// A flat list x0, y0, x1, y1, …; a trailing odd coordinate is ignored.
void polyline(ruvo::op::clip::Path& p, float s, std::span<const float> coords);
// 49 points from `start` to `end` (radians, clockwise on screen as they grow).
void arc(ruvo::op::clip::Path& p, float s, double cx, double cy, double r, double start, double end);
// A dot as wide as the stroke.
void dot(ruvo::op::clip::Path& p, float s, float x, float y);
// A closed rectangle contour in pixels with corners of radius r.
void roundRect(ruvo::op::clip::Path& p, float x0, float y0, float x1, float y1, float r);

ruvo::layout::Dimensions layoutPlusIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions layoutMinusIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions layoutMenuIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions layoutPowerIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions layoutInfoIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions layoutSettingsIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions layoutActivityIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions layoutLogoutIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions layoutScreenIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
// Drawn turned a quarter clockwise, so that its arrow points right.
ruvo::layout::Dimensions layoutUSBIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);

// The input modes of a device.
ruvo::layout::Dimensions ModeIconTouchpad(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions ModeIconPointer(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions ModeIconGamepad(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions ModeIconPencil(const ruvo::layout::Context& gtx, float sizeDp, Color c);
// The icon of a device's input mode; nullptr for an unknown mode.
IconFunc ModeIcon(uint8_t mode);

// The device menu.
ruvo::layout::Dimensions MenuIconPencil(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions MenuIconQRCode(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions MenuIconDisconnect(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions MenuIconTrash(const ruvo::layout::Context& gtx, float sizeDp, Color c);

// The dialogs.
ruvo::layout::Dimensions DialogErrorIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
ruvo::layout::Dimensions DialogWarningIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);

}  // namespace kavrin::ui
