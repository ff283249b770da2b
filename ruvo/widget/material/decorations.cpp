/*
 * Draws a title bar as a row: the title inside the window's move area, then a button for each
 * supported action. The row is recorded first and replayed over the background, whose size is
 * known only once the row is laid out. Glyphs are stroked from pixel metrics in the current paint
 * colour, which layoutButtons sets just before calling them. Press and hover state lives in the
 * widget::Decorations, which the style only points to.
 */
#include "ruvo/widget/material/decorations.h"

#include <algorithm>

#include "ruvo/io/semantic/semantic.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/button.h"

namespace ruvo::widget::material {
namespace {

// Glyph geometry: the box, the margin inside it and the stroke width.
constexpr unit::Dp kGlyphSize{20};
constexpr unit::Dp kGlyphMargin{4};
constexpr unit::Dp kGlyphStroke{2};
// Around the title and around each glyph.
constexpr unit::Dp kInset{10};

using f32::Pt;

float f(int v) { return static_cast<float>(v); }

struct glyphMetrics {
  int s, m, w;
};

// Converts to whole pixels once, so that the parts of a glyph line up. The order must match the
// fields, as callers unpack by position; at one pixel per dp this gives 20, 4 and 2.
glyphMetrics metrics(const layout::Context& gtx) {
  return {gtx.Dp(kGlyphSize), gtx.Dp(kGlyphMargin), gtx.Dp(kGlyphStroke)};
}

// Paints the stroke of a path that `draw` builds, in the current colour.
template <typename Draw>
void strokePath(const layout::Context& gtx, int width, Draw draw) {
  // The path must be ended before it can be stroked. The stroke is then used as a clip, and the
  // paint inside it takes the colour set last, so the caller has to set one first.
  op::clip::Path p;
  p.Begin(*gtx.Ops);
  draw(p);
  const op::clip::PathSpec spec = p.End();
  op::clip::Stack c = op::clip::Stroke{spec, f(width)}.Op().Push(*gtx.Ops);
  op::paint::PaintOp{}.Add(*gtx.Ops);
  c.Pop();
}

void rectOutline(op::clip::Path& p, int x0, int y0, int x1, int y1) {
  p.MoveTo(Pt(f(x0), f(y0)));
  p.LineTo(Pt(f(x1), f(y0)));
  p.LineTo(Pt(f(x1), f(y1)));
  p.LineTo(Pt(f(x0), f(y1)));
  p.Close();
}

layout::Dimensions minimizeGlyph(layout::Context gtx) {
  const auto [s, m, w] = metrics(gtx);
  strokePath(gtx, w, [&](op::clip::Path& p) {
    // With s = 20 and m = 4 the bar runs from (4, 16) to (12, 16), along the bottom margin and
    // short of the right one.
    p.MoveTo(Pt(f(m), f(s - m)));
    p.LineTo(Pt(f(s - 2 * m), f(s - m)));
  });
  return {{s, s}};
}

layout::Dimensions maximizeGlyph(layout::Context gtx) {
  const auto [s, m, w] = metrics(gtx);
  strokePath(gtx, w, [&](op::clip::Path& p) { rectOutline(p, m, m, s - m, s - m); });
  // A window's title band.
  op::clip::Stack c = op::clip::Rect{{m, m}, {s - m, 2 * m}}.Push(*gtx.Ops);
  op::paint::PaintOp{}.Add(*gtx.Ops);
  c.Pop();
  return {{s, s}};
}

layout::Dimensions restoreGlyph(layout::Context gtx) {
  const auto [s, m, w] = metrics(gtx);
  // Two overlapping squares shifted by one margin: with s = 20 and m = 4, (4, 4) to (12, 12) and
  // (8, 8) to (16, 16).
  strokePath(gtx, w, [&](op::clip::Path& p) { rectOutline(p, m, m, s - 2 * m, s - 2 * m); });
  strokePath(gtx, w, [&](op::clip::Path& p) { rectOutline(p, 2 * m, 2 * m, s - m, s - m); });
  return {{s, s}};
}

layout::Dimensions closeGlyph(layout::Context gtx) {
  const auto [s, m, w] = metrics(gtx);
  strokePath(gtx, w, [&](op::clip::Path& p) {
    p.MoveTo(Pt(f(m), f(m)));
    p.LineTo(Pt(f(s - m), f(s - m)));
    // A second MoveTo starts a separate line, so the two diagonals are not joined along the edge.
    p.MoveTo(Pt(f(s - m), f(m)));
    p.LineTo(Pt(f(m), f(s - m)));
  });
  return {{s, s}};
}

}  // namespace

DecorationsStyle Decorations(const Theme& th, widget::Decorations* deco, system::Action actions,
                             std::string title) {
  DecorationsStyle d;
  d.Decorations = deco;
  d.Actions = actions;
  d.Title = Body1(th, std::move(title));
  // Body1 picks the theme's foreground, which is meant for the normal background; on the accent
  // band the title needs the contrasting colour.
  d.Title.Color = th.ContrastFg;
  d.Background = th.ContrastBg;
  d.Foreground = th.ContrastFg;
  return d;
}

layout::Dimensions DecorationsStyle::Layout(const layout::Context& gtx) const {
  // Ops paint in order, so the row is held back in a macro until the background beneath it has
  // been added.
  op::MacroOp m = op::Record(*gtx.Ops);
  const layout::Dimensions dims = layoutDecorations(gtx);
  const op::CallOp content = m.Stop();
  op::paint::FillShape(*gtx.Ops, Background, op::clip::Rect{{}, dims.Size}.Op());
  content.Add(*gtx.Ops);
  return dims;
}

layout::Dimensions DecorationsStyle::layoutDecorations(layout::Context gtx) const {
  // Drops the caller's least height, so the band is as tall as its content and not stretched.
  gtx.Constraints.Min.Y = 0;
  const layout::Flex row{.Spacing = layout::SpaceBetween, .Alignment = layout::Middle};
  return row.Layout(gtx,
                    layout::Flexed(1,
                                   [&](layout::Context g) {
                                     // The inset is inside the move area, so the padding around
                                     // the title moves the window as well.
                                     return Decorations->LayoutMove(g, [&](layout::Context mv) {
                                       return layout::UniformInset(kInset).Layout(
                                           mv, [&](layout::Context t) { return Title.Layout(t); });
                                     });
                                   }),
                    layout::Rigid([&](layout::Context g) { return layoutButtons(g); }));
}

layout::Dimensions DecorationsStyle::layoutButtons(const layout::Context& gtx) const {
  // Unmaximize gets no button of its own: the maximize button stands for both and changes its
  // glyph.
  uint64_t wanted = Actions.v & ~system::ActionUnmaximize.v;
  image::Point size;
  // Buttons come in ascending order of their action bits. The loop ends when wanted has no bits
  // left: for bits 1 and 4 it runs for 1, 2 and 4.
  for (uint64_t bit = 1; wanted != 0; bit <<= 1) {
    if ((wanted & bit) == 0) continue;
    // Cleared before the glyph is chosen, so that an action without a button cannot keep the loop
    // running.
    wanted &= ~bit;
    layout::Dimensions (*glyph)(layout::Context) = nullptr;
    const system::Action a{bit};
    if (a == system::ActionMinimize) {
      glyph = minimizeGlyph;
    } else if (a == system::ActionMaximize) {
      glyph = Decorations->Maximized ? restoreGlyph : maximizeGlyph;
    } else if (a == system::ActionClose) {
      glyph = closeGlyph;
    } else {
      continue;
    }
    widget::Clickable& cl = Decorations->Clickable(a);
    // The width so far places this button to the right of the earlier ones.
    op::TransformStack off = op::Offset({size.X, 0}).Push(*gtx.Ops);
    const layout::Dimensions dims = cl.Layout(gtx, [&](layout::Context g) {
      semantic::Add(*g.Ops, semantic::Button);
      return layout::Background{}.Layout(
          g,
          [&](layout::Context bg) {
            op::clip::Stack c = op::clip::Rect{{}, bg.Constraints.Min}.Push(*bg.Ops);
            for (const Press& p : cl.History()) drawInk(bg, p);
            c.Pop();
            return layout::Dimensions{bg.Constraints.Min};
          },
          [&](layout::Context content) {
            // Set within the content because drawInk sets a paint colour of its own, which the
            // glyph would otherwise take on.
            op::paint::ColorOp{Foreground}.Add(*content.Ops);
            return layout::UniformInset(kInset).Layout(content,
                                                       [&](layout::Context gl) { return glyph(gl); });
          });
    });
    off.Pop();
    // Widths add up and the tallest button gives the height; with no buttons the size stays zero.
    size.X += dims.Size.X;
    size.Y = std::max(size.Y, dims.Size.Y);
  }
  return {size};
}

}  // namespace ruvo::widget::material
