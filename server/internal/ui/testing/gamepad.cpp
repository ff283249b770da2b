/*
 * Lays out the gamepad tab: a picker for the connected controllers, the chosen controller's
 * picture and axis bars, and a hint at the bottom. Each layout first handles clicks, which may
 * change the selection, then draws from one snapshot of the test state, so all parts show the same
 * moment. What must last between frames, such as the open flag, the row clickables and the
 * picture's cache, lives in State, which these const methods change through a pointer. Boxes are
 * drawn around content that was recorded beforehand, because its size is needed first.
 */
#include "server/internal/ui/testing/gamepad.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "ruvo/font/font.h"
#include "ruvo/io/key/key.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/testing/gamepad_art.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/kit/menu.h"
#include "server/internal/ui/testing/charts.h"
#include "server/internal/ui/testing/shapes.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
namespace material = ruvo::widget::material;
using ruvo::image::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// The chevron on the 24-unit icon grid.
constexpr std::array<float, 6> kChevronDown{6, 9, 12, 15, 18, 9};
// Three points as x, y pairs: the downward chevron mirrored about y = 12, with 9 and 15 swapped.
constexpr std::array<float, 6> kChevronUp{6, 15, 12, 9, 18, 15};
// dp: the picker's and the rows' padding, the list's gap, outlines.
constexpr float kButtonInsetV = 8;
constexpr float kButtonInsetH = 12;
constexpr float kRowInsetV = 6;
constexpr float kListGap = 2;
constexpr float kPickerOutline = 1;

// Returns null when no controller has the selected ID. The pointer leads into the snapshot passed
// in, so it is valid only while that snapshot lives and is not replaced.
const GamepadControllerSnapshot* selected(const GamepadSnapshot& s) {
  for (const auto& c : s.Controllers)
    if (c.DeviceID == s.SelectedID) return &c;
  return nullptr;
}

// A rounded box of `size` outlined in `line` and filled with `fill` (which
// covers the outline's inner half), then `content` on top.
void box(ruvo::op::Ops& o, Point size, int r, float outline, Color line, Color fill,
         const ruvo::op::CallOp& content) {
  // The outline is stroked first and the fill painted over it, so swapping the two would show the
  // full stroke width. The content comes last, or the fill would hide it.
  clip::Path p;
  p.Begin(o);
  roundRect(p, 0, 0, static_cast<float>(size.X), static_cast<float>(size.Y), static_cast<float>(r));
  strokeFill(o, p.End(), outline, line);
  paint::FillShape(o, fill, clip::UniformRRect({{}, size}, r).Op(o));
  content.Add(o);
}

}  // namespace

// Maps -32768..32767 to 0..w and fills between that position and the middle. With w = 200, 32767
// gives 100 to 200 and -32768 gives 0 to 100. The value 0 lands on 100, which makes left equal
// right: an empty fill. Left is never greater than right, since they come from the minimum and
// maximum of the same two numbers.
axisFill axisBarFill(int16_t value, int w) {
  const auto p = static_cast<int>((static_cast<double>(value) + 32768) / 65535 * w);
  const int m = w / 2;
  return {std::max(0, std::min(p, m)), std::min(w, std::max(p, m))};
}

