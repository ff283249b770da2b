/*
 * Draws the settings window as one column of rows and turns the clicks on it into a single action
 * per frame. Update reads the clicks and leaves an action, plus the picked value for the theme and
 * the steppers; nothing here changes the settings themselves. Layout draws from the SettingsData
 * it is given, so a change shows once the caller passes new data. Layout also stores the stepper
 * values in the state, and the next Update steps from those. The window's minimum height comes
 * from running the same layout off screen.
 */
#include "server/internal/ui/config/settings.h"

#include <algorithm>
#include <array>
#include <vector>

#include "ruvo/op/op.h"
#include "ruvo/text/text.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/kit/measure.h"
#include "server/internal/ui/config/notices.h"
#include "server/internal/ui/kit/product.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {

namespace layout = ruvo::layout;
namespace material = ruvo::widget::material;
using layout::Context;
using layout::Dimensions;
using ruvo::image::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

namespace {

// Three x, y pairs, (9, 6), (15, 12) and (9, 18), joined in this order into a ">" shape.
constexpr std::array<float, 6> chevronRight{9, 6, 15, 12, 9, 18};

// A row of the settings column: laid out at its own top y (window pixels),
// so that it can anchor the tip or the theme list.
using rowFunc = layout::FunctionRef<Dimensions(Context, int top)>;

// The rows one below the other, each as wide as the column and given the
// height that is left; returns (widest row, total height).
Dimensions layoutColumn(const Context& gtx, std::span<const rowFunc> rows) {
  int y = 0;
  int width = gtx.Constraints.Min.X;
  for (const rowFunc& row : rows) {
    Context c = gtx;
    // The minimum width equals the maximum, so every row spans the column, while its height stays
    // free.
    c.Constraints.Min = {c.Constraints.Max.X, 0};
    // Held at zero once the rows pass the area: with 100 px and rows of 40 px, they are offered
    // 100, 60, 20 and then 0. Later rows are still laid out, so the total is the full height.
    c.Constraints.Max.Y = std::max(0, gtx.Constraints.Max.Y - y);
    // The row draws from its own origin and cannot tell where it is, hence the separate y
    // argument. The offset must be popped before the next row, or the offsets would add up.
    ruvo::op::TransformStack t = ruvo::op::Offset({0, y}).Push(*gtx.Ops);
    const Dimensions d = row(c, y);
    t.Pop();
    width = std::max(width, d.Size.X);
    // A hidden row returns zero dimensions, so the next one moves up into its place.
    y += d.Size.Y;
  }
  return {{width, y}};
}

Dimensions text(const Context& gtx, const Theme& th, const std::string& s, float sp, Color c) {
  material::LabelStyle l = material::Label(*th.Material, Sp(sp), s);
  l.Color = c;
  return l.Layout(gtx);
}

}  // namespace

int clampConnections(int n) { return std::clamp(n, ConnectionsMin, ConnectionsMax); }
int clampTypeKeyDelay(int ms) { return std::clamp(ms, TypeKeyDelayMin, TypeKeyDelayMax); }

std::string captureDisplayValue(const std::string& name) { return name.empty() ? "Primary" : name; }

std::string UpdateCheckTip() { return "Ask " + WebsiteName() + " whether a newer version exists"; }

SettingsWindowState::SettingsWindowState() : Theme(ThemeModes.size()) { list.Axis = layout::Vertical; }

// The action lasts for one call only: it is cleared first, so the caller must read it before the
// next Update.
void SettingsWindowState::Update(const Context& gtx) {
  action_ = SettingsActionNone;
  const std::array<std::pair<ruvo::widget::Clickable*, SettingsAction>, 8> rows{{
      {&UpdateCheckClick, SettingsActionUpdateCheck},
      {&UpdateAutoClick, SettingsActionUpdateAutoApply},
      {&AutoStartClick, SettingsActionAutoStart},
      {&SuppressVKBClick, SettingsActionSuppressNativeVKB},
      {&TextInjectionClick, SettingsActionTextInjection},
      {&FirewallClick, SettingsActionFirewall},
      {&CosmicDisplayClick, SettingsActionCosmicDisplayMap},
      {&CaptureDisplayClick, SettingsActionCaptureDisplay},
  }};
  // The loop does not stop at the first hit, so every click area is read each frame. If two rows
  // were clicked in one frame, the later one in the table wins.
  for (auto [click, action] : rows)
    if (click->Clicked(gtx)) action_ = action;
  // The index is checked before it is used on ThemeModes. It counts in the order in which
  // themeDropdown lists the options, so both must go through the same array.
  if (auto [i, picked] = Theme.Update(gtx); picked && static_cast<size_t>(i) < ThemeModes.size()) {
    pickedTheme_ = ThemeModes[static_cast<size_t>(i)];
    action_ = SettingsActionThemeMode;
  }
  // The steppers come last, so a step replaces an action found above, and a step of the typing
  // delay replaces one of the connections.
  updateMaxConnections(gtx);
  updateTypeKeyDelay(gtx);
}

