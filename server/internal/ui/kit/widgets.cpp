/*
 * Fills in the kit's styles from the theme and lays out and paints its controls. The layouts keep
 * no state of their own: they read hover, focus and text from the caller's objects and record
 * drawing into the frame's ops. Later drawing covers earlier drawing, so where a background takes
 * its size from the content, the content is recorded as a macro first and replayed after the fill.
 * Focus rings come after the clickable's layout has returned, because its clip would cut them.
 */
#include "server/internal/ui/kit/widgets.h"

#include <unicode/unistr.h>

#include <utility>

#include "ruvo/font/font.h"
#include "ruvo/op/clip/border.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/text/text.h"
#include "ruvo/widget/border.h"
#include "ruvo/widget/material/button.h"
#include "ruvo/widget/material/editor.h"
#include "ruvo/widget/material/label.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
namespace material = ruvo::widget::material;
using ruvo::image::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// A hovered icon button darkens its own fill by this factor.
constexpr float kHoverDarken = 0.88f;
// The section header's band around its label, in dp.
constexpr float kHeaderInsetTop = 10;
constexpr float kHeaderInsetBottom = 8;
// The text field's padding around its editor, in dp.
constexpr float kInputInsetV = 10;
constexpr float kInputInsetH = 14;
// A badge's padding above and below its text, in dp.
constexpr float kBadgeInsetV = 2;
// The check box's corner radius and outline width, in dp.
constexpr float kCheckboxRadius = 4;
constexpr float kCheckboxOutline = 1.5f;
// Tick and check marks are drawn on a grid of this many units.
constexpr float kTickGrid = 20;
constexpr float kTickWidth = 2.5f;
// Taller than any window, so that content keeps its natural height.
constexpr int kUnboundedHeight = 1 << 24;

// The fraction is dropped, not rounded: 255 gives 224.4 and so 224. With a factor below 1 the
// result cannot leave the byte's range.
uint8_t darken(uint8_t v) { return static_cast<uint8_t>(static_cast<float>(v) * kHoverDarken); }

// Maps whole Unicode text rather than single bytes, so the result can be longer than the input:
// "ß" becomes "SS". Bytes that are not valid UTF-8 come out as the replacement character.
// toUTF8String appends, which is why `out` starts empty.
std::string upper(const std::string& s) {
  ruvo::text::InitICU();
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper().toUTF8String(out);
  return out;
}

// Strokes `p` (already ended) with round caps and joins and fills the stroke.
void fillStroke(ruvo::op::Ops& o, const clip::PathSpec& spec, float width, Color c) {
  paint::FillShape(o, c, clip::Stroke{spec, width}.Op());
}

// The common look of the theme's four text buttons, which differ in their colours. The style is
// returned by value, so a variant can still adjust its copy, as GhostButton does with the side
// insets.
material::ButtonStyle button(const Theme& th, ruvo::widget::Clickable* click, std::string text, Color bg,
                             Color fg) {
  material::ButtonStyle b = material::Button(*th.Material, click, std::move(text));
  b.Background = bg;
  b.Color = fg;
  b.CornerRadius = Dp(ButtonRadius);
  b.TextSize = Sp(TextButton);
  b.Font.Weight = ruvo::font::SemiBold;
  b.Inset = {Dp(ButtonInsetV), Dp(ButtonInsetV), Dp(SpaceS), Dp(SpaceS)};
  return b;
}

}  // namespace

material::ButtonStyle Theme::PrimaryButton(ruvo::widget::Clickable* click, std::string text) const {
  return button(*this, click, std::move(text), Palette.Primary, Palette.White);
}

material::ButtonStyle Theme::SecondaryButton(ruvo::widget::Clickable* click, std::string text) const {
  return button(*this, click, std::move(text), Palette.BgLight, Palette.PrimaryText);
}

material::ButtonStyle Theme::DangerButton(ruvo::widget::Clickable* click, std::string text) const {
  return button(*this, click, std::move(text), Palette.Danger, Palette.White);
}

material::ButtonStyle Theme::GhostButton(ruvo::widget::Clickable* click, std::string text) const {
  material::ButtonStyle b = button(*this, click, std::move(text), ColorTransparent, Palette.PrimaryText);
  b.Inset.Left = Dp(SpaceM);
  b.Inset.Right = Dp(SpaceM);
  return b;
}

IconButtonStyle Theme::IconButton(ruvo::widget::Clickable* click, Color c, IconFunc draw) const {
  // The last two values are Active and Fill: an inactive button with an empty fill. A caller that
  // wants either sets it on the returned style.
  return {this, click, c, draw, false, {}};
}

