/*
 * Lays out the two popup menus and turns clicks on them into actions. Each frame an Update reads
 * the clicks and sets an action, which the next Update resets; the style then draws from the same
 * state, so the rows drawn and the rows read share their clickables. Both menus go through
 * layoutPopup, which puts down a dismiss layer, records the rows to learn their size, asks the
 * caller for a position and draws the panel there. Recording order decides what lies on top:
 * dismiss layer, panel, rows, then the device menu's guard. A menu closes by clearing Open, after
 * which its overlay draws nothing.
 */
#include "server/internal/ui/kit/menu.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "ruvo/gesture/gesture.h"
#include "ruvo/io/event/event.h"
#include "ruvo/op/clip/border.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {

namespace layout = ruvo::layout;
namespace op = ruvo::op;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
using ruvo::image::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;
using ruvo::widget::Clickable;

namespace {

constexpr Color shadowColor{0, 0, 0, 26};
// Rows may be taller than the area: the panel is not cut to it.
constexpr int unboundedHeight = 1 << 24;

// One row of a menu: an icon and a label on the row's clickable.
layout::Dimensions menuRow(const layout::Context& gtx, const Theme& th, const std::string& label,
                           menuIconFunc icon, Clickable& click, bool danger, bool disabled) {
  return FocusRow(gtx, th, click, [&](layout::Context g) {
    const Palette& p = th.Palette;
    const bool highlight = click.Hovered() && !disabled;
    // Disabled is tested before danger, so a greyed row stays grey whatever its kind. White cannot
    // override it below, because `highlight` already excludes disabled rows.
    Color fg = disabled ? p.TextTertiary : danger ? p.DangerText : p.TextPrimary;
    if (highlight) fg = p.White;
    auto content = [&](layout::Context cg) {
      const layout::Inset in{Dp(MenuItemPadV), Dp(MenuItemPadV), Dp(MenuItemPadH), Dp(MenuItemPadH)};
      return in.Layout(cg, [&](layout::Context ig) {
        auto text = ruvo::widget::material::Label(*th.Material, Sp(MenuTextSize), label);
        text.Color = fg;
        // The icon and the gap take their own width first; the label gets what remains.
        return layout::Flex{.Alignment = layout::Middle}.Layout(
            ig, layout::Rigid([&](layout::Context c) { return icon(c, MenuIconSize, fg); }),
            layout::Rigid([&](layout::Context c) {
              return layout::Spacer{Dp(MenuIconGap), Dp(0)}.Layout(c);
            }),
            layout::Flexed(1, [&](layout::Context c) { return text.Layout(c); }));
      });
    };
    if (!highlight) return content(g);
    return LayoutBg(g, danger ? p.Danger : p.Primary, content);
  });
}

// A menu's width: its rows' labels on one line beside their icons.
int menuWidth(const layout::Context& gtx, const Theme& th, std::span<const std::string> labels) {
  // Beside the label go 2 * 16 of padding, 16 of icon and 10 of gap, 58 dp in all. This must agree
  // with what menuRow lays out, or the widest label would no longer fit on one line.
  return popupWidth(gtx, th, MenuMinWidth, labels, 2 * MenuItemPadH + MenuIconSize + MenuIconGap);
}

layout::Dimensions menuSeparator(const layout::Context& gtx, const Theme& th) {
  return layout::Inset{Dp(MenuSepMargin), Dp(MenuSepMargin), Dp(0), Dp(0)}.Layout(
      gtx, [&](layout::Context g) { return Separator(g, th.Palette.SeparatorDark); });
}

}  // namespace