layout::Dimensions GamepadTabStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // The tab takes all the space it is offered, whatever its content needs.
  g.Constraints.Min = g.Constraints.Max;
  GamepadTestState& st = *State;
  // Clicks are handled before any drawing, so the list opens or closes in this same frame.
  if (st.dropdownBtn.Clicked(g)) st.dropdownOpen = !st.dropdownOpen;
  GamepadSnapshot snap = st.Snapshot();
  const size_t n = snap.Controllers.size();
  // Rows and clickables are matched by position. Both bounds are needed: there are fewer
  // clickables than controllers when some have just been connected, and more when some have gone,
  // since the list of clickables only grows here.
  for (size_t i = 0; i < st.itemClicks.size() && i < n; i++) {
    if (st.itemClicks[i].Clicked(g)) {
      // Picked from the keyboard: the focus goes back to the picker's
      // button rather than leaving with the closed list's rows.
      if (g.Source.Focused(&st.itemClicks[i])) g.Source.Execute(ruvo::key::FocusCmd{&st.dropdownBtn});
      st.SelectController(snap.Controllers[i].DeviceID);
      st.dropdownOpen = false;
      // Taken again so that the picker, picture and axes show the new choice in this frame rather
      // than the next.
      snap = st.Snapshot();
    }
  }
  while (st.itemClicks.size() < snap.Controllers.size()) st.itemClicks.emplace_back();

  const Palette& p = Theme->Palette;
  paint::FillShape(*g.Ops, p.Surface, clip::Rect{{}, g.Constraints.Max}.Op());
  // Without controllers the message replaces the whole tab, including the picker and the hint.
  if (snap.Controllers.empty()) {
    return layout::Center.Layout(g, [&](layout::Context c) {
      return TextLabel(*Theme, TextBody, "No controllers connected", p.TextSecondary).Layout(c);
    });
  }
  // Points into snap, so snap must not be reassigned from here on.
  const GamepadControllerSnapshot* sel = selected(snap);
  const layout::Flex col{.Axis = layout::Vertical};
  return col.Layout(g, layout::Rigid([&](layout::Context c) { return layoutDropdown(c, snap); }),
                    layout::Rigid([&](layout::Context c) { return Separator(c, p.SeparatorDark); }),
                    layout::Flexed(1,
                                   [&](layout::Context c) {
                                     // With nothing selected the area is still claimed in full,
                                     // which keeps the hint at the bottom of the tab.
                                     if (sel == nullptr) return layout::Dimensions{c.Constraints.Max, 0};
                                     return layoutControllerDetails(c, *sel);
                                   }),
                    layout::Rigid([&](layout::Context c) { return layoutHint(c); }));
}

layout::Dimensions GamepadTabStyle::layoutDropdown(const layout::Context& gtx,
                                                   const GamepadSnapshot& s) const {
  layout::Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  // Lets the background end just below the picker, even if the caller passes a taller minimum.
  g.Constraints.Min.Y = 0;
  return LayoutBg(g, Theme->Palette.BgLight, [&](layout::Context bg) {
    const layout::Inset in{Dp(SpaceM), Dp(SpaceS), Dp(SpaceM), Dp(SpaceM)};
    return in.Layout(bg, [&](layout::Context c) {
      const layout::Flex col{.Axis = layout::Vertical};
      return col.Layout(c, layout::Rigid([&](layout::Context hc) {
                          const layout::Inset below{Dp(0), Dp(SpaceXS), Dp(0), Dp(0)};
                          return below.Layout(hc, [&](layout::Context lc) {
                            return TextLabel(*Theme, TextSmall, "CONTROLLER", Theme->Palette.TextSecondary,
                                             ruvo::font::SemiBold)
                                .Layout(lc);
                          });
                        }),
                        layout::Rigid([&](layout::Context bc) { return layoutDropdownButton(bc, s); }),
                        layout::Rigid([&](layout::Context lc) {
                          // A closed list takes no height. An open one is an ordinary child of the
                          // column, so it pushes the details below it down instead of covering
                          // them.
                          if (!State->dropdownOpen) return layout::Dimensions{};
                          return layoutDropdownItems(lc, s);
                        }));
    });
  });
}

