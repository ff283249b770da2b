/*
 * Lays out and paints buttons. ButtonStyle wraps its label in an inset and hands it to
 * ButtonLayoutStyle, which runs inside the Clickable's Layout and stacks a tinted fill, the
 * ripples and the content. A ripple is worked out afresh on each frame from the press's times and
 * the frame's clock, so no animation state is kept here, and a ripple still in motion asks for the
 * next frame itself. The Clickable and the shaper are bare pointers that must be valid whenever
 * Layout runs.
 */
#include "ruvo/widget/material/button.h"

#include <algorithm>
#include <chrono>
#include <cmath>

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

float seconds(base::Duration d) { return std::chrono::duration<float>(d).count(); }

// The smooth step x² (3 − 2x).
float smoothstep(float x) { return x * x * (3 - 2 * x); }

// Times of the ripple, in seconds.
constexpr float kFade = 0.9f;    // twice the fade in or out
constexpr float kGrowth = 0.5f;  // the disc's growth to full size
constexpr float kMaxAlpha = 0.7f;
constexpr image::NRGBA kInk{204, 204, 204, 0};

}  // namespace

ButtonStyle Button(const Theme& th, Clickable* button, std::string txt) {
  ButtonStyle b;
  b.Text = std::move(txt);
  b.Color = th.ContrastFg;
  b.CornerRadius = unit::Dp(4);
  b.Background = th.ContrastBg;
  // 0.0625 is 1/16, so the text scales with the theme: a theme size of 16 gives 14, and 32 gives
  // 28.
  b.TextSize = unit::Sp(static_cast<float>(14.0 * th.TextSize.V * 0.0625));
  b.Inset = {unit::Dp(10), unit::Dp(10), unit::Dp(12), unit::Dp(12)};
  b.Button = button;
  b.FocusColor = th.ContrastBg;
  b.shaper = th.Shaper.get();
  b.Font.Typeface = th.Face;
  return b;
}

layout::Dimensions ButtonStyle::Layout(const layout::Context& gtx) const {
  return ButtonLayoutStyle{Background, CornerRadius, Button, FocusColor}.Layout(gtx, [&](layout::Context g) {
    return Inset.Layout(g, [&](layout::Context g2) {
      const op::CallOp color = colorMacro(*g2.Ops, Color);
      widget::Label l;
      l.Alignment = text::Middle;
      return l.Layout(g2, *shaper, Font, TextSize, Text, color);
    });
  });
}

layout::Dimensions ButtonLayoutStyle::Layout(const layout::Context& gtx, layout::Widget w) const {
  // Taken from the outer context because the content is centred against it, whatever minimum the
  // nested callbacks are handed.
  const image::Point min = gtx.Constraints.Min;
  const layout::Dimensions dims = Button->Layout(gtx, [&](layout::Context g) {
    semantic::Add(*g.Ops, semantic::Button);
    return layout::Background{}.Layout(
        g,
        [&](layout::Context bg) {
          const int rr = bg.Dp(CornerRadius);
          const image::Rectangle rect{{}, bg.Constraints.Min};
          op::clip::Stack c = op::clip::UniformRRect(rect, rr).Push(*bg.Ops);
          image::NRGBA fill = Background;
          // Disabled is tested first, so a disabled button shows no hover tint even with the
          // pointer over it.
          if (!bg.Source.Enabled()) {
            fill = f32color::Disabled(fill);
          } else if (Button->Hovered() || bg.Source.Focused(Button)) {
            fill = f32color::Hovered(fill);
          }
          op::paint::Fill(*bg.Ops, fill);
          // Still under the rounded clip, which cuts the discs at the button's corners. bg is
          // passed on because drawInk reads its least size to decide how far a disc must reach.
          for (const Press& p : Button->History()) drawInk(bg, p);
          c.Pop();
          return layout::Dimensions{rect.Size()};
        },
        [&](layout::Context content) {
          content.Constraints.Min = min;
          return layout::Center.Layout(content, w);
        });
  });
  // Outside the clickable, which clips its content to its size.
  if (FocusColor.A != 0 && Button->FocusShown(gtx)) FocusRing(gtx, dims.Size, CornerRadius, FocusColor);
  return dims;
}

void drawInk(const layout::Context& gtx, const Press& p) {
  const base::WallTime now = gtx.Now;
  const bool held = p.End == base::WallTime{};
  const base::WallTime end = held ? now : p.End;
  const float t = seconds(now - p.Start);
  const float endt = seconds(end - p.Start);
  // A cancelled short press fades out faster.
  const float haste = p.Cancelled ? std::max(0.0f, 0.5f - endt / kFade) : 0.0f;
  // Rises to 0.5 over the first 0.45 s. Cancelled at 0.09 s, the haste is 0.5 - 0.1 = 0.4, so the
  // halves are 0.5 and 0.4; their sum 0.9 folds to 0.1, the alpha position just before the cancel,
  // and 0.09 s of fading remain.
  const float half1 = std::min(0.5f, t / kFade + haste);
  const float half2 = seconds(now - end) / kFade + haste;
  if (half2 > 0.5f) return;  // faded out
  float alphat = half1 + half2;
  // A cancelled disc stops growing at the size it had when the press ended.
  float sizet = (p.Cancelled ? endt : t) / kGrowth;
  // A held disc that is fully grown no longer changes, because its alpha peaks at 0.45 s and its
  // size at 0.5 s, so frames stop being requested until the press ends.
  if (!held || sizet <= 1) gtx.Source.Execute(op::InvalidateCmd{});
  sizet = std::min(sizet, 1.0f);
  if (alphat > 0.5f) alphat = 1 - alphat;
  const float alpha = kMaxAlpha * smoothstep(2 * alphat);
  const float grow = smoothstep(sizet);

  const float reach = static_cast<float>(std::max(gtx.Constraints.Min.X, gtx.Constraints.Min.Y));
  // The radius comes to about the diagonal of a square on the longer side, so a press in one
  // corner still covers the opposite one. For a side of 100 the full diameter is 282 and the
  // radius 141.
  const int size = static_cast<int>(reach * 2 * std::numbers::sqrt2_v<float> * grow);
  const int rr = size / 2;
  image::NRGBA c = kInk;
  c.A = static_cast<uint8_t>(alpha * 255);
  op::TransformStack ts = op::Offset(p.Position - image::Pt(rr, rr)).Push(*gtx.Ops);
  op::clip::Stack cl = op::clip::UniformRRect({{}, {size, size}}, rr).Push(*gtx.Ops);
  op::paint::ColorOp{c}.Add(*gtx.Ops);
  op::paint::PaintOp{}.Add(*gtx.Ops);
  cl.Pop();
  ts.Pop();
}

}  // namespace ruvo::widget::material