namespace {

// One click of a stepper's buttons (increment wins), from the value shown
// and held to [lo, hi]; whether it moved the value.
bool stepValue(const Context& gtx, ruvo::widget::Clickable& dec, ruvo::widget::Clickable& inc, int shown,
               int lo, int hi, int* picked) {
  // Both buttons are read before one is chosen, so a click on minus is taken even when plus wins.
  const bool down = dec.Clicked(gtx);
  const bool up = inc.Clicked(gtx);
  const int step = up ? 1 : down ? -1 : 0;
  if (step == 0) return false;
  // The inner clamp starts from the number the row draws, which is also held to the range, and
  // keeps the addition from overflowing. With a range of 1 to 10 and a stored 15, the row shows 10
  // and minus gives 9.
  const int v = std::clamp(std::clamp(shown, lo, hi) + step, lo, hi);
  // At a limit the step is clamped away; picked keeps its old value and no action is reported.
  if (v == shown) return false;
  *picked = v;
  return true;
}

}  // namespace

// maxConn_ is the value the last Layout was given, so the step starts from what the user saw. The
// action is set only when the value moved.
void SettingsWindowState::updateMaxConnections(const Context& gtx) {
  if (stepValue(gtx, MaxConnDecClick, MaxConnIncClick, maxConn_, ConnectionsMin, ConnectionsMax,
                &pickedMaxConn_))
    action_ = SettingsActionMaxConnections;
}

void SettingsWindowState::updateTypeKeyDelay(const Context& gtx) {
  if (stepValue(gtx, TypeDelayDecClick, TypeDelayIncClick, typeDelay_, TypeKeyDelayMin, TypeKeyDelayMax,
                &pickedTypeDelay_))
    action_ = SettingsActionTypeKeyDelay;
}

// Called twice per frame, for the row and for the open list; both share State->Theme, which holds
// whether the list is open and where it is anchored.
DropdownStyle SettingsWindowStyle::themeDropdown() const {
  std::vector<std::string> options;
  // A mode that is not in ThemeModes leaves the first option selected.
  int selected = 0;
  for (size_t i = 0; i < ThemeModes.size(); i++) {
    options.push_back(Label(ThemeModes[i]));
    if (ThemeModes[i] == Data.ThemeMode) selected = static_cast<int>(i);
  }
  return DropdownStyle{Theme, &State->Theme, "Theme", std::move(options), selected};
}

