/*
 * Gives each window action its own click target, gathers the clicks on them into one set of action
 * bits, and marks the area that moves the window.
 */
#include "ruvo/widget/decorations.h"

#include <bit>

#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/op/clip/clip.h"

namespace ruvo::widget {

layout::Dimensions Decorations::LayoutMove(const layout::Context& gtx, layout::Widget w) const {
  const layout::Dimensions dims = w(gtx);
  op::clip::Stack c = op::clip::Rect{{}, dims.Size}.Push(*gtx.Ops);
  system::ActionInputOp{system::ActionMove}.Add(*gtx.Ops);
  c.Pop();
  return dims;
}

widget::Clickable& Decorations::Clickable(system::Action action) {
  if (std::popcount(action.v) != 1) internal::fatal::Fatal("not a single action");
  // Built in place because a Clickable cannot be moved; an action of value 8 gets key 3, and
  // asking again returns the same object.
  return clicks_.try_emplace(std::countr_zero(action.v)).first->second;
}

system::Action Decorations::Update(const layout::Context& gtx) {
  system::Action out;
  for (auto& [bit, click] : clicks_) {
    if (!click.update(&click, gtx)) continue;
    system::Action a{uint64_t{1} << bit};
    // Both maximize actions follow the window's present state, whichever of the two buttons was
    // made.
    if (a == system::ActionMaximize && Maximized) {
      a = system::ActionUnmaximize;
    } else if (a == system::ActionUnmaximize && !Maximized) {
      a = system::ActionMaximize;
    }
    out = out | a;
  }
  return out;
}

}  // namespace ruvo::widget
