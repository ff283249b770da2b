/*
 * Decides when a hover tip appears and draws it beside its anchor. Layout calls settle first, so a
 * frame without a Show drops the text and the time it had waited. BeginFrame has to come before
 * the widgets, or the last frame's publication would still count.
 */
#include "server/internal/ui/kit/tooltip.h"

#include <algorithm>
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

void TooltipState::Show(std::string text, ruvo::image::Point anchor, base::WallTime now) {
  // Compared before text_ is overwritten: since_ marks when this text first came, not the latest
  // call.
  if (text != text_) since_ = now;
  text_ = std::move(text);
  anchor_ = anchor;
  published_ = true;
}

void TooltipState::settle() {
  if (published_) return;
  text_.clear();
  since_ = {};
}

layout::Dimensions TooltipStyle::Layout(const layout::Context& gtx) const {
  TooltipState& st = *State;
  st.settle();
  if (st.text().empty()) return {};
  if (!st.Visible(Now)) {
    gtx.Source.Execute(op::InvalidateCmd{st.since() + TooltipDelay});
    return {};
  }

  const Palette& pal = Theme->Palette;
  layout::Context g = gtx;
  g.Constraints.Min = {};
  // Recorded first, because the tip's size decides its place and its background, which is painted
  // beneath the text.
  op::MacroOp m = op::Record(*g.Ops);
  auto label = ruvo::widget::material::Label(*Theme->Material, Sp(TextSmall), st.text());
  label.Color = pal.TooltipFg;
  label.MaxLines = 1;
  const layout::Dimensions d =
      layout::Inset{Dp(TooltipPadV), Dp(TooltipPadV), Dp(TooltipPadH), Dp(TooltipPadH)}.Layout(
          g, [&](layout::Context lg) { return label.Layout(lg); });
  op::CallOp tip = m.Stop();

  const int w = d.Size.X, h = d.Size.Y;
  const int gap = gtx.Dp(Dp(TooltipGap));
  const ruvo::image::Point a = st.anchor();
  // A tip 100 wide at anchor x 390 in a 400 window gets min(340, 300) = 300; the outer max keeps
  // the left edge visible when the tip is wider than the window.
  const int x = std::max(std::min(a.X - w / 2, gtx.Constraints.Max.X - w), 0);
  int y = a.Y + gap;
  // Above only when below does not fit and above does; else below anyway.
  if (y + h > gtx.Constraints.Max.Y && a.Y - gap - h >= 0) y = a.Y - gap - h;

  op::TransformStack off = op::Offset({x, y}).Push(*gtx.Ops);
  op::paint::FillShape(*gtx.Ops, pal.TooltipBg,
                       op::clip::UniformRRect({{0, 0}, {w, h}}, gtx.Dp(Dp(TooltipRound))).Op(*gtx.Ops));
  tip.Add(*gtx.Ops);
  off.Pop();
  return {{w, h}};
}

}  // namespace kavrin::ui
