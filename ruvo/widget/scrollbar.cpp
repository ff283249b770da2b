#include "ruvo/widget/scrollbar.h"

#include <algorithm>
#include <cmath>

namespace ruvo::widget {

void Scrollbar::Update(const layout::Context& gtx, layout::Axis axis, float viewportStart,
                       float viewportEnd) {
  const bool horizontal = axis == layout::Horizontal;
  const float trackLen = static_cast<float>(horizontal ? gtx.Constraints.Max.X : gtx.Constraints.Max.Y);
  auto along = [&](f32::Point p) { return horizontal ? p.X : p.Y; };
  auto fraction = [&](float v) { return trackLen > 0 ? v / trackLen : 0.0f; };
  delta_ = 0;
  // Moves the view so that its middle comes to p, as far as the content goes.
  auto centreOn = [&](float p) {
    delta_ += (p - (viewportEnd - viewportStart) / 2) - viewportStart;
    delta_ = std::clamp(delta_, -viewportStart, 1 - viewportEnd);
  };
  auto outside = [&](float p) { return p < viewportStart || p > viewportEnd; };

  while (auto e = track_.Update(gtx.Source)) {
    if (e->Kind != gesture::KindClick || e->Modifiers != key::Modifiers{} || e->NumClicks > 1) continue;
    const float p = fraction(static_cast<float>(horizontal ? e->Position.X : e->Position.Y));
    if (outside(p)) centreOn(p);
  }

  const gesture::Axis gaxis = horizontal ? gesture::Horizontal : gesture::Vertical;
  while (auto e = drag_.Update(gtx.Metric, gtx.Source, gaxis)) {
    if (e->Kind == pointer::Release || e->Kind == pointer::Cancel) {
      dragging_ = false;
      continue;
    }
    if (e->Kind != pointer::Drag) continue;
    const float coord = along(e->Position);
    float p = fraction(std::clamp(coord, 0.0f, trackLen));
    if (dragging_) {
      delta_ += p - oldDragPos_;
      // Dragging beyond an end has to be undone before the content moves back.
      if (viewportStart + delta_ < 0) {
        p -= viewportStart + delta_;
        delta_ = -viewportStart;
      } else if (viewportEnd + delta_ > 1) {
        p += (1 - viewportEnd) - delta_;
        delta_ = 1 - viewportEnd;
      }
      oldDragPos_ = p;
      // A pointer held at or beyond an end of the track shows that end: the
      // view's fractions are estimates, and a list whose elements differ
      // much in size would otherwise stop short of it for good.
      if (coord <= 0) {
        delta_ = -viewportStart;
      } else if (coord >= trackLen) {
        delta_ = 1 - viewportEnd;
      }
    } else {
      dragging_ = true;
      oldDragPos_ = p;
      if (outside(p)) centreOn(fraction(std::trunc(coord)));
    }
  }

  while (indicator_.Update(gtx.Source)) {
  }
}

}  // namespace ruvo::widget