// Arm knows only the point, not the time, so the clock starts at the first frame laid out after
// it. Once the time is over the guard disarms itself and stays out of the way until it is armed
// again.
void popupGuard::Layout(const layout::Context& gtx, ruvo::image::Rectangle panel) {
  if (!armed_) return;
  if (!started_) {
    started_ = true;
    since_ = gtx.Now;
  }
  const base::WallTime until = since_ + ruvo::gesture::doubleClickDuration;
  if (gtx.Now >= until) {
    armed_ = false;
    return;
  }
  // Gone by itself at the end of the time, pointer event or not.
  gtx.Source.Execute(op::InvalidateCmd{until});
  const int r = std::max(gtx.Dp(ruvo::gesture::touchSlop), 1);
  // Rectangles exclude their maximum, so the r + 1 centres the square on the point: r = 3 gives 7
  // x 7 pixels. Cutting it to the panel leaves presses just outside to the dismiss layer.
  const ruvo::image::Rectangle square =
      ruvo::image::Rectangle{at_ - Point{r, r}, at_ + Point{r + 1, r + 1}}.Intersect(panel);
  if (square.Empty()) return;
  clip::Stack c = clip::Rect{square.Min, square.Max}.Push(*gtx.Ops);
  ruvo::event::Op(*gtx.Ops, this);
  c.Pop();
}

int popupWidth(const layout::Context& gtx, const Theme& th, float minDp, std::span<const std::string> labels,
               float besideDp) {
  int w = gtx.Dp(Dp(minDp));
  layout::Context g = gtx;
  // No minimum, so that a label reports its natural width, and a maximum too large for it to wrap.
  g.Constraints = {{}, {unboundedHeight, unboundedHeight}};
  // The labels are laid out only for their size: their ops go into a macro whose call is
  // discarded, so nothing is drawn.
  op::MacroOp m = op::Record(*g.Ops);
  for (const auto& l : labels) {
    const int lw = ruvo::widget::material::Label(*th.Material, Sp(MenuTextSize), l).Layout(g).Size.X;
    w = std::max(w, lw + gtx.Dp(Dp(besideDp)));
  }
  (void)m.Stop();
  return w;
}

// In an area of 400 x 300, a 250 x 200 panel anchored at (300, 30) moves to x = 400 − 250 = 150
// and keeps y = 30. If the panel is larger than the area the difference is negative and is raised
// to 0, so the top-left part stays in view.
Point placeInside(Point anchor, Point size, Point max) {
  Point at = anchor;
  if (anchor.X + size.X > max.X) at.X = max.X - size.X;
  if (anchor.Y + size.Y > max.Y) at.Y = max.Y - size.Y;
  return {std::max(at.X, 0), std::max(at.Y, 0)};
}

layout::Dimensions layoutPopup(const layout::Context& gtx, const Theme& th, Clickable& dismiss, int w,
                               size_t count, layout::IndexedWidget row,
                               layout::FunctionRef<Point(Point size)> place, popupGuard* guard) {
  const Point max = gtx.Constraints.Max;
  // The dismiss layer first, so that the panel's rows lie over it.
  {
    layout::Context g = gtx;
    g.Constraints = layout::Exact(max);
    // It draws nothing: the keyboard's focus goes to the rows.
    dismiss.SetPointerOnly(true);
    dismiss.Layout(g, [](layout::Context c) { return layout::Dimensions{c.Constraints.Max}; });
  }

  // The rows, recorded to learn the panel's size.
  layout::Context g = gtx;
  // The width is fixed, while the height is left open so that the list reports what its rows need.
  g.Constraints = {{w, 0}, {w, unboundedHeight}};
  op::MacroOp m = op::Record(*g.Ops);
  const layout::Dimensions list =
      layout::Flex{.Axis = layout::Vertical}.Layout(g, count, [&](layout::Context c, size_t i) {
        // Sets both limits again for each row, so that its highlight spans the whole panel.
        c.Constraints.Min.X = c.Constraints.Max.X = w;
        return row(c, i);
      });
  // The rows are held back until the panel is placed and painted, since both need their height and
  // the rows must lie over the fill.
  const op::CallOp rows = m.Stop();
  const Point size{w, list.Size.Y};
  const int radius = gtx.Dp(Dp(MenuRadius));

  const Point at = place(size);
  // From here to the matching Pop, coordinates are relative to the panel's top-left corner.
  op::TransformStack off = op::Offset(at).Push(*gtx.Ops);
  op::Ops& o = *gtx.Ops;
  // The shadow is a fixed few pixels at every density.
  paint::FillShape(o, shadowColor, clip::UniformRRect({{-2, 2}, {size.X + 2, size.Y + 4}}, radius).Op(o));
  const clip::RRect body = clip::UniformRRect({{0, 0}, size}, radius);
  paint::FillShape(o, th.Palette.Surface, body.Op(o));
  // The outline lies just outside the body, in whole pixels, so that it is
  // crisp and the rows' highlight never covers it.
  const int line = std::max(gtx.Dp(Dp(1)), 1);
  // The radius grows with the line so that the outer curve shares its centre with the body's: 8 px
  // inside and a 1 px line make 9 outside.
  const clip::Border outline{{{-line, -line}, {size.X + line, size.Y + line}},
                             line,
                             radius + line,
                             radius + line,
                             radius + line,
                             radius + line};
  paint::FillShape(o, th.Palette.SeparatorDark, outline.Op(o));
  // The first and last rows' highlight follows the rounded corners.
  clip::Stack c = body.Push(o);
  rows.Add(o);
  c.Pop();
  off.Pop();
  // After the offset is popped, because the guard's point and the panel's rectangle are both in
  // the area's coordinates, and after the rows, so that its square lies over them.
  if (guard != nullptr) guard->Layout(gtx, {at, at + size});
  return {max};
}