// The helpers come first, then one function per row, and the array at the end sets the order on
// screen. A row whose Show flag is off returns before it lays out its hover and click areas, so it
// takes neither space nor input.
Dimensions SettingsWindowStyle::layoutRows(const Context& gtx) const {
  const ui::Theme& th = *Theme;
  const Palette& p = th.Palette;
  SettingsWindowState& st = *State;
  const SettingsData& d = Data;

  // The row inside its hover area; while hovered (and the theme list is
  // closed) it publishes its tip under the row at the pointer's x.
  auto tipRow = [&](HoverArea& hover, const Context& c, int top, const std::string& tip, layout::Widget w) {
    // The row is laid out first because the tip's place needs its height: a row at top 120 that is
    // 36 high puts the tip at y 156.
    const Dimensions dims = hover.Layout(c, w);
    if (hover.Hovered() && !st.Theme.Open) st.Tooltip.Show(tip, {hover.Pos().X, top + dims.Size.Y}, c.Now);
    return dims;
  };
  // The click area with the hover background and the rows' inset.
  auto clickRow = [&](ruvo::widget::Clickable& click, const Context& c, layout::Widget content) {
    return FocusRow(c, th, click, [&](Context cc) {
      auto inner = [&](Context ic) {
        const layout::Inset in{Dp(SettingsRowInsetV), Dp(SettingsRowInsetV), Dp(SpaceL), Dp(SpaceL)};
        return in.Layout(ic, content);
      };
      // Only the background depends on the hover; the content and its inset are the same either
      // way.
      if (click.Hovered()) return LayoutBg(cc, p.BgLight, inner);
      return inner(cc);
    });
  };
  auto checkRow = [&](ruvo::widget::Clickable& click, const Context& c, const std::string& label,
                      bool checked) {
    // The whole row is the click area and the box is only a picture of checked, so a click does
    // not tick it until the data changes.
    return clickRow(click, c, [&](Context ic) {
      return layout::Flex{.Alignment = layout::Middle}.Layout(
          ic, layout::Rigid([&](Context bc) {
            return CheckboxStyle{&th, checked}.Layout(bc);
          }),
          layout::Rigid([&](Context sc) {
            return layout::Spacer{Dp(SpaceM), Dp(0)}.Layout(sc);
          }),
          layout::Flexed(1, [&](Context lc) { return text(lc, th, label, TextBody, p.TextPrimary); }));
    });
  };
  auto actionRow = [&](ruvo::widget::Clickable& click, const Context& c, const std::string& label,
                       const std::string& value) {
    return clickRow(click, c, [&](Context ic) {
      // The label stays whole on its line; a long value (a display's name)
      // gets one line of what is left, cut with an ellipsis, so that the row
      // keeps the height the window was measured with.
      Context mc = ic;
      // About a million pixels each way with no minimum, so the label is measured at its natural
      // width and does not wrap.
      mc.Constraints = {{}, {1 << 20, 1 << 20}};
      // Recorded and stopped but never played back, so the measuring pass draws nothing. The
      // recording must end before the row is laid out, or the row would be recorded with it.
      ruvo::op::MacroOp m = ruvo::op::Record(*mc.Ops);
      const int labelW = text(mc, th, label, TextBody, p.TextPrimary).Size.X;
      (void)m.Stop();
      // What the label, two gaps and the chevron leave: with 300 px, a label of 100, gaps of 8 and
      // a chevron of 16, the value may take 168. The lower bound of SpaceL keeps the width above
      // zero when the label fills the row.
      const int valueMax = std::max(
          ic.Constraints.Max.X - labelW - ic.Dp(Dp(SpaceS)) * 2 - ic.Dp(Dp(ChevronSize)), ic.Dp(Dp(SpaceL)));
      return layout::Flex{.Alignment = layout::Middle}.Layout(
          ic, layout::Flexed(1, [&](Context lc) { return text(lc, th, label, TextBody, p.TextPrimary); }),
          layout::Rigid([&](Context vc) {
            vc.Constraints.Max.X = std::min(vc.Constraints.Max.X, valueMax);
            // Lowered together with the maximum, since a minimum above it would contradict it.
            vc.Constraints.Min.X = std::min(vc.Constraints.Min.X, vc.Constraints.Max.X);
            material::LabelStyle l = material::Label(*th.Material, Sp(TextCaption), value);
            l.Color = p.TextSecondary;
            l.MaxLines = 1;
            l.Truncator = "…";
            return l.Layout(vc);
          }),
          layout::Rigid([&](Context sc) {
            return layout::Spacer{Dp(SpaceS), Dp(0)}.Layout(sc);
          }),
          layout::Rigid([&](Context cc) {
            return strokeIcon(cc, ChevronSize, p.TextTertiary,
                              [](ruvo::op::clip::Path& path, float s) { polyline(path, s, chevronRight); });
          }));
    });
  };
  auto stepperButton = [&](const Context& c, ruvo::widget::Clickable& click, IconFunc icon, bool enabled) {
    // The caller passes enabled as false when the shown value has reached this button's limit.
    if (enabled) return th.IconButton(&click, p.TextSecondary, icon).Layout(c);
    // No click area: a button at its limit can be neither hovered nor clicked.
    return layout::UniformInset(Dp(IconButtonPad)).Layout(c, [&](Context ic) {
      return icon(ic, IconButtonSize, p.TextTertiary);
    });
  };
  auto stepperRow = [&](const Context& c, const std::string& label, int value, int lo, int hi,
                        ruvo::widget::Clickable& dec, ruvo::widget::Clickable& inc) {
    // Clamped as in stepValue, so the number drawn, the buttons' limits and the next step agree
    // even when the stored value is out of range.
    const int shown = std::clamp(value, lo, hi);
    // The buttons bring IconButtonPad of their own, so it is taken off the insets beside them; the
    // left side starts with the label and keeps the full SpaceL.
    const layout::Inset in{Dp(SettingsRowInsetV - IconButtonPad), Dp(SettingsRowInsetV - IconButtonPad),
                           Dp(SpaceL), Dp(SpaceL - IconButtonPad)};
    return in.Layout(c, [&](Context ic) {
      return layout::Flex{.Alignment = layout::Middle}.Layout(
          ic, layout::Flexed(1, [&](Context lc) { return text(lc, th, label, TextBody, p.TextPrimary); }),
          layout::Rigid([&](Context bc) { return stepperButton(bc, dec, layoutMinusIcon, shown > lo); }),
          layout::Rigid([&](Context vc) {
            // A minimum width keeps the buttons in place when the number gains a digit, as from 9
            // to 10. It is capped so that it cannot pass the maximum in a narrow row.
            vc.Constraints.Min.X = std::min(vc.Dp(Dp(StepperValueMinWidth)), vc.Constraints.Max.X);
            vc.Constraints.Min.Y = 0;
            return layout::Center.Layout(
                vc, [&](Context tc) { return text(tc, th, std::to_string(shown), TextBody, p.TextPrimary); });
          }),
          layout::Rigid([&](Context bc) { return stepperButton(bc, inc, layoutPlusIcon, shown < hi); }));
    });
  };
  auto header = [&](const Context& c, const std::string& s) {
    SectionHeaderStyle h = th.SectionHeader(s);
    h.Color = p.TextSecondary;
    return h.Layout(c);
  };
  auto separator = [&](const Context& c) { return Separator(c, p.Separator); };
  auto hidden = [](bool shown) { return !shown; };

  auto general = [&](Context c, int) { return header(c, "General"); };
  auto autoStart = [&](Context c, int top) {
    if (hidden(d.ShowAutoStart)) return Dimensions{};
    return tipRow(st.AutoStartHover, c, top, "Start the server when you log in", [&](Context rc) {
      return checkRow(st.AutoStartClick, rc, "Start on Login", d.AutoStartEnabled);
    });
  };
  auto suppressVKB = [&](Context c, int top) {
    if (hidden(d.ShowSuppressVKB)) return Dimensions{};
    return tipRow(st.SuppressVKBHover, c, top, "Stop the desktop's on-screen keyboard", [&](Context rc) {
      return checkRow(st.SuppressVKBClick, rc, "Suppress On-Screen Keyboard", d.SuppressNativeVKB);
    });
  };
  auto textInjection = [&](Context c, int top) {
    if (hidden(d.ShowTextInjection)) return Dimensions{};
    return tipRow(
        st.TextInjectionHover, c, top, "Type characters your keyboard layout cannot", [&](Context rc) {
          return checkRow(st.TextInjectionClick, rc, "Allow Typing Beyond Your Layout", d.TextInjection);
        });
  };
  auto firewall = [&](Context c, int top) {
    if (hidden(d.ShowFirewall)) return Dimensions{};
    // After a failed change the tip gives the reason instead of the usual hint; the row itself
    // looks the same and keeps its height.
    const std::string tip = d.FirewallFailure.empty()
                                ? std::string("Let devices on your network reach the server")
                                : "Not changed: " + d.FirewallFailure;
    // An empty name falls back to the platform's label, and a need outside 0 to 3 is shown as
    // FirewallNeedNothing.
    return tipRow(st.FirewallHover, c, top, tip, [&](Context rc) {
      return actionRow(st.FirewallClick, rc, FirewallRowLabel(d.FirewallName),
                       FirewallRowValue(firewallNeedUI(d.FirewallNeed)));
    });
  };
  auto captureDisplay = [&](Context c, int top) {
    if (hidden(d.ShowCaptureDisplay)) return Dimensions{};
    return tipRow(st.CaptureDisplayHover, c, top, "The display pencil mode streams to the device",
                  [&](Context rc) {
                    return actionRow(st.CaptureDisplayClick, rc, "Capture Display",
                                     captureDisplayValue(d.CaptureDisplayName));
                  });
  };
  auto maxConn = [&](Context c, int top) {
    return tipRow(st.MaxConnHover, c, top, "How many devices can connect at once", [&](Context rc) {
      return stepperRow(rc, "Max Connections", d.MaxConnections, ConnectionsMin, ConnectionsMax,
                        st.MaxConnDecClick, st.MaxConnIncClick);
    });
  };
  auto typeDelay = [&](Context c, int top) {
    if (hidden(d.ShowTypeKeyDelay)) return Dimensions{};
    return tipRow(st.TypeDelayHover, c, top, "Pause between keystrokes while typing", [&](Context rc) {
      return stepperRow(rc, "Typing Delay (ms)", d.TypeKeyDelay, TypeKeyDelayMin, TypeKeyDelayMax,
                        st.TypeDelayDecClick, st.TypeDelayIncClick);
    });
  };
  auto line = [&](Context c, int) { return separator(c); };
  // Tied to the same flag as the section below it, so hiding the updates does not leave a stray
  // separator.
  auto updatesLine = [&](Context c, int) {
    if (hidden(d.ShowUpdates)) return Dimensions{};
    return separator(c);
  };
  auto updates = [&](Context c, int) {
    if (hidden(d.ShowUpdates)) return Dimensions{};
    return header(c, "Updates");
  };
  auto updateCheck = [&](Context c, int top) {
    if (hidden(d.ShowUpdates)) return Dimensions{};
    return tipRow(st.UpdateCheckHover, c, top, UpdateCheckTip(), [&](Context rc) {
      return checkRow(st.UpdateCheckClick, rc, "Check for Updates", d.UpdateCheck);
    });
  };
  auto updateAuto = [&](Context c, int top) {
    // Needs both flags: without the updates section this row would stand alone under no header.
    if (hidden(d.ShowUpdates && d.ShowUpdateAutoApply)) return Dimensions{};
    return tipRow(
        st.UpdateAutoHover, c, top, "Download and install a newer version on its own", [&](Context rc) {
          return checkRow(st.UpdateAutoClick, rc, "Install Updates Automatically", d.UpdateAutoApply);
        });
  };
  auto appearance = [&](Context c, int) { return header(c, "Appearance"); };
  auto themeRow = [&](Context c, int top) {
    const Dimensions dims = tipRow(st.ThemeHover, c, top, "Light, dark, or the desktop's setting",
                                   [&](Context rc) { return themeDropdown().LayoutRow(rc); });
    // Set after the row is laid out because it needs the row's height. The list is drawn later in
    // the same frame and opens right under the row, in line with the inset of the others.
    st.Theme.Anchor = {c.Dp(Dp(SpaceL)), top + dims.Size.Y};
    return dims;
  };
  auto cosmicLine = [&](Context c, int) {
    if (hidden(d.ShowCosmicDisplay)) return Dimensions{};
    return separator(c);
  };
  auto cosmicHeader = [&](Context c, int) {
    if (hidden(d.ShowCosmicDisplay)) return Dimensions{};
    return header(c, "COSMIC Tablet Mapping");
  };
  auto cosmicDisplay = [&](Context c, int top) {
    if (hidden(d.ShowCosmicDisplay)) return Dimensions{};
    // An empty mapping is shown as "Disabled", not as a blank value.
    return tipRow(st.CosmicDisplayHover, c, top, "The display the tablet area maps to", [&](Context rc) {
      return actionRow(st.CosmicDisplayClick, rc, "Display",
                       d.CosmicDisplayMap.empty() ? std::string("Disabled") : d.CosmicDisplayMap);
    });
  };

  Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  // The position in this array is the position on screen. A new row needs its function here and
  // the count raised to match.
  const std::array<rowFunc, 19> rows{general,        autoStart,  suppressVKB,  textInjection, firewall,
                                     captureDisplay, maxConn,    typeDelay,    updatesLine,   updates,
                                     updateCheck,    updateAuto, line,         appearance,    themeRow,
                                     line,           cosmicLine, cosmicHeader, cosmicDisplay};
  return layoutColumn(g, rows);
}