SectionHeaderStyle Theme::SectionHeader(std::string text) const {
  return {this, std::move(text), Palette.TextSecondary};
}

StatusDotStyle Theme::StatusDot(bool online) const {
  return {online ? Palette.Online : Palette.Offline, DotSizeLarge};
}

LatencyBadgeStyle Theme::LatencyBadge(std::string text) const { return {this, std::move(text)}; }

material::LabelStyle TextLabel(const Theme& th, float sp, std::string text, Color c, ruvo::font::Weight w) {
  material::LabelStyle l = material::Label(*th.Material, Sp(sp), std::move(text));
  l.Color = c;
  l.Font.Weight = w;
  return l;
}

// Reads the palette at once, so `th` must not be null here; the style also keeps the pointer, so
// the theme must outlive it.
SectionLabelStyle SectionLabel(const Theme* th, std::string text) {
  return {th, std::move(text), th->Palette.TextSecondary};
}

layout::Dimensions IconButtonStyle::Layout(const layout::Context& gtx) const {
  const layout::Dimensions dims = Click->Layout(gtx, [&](layout::Context g) {
    // Chosen inside the clickable, after it has read this frame's pointer.
    ui::Color bg = ColorTransparent;
    ui::Color icon = Color;
    // A button with its own fill shows hover by darkening that fill; it keeps its icon colour and
    // does not show Active. Without a fill, hover and Active look the same: the light background
    // and the primary text colour for the icon.
    if (Fill.A != 0) {
      bg = Fill;
      if (Click->Hovered()) bg = {darken(bg.R), darken(bg.G), darken(bg.B), bg.A};
    } else if (Click->Hovered() || Active) {
      bg = Theme->Palette.BgLight;
      icon = Theme->Palette.TextPrimary;
    }
    ruvo::op::MacroOp m = ruvo::op::Record(*g.Ops);
    // Draw receives the final icon colour, so the choice above has to come before the content is
    // recorded.
    const layout::Dimensions d =
        layout::UniformInset(Dp(IconButtonPad)).Layout(g, [&](layout::Context inner) {
          return Draw(inner, IconButtonSize, icon);
        });
    const ruvo::op::CallOp content = m.Stop();
    // With nothing to paint behind it, the icon is replayed without the rounded clip.
    if (bg.A == 0) {
      content.Add(*g.Ops);
    } else {
      clip::Stack c = clip::UniformRRect({{}, d.Size}, g.Dp(Dp(ButtonRadius))).Push(*g.Ops);
      paint::Fill(*g.Ops, bg);
      content.Add(*g.Ops);
      c.Pop();
    }
    return d;
  });
  // Outside the clickable, which clips its content to its size.
  if (Click->FocusShown(gtx)) FocusRing(gtx, *Theme, dims.Size, ButtonRadius);
  return dims;
}

void FocusRing(const layout::Context& gtx, const Theme& th, Point size, float cornerRadius) {
  ruvo::widget::FocusRing(gtx, size, Dp(cornerRadius), th.Palette.Primary);
}

void RowFocusRing(const layout::Context& gtx, const Theme& th, Point size) {
  // At a low density a thin dp width can round to 0 pixels; at least 1 keeps the ring visible and
  // off the row's edge.
  const int width = std::max(gtx.Dp(ruvo::widget::kFocusRingWidth), 1);
  const int gap = std::max(gtx.Dp(ruvo::widget::kFocusRingGap), 1);
  // Gap and ring take their room from both sides. If each comes to 2 pixels, a row 8 pixels high
  // or less has nothing left inside the ring, and none is drawn.
  if (size.X <= 2 * (gap + width) || size.Y <= 2 * (gap + width)) return;
  const int r = gtx.Dp(Dp(ButtonRadius));
  const clip::Border b{{{gap, gap}, {size.X - gap, size.Y - gap}}, width, r, r, r, r};
  paint::FillShape(*gtx.Ops, th.Palette.Primary, b.Op(*gtx.Ops));
}

layout::Dimensions FocusRow(const layout::Context& gtx, const Theme& th, ruvo::widget::Clickable& click,
                            layout::Widget w) {
  const layout::Dimensions dims = click.Layout(gtx, w);
  // Over the row's content, outside the clickable's clip.
  if (click.FocusShown(gtx)) RowFocusRing(gtx, th, dims.Size);
  return dims;
}

