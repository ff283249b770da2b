/*
 * Draws scrollbars and joins one to a list. ListStyle lays out the list first, turns its position
 * into the visible part of the content as two fractions from 0 to 1, and draws the bar from them.
 * Scrolling done on the bar comes back as a fraction too, is turned into elements for the list,
 * and appears on the next frame. The list's state and the bar's are the caller's and are only
 * pointed to.
 */
#include "ruvo/widget/material/list.h"

#include <algorithm>
#include <cmath>

#include "ruvo/io/pointer/pointer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::widget::material {
namespace {

// Convert swaps the coordinates for a vertical axis, so X is then the length along the axis: (3,
// 7) gives 7.
int mainOf(layout::Axis a, image::Point p) { return a.Convert(p).X; }

image::NRGBA withAlpha(image::NRGBA c, uint8_t a) {
  c.A = a;
  return c;
}

}  // namespace

ScrollbarStyle Scrollbar(const Theme& th, widget::Scrollbar* state) {
  ScrollbarStyle s;
  s.Scrollbar = state;
  s.Track = {unit::Dp(2), unit::Dp(2), {}};
  // The corner radius is half the indicator's width of 6, which makes its ends round.
  s.Indicator = {th.FingerSize, unit::Dp(6), withAlpha(th.Fg, 150), withAlpha(th.Fg, 200), unit::Dp(3)};
  return s;
}

ListStyle List(const Theme& th, widget::List* state) {
  ListStyle l;
  l.state = state;
  l.Scrollbar = Scrollbar(th, &state->Scrollbar);
  return l;
}

layout::Dimensions ScrollbarStyle::Layout(const layout::Context& gtx, layout::Axis axis, float viewportStart,
                                          float viewportEnd) const {
  // Everything is visible, so there is no bar: it takes no room and Update is not called.
  if (viewportEnd - viewportStart >= 1) return {};
  layout::Context g = gtx;
  const int barWidth = g.Dp(Width());
  const image::Point size = axis.Convert({mainOf(axis, g.Constraints.Max), barWidth});
  g.Constraints = layout::Exact(size);
  // Must come before the hover test below, so that the colour reflects this frame's input.
  Scrollbar->Update(g, axis, viewportStart, viewportEnd);
  const image::NRGBA indicatorColor = Scrollbar->IndicatorHovered() ? Indicator.HoverColor : Indicator.Color;

  // The order is top, bottom, left, right, so the major padding goes first for a vertical bar and
  // last for a horizontal one.
  layout::Inset pad{Track.MajorPadding, Track.MajorPadding, Track.MinorPadding, Track.MinorPadding};
  if (axis == layout::Horizontal) {
    pad = {Track.MinorPadding, Track.MinorPadding, Track.MajorPadding, Track.MajorPadding};
  }
  return layout::Background{}.Layout(
      g,
      [&](layout::Context t) {
        const image::Point area = t.Constraints.Min;
        op::clip::Stack c = op::clip::Rect{{}, area}.Push(*t.Ops);
        Scrollbar->AddDrag(*t.Ops);
        // The track lies over the drag area just added; passing events through lets both receive
        // them.
        pointer::PassStack pass = pointer::PassOp{}.Push(*t.Ops);
        Scrollbar->AddTrack(*t.Ops);
        pass.Pop();
        op::paint::Fill(*t.Ops, Track.Color);
        c.Pop();
        return layout::Dimensions{area};
      },
      [&](layout::Context t) {
        return pad.Layout(t, [&](layout::Context in) {
          const int trackLen = mainOf(axis, in.Constraints.Min);
          auto at = [trackLen](float f) {
            return static_cast<int>(std::round(f * static_cast<float>(trackLen)));
          };
          int viewStart = at(viewportStart);
          const int viewEnd = at(viewportEnd);
          const int len = std::max(viewEnd - viewStart, in.Dp(Indicator.MajorMinLen));
          // The least length can push the indicator past the end. On a track of 200 with a view
          // from 0.95 to 1 and a least length of 38, it would span 190 to 228, so it starts at
          // 162.
          if (viewStart + len > trackLen) viewStart = trackLen - len;
          const image::Point indicator = axis.Convert({len, in.Dp(Indicator.MinorWidth)});
          op::TransformStack off = op::Offset(axis.Convert({viewStart, 0})).Push(*in.Ops);
          const op::clip::RRect shape =
              op::clip::UniformRRect({{}, indicator}, in.Dp(Indicator.CornerRadius));
          op::paint::FillShape(*in.Ops, indicatorColor, shape.Op(*in.Ops));
          pointer::PassStack pass = pointer::PassOp{}.Push(*in.Ops);
          op::clip::Stack c = op::clip::Rect{{}, indicator}.Push(*in.Ops);
          Scrollbar->AddIndicator(*in.Ops);
          c.Pop();
          pass.Pop();
          off.Pop();
          return layout::Dimensions{in.Constraints.Min};
        });
      });
}