layout::Dimensions GamepadTabStyle::layoutDropdownButton(const layout::Context& gtx,
                                                         const GamepadSnapshot& s) const {
  const Palette& p = Theme->Palette;
  const GamepadControllerSnapshot* sel = selected(s);
  // The placeholder appears both when nothing was chosen and when the chosen controller is no
  // longer in the snapshot.
  material::LabelStyle label = sel != nullptr
                                   ? TextLabel(*Theme, TextCaption, sel->Name, p.TextPrimary)
                                   : TextLabel(*Theme, TextCaption, "Select controller...", p.TextSecondary);
  // The box keeps its 36 dp: a name too wide for it is cut short on its one
  // line rather than wrapped past the box's edge.
  label.MaxLines = 1;
  label.Truncator = "…";
  const layout::Dimensions dims = State->dropdownBtn.Layout(gtx, [&](layout::Context g) {
    ruvo::op::Ops& o = *g.Ops;
    // The content is recorded rather than drawn, since the box has to be painted beneath it but
    // takes its width from it.
    ruvo::op::MacroOp m = ruvo::op::Record(o);
    const layout::Inset in{Dp(kButtonInsetV), Dp(kButtonInsetV), Dp(kButtonInsetH), Dp(kButtonInsetH)};
    layout::Context cg = g;
    cg.Constraints.Min.X = cg.Constraints.Max.X;
    const layout::Dimensions d = in.Layout(cg, [&](layout::Context c) {
      const layout::Flex row{.Axis = layout::Horizontal, .Alignment = layout::Middle};
      return row.Layout(
          c,
          layout::Flexed(
              1,
              [&](layout::Context lc) {
                // The label fills the flexible part of the row, which puts the chevron at the
                // right end however short the name is.
                lc.Constraints.Min.X = lc.Constraints.Max.X;
                return label.Layout(lc);
              }),
          layout::Rigid([&](layout::Context ic) {
            const bool open = State->dropdownOpen;
            return strokeIcon(ic, DropdownChevronSize, p.TextSecondary,
                              [&](ruvo::op::clip::Path& path, float sc) {
                                polyline(path, sc, open ? kChevronUp : kChevronDown);
                              });
          }));
    });
    const ruvo::op::CallOp content = m.Stop();
    // The width follows the content while the height is fixed, so the button does not change
    // height with its label.
    const Point size{d.Size.X, g.Dp(Dp(gamepadPickerHeight))};
    box(o, size, g.Dp(Dp(InputRadius)), static_cast<float>(g.Dp(Dp(kPickerOutline))), p.SeparatorDark,
        p.Surface, content);
    // The box's size is reported instead of the content's, so the click area and the focus ring
    // match what is drawn.
    return layout::Dimensions{size, 0};
  });
  // Outside the clickable, which clips its content to its size.
  if (State->dropdownBtn.FocusShown(gtx)) FocusRing(gtx, *Theme, dims.Size, InputRadius);
  return dims;
}

// Records the rows first and then paints the box behind them, as the button does, but here the
// height also comes from the content: the list is as tall as its rows. The small gap above
// separates it from the button.
layout::Dimensions GamepadTabStyle::layoutDropdownItems(const layout::Context& gtx,
                                                        const GamepadSnapshot& s) const {
  const Palette& p = Theme->Palette;
  const layout::Inset gap{Dp(kListGap), Dp(0), Dp(0), Dp(0)};
  return gap.Layout(gtx, [&](layout::Context g) {
    ruvo::op::Ops& o = *g.Ops;
    ruvo::op::MacroOp m = ruvo::op::Record(o);
    g.Constraints.Min.X = g.Constraints.Max.X;
    const layout::Flex col{.Axis = layout::Vertical};
    const layout::Dimensions d = col.Layout(
        g, s.Controllers.size(), [&](layout::Context rc, size_t i) { return layoutDropdownItem(rc, s, i); });
    const ruvo::op::CallOp rows = m.Stop();
    box(o, d.Size, g.Dp(Dp(InputRadius)), static_cast<float>(g.Dp(Dp(kPickerOutline))), p.SeparatorDark,
        p.Surface, rows);
    return d;
  });
}

