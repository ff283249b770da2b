/*
 * Draws the main window and turns its clicks and keys into changes of state. In a frame Update
 * comes first, since it sorts the devices and matches the row states to them; UpdateDeviceMenu
 * then pairs rows and devices by index, and Layout draws from the same sorted data. Layout hands
 * the work to configLayout, which goes from the header down to the update bar. On the way the
 * header writes the anchors of the app menu and the tooltip into the shared ConfigWindowState, so
 * these two overlays are laid out after the content.
 */
#include "server/internal/ui/config/configwin.h"

#include <algorithm>
#include <cstdlib>

#include "ruvo/font/font.h"
#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace material = ruvo::widget::material;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
using ruvo::image::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// Below the header row, dp; above it is SpaceM.
constexpr float kHeaderInsetBottom = 10;
// The pencil glyph's square, pixels.
constexpr int kPencilSize = 14;

// The zero time marks a device that was never seen.
bool zeroTime(base::WallTime t) { return t == base::WallTime{}; }

// Whether device a goes above device b.
bool before(const ConfigDevice& a, const ConfigDevice& b) {
  if (a.Connected != b.Connected) return a.Connected;
  // Two connected devices count as equal whatever their LastSeen, so the stable sort leaves them
  // in their order.
  if (a.Connected) return false;
  const bool az = zeroTime(a.LastSeen), bz = zeroTime(b.LastSeen);
  // Both seen: the newer goes first. Both never seen: two zero times compare false either way
  // round, so they keep their order.
  if (az == bz) return a.LastSeen > b.LastSeen;
  return !az;
}

}  // namespace

// ---- State ----

void SortDevices(std::vector<ConfigDevice>& devices) {
  // A plain sort could shuffle the pairs that compare equal, and rows would jump about between
  // frames.
  std::stable_sort(devices.begin(), devices.end(), before);
}

ConfigWindowState::ConfigWindowState()
    : DeviceList(std::make_unique<DeviceListState>()),
      DeviceMenu(std::make_unique<DeviceMenuState>()),
      AppMenu(std::make_unique<AppMenuState>()) {}

std::unique_ptr<ConfigWindowState> NewConfigWindowState() { return std::make_unique<ConfigWindowState>(); }

void ConfigWindowState::Update(ConfigData& data) {
  // Sorted before SyncRows, because rows and devices are later matched by index.
  SortDevices(data.Devices);
  DeviceList->SyncRows(data.Devices);
}

void ConfigWindowState::UpdateDeviceMenu(const std::vector<ConfigDevice>& devices,
                                         const layout::Context& gtx) {
  // The pointer's moves of this frame first: a fast move and click must
  // not open the menu where the pointer was in the frame before.
  DeviceList->Cursor.Update(gtx);
  const size_t rows = DeviceList->Rows.size();
  // Row i belongs to device i only if devices is the list that Update has sorted. The second bound
  // keeps the index inside devices should the lengths differ.
  for (size_t i = 0; i < rows && i < devices.size(); ++i) {
    if (!DeviceList->Rows[i]->ActionClick.Update(gtx)) continue;
    const ConfigDevice& d = devices[i];
    DeviceMenu->Show(d.DeviceID, d.Name, d.Connected, DeviceList->Cursor.Pos());
  }
}

void HandleZoomKeys(const layout::Context& gtx, Theme& th) {
  namespace key = ruvo::key;
  const key::Filter filters[] = {
      {.Required = key::ModShortcut, .Name = "="},
      {.Required = key::ModShortcut, .Name = "+"},
      {.Required = key::ModShortcut, .Name = "-"},
      {.Required = key::ModShortcut, .Name = "0"},
  };
  // Compared after the loop, so that keys which leave the scale as it was, such as "0" at 1.0, ask
  // for no frame.
  const float before = th.FontScale;
  while (auto ev = gtx.Source.Event(filters[0], filters[1], filters[2], filters[3])) {
    const auto* e = std::get_if<key::Event>(&*ev);
    // The release of a key is dropped here; otherwise one stroke could zoom twice.
    if (e == nullptr || e->State != key::State::Press || e->Name.size() != 1) continue;
    if (e->Name == "=" || e->Name == "+") {
      th.ZoomIn();
    } else if (e->Name == "-") {
      th.ZoomOut();
    } else if (e->Name == "0") {
      th.ResetZoom();
    }
  }
  // The window scales the next frame's text: that frame is wanted now.
  if (th.FontScale != before) gtx.Source.Execute(ruvo::op::InvalidateCmd{});
}

