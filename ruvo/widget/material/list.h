// ScrollbarStyle (a scroll bar's track and indicator) and ListStyle (a
// scrolling list with its scroll bar).
#pragma once

#include <cstdint>
#include <utility>

#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/unit/unit.h"
#include "ruvo/widget/material/theme.h"
#include "ruvo/widget/scrollbar.h"

namespace ruvo::widget::material {

struct ScrollTrackStyle {
  // Padding along the bar and across it.
  unit::Dp MajorPadding, MinorPadding;
  image::NRGBA Color;
};

struct ScrollIndicatorStyle {
  // The shortest the indicator gets.
  unit::Dp MajorMinLen;
  // Its thickness.
  unit::Dp MinorWidth;
  image::NRGBA Color, HoverColor;
  unit::Dp CornerRadius;
};

struct ScrollbarStyle {
  widget::Scrollbar* Scrollbar = nullptr;
  ScrollTrackStyle Track;
  ScrollIndicatorStyle Indicator;

  // Draws the bar for the visible part [viewportStart, viewportEnd] of the
  // content; nothing when all of it is visible.
  layout::Dimensions Layout(const layout::Context& gtx, layout::Axis axis, float viewportStart,
                            float viewportEnd) const;
  // The bar's thickness.
  unit::Dp Width() const { return Indicator.MinorWidth + Track.MinorPadding * 2; }
};

enum AnchorStrategy : uint8_t {
  // The bar gets its own room beside the list.
  Occupy = 0,
  // The bar is drawn over the list's edge.
  Overlay = 1,
};

struct ListStyle {
  widget::List* state = nullptr;
  ScrollbarStyle Scrollbar;
  material::AnchorStrategy AnchorStrategy = Occupy;

  layout::Dimensions Layout(const layout::Context& gtx, int length, layout::ListElement w) const;
};

ScrollbarStyle Scrollbar(const Theme& th, widget::Scrollbar* state);
ListStyle List(const Theme& th, widget::List* state);

// The visible part of a list's content as fractions of its estimated length,
// for `elements` elements and a view `viewport` pixels long.
std::pair<float, float> fromListPosition(const layout::Position& pos, int elements, int viewport);

}  // namespace ruvo::widget::material
