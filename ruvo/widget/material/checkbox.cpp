/*
 * Draws a check box as a row of icon and label within one clickable area. The shared row takes the
 * checked and hovered states as arguments and knows nothing of the Bool; CheckBoxStyle supplies
 * them, adds the semantic class and draws the focus ring around the finished row.
 */
#include "ruvo/widget/material/checkbox.h"

#include "ruvo/internal/f32color/f32color.h"
#include "ruvo/io/semantic/semantic.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/border.h"
#include "ruvo/widget/label.h"
#include "ruvo/widget/material/label.h"

namespace ruvo::widget::material {
namespace {

namespace f32color = internal::f32color;

// The hover disc's alpha scale.
constexpr uint8_t kHoverAlpha = 70;
constexpr unit::Dp kCheckPadding{2};
constexpr unit::Dp kFocusRadius{4};

}  // namespace

CheckBoxStyle CheckBox(const Theme& th, Bool* checkBox, std::string label) {
  CheckBoxStyle c;
  c.Label = std::move(label);
  c.Color = th.Fg;
  c.IconColor = th.ContrastBg;
  // Seven eighths of the theme's size: 16 gives 14.
  c.TextSize = unit::Sp(static_cast<float>(14.0 * th.TextSize.V * 0.0625));
  c.Size = unit::Dp(26);
  // A bare pointer, so the theme's shaper must outlive the style. The icons are held by shared_ptr
  // and need no such care.
  c.shaper = th.Shaper.get();
  c.Font.Typeface = th.Face;
  c.checkedStateIcon = th.Icon.CheckBoxChecked;
  c.uncheckedStateIcon = th.Icon.CheckBoxUnchecked;
  c.CheckBox = checkBox;
  c.FocusColor = th.ContrastBg;
  return c;
}

layout::Dimensions CheckBoxStyle::Layout(const layout::Context& gtx) const {
  const layout::Dimensions dims = CheckBox->Layout(gtx, [&](layout::Context g) {
    semantic::Add(*g.Ops, semantic::CheckBox);
    // The state is read inside the callback, so a change that CheckBox->Layout makes before
    // calling it shows in the same frame.
    return layout(g, CheckBox->Value, CheckBox->Hovered());
  });
  // Outside the clickable, which clips its content to its size. The hover
  // disc is the pointer's alone: the focus shows as the ring.
  if (FocusColor.A != 0 && CheckBox->FocusShown(gtx)) FocusRing(gtx, dims.Size, kFocusRadius, FocusColor);
  return dims;
}

layout::Dimensions checkable::layout(const layout::Context& gtx, bool checked, bool hovered) const {
  // The chosen icon is dereferenced below without a test, so both must be set before Layout.
  widget::Icon* icon = checked ? checkedStateIcon.get() : uncheckedStateIcon.get();
  const layout::Flex row{.Alignment = layout::Middle};
  return row.Layout(gtx, layout::Rigid([&](layout::Context g) {
                      return layout::Stack{layout::Center}.Layout(
                          g, layout::Stacked([&](layout::Context d) {
                            // Multiplied before dividing to lose less to rounding: 26 px gives 104
                            // / 3 = 34. That exceeds the icon with its padding, 26 + 2 * 2 = 30,
                            // so the disc shows around the icon.
                            const int size = d.Dp(Size) * 4 / 3;
                            if (hovered) {
                              const op::clip::Ellipse disc{{}, {size, size}};
                              op::paint::FillShape(*d.Ops, f32color::MulAlpha(IconColor, kHoverAlpha),
                                                   disc.Op(*d.Ops));
                            }
                            // The size is reported whether or not the disc is painted; otherwise
                            // the row would change size as the pointer comes and goes.
                            return layout::Dimensions{{size, size}};
                          }),
                          layout::Stacked([&](layout::Context d) {
                            return layout::UniformInset(kCheckPadding).Layout(d, [&](layout::Context ic) {
                              const int size = ic.Dp(Size);
                              image::NRGBA col = IconColor;
                              // Only the icon is dimmed when disabled; the label keeps its colour.
                              if (!ic.Source.Enabled()) col = f32color::Disabled(col);
                              ic.Constraints.Min = {size, 0};
                              icon->Layout(ic, col);
                              // Reports the full square rather than the icon's own result, so both
                              // icons take the same room and the label stays put when the state
                              // changes.
                              return layout::Dimensions{{size, size}};
                            });
                          }));
                    }),
                    layout::Rigid([&](layout::Context g) {
                      // The same padding as around the icon, on all four sides.
                      return layout::UniformInset(kCheckPadding).Layout(g, [&](layout::Context l) {
                        const op::CallOp color = colorMacro(*l.Ops, Color);
                        return widget::Label{}.Layout(l, *shaper, Font, TextSize, Label, color);
                      });
                    }));
}

}  // namespace ruvo::widget::material
