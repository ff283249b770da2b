/*
 * Lays out an editor together with its hint. The hint is recorded on each frame, even when there
 * is text, because its size is the editor's least size; the recording is replayed only when the
 * editor is empty. Layout also writes the line heights and the hint's width into the Editor, which
 * has to happen before the Editor's own Layout.
 */
#include "ruvo/widget/material/editor.h"

#include <algorithm>

#include "ruvo/internal/f32color/f32color.h"
#include "ruvo/widget/label.h"
#include "ruvo/widget/material/label.h"

namespace ruvo::widget::material {
namespace {

namespace f32color = internal::f32color;

// Alpha scale of the hint (of the foreground).
constexpr uint8_t kHintAlpha = 0xbb;

}  // namespace

EditorStyle Editor(const Theme& th, widget::Editor* editor, std::string hint) {
  EditorStyle e;
  e.Editor = editor;
  e.Font.Typeface = th.Face;
  e.TextSize = th.TextSize;
  e.Color = th.Fg;
  e.Hint = std::move(hint);
  // Scaled from the foreground, so the hint follows the theme: an opaque foreground gives alpha
  // 187.
  e.HintColor = f32color::MulAlpha(th.Fg, kHintAlpha);
  e.SelectionColor = f32color::MulAlpha(th.ContrastBg, kSelectionAlpha);
  e.shaper = th.Shaper.get();
  return e;
}

layout::Dimensions EditorStyle::Layout(const layout::Context& gtx) const {
  const op::CallOp textColor = colorMacro(*gtx.Ops, Color);
  const op::CallOp hintColor = colorMacro(*gtx.Ops, HintColor);
  const image::NRGBA sel = gtx.Source.Enabled() ? SelectionColor : f32color::Disabled(SelectionColor);
  const op::CallOp selectColor = colorMacro(*gtx.Ops, sel);

  widget::Label hint;
  hint.Alignment = Editor->Alignment;
  // 0 means no limit, so a hint in a field of several lines may wrap.
  hint.MaxLines = Editor->SingleLine ? 1 : 0;
  hint.LineHeight = LineHeight;
  hint.LineHeightScale = LineHeightScale;
  op::MacroOp m = op::Record(*gtx.Ops);
  const layout::Dimensions hintDims = hint.Layout(gtx, *shaper, Font, TextSize, Hint, hintColor);
  const op::CallOp hintCall = m.Stop();

  // An empty field is at least as large as its hint.
  layout::Context g = gtx;
  // Applied with text present too, so the field does not shrink when typing starts.
  g.Constraints.Min.X = std::max(g.Constraints.Min.X, hintDims.Size.X);
  g.Constraints.Min.Y = std::max(g.Constraints.Min.Y, hintDims.Size.Y);
  Editor->LineHeight = LineHeight;
  Editor->LineHeightScale = LineHeightScale;
  Editor->HintWidth = 0;
  if (!Hint.empty()) {
    // The hint's own width, without the least width it is centred in.
    layout::Context hg = gtx;
    hg.Constraints.Min = {};
    widget::Label own = hint;
    own.Alignment = text::Start;
    // This recording is only for measuring: its call is dropped, so nothing in it is painted.
    op::MacroOp mm = op::Record(*gtx.Ops);
    Editor->HintWidth = own.Layout(hg, *shaper, Font, TextSize, Hint, hintColor).Size.X;
    (void)mm.Stop();
  }
  const layout::Dimensions dims = Editor->Layout(g, *shaper, Font, TextSize, textColor, selectColor);
  // Tested after the editor's Layout, so a change of text made during that call counts in this
  // frame.
  if (Editor->Len() == 0) hintCall.Add(*gtx.Ops);
  return dims;
}

}  // namespace ruvo::widget::material
