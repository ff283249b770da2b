/*
 * Reduces the pointer events sent to an area to a hovered flag and a last position in whole
 * pixels. A layout first takes the waiting events, so the widget it then runs already sees the new
 * state, and registers the area as the target for the events of later frames.
 */
#include "server/internal/ui/kit/hover.h"

#include <cmath>
#include <variant>

#include "ruvo/io/event/event.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"

namespace kavrin::ui {

namespace layout = ruvo::layout;
namespace pointer = ruvo::pointer;

namespace {
ruvo::image::Point rounded(ruvo::f32::Point p) {
  return {static_cast<int>(std::lround(p.X)), static_cast<int>(std::lround(p.Y))};
}
}  // namespace

void HoverArea::Update(const layout::Context& gtx) {
  // Press, release and drag are not asked for: the position does not follow
  // a held button.
  const pointer::Filter f{.Target = this,
                          .Kinds = pointer::Enter | pointer::Move | pointer::Leave | pointer::Cancel};
  while (auto ev = gtx.Source.Event(f)) {
    const auto* e = std::get_if<pointer::Event>(&*ev);
    if (e == nullptr) continue;
    if (e->Kind == pointer::Enter) {
      hovered_ = true;
      pos_ = rounded(e->Position);
    } else if (e->Kind == pointer::Move) {
      pos_ = rounded(e->Position);
    } else if (e->Kind == pointer::Leave || e->Kind == pointer::Cancel) {
      hovered_ = false;
    }
  }
}

layout::Dimensions HoverArea::Layout(const layout::Context& gtx, layout::Widget w) {
  Update(gtx);
  // The clip needs the widget's size, known only after it has run, so its drawing is recorded
  // first and replayed inside the clip, after the area's own target.
  ruvo::op::MacroOp m = ruvo::op::Record(*gtx.Ops);
  const layout::Dimensions d = w(gtx);
  ruvo::op::CallOp call = m.Stop();
  ruvo::op::clip::Stack area = ruvo::op::clip::Rect{{0, 0}, d.Size}.Push(*gtx.Ops);
  ruvo::event::Op(*gtx.Ops, this);
  call.Add(*gtx.Ops);
  area.Pop();
  return d;
}

}  // namespace kavrin::ui