layout::Dimensions GamepadTabStyle::layoutDropdownItem(const layout::Context& gtx, const GamepadSnapshot& s,
                                                       size_t index) const {
  const Palette& p = Theme->Palette;
  const GamepadControllerSnapshot& c = s.Controllers[index];
  // In range because Layout adds clickables until there is one for each controller in the snapshot
  // before it draws the list.
  ruvo::widget::Clickable& click = State->itemClicks[index];
  return FocusRow(gtx, *Theme, click, [&](layout::Context g) {
    g.Constraints.Min.X = g.Constraints.Max.X;
    const bool isSel = c.DeviceID == s.SelectedID;
    // A row that is not hovered has a transparent background, so the list box's own fill shows
    // through.
    return LayoutBg(g, click.Hovered() ? p.BgLight : ColorTransparent, [&](layout::Context bg) {
      const layout::Inset in{Dp(kRowInsetV), Dp(kRowInsetV), Dp(kButtonInsetH), Dp(kButtonInsetH)};
      return in.Layout(bg, [&](layout::Context lc) {
        lc.Constraints.Min.X = lc.Constraints.Max.X;
        return TextLabel(*Theme, TextCaption, c.Name, isSel ? p.PrimaryText : p.TextPrimary,
                         isSel ? ruvo::font::SemiBold : ruvo::font::Normal)
            .Layout(lc);
      });
    });
  });
}

layout::Dimensions GamepadTabStyle::layoutControllerDetails(const layout::Context& gtx,
                                                            const GamepadControllerSnapshot& c) const {
  const layout::Inset in{Dp(SpaceS), Dp(SpaceS), Dp(SpaceM), Dp(SpaceM)};
  return in.Layout(gtx, [&](layout::Context g) {
    const layout::Flex col{.Axis = layout::Vertical};
    return col.Layout(g,
                      layout::Flexed(1,
                                     [&](layout::Context ac) {
                                       // The minimum is raised to the maximum so that the picture
                                       // is centred in the whole area left above the axes.
                                       ac.Constraints.Min = ac.Constraints.Max;
                                       // Created on first use and then kept in State, so later
                                       // frames find the same cache. State remains the owner; the
                                       // drawing call below gets a plain pointer.
                                       if (!State->artRender)
                                         State->artRender = std::make_shared<gamepadArtCache>();
                                       // Derived from the snapshot on each layout, so the picture
                                       // follows the controller's current input.
                                       const gamepadArt art = gamepadArtOf(c);
                                       return layout::Center.Layout(ac, [&](layout::Context lc) {
                                         return layoutGamepadArt(lc, *Theme, art, State->artRender.get());
                                       });
                                     }),
                      layout::Rigid([&](layout::Context hc) {
                        const layout::Inset around{Dp(SpaceS), Dp(SpaceXS), Dp(0), Dp(0)};
                        return around.Layout(hc, [&](layout::Context lc) {
                          return TextLabel(*Theme, TextSmall, "AXES", Theme->Palette.TextSecondary,
                                           ruvo::font::SemiBold)
                              .Layout(lc);
                        });
                      }),
                      layout::Rigid([&](layout::Context rc) { return layoutAxes(rc, c); }));
  });
}

layout::Dimensions GamepadTabStyle::layoutAxes(const layout::Context& gtx,
                                               const GamepadControllerSnapshot& c) const {
  const layout::Flex col{.Axis = layout::Vertical};
  // Every axis is followed by a gap, the last one included: 6 axes make 12 children, with axis i /
  // 2 at the even indices. No axes means no children, and the count needs no special case.
  return col.Layout(gtx, c.Axes.size() * 2, [&](layout::Context g, size_t i) {
    if (i % 2 == 1) return spacer(g, g.Dp(Dp(SpaceXS)));
    const size_t a = i / 2;
    // The names may be absent or fewer than the axes; an axis without one gets an empty label and
    // still shows its bar and value.
    const std::string name = c.AxisNames && a < c.AxisNames->size() ? (*c.AxisNames)[a] : std::string();
    return layoutAxisRow(g, name, c.Axes[a]);
  });
}

