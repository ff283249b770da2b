// Whether the pointer is over a widget, and where: the device list anchors
// its menu at the pointer, tip rows publish their tip while hovered.
#pragma once

#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"

namespace kavrin::ui {

// Kept by value in the wrapped widget's state; changes only when pointer
// events for it arrive.
class HoverArea {
 public:
  // Takes the area's pending pointer events, lays `w` out and makes its
  // rectangle the area's pointer target. Draws nothing of its own.
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx, ruvo::layout::Widget w);
  // Takes the area's pending pointer events only: a frame's input handled
  // before the layout sees where the pointer is now.
  void Update(const ruvo::layout::Context& gtx);
  bool Hovered() const { return hovered_; }
  // The last pointer position seen, in the area's own pixels.
  ruvo::image::Point Pos() const { return pos_; }

 private:
  bool hovered_ = false;
  ruvo::image::Point pos_;
};

}  // namespace kavrin::ui
