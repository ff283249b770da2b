/*
 * Makes labels in the theme's look and lays them out in one of two ways. With a State, the style's
 * settings are copied into that Selectable, which then draws the text; without one, a temporary
 * widget::Label does. Colours are passed to both as recorded ops.
 */
#include "ruvo/widget/material/label.h"

#include "ruvo/internal/f32color/f32color.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/label.h"

namespace ruvo::widget::material {

op::CallOp colorMacro(op::Ops& o, image::NRGBA c) {
  // Recorded rather than applied: the colour is set only where the returned call is added.
  op::MacroOp m = op::Record(o);
  op::paint::ColorOp{c}.Add(o);
  return m.Stop();
}

LabelStyle Label(const Theme& th, unit::Sp size, std::string txt) {
  LabelStyle l;
  l.Text = std::move(txt);
  l.TextSize = size;
  l.Color = th.Fg;
  l.SelectionColor = internal::f32color::MulAlpha(th.ContrastBg, kSelectionAlpha);
  l.Shaper = th.Shaper.get();
  l.Font.Typeface = th.Face;
  return l;
}

LabelStyle Body1(const Theme& th, std::string txt) { return Label(th, th.TextSize, std::move(txt)); }

layout::Dimensions LabelStyle::Layout(const layout::Context& gtx) const {
  const op::CallOp textColor = colorMacro(*gtx.Ops, Color);
  const op::CallOp selectColor = colorMacro(*gtx.Ops, SelectionColor);
  if (State != nullptr) {
    // Cheap when unchanged: no copy of the text is made to compare.
    State->SetText(Text);
    // Copied on each Layout, so the style's values replace those set directly on the Selectable.
    State->Alignment = Alignment;
    State->MaxLines = MaxLines;
    State->Truncator = Truncator;
    State->WrapPolicy = WrapPolicy;
    State->LineHeight = LineHeight;
    State->LineHeightScale = LineHeightScale;
    return State->Layout(gtx, *Shaper, Font, TextSize, textColor, selectColor);
  }
  widget::Label tl;
  tl.Alignment = Alignment;
  tl.MaxLines = MaxLines;
  tl.Truncator = Truncator;
  tl.WrapPolicy = WrapPolicy;
  tl.LineHeight = LineHeight;
  tl.LineHeightScale = LineHeightScale;
  // A plain label has no selection, so only the text's colour is passed.
  return tl.Layout(gtx, *Shaper, Font, TextSize, Text, textColor);
}

}  // namespace ruvo::widget::material
