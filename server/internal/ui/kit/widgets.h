// The kit's shared widgets: style values made for one frame from a Theme
// (theme.h) and the caller's state, whose Layout records the frame's drawing
// and returns its size; and the background functions every window paints
// its surface with. Colours come only from the theme's palette, sizes only
// from the design tokens. Used only by the task that lays out the window.
#pragma once

#include <string>

#include "ruvo/font/font.h"
#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/editor.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

struct IconButtonStyle {
  const ui::Theme* Theme = nullptr;
  ruvo::widget::Clickable* Click = nullptr;
  // The icon's colour while idle.
  ui::Color Color;
  IconFunc Draw = nullptr;
  bool Active = false;
  // Alpha 0: no fill of its own.
  ui::Color Fill;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

// The keyboard focus's ring around a control of `size` (corners rounded by
// `cornerRadius` dp), in the accent colour: drawn by every control that takes
// key focus while the keyboard moved the focus there.
void FocusRing(const ruvo::layout::Context& gtx, const ui::Theme& th, ruvo::image::Point size,
               float cornerRadius);
// The same ring for a row as wide as its panel (a settings, menu, list or
// About row, a tab): drawn just inside the row's edges, where a ring outside
// would be cut by the window's edge or hidden under the next row.
void RowFocusRing(const ruvo::layout::Context& gtx, const ui::Theme& th, ruvo::image::Point size);
// Lays `w` out as `click`'s area, a row as wide as its panel, with the ring
// of RowFocusRing while the keyboard moved the focus there.
ruvo::layout::Dimensions FocusRow(const ruvo::layout::Context& gtx, const ui::Theme& th,
                                  ruvo::widget::Clickable& click, ruvo::layout::Widget w);

struct SectionLabelStyle {
  const ui::Theme* Theme = nullptr;
  std::string Text;
  ui::Color Color;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

// A full-width band with the text in capitals.
struct SectionHeaderStyle {
  const ui::Theme* Theme = nullptr;
  std::string Text;
  ui::Color Color;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

// A one-line name field's state.
struct TextInput {
  ruvo::widget::Editor Editor;

  // Whether the field holds the most characters its editor's MaxLen lets
  // it: keys typed now are dropped.
  bool AtLimit() { return Editor.MaxLen > 0 && Editor.Len() >= Editor.MaxLen; }
};

struct TextInputStyle {
  const ui::Theme* Theme = nullptr;
  TextInput* Input = nullptr;
  std::string Hint;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

struct StatusDotStyle {
  ui::Color Color;
  // In dp.
  float Size = DotSizeLarge;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

struct LatencyBadgeStyle {
  const ui::Theme* Theme = nullptr;
  std::string Text;
  // Alpha 0: BgLight. A row whose hover band is BgLight gives Surface.
  ui::Color Bg;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

// Draws only; the caller's clickable row toggles the setting.
struct CheckboxStyle {
  const ui::Theme* Theme = nullptr;
  bool Checked = false;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

SectionLabelStyle SectionLabel(const Theme* th, std::string text);

// A label of the theme's text at `sp`, in `c` and weight `w`.
ruvo::widget::material::LabelStyle TextLabel(const Theme& th, float sp, std::string text, Color c,
                                             ruvo::font::Weight w = ruvo::font::Normal);

// A rounded badge of small text.
ruvo::layout::Dimensions layoutBadge(const ruvo::layout::Context& gtx, const Theme* th,
                                     const std::string& text, Color bg, Color fg);

// A line one pixel high (at every density) across the maximum width.
ruvo::layout::Dimensions Separator(const ruvo::layout::Context& gtx, Color c);
// A check mark in a square of `sizeDp`.
ruvo::layout::Dimensions Tick(const ruvo::layout::Context& gtx, float sizeDp, Color c);

// `w` over a background of exactly its size.
ruvo::layout::Dimensions LayoutBg(const ruvo::layout::Context& gtx, Color bg, ruvo::layout::Widget w);
// The whole maximum filled, then `w` laid out with no minimum height.
ruvo::layout::Dimensions LayoutBgFull(const ruvo::layout::Context& gtx, Color bg, ruvo::layout::Widget w);
// As LayoutBgFull, but `w` may be taller than the maximum, so that its
// natural height can size a window to its content.
ruvo::layout::Dimensions LayoutBgFit(const ruvo::layout::Context& gtx, Color bg, ruvo::layout::Widget w);

}  // namespace kavrin::ui
