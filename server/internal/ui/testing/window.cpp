/*
 * Runs and draws a tabbed window in two steps per frame. Update applies tab clicks to ActiveTab
 * and passes input to the model of that tab; Layout then draws the bar, a separator and the
 * content ActiveTab selects. Both work on the same TestingWindowState, so calling Update first
 * lets a click show in the frame that handles it. The style objects hold only pointers, and
 * whatever must last between frames lives in the state.
 */
#include "server/internal/ui/testing/window.h"

#include <string>

#include "ruvo/font/font.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/testing/gamepad.h"
#include "server/internal/ui/testing/keys_tab.h"
#include "server/internal/ui/testing/pencil.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace clip = ruvo::op::clip;
namespace paint = ruvo::op::paint;
namespace material = ruvo::widget::material;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

// dp: the tab label's padding and the active tab's indicator.
constexpr float kTabInsetTop = 10;
constexpr float kTabInsetBottom = 8;
// Used for both the indicator and the blank space that replaces it, so the two stay equal in
// height.
constexpr float kIndicatorHeight = 2;

}  // namespace

TestingWindowState::TestingWindowState()
    : mouse_(std::make_unique<MouseTestState>()),
      pencil_(std::make_unique<PencilTestState>()),
      keys_(std::make_unique<KeysTestState>()),
      gamepad_(std::make_unique<GamepadTestState>()) {
  // Update and layoutTabContent go through these plain pointers, not the owning members. Pointing
  // one elsewhere neither frees the model made here nor passes ownership of the new one, which
  // must outlive its use by this state.
  Mouse = mouse_.get();
  Pencil = pencil_.get();
  Keys = keys_.get();
  Gamepad = gamepad_.get();
}

std::unique_ptr<TestingWindowState> NewTestingWindowState() { return std::make_unique<TestingWindowState>(); }

TestingTab InitialTestingTab(std::span<const uint8_t> connectedModes) {
  // No device, or more than one, gives the Mouse tab, even when the modes agree: {2} opens Gamepad
  // but {2, 2} opens Mouse.
  if (connectedModes.size() != 1) return TestingTabMouse;
  switch (connectedModes[0]) {
    case 2:
      return TestingTabGamepad;
    case 3:
      return TestingTabPencil;
    default:
      return TestingTabMouse;
  }
}

void TestingWindowState::Update(const layout::Context& gtx) {
  // Clicks are read before the switch below so that a newly chosen tab gets its update in this
  // same frame. If several tabs report a click at once, the highest index wins.
  for (int t = 0; t < testingTabCount; t++) {
    if (tabClicks[static_cast<size_t>(t)].Clicked(gtx)) ActiveTab = static_cast<TestingTab>(t);
  }
  // Only the shown tab's model is updated, so keys typed while another tab is open do not reach
  // the Keys log.
  switch (ActiveTab) {
    case TestingTabMouse:
      Mouse->Update(gtx);
      break;
    case TestingTabKeys:
      Keys->Update(gtx);
      break;
    case TestingTabPencil:
      Pencil->Update(gtx);
      break;
    // This model has no update step here; it is only handed to its style when the tab is drawn.
    case TestingTabGamepad:
      break;
  }
}

layout::Dimensions TestingWindowStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // Raising the minimum width to the maximum makes the window's content span the full width.
  g.Constraints.Min.X = g.Constraints.Max.X;
  return LayoutBg(g, Theme->Palette.Surface, [&](layout::Context c) {
    const layout::Flex col{.Axis = layout::Vertical};
    return col.Layout(
        c, layout::Rigid([&](layout::Context ic) { return layoutTabBar(ic); }),
        layout::Rigid([&](layout::Context ic) { return Separator(ic, Theme->Palette.SeparatorDark); }),
        layout::Flexed(1, [&](layout::Context ic) { return layoutTabContent(ic); }));
  });
}

layout::Dimensions TestingWindowStyle::layoutTabBar(const layout::Context& gtx) const {
  const layout::Inset in{Dp(0), Dp(0), Dp(SpaceS), Dp(SpaceS)};
  return in.Layout(gtx, [&](layout::Context c) {
    const layout::Flex row{.Axis = layout::Horizontal, .Alignment = layout::Middle};
    // Equal weights split the width evenly: 780 less 8 at each side leaves 764, or 191 for each of
    // the four tabs at 1 px per dp.
    return row.Layout(
        c, testingTabCount, [](size_t) -> std::optional<float> { return 1.0f; },
        [&](layout::Context tc, size_t i) { return layoutTab(tc, static_cast<TestingTab>(i)); });
  });
}

layout::Dimensions TestingWindowStyle::layoutTab(const layout::Context& gtx, TestingTab t) const {
  // The clickable belongs to State because Update must poll the same object that is laid out here.
  ruvo::widget::Clickable& click = State->tabClicks[static_cast<size_t>(t)];
  return FocusRow(gtx, *Theme, click, [&](layout::Context c) {
    const bool active = State->ActiveTab == t;
    const Palette& p = Theme->Palette;
    const layout::Flex col{.Axis = layout::Vertical, .Alignment = layout::Middle};
    return col.Layout(c, layout::Rigid([&](layout::Context lc) {
                        const layout::Inset in{Dp(kTabInsetTop), Dp(kTabInsetBottom), Dp(SpaceS), Dp(SpaceS)};
                        return in.Layout(lc, [&](layout::Context ic) {
                          material::LabelStyle l =
                              material::Label(*Theme->Material, Sp(TextCaption),
                                              std::string(testingTabLabels[static_cast<size_t>(t)]));
                          l.Alignment = ruvo::text::Middle;
                          if (active) {
                            l.Color = p.PrimaryText;
                            l.Font.Weight = ruvo::font::SemiBold;
                          } else {
                            // Hovering changes the text colour of inactive tabs only.
                            l.Color = click.Hovered() ? p.TextPrimary : p.TextSecondary;
                          }
                          // The label needs the whole tab width for its middle alignment to centre
                          // the text in the tab.
                          ic.Constraints.Min.X = ic.Constraints.Max.X;
                          return l.Layout(ic);
                        });
                      }),
                      layout::Rigid([&](layout::Context ic) {
                        if (active) return layoutTabIndicator(ic);
                        // An inactive tab reserves the indicator's height without painting it.
                        // Otherwise its column would be 2 dp shorter and the row's middle
                        // alignment would set its label 1 dp off the active one.
                        return layout::Dimensions{{ic.Constraints.Max.X, ic.Dp(Dp(kIndicatorHeight))}, 0};
                      }));
  });
}

layout::Dimensions TestingWindowStyle::layoutTabIndicator(const layout::Context& gtx) const {
  const ruvo::image::Point s{gtx.Constraints.Max.X, gtx.Dp(Dp(kIndicatorHeight))};
  paint::FillShape(*gtx.Ops, Theme->Palette.Primary, clip::Rect{{0, 0}, s}.Op());
  return {s, 0};
}

layout::Dimensions TestingWindowStyle::layoutTabContent(const layout::Context& gtx) const {
  switch (State->ActiveTab) {
    case TestingTabKeys:
      return KeysTabStyle{Theme, State->Keys}.Layout(gtx);
    case TestingTabGamepad:
      return GamepadTabStyle{Theme, State->Gamepad}.Layout(gtx);
    case TestingTabPencil:
      return PencilTabStyle{Theme, State->Pencil}.Layout(gtx);
    // Mouse shares the return after the switch, which also covers a value that matches no case.
    case TestingTabMouse:
      break;
  }
  return MouseTabStyle{Theme, State->Mouse}.Layout(gtx);
}

}  // namespace kavrin::ui