// ---- Glyphs ----

void drawIconLine(ruvo::op::Ops& o, int x0, int y0, int x1, int y1, int thickness, Color c) {
  // The square's side is 2 * half + 1 and so is odd: thickness 1 gives 1 x 1, while 2 and 3 both
  // give 3 x 3.
  const int half = thickness / 2;
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // dy is held negative, so one sum carries the error of both axes. From (10, 2) to (12, 4) dx =
  // 2, dy = -2 and err = 0: both tests below pass, err goes to -2 and back to 0, and the next
  // point is (11, 3).
  int err = dx + dy;
  for (int x = x0, y = y0;;) {
    paint::FillShape(o, c, clip::Rect{{x - half, y - half}, {x + half + 1, y + half + 1}}.Op());
    // Tested after the drawing, so the end point is painted and a line of no length still gives
    // one square.
    if (x == x1 && y == y1) break;
    // Taken once for both tests: the first may change err, and the second must still judge by the
    // old value.
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

layout::Dimensions layoutPencilIcon(const layout::Context& gtx, Color c) {
  // The strokes cover pixels from 1 up to 14 (the tip at y = 13 ends at 14), so they just fit the
  // size returned below; longer or thicker ones could leave it.
  drawIconLine(*gtx.Ops, 10, 2, 2, 10, 2, c);
  drawIconLine(*gtx.Ops, 2, 10, 1, 13, 1, c);
  drawIconLine(*gtx.Ops, 10, 2, 12, 4, 2, c);
  return {{kPencilSize, kPencilSize}, 0};
}

// ---- Layout ----

namespace {

// The layout of one frame. Apart from the time it holds references, so it must not outlive the
// style it was made from. Its methods are const, yet they write anchors and tooltips through st.
struct configLayout {
  const Theme& th;
  ConfigWindowState& st;
  const ConfigData& data;
  base::WallTime now;

  int buttonWidth(const layout::Context& g) const {
    return g.Dp(Dp(IconButtonSize)) + 2 * g.Dp(Dp(IconButtonPad));
  }
  // The centre of the i-th header button counted from the right edge r.
  int centre(const layout::Context& g, int r, int i) const {
    // With r = 506, w = 32 and gap = 4, button 1 has its centre at 506 - 36 - 16 = 454. This must
    // agree with the spacing in headerActions, or tooltips point beside their buttons.
    const int w = buttonWidth(g), gap = g.Dp(Dp(IconButtonGap));
    return r - i * (w + gap) - w / 2;
  }

  layout::Dimensions headerButton(const layout::Context& g, ruvo::widget::Clickable& click, IconFunc icon,
                                  const char* tip, int x) const {
    // x is in window pixels. y stays 0 because the header's height is not known yet; serverHeader
    // sets it afterwards with SetAnchorY.
    if (click.Hovered()) st.Tooltip.Show(tip, {x, 0}, now);
    return th.IconButton(&click, th.Palette.TextSecondary, icon).Layout(g);
  }

  layout::Dimensions serverName(const layout::Context& gtx) const {
    int used = 0;  // the name's (and pencil's) width: the ring goes round them
    const layout::Dimensions dims = st.ServerNameClick.Layout(gtx, [&](layout::Context g) {
      // Recorded first, as the clip round the content needs a size that is known only after the
      // layout.
      ruvo::op::MacroOp m = ruvo::op::Record(*g.Ops);
      const layout::Dimensions d = layout::Flex{layout::Horizontal, layout::SpaceEnd, layout::Middle}.Layout(
          g, layout::Rigid([&](layout::Context c) {
            used = 0;
            material::LabelStyle l = material::Label(*th.Material, Sp(TextTitle), data.ServerName);
            l.Color = th.Palette.TextPrimary;
            l.Font.Weight = ruvo::font::Bold;
            // One line: a long name is cut with an ellipsis, not wrapped,
            // and leaves the rename cue its room beside it.
            l.MaxLines = 1;
            l.Truncator = "…";
            // The pencil's room is taken off even while it is hidden, so hovering does not change
            // where the name is cut. kPencilSize is in pixels already and stays outside Dp. In a
            // very narrow row the width stops at 0.
            c.Constraints.Max.X = std::max(0, c.Constraints.Max.X - (c.Dp(Dp(SpaceS)) + kPencilSize));
            // The minimum must not stay above the lowered maximum.
            c.Constraints.Min.X = std::min(c.Constraints.Min.X, c.Constraints.Max.X);
            const layout::Dimensions n = l.Layout(c);
            used += n.Size.X;
            return n;
          }),
          layout::Rigid([&](layout::Context c) {
            if (!st.ServerNameClick.Hovered()) return layout::Dimensions{};
            const layout::Dimensions p = layout::Inset{{}, {}, Dp(SpaceS), {}}.Layout(
                c, [&](layout::Context c) { return layoutPencilIcon(c, th.Palette.TextTertiary); });
            used += p.Size.X;
            return p;
          }));
      const ruvo::op::CallOp call = m.Stop();
      clip::Stack area = clip::Rect{{0, 0}, d.Size}.Push(*g.Ops);
      ruvo::pointer::AddCursor(*g.Ops, ruvo::pointer::CursorText);
      call.Add(*g.Ops);
      area.Pop();
      return d;
    });
    // Outside the clickable, which clips its content to its size.
    if (st.ServerNameClick.FocusShown(gtx)) {
      FocusRing(gtx, th, {std::min(used, dims.Size.X), dims.Size.Y}, ButtonRadius);
    }
    return dims;
  }

  layout::Dimensions headerActions(const layout::Context& gtx, int right) const {
    const int gap = IconButtonGap;
    auto gapAfter = [&](layout::Context c, auto&& w) {
      return layout::Inset{{}, {}, {}, Dp(static_cast<float>(gap))}.Layout(c, w);
    };
    return layout::Flex{layout::Horizontal, layout::SpaceEnd, layout::Middle}.Layout(
        gtx, layout::Rigid([&](layout::Context c) {
          // Neither button nor gap. The other two keep their places 1 and 0, since centre counts
          // from the right.
          if (!data.CanReshareScreen) return layout::Dimensions{};
          return gapAfter(c, [&](layout::Context c) {
            return headerButton(c, st.ScreenShareClick, layoutScreenIcon, "Change shared screen",
                                centre(c, right, 2));
          });
        }),
        layout::Rigid([&](layout::Context c) {
          return gapAfter(c, [&](layout::Context c) {
            return headerButton(c, st.AddDeviceClick, layoutPlusIcon, "Add a device", centre(c, right, 1));
          });
        }),
        layout::Rigid([&](layout::Context c) {
          // AppMenuStyle lays this button out, not headerButton, so its tip is set here.
          if (st.AppMenu->ButtonClick.Hovered() && !st.AppMenu->Open) {
            st.Tooltip.Show("Menu", {centre(c, right, 0), 0}, now);
          }
          return AppMenuStyle{&th, st.AppMenu.get()}.LayoutButton(c);
        }));
  }

  layout::Dimensions headerRow(const layout::Context& gtx, int leftInset) const {
    // gtx lies inside the side inset, so the inset is added back to get a window position: 14 +
    // 492 = 506 at 1 px per dp in a window 520 wide.
    const int right = leftInset + gtx.Constraints.Max.X;
    st.AppMenu->Anchor.X = right;
    return layout::Flex{layout::Horizontal, layout::SpaceEnd, layout::Middle}.Layout(
        gtx, layout::Rigid([&](layout::Context c) {
          return layout::Inset{{}, {}, {}, Dp(SpaceS)}.Layout(c, [&](layout::Context c) {
            if (st.PowerClick.Hovered()) {
              st.Tooltip.Show(data.ServerRunning ? "Stop the server" : "Start the server",
                              {leftInset + buttonWidth(c) / 2, 0}, now);
            }
            IconButtonStyle b = th.IconButton(&st.PowerClick, th.Palette.TextSecondary, layoutPowerIcon);
            if (data.ServerRunning) {
              b.Color = th.Palette.White;
              b.Fill = th.Palette.Online;
            }
            return b.Layout(c);
          });
        }),
        layout::Flexed(1,
                       [&](layout::Context c) {
                         return layout::Flex{layout::Vertical, layout::SpaceEnd, layout::Start}.Layout(
                             c, layout::Rigid([&](layout::Context c) {
                               SectionLabelStyle l = SectionLabel(&th, "SERVER NAME");
                               l.Color = th.Palette.PrimaryText;
                               return l.Layout(c);
                             }),
                             layout::Rigid([&](layout::Context c) { return serverName(c); }));
                       }),
        layout::Rigid([&](layout::Context c) { return headerActions(c, right); }));
  }

  layout::Dimensions serverHeader(const layout::Context& gtx) const {
    // The button's own padding is taken off, so that the icon, not the button's edge, stands
    // SpaceL from the window's edge.
    const float side = SpaceL - IconButtonPad;
    // Laid out once, into a macro: its height goes into both anchors after headerRow has shown its
    // tips, and the flex below only replays the recording.
    ruvo::op::MacroOp m = ruvo::op::Record(*gtx.Ops);
    const int leftInset = gtx.Dp(Dp(side));
    const layout::Dimensions d = layout::Inset{Dp(SpaceM), Dp(kHeaderInsetBottom), Dp(side), Dp(side)}.Layout(
        gtx, [&](layout::Context c) { return headerRow(c, leftInset); });
    const ruvo::op::CallOp header = m.Stop();
    st.AppMenu->Anchor.Y = d.Size.Y;
    st.Tooltip.SetAnchorY(d.Size.Y);
    return layout::Flex{layout::Vertical}.Layout(
        gtx, layout::Rigid([&](layout::Context) {
          header.Add(*gtx.Ops);
          return d;
        }),
        layout::Rigid([&](layout::Context c) { return Separator(c, th.Palette.Separator); }));
  }

  layout::Dimensions deviceArea(const layout::Context& gtx, int originY) const {
    const Point max = gtx.Constraints.Max;
    layout::Context full = gtx;
    full.Constraints.Min = max;
    DeviceListStyle{&th, st.DeviceList.get(), data.Devices, &st.Tooltip, originY}.Layout(full);
    // The toast at the bottom, across the area.
    {
      layout::Context t = gtx;
      t.Constraints.Min = {max.X, 0};
      // Recorded because its place depends on its size: a toast 40 high in an area 400 high goes
      // to y = 360.
      ruvo::op::MacroOp m = ruvo::op::Record(*gtx.Ops);
      const layout::Dimensions td = ToastStyle{&th, &st.Toast, now}.Layout(t);
      const ruvo::op::CallOp toast = m.Stop();
      auto off = ruvo::op::Offset({(max.X - td.Size.X) / 2, max.Y - td.Size.Y}).Push(*gtx.Ops);
      toast.Add(*gtx.Ops);
      off.Pop();
    }
    layout::Context menu = gtx;
    menu.Constraints.Min = {};
    // Comes after the list and the toast, so it lies over both.
    DeviceMenuStyle{&th, st.DeviceMenu.get()}.Layout(menu);
    return {max};
  }

  layout::Dimensions content(const layout::Context& gtx) const {
    layout::Context col = gtx;
    col.Constraints.Min = col.Constraints.Max;
    // The device area's top, summed by the two children above it. This relies on Flex laying out
    // its rigid children before the flexed one, which would otherwise pass on too small a value.
    int originY = 0;
    return layout::Flex{layout::Vertical, layout::SpaceEnd, layout::Start}.Layout(
        col, layout::Rigid([&](layout::Context c) {
          const layout::Dimensions d = serverHeader(c);
          originY += d.Size.Y;
          return d;
        }),
        layout::Rigid([&](layout::Context c) {
          const layout::Dimensions d = th.SectionHeader("PAIRED DEVICES").Layout(c);
          originY += d.Size.Y;
          return d;
        }),
        layout::Flexed(1, [&](layout::Context c) { return deviceArea(c, originY); }),
        layout::Rigid([&](layout::Context c) {
          return UpdateBarStyle{&th, &st.UpdateBar, data.Update}.Layout(c);
        }));
  }
};

}  // namespace

layout::Dimensions ConfigWindowStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  const configLayout cl{*Theme, *State, Data, g.Now};
  return LayoutBg(g, Theme->Palette.Surface, [&](layout::Context g) {
    // Must come before the content, whose hovered elements call Show.
    State->Tooltip.BeginFrame();
    const Point max = g.Constraints.Max;
    cl.content(g);
    layout::Context over = g;
    over.Constraints = layout::Exact(max);
    // The header has set this frame's anchor by now. The tooltip follows, so that it lies on top
    // of the menu as well.
    AppMenuStyle{Theme, State->AppMenu.get()}.LayoutOverlay(over);
    TooltipStyle{Theme, &State->Tooltip, g.Now}.Layout(over);
    return layout::Dimensions{max};
  });
}

}  // namespace kavrin::ui