bool DismissClicked(Clickable& dismiss, const layout::Context& gtx) {
  dismiss.SetPointerOnly(true);
  return dismiss.Clicked(gtx);
}

// The action is cleared first, so a click is reported for one frame only. The button is read
// before the rows because it may open or close the menu; if it leaves the menu closed, the rows
// are not read.
void AppMenuState::Update(const layout::Context& gtx) {
  action_ = AppMenuNone;
  if (ButtonClick.Clicked(gtx)) {
    Open = !Open;
    // Opened from the keyboard: the focus goes to the first row, as in a
    // desktop menu, rather than staying on the controls under the panel.
    if (Open && ButtonClick.FocusShown(gtx)) gtx.Source.Execute(ruvo::key::FocusCmd{&AboutClick});
  }
  if (!Open) return;
  const std::pair<Clickable*, AppMenuAction> rows[] = {
      {&AboutClick, AppMenuAbout},
      {&SettingsClick, AppMenuSettings},
      {&TestingClick, AppMenuTesting},
      {&QuitClick, AppMenuQuit},
  };
  // Collected while the rows are read and before any focus command below, to know whether the
  // focus would be left on a row that is no longer drawn.
  bool inMenu = false;
  for (const auto& [click, action] : rows) {
    inMenu = inMenu || gtx.Source.Focused(click);
    if (click->Clicked(gtx)) {
      action_ = action;
      Open = false;
    }
  }
  // Closes without touching the action, so a click outside reports none.
  if (DismissClicked(DismissClick, gtx)) Open = false;
  // Closed while the focus is in the menu: it goes back to the menu's button.
  if (!Open && inMenu) gtx.Source.Execute(ruvo::key::FocusCmd{&ButtonClick});
}

// The pointers lead into State, so the items are usable only while it lives. Quit is left out
// because it comes after the separator; LayoutOverlay adds it.
std::vector<appMenuItem> AppMenuStyle::items() const {
  return {
      {"About", &State->AboutClick, layoutInfoIcon},
      {"Testing", &State->TestingClick, layoutActivityIcon},
      {"Settings", &State->SettingsClick, layoutSettingsIcon},
  };
}

layout::Dimensions AppMenuStyle::LayoutButton(const layout::Context& gtx) const {
  IconButtonStyle b = Theme->IconButton(&State->ButtonClick, Theme->Palette.TextSecondary, layoutMenuIcon);
  b.Active = State->Open;
  return b.Layout(gtx);
}