layout::Dimensions GamepadTabStyle::layoutAxisRow(const layout::Context& gtx, const std::string& name,
                                                  int16_t value) const {
  const Palette& p = Theme->Palette;
  layout::Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  const layout::Flex row{.Axis = layout::Horizontal, .Alignment = layout::Middle};
  return row.Layout(g, layout::Rigid([&](layout::Context c) {
                      // A minimum width for the name makes the bars of all rows start at the same
                      // x, as long as the names fit in it. It is capped at the available width, so
                      // that in a very narrow window the minimum does not exceed the maximum.
                      c.Constraints.Min.X = std::min(c.Dp(Dp(gamepadAxisNameWidth)), c.Constraints.Max.X);
                      return TextLabel(*Theme, TextSmall, name, p.TextPrimary).Layout(c);
                    }),
                    layout::Flexed(1, [&](layout::Context c) { return layoutAxisBar(c, value); }),
                    layout::Rigid([&](layout::Context c) {
                      // Reserves room for the number in the same way, so the bar does not change
                      // length as the digits change.
                      c.Constraints.Min.X = std::min(c.Dp(Dp(gamepadAxisValueWidth)), c.Constraints.Max.X);
                      material::LabelStyle l =
                          TextLabel(*Theme, TextTiny, fmt::format("{}", value), p.TextSecondary);
                      // Aligned to the end, so the numbers line up on the right whatever their
                      // sign and length.
                      l.Alignment = ruvo::text::End;
                      return l.Layout(c);
                    }));
}

// Painted in layers: the full track, the fill from the middle towards the value, and the centre
// tick on top, where it stays visible at any value.
layout::Dimensions GamepadTabStyle::layoutAxisBar(const layout::Context& gtx, int16_t value) const {
  const Palette& p = Theme->Palette;
  ruvo::op::Ops& o = *gtx.Ops;
  const int W = gtx.Constraints.Max.X;
  const int H = gtx.Dp(Dp(gamepadAxisBarHeight));
  const int R = gtx.Dp(Dp(gamepadAxisBarRadius));
  paint::FillShape(o, p.BgLight, clip::UniformRRect({{0, 0}, {W, H}}, R).Op(o));
  const axisFill f = axisBarFill(value, W);
  // At rest the fill is empty, and the check avoids painting a rounded shape of zero width.
  if (f.right > f.left)
    paint::FillShape(o, p.Primary, clip::UniformRRect({{f.left, 0}, {f.right, H}}, R).Op(o));
  // Halving t and adding 1 on the right gives the tick an odd width around m. With W = 200, t = 1
  // covers x from 100 to 101 and t = 2 covers 99 to 102.
  const int m = W / 2, t = gtx.Dp(Dp(1));
  paint::FillShape(o, colorAxisTick, clip::Rect{{m - t / 2, 0}, {m + t / 2 + 1, H}}.Op());
  return {{W, H}, 0};
}

layout::Dimensions GamepadTabStyle::layoutHint(const layout::Context& gtx) const {
  const layout::Inset in{Dp(SpaceS), Dp(SpaceS), Dp(SpaceM), Dp(SpaceM)};
  layout::Context g = gtx;
  g.Constraints.Min.Y = 0;
  return in.Layout(g, [&](layout::Context c) {
    material::LabelStyle l =
        TextLabel(*Theme, TextCaption, "Use your device gamepad to test controller input",
                  Theme->Palette.TextSecondary);
    l.Alignment = ruvo::text::Middle;
    l.MaxLines = 1;
    // Middle alignment works within the label's own width, so the label is stretched to the full
    // width to centre the text in the tab.
    c.Constraints.Min.X = c.Constraints.Max.X;
    return l.Layout(c);
  });
}

}  // namespace kavrin::ui