layout::Dimensions SectionLabelStyle::Layout(const layout::Context& gtx) const {
  material::LabelStyle l = material::Label(*Theme->Material, Sp(TextTiny), Text);
  l.Color = Color;
  l.Font.Weight = ruvo::font::Bold;
  return l.Layout(gtx);
}

layout::Dimensions SectionHeaderStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // LayoutBg paints only as far as its content reports, so the minimum is raised to make the band
  // span the full width.
  g.Constraints.Min.X = g.Constraints.Max.X;
  return LayoutBg(g, Theme->Palette.BgLight, [&](layout::Context bg) {
    const layout::Inset in{Dp(kHeaderInsetTop), Dp(kHeaderInsetBottom), Dp(SpaceL), Dp(SpaceL)};
    return in.Layout(bg, [&](layout::Context inner) {
      // Capitals are made here at each layout, and Text stays as the caller gave it. A
      // SectionLabelStyle used on its own does not change its text's case.
      return SectionLabelStyle{Theme, upper(Text), Color}.Layout(inner);
    });
  });
}

layout::Dimensions TextInputStyle::Layout(const layout::Context& gtx) const {
  const Palette& p = Theme->Palette;
  // A disabled field never counts as focused. In the choice of the edge the limit comes before
  // focus, so a full field shows the danger colour with or without focus.
  const bool focused = gtx.Source.Enabled() && gtx.Source.Focused(&Input->Editor);
  // A field that holds all it may takes no more keys: its border says so.
  const Color edge = Input->AtLimit() ? p.Danger : focused ? p.Primary : p.SeparatorDark;
  const ruvo::widget::Border border{edge, Dp(InputRadius), Dp(InputBorder)};
  return border.Layout(gtx, [&](layout::Context g) {
    const layout::Inset in{Dp(kInputInsetV), Dp(kInputInsetV), Dp(kInputInsetH), Dp(kInputInsetH)};
    return in.Layout(g, [&](layout::Context inner) {
      material::EditorStyle e = material::Editor(*Theme->Material, &Input->Editor, Hint);
      e.Color = p.TextPrimary;
      e.HintColor = p.TextSecondary;
      e.TextSize = Sp(TextBody);
      return e.Layout(inner);
    });
  });
}

layout::Dimensions StatusDotStyle::Layout(const layout::Context& gtx) const {
  const int s = gtx.Dp(Dp(Size));
  clip::Stack c = clip::Ellipse{{}, {s, s}}.Push(*gtx.Ops);
  paint::Fill(*gtx.Ops, Color);
  c.Pop();
  return {{s, s}, 0};
}

layout::Dimensions LatencyBadgeStyle::Layout(const layout::Context& gtx) const {
  return layoutBadge(gtx, Theme, Text, Bg.A != 0 ? Bg : Theme->Palette.BgLight, Theme->Palette.TextSecondary);
}

layout::Dimensions layoutBadge(const layout::Context& gtx, const Theme* th, const std::string& text, Color bg,
                               Color fg) {
  // The badge's size is known only after its text is laid out, so the text waits in a macro until
  // the fill is recorded.
  ruvo::op::MacroOp m = ruvo::op::Record(*gtx.Ops);
  const layout::Inset in{Dp(kBadgeInsetV), Dp(kBadgeInsetV), Dp(SpaceS), Dp(SpaceS)};
  const layout::Dimensions d = in.Layout(gtx, [&](layout::Context g) {
    material::LabelStyle l = material::Label(*th->Material, Sp(TextTiny), text);
    l.Color = fg;
    return l.Layout(g);
  });
  const ruvo::op::CallOp content = m.Stop();
  clip::Stack c = clip::UniformRRect({{}, d.Size}, gtx.Dp(Dp(BadgeRadius))).Push(*gtx.Ops);
  paint::Fill(*gtx.Ops, bg);
  content.Add(*gtx.Ops);
  c.Pop();
  return d;
}