Dimensions SettingsWindowStyle::Layout(const Context& gtx) const {
  // Stored for the next Update, which has no access to Data.
  State->maxConn_ = Data.MaxConnections;
  State->typeDelay_ = Data.TypeKeyDelay;
  // Must come before the rows, which publish their tips while they are laid out.
  State->Tooltip.BeginFrame();
  Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  return LayoutBg(g, Theme->Palette.Surface, [&](Context c) {
    // The order matters twice: the rows set the list's anchor and the tip before these are drawn,
    // and later children are painted over earlier ones, so the list covers the rows and the tip
    // covers both.
    return layout::Stack{layout::NW}.Layout(
        c, layout::Stacked([&](Context rc) { return layoutRows(rc); }),
        layout::Expanded([&](Context oc) { return themeDropdown().LayoutOverlay(oc); }),
        layout::Expanded([&](Context tc) {
          return TooltipStyle{Theme, &State->Tooltip, tc.Now}.Layout(tc);
        }));
  });
}

// The style owns the data but only points to the theme and the state, which must outlive it.
SettingsWindowStyle SettingsWindowLayout(const Theme* th, SettingsWindowState* state, SettingsData data) {
  return SettingsWindowStyle{th, state, std::move(data)};
}

// Lays out the real window with a fresh state, so no tip or open list takes part. The result
// follows the Show flags in data: with ShowUpdates off, the line, the header and both update rows
// drop out of the height.
int SettingsWindowMinHeight(const SettingsData& data) {
  auto th = NewMeasureTheme();
  SettingsWindowState st;
  return MeasureHeight(static_cast<int>(SettingsWindowWidth),
                       [&](Context c) { return SettingsWindowLayout(th.get(), &st, data).Layout(c); });
}

}  // namespace kavrin::ui