layout::Dimensions AppMenuStyle::LayoutOverlay(const layout::Context& gtx) const {
  if (!State->Open) return {};
  const std::vector<appMenuItem> top = items();
  const size_t n = top.size() + 2;  // the separator and Quit follow
  const Point anchor = State->Anchor;
  // Quit's label is measured as well, so the panel fits every row's text.
  std::vector<std::string> labels;
  for (const auto& it : top) labels.push_back(it.label);
  labels.emplace_back("Quit");
  return layoutPopup(
      gtx, *Theme, State->DismissClick, menuWidth(gtx, *Theme, labels), n,
      [&](layout::Context g, size_t i) {
        // With three items, i = 0..2 are these rows, 3 is the separator and 4 is Quit.
        if (i < top.size()) return menuRow(g, *Theme, top[i].label, top[i].icon, *top[i].click, false, false);
        if (i == top.size()) return menuSeparator(g, *Theme);
        return menuRow(g, *Theme, "Quit", layoutLogoutIcon, State->QuitClick, false, false);
      },
      // Hangs from its top-right corner; not moved up at the bottom.
      [&](Point size) {
        // Anchored at x = 400, a 250 px panel starts at 150; anchored at 100 it would start at
        // −150 and is moved to 0.
        return Point{std::max(anchor.X - size.X, 0), anchor.Y};
      });
}

// The device's details are taken as they are at this moment; Connected then decides in both Update
// and Layout whether Disconnect works. The guard is armed at the anchor, and a leftover action
// from an earlier opening is cleared.
void DeviceMenuState::Show(std::string deviceID, std::string name, bool connected, Point anchor) {
  DeviceID = std::move(deviceID);
  DeviceName = std::move(name);
  Connected = connected;
  Anchor = anchor;
  Open = true;
  Guard.Arm(anchor);
  action_ = DeviceMenuNone;
}

void DeviceMenuState::Update(const layout::Context& gtx) {
  action_ = DeviceMenuNone;
  if (!Open) return;
  // Reads one row's click; a hit sets the action and closes the menu, and a later row's hit in the
  // same frame would replace it.
  auto check = [&](Clickable& c, DeviceMenuAction a) {
    if (c.Clicked(gtx)) {
      action_ = a;
      Open = false;
    }
  };
  check(RenameClick, DeviceMenuRename);
  check(ShowQRClick, DeviceMenuShowQR);
  // A greyed row's clicks are read and dropped.
  if (Connected)
    check(DisconnectClick, DeviceMenuDisconnect);
  else
    (void)DisconnectClick.Clicked(gtx);
  check(DeleteClick, DeviceMenuDelete);
  if (DismissClicked(DismissClick, gtx)) Open = false;
}

layout::Dimensions DeviceMenuStyle::Layout(const layout::Context& gtx) const {
  if (!State->Open) return {};
  DeviceMenuState& s = *State;
  // Numbered by label, not by row: the separators at rows 2 and 4 shift Disconnect to row 3 and
  // the last label to row 5. Width and rows both read this array, so a changed text is measured
  // too.
  static const std::string labels[] = {"Rename", "Regenerate QR Code", "Disconnect", "Revoke device access..."};
  return layoutPopup(
      gtx, *Theme, s.DismissClick, menuWidth(gtx, *Theme, labels), 6,
      [&](layout::Context g, size_t i) {
        switch (i) {
          case 0:
            return menuRow(g, *Theme, labels[0], MenuIconPencil, s.RenameClick, false, false);
          case 1:
            return menuRow(g, *Theme, labels[1], MenuIconQRCode, s.ShowQRClick, false, false);
          case 3:
            return menuRow(g, *Theme, labels[2], MenuIconDisconnect, s.DisconnectClick, false, !s.Connected);
          case 5:
            return menuRow(g, *Theme, labels[3], MenuIconTrash, s.DeleteClick, true, false);
          default:
            return menuSeparator(g, *Theme);
        }
      },
      [&](Point size) { return placeInside(s.Anchor, size, gtx.Constraints.Max); }, &s.Guard);
}

}  // namespace kavrin::ui