layout::Dimensions CheckboxStyle::Layout(const layout::Context& gtx) const {
  const Palette& p = Theme->Palette;
  // The box takes its size from the token alone and does not look at the constraints, so the
  // caller has to leave room for it.
  const int size = gtx.Dp(Dp(CheckboxSize));
  const int r = gtx.Dp(Dp(kCheckboxRadius));
  const int w = gtx.Dp(Dp(kCheckboxOutline));
  ruvo::op::Ops& o = *gtx.Ops;
  if (Checked) {
    clip::Stack c = clip::UniformRRect({{}, {size, size}}, r).Push(o);
    paint::Fill(o, p.Primary);
    c.Pop();
    // Scales the grid to the box: at 20 pixels f is 1 and the points below are pixels, at 40 they
    // double. The stroke's width scales with them, so the mark keeps its proportions.
    const float f = static_cast<float>(size) / kTickGrid;
    clip::Path path;
    path.Begin(o);
    path.MoveTo({4 * f, 10 * f});
    path.LineTo({8.5f * f, 14.5f * f});
    path.LineTo({16 * f, 7 * f});
    fillStroke(o, path.End(), kTickWidth * f, p.White);
  } else {
    // A stroke lies half on each side of its path, so the path is drawn in by half the width. With
    // a size of 20 and a width of 2 it runs from 1 to 19, and the outline's outer edge falls on 0
    // and 20.
    const float h = static_cast<float>(w) / 2, fs = static_cast<float>(size), fr = static_cast<float>(r);
    const float lo = h, hi = fs - h;
    clip::Path path;
    path.Begin(o);
    path.MoveTo({lo + fr, lo});
    path.LineTo({hi - fr, lo});
    // Each corner is one curve whose control point is the square corner itself; it starts and ends
    // `fr` away from there along the two sides.
    path.QuadTo({hi, lo}, {hi, lo + fr});
    path.LineTo({hi, hi - fr});
    path.QuadTo({hi, hi}, {hi - fr, hi});
    path.LineTo({lo + fr, hi});
    path.QuadTo({lo, hi}, {lo, hi - fr});
    path.LineTo({lo, lo + fr});
    path.QuadTo({lo, lo}, {lo + fr, lo});
    // Joins the last curve to the start, so the outline is a closed loop with no ends to cap.
    path.Close();
    fillStroke(o, path.End(), static_cast<float>(w), p.TextTertiary);
  }
  return {{size, size}, 0};
}

layout::Dimensions Separator(const layout::Context& gtx, Color c) {
  // A line of whole pixels, no longer than asked, stays crisp at every
  // density.
  const int w = gtx.Constraints.Max.X;
  paint::FillShape(*gtx.Ops, c, clip::HLine(0, w, 0, 1).Op());
  return {{w, 1}, 0};
}

layout::Dimensions Tick(const layout::Context& gtx, float sizeDp, Color c) {
  const int s = gtx.Dp(Dp(sizeDp));
  // The same grid as the check box's mark, with points that reach further out. Across, they run
  // from 3 to 17, and the round ends add half of 2.5 on each side: 1.75 to 18.25, still inside the
  // 20 units.
  const float f = static_cast<float>(s) / kTickGrid;
  clip::Path path;
  path.Begin(*gtx.Ops);
  path.MoveTo({3 * f, 10.5f * f});
  path.LineTo({8 * f, 15 * f});
  path.LineTo({17 * f, 5.5f * f});
  fillStroke(*gtx.Ops, path.End(), kTickWidth * f, c);
  return {{s, s}, 0};
}

layout::Dimensions LayoutBg(const layout::Context& gtx, Color bg, layout::Widget w) {
  ruvo::op::MacroOp m = ruvo::op::Record(*gtx.Ops);
  const layout::Dimensions d = w(gtx);
  const ruvo::op::CallOp content = m.Stop();
  // The clip stays in force for the content as well: whatever `w` draws beyond the size it reports
  // is cut off.
  clip::Stack c = clip::Rect{{}, d.Size}.Push(*gtx.Ops);
  paint::Fill(*gtx.Ops, bg);
  content.Add(*gtx.Ops);
  c.Pop();
  return d;
}

layout::Dimensions LayoutBgFull(const layout::Context& gtx, Color bg, layout::Widget w) {
  // The filled area is known from the constraints, so the fill is recorded directly and no macro
  // is needed. The size returned is that of `w`, which can be smaller than the filled area.
  paint::FillShape(*gtx.Ops, bg, clip::Rect{{}, gtx.Constraints.Max}.Op());
  layout::Context g = gtx;
  // Only the height's minimum is lifted; a minimum width given by the caller still holds for `w`.
  g.Constraints.Min.Y = 0;
  return w(g);
}

layout::Dimensions LayoutBgFit(const layout::Context& gtx, Color bg, layout::Widget w) {
  paint::FillShape(*gtx.Ops, bg, clip::Rect{{}, gtx.Constraints.Max}.Op());
  layout::Context g = gtx;
  g.Constraints.Min.Y = 0;
  // 1 << 24 is 16777216, far below the largest int, so adding paddings or offsets to it does not
  // overflow. The fill above still ends at the caller's maximum: content taller than that has no
  // background from here.
  g.Constraints.Max.Y = kUnboundedHeight;
  return w(g);
}

}  // namespace kavrin::ui
