// Scrollbar: the input state of a scroll bar, turning track clicks and
// indicator drags into a scroll distance, and List: a scroll bar's state
// beside a scrolling list. Input tag holders: keep them where they are (see
// event/tag.h).
#pragma once

#include "ruvo/gesture/gesture.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"

namespace ruvo::widget {

class Scrollbar {
 public:
  Scrollbar() = default;
  Scrollbar(const Scrollbar&) = delete;
  Scrollbar& operator=(const Scrollbar&) = delete;

  // Reads this frame's input. The viewport is the visible part of the
  // content, as fractions of its length from 0 to 1; the track is the
  // maximum constraint along the axis.
  void Update(const layout::Context& gtx, layout::Axis axis, float viewportStart, float viewportEnd);
  // Register the track click, the indicator click and the drag as inputs of
  // the current clip area.
  void AddTrack(op::Ops& o) const { track_.Add(o); }
  void AddIndicator(op::Ops& o) const { indicator_.Add(o); }
  void AddDrag(op::Ops& o) const { drag_.Add(o); }
  bool IndicatorHovered() const { return indicator_.Hovered(); }
  bool Dragging() const { return dragging_; }
  // The scroll distance asked for this frame, as a fraction of the content.
  float ScrollDistance() const { return delta_; }

 private:
  gesture::Click track_;
  gesture::Click indicator_;
  gesture::Drag drag_;
  float delta_ = 0;
  bool dragging_ = false;
  // The last drag position as a fraction of the track.
  float oldDragPos_ = 0;
};

// A scrolling list with its scroll bar's state.
class List : public layout::List {
 public:
  widget::Scrollbar Scrollbar;
};

}  // namespace ruvo::widget