layout::Dimensions ListStyle::Layout(const layout::Context& gtx, int length, layout::ListElement w) const {
  const layout::Axis axis = state->Axis;
  const int barWidth = gtx.Dp(Scrollbar.Width());
  layout::Context g = gtx;
  // Room across the list's axis for the bar.
  auto across = [&](image::Point p, int by) {
    image::Point c = axis.Convert(p);
    c.Y = std::max(c.Y + by, 0);
    return axis.Convert(c);
  };
  // With Occupy the list gives up the bar's width; otherwise the bar lies over the content.
  if (AnchorStrategy == Occupy) {
    g.Constraints.Min = across(g.Constraints.Min, -barWidth);
    g.Constraints.Max = across(g.Constraints.Max, -barWidth);
  }
  layout::Dimensions dims = state->Layout(g, length, w);
  // The bar is laid out under the caller's limits, not those narrowed for the list.
  g.Constraints = gtx.Constraints;

  const auto [start, end] = fromListPosition(state->Position, length, mainOf(axis, dims.Size));
  // The least size is the list's area, with the bar's strip added for Occupy, so that the anchor
  // puts the bar at its far edge.
  g.Constraints.Min = AnchorStrategy == Occupy ? across(dims.Size, barWidth) : dims.Size;
  const layout::Direction anchor = axis == layout::Vertical ? layout::E : layout::S;
  anchor.Layout(g, [&](layout::Context b) { return Scrollbar.Layout(b, axis, start, end); });
  if (const float d = state->Scrollbar.ScrollDistance(); d != 0) {
    // The distance is a fraction of the whole content: 0.1 in a list of 50 scrolls by 5 elements.
    state->ScrollBy(d * static_cast<float>(length));
    // The list was laid out before the bar was read: the next frame shows
    // the new position, so it is asked for now.
    gtx.Source.Execute(op::InvalidateCmd{});
  }
  if (AnchorStrategy == Occupy) dims.Size = across(dims.Size, barWidth);
  return dims;
}

std::pair<float, float> fromListPosition(const layout::Position& pos, int elements, int viewport) {
  // With no elements or no length the answer is that all is visible, which makes the scrollbar
  // draw nothing. It also avoids dividing by zero.
  if (elements <= 0 || pos.Length <= 0) return {0, 1};
  const float length = static_cast<float>(pos.Length);
  // Elements outside the view are taken to have the average size, so both ends are estimates.
  const float per = length / static_cast<float>(elements);
  auto clamp01 = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
  float start = clamp01((static_cast<float>(pos.First) * per + static_cast<float>(pos.Offset)) / length);
  float end = clamp01((static_cast<float>(pos.First + pos.Count) * per + static_cast<float>(pos.OffsetLast)) /
                      length);
  const float fraction = end - start;
  // The average element size and the view's true length disagree a little:
  // the difference goes to both ends in proportion to the room beyond each.
  const float err = static_cast<float>(viewport) / length - fraction;
  // Say start is 0.25, end 0.57 and the viewport 0.3 of the length. The error is -0.02, and the
  // ends move to about 0.257 and 0.557, now exactly 0.3 apart. At a fraction of 1 there is no room
  // beyond the ends and the division would be by zero.
  if (fraction < 1) {
    start -= start / (1 - fraction) * err;
    end += (1 - end) / (1 - fraction) * err;
  }
  return {start, end};
}

}  // namespace ruvo::widget::material
