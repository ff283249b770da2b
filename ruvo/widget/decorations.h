// Decorations: the state behind a title bar drawn by the toolkit. One
// Clickable per window action, the area that moves the window, and whether
// the window is maximized (kept by the window). An input tag holder: keep it
// where it is (see event/tag.h).
#pragma once

#include <map>

#include "ruvo/io/system/system.h"
#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"

namespace ruvo::widget {

class Decorations {
 public:
  bool Maximized = false;

  Decorations() = default;
  Decorations(const Decorations&) = delete;
  Decorations& operator=(const Decorations&) = delete;

  // Lays `w` out as the area that moves the window.
  layout::Dimensions LayoutMove(const layout::Context& gtx, layout::Widget w) const;
  // The clickable of one action (exactly one bit), made on first request.
  widget::Clickable& Clickable(system::Action action);
  // The actions clicked this frame; the maximize button unmaximizes a
  // maximized window.
  system::Action Update(const layout::Context& gtx);

 private:
  // By the action's bit index; map nodes never move.
  std::map<int, widget::Clickable> clicks_;
};

}  // namespace ruvo::widget
