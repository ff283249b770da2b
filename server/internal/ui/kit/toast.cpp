/*
 * Keeps the latest posted message and draws it as a coloured box until it expires. Show may run on
 * any thread, so the fields are guarded by a mutex, and Layout works from one snapshot instead of
 * reading them singly. A later post simply replaces the earlier one; there is no queue.
 */
#include "server/internal/ui/kit/toast.h"

#include <utility>

#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"

namespace kavrin::ui {

namespace layout = ruvo::layout;
namespace op = ruvo::op;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

namespace {
constexpr float toastRadius = 6;
}  // namespace

void ToastState::Bind(std::function<void()> redraw) {
  std::lock_guard lk(mu_);
  redraw_ = std::move(redraw);
  owner_ = std::this_thread::get_id();
}

void ToastState::Show(std::string message, bool isError, base::WallTime now) {
  std::function<void()> redraw;
  {
    std::lock_guard lk(mu_);
    message_ = std::move(message);
    isError_ = isError;
    shownAt_ = now;
    // Before Bind, owner_ equals no running thread's id, so the empty redraw_ is copied and the
    // check below skips it.
    if (owner_ != std::this_thread::get_id()) redraw = redraw_;
  }
  // Outside the lock: the window may take its snapshot meanwhile.
  if (redraw) redraw();
}

// One lock covers all three fields, so a message is never paired with another post's colour or
// time.
toast ToastState::snapshot() const {
  std::lock_guard lk(mu_);
  return {message_, isError_, shownAt_};
}

layout::Dimensions ToastStyle::Layout(const layout::Context& gtx) const {
  const toast t = State->snapshot();
  if (!t.visible(Now)) return {};
  // Gone on time without further input.
  gtx.Source.Execute(op::InvalidateCmd{t.expiry()});

  const Palette& pal = Theme->Palette;
  const Color bg = t.isError ? pal.Danger : pal.SuccessFill;
  auto inner = [&](layout::Context g) {
    // The box hugs its text: no minimum width.
    g.Constraints.Min = {};
    // The box needs the text's size but must lie beneath it, so the label is recorded first, the
    // background painted, and the recording replayed on top.
    op::MacroOp m = op::Record(*g.Ops);
    auto label = ruvo::widget::material::Label(*Theme->Material, Sp(TextCaption), t.message);
    label.Color = pal.White;
    const layout::Dimensions d = layout::Inset{Dp(SpaceS), Dp(SpaceS), Dp(SpaceM), Dp(SpaceM)}.Layout(
        g, [&](layout::Context lg) { return label.Layout(lg); });
    op::CallOp text = m.Stop();
    op::paint::FillShape(*g.Ops, bg,
                         op::clip::UniformRRect({{0, 0}, d.Size}, g.Dp(Dp(toastRadius))).Op(*g.Ops));
    text.Add(*g.Ops);
    return d;
  };
  const layout::Dimensions box = layout::Inset{Dp(0), Dp(SpaceS), Dp(SpaceL), Dp(SpaceL)}.Layout(
      gtx, [&](layout::Context g) { return inner(g); });
  return {{gtx.Constraints.Max.X, box.Size.Y}};
}

}  // namespace kavrin::ui
