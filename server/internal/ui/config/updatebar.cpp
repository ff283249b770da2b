/*
 * Draws the bar that offers an update and turns its button clicks into a single request to
 * install. Layout draws a line and a band with a heading, a selectable text and, where the update
 * can be installed from here, the buttons; Requested reads the clicks and puts a confirmation in
 * between when the caller is busy. They meet in the shared state: Layout records in nowLive_
 * whether it drew a usable Update Now button, and Requested goes by that record, so it judges
 * clicks against the last layout. Widths are measured by laying pieces out into recordings that
 * are not drawn.
 */
#include "server/internal/ui/config/updatebar.h"

#include <algorithm>

#include "ruvo/op/op.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {

namespace layout = ruvo::layout;
namespace material = ruvo::widget::material;
using layout::Context;
using layout::Dimensions;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

namespace {
// Between the heading and the line, dp.
constexpr float kTextGap = 4;
// The focus ring round the selectable line hugs it.
constexpr float kTextRingRadius = 2;
}  // namespace

// Returns true in the call that should start the install. busy is asked only after a click on a
// live Update Now; if it says yes, the confirmation opens and false is returned. A later Update
// Anyway returns true without asking again, while Cancel just closes the confirmation.
bool UpdateBarState::Requested(const Context& gtx, layout::FunctionRef<bool()> busy) {
  if (CancelClick.Clicked(gtx)) confirming_ = false;
  if (AnywayClick.Clicked(gtx)) {
    confirming_ = false;
    return true;
  }
  // With nowLive_ false a click on Update Now cannot start an install while the button is absent
  // or disabled.
  if (!nowLive_ || !NowClick.Clicked(gtx)) return false;
  if (busy()) {
    confirming_ = true;
    return false;
  }
  return true;
}

Dimensions UpdateBarStyle::Layout(const Context& gtx) const {
  // Cleared first, so the paths that draw no usable Update Now button (no text, not installable,
  // installing, confirming) leave it false.
  State->nowLive_ = false;
  // No text means no bar: the zero size takes no room in the window.
  if (Update.HowTo.empty()) return {};
  const Palette& p = Theme->Palette;
  // A pending confirmation is shown only while an install is possible and not yet running;
  // otherwise the bar falls back to the normal text.
  const bool confirming = Update.CanInstall && !Update.Installing && State->Confirming();
  Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  return layout::Flex{.Axis = layout::Vertical}.Layout(
      g, layout::Rigid([&](Context c) { return Separator(c, p.Separator); }), layout::Rigid([&](Context c) {
        return LayoutBgFit(c, p.BgLight, [&](Context bc) {
          const layout::Inset in{Dp(SpaceM), Dp(SpaceM), Dp(SpaceL), Dp(SpaceL)};
          return in.Layout(bc, [&](Context ic) {
            ic.Constraints.Min.X = ic.Constraints.Max.X;
            // The conditional makes a new string in either case, and the reference keeps it alive
            // to the end of this lambda, past the layouts that call textBlock.
            const std::string& line = confirming ? std::string(UpdateBarConfirmText) : Update.HowTo;
            auto textBlock = [&](Context tc) { return layoutUpdateText(tc, line); };
            if (!Update.CanInstall) {
              return layout::Flex{.Alignment = layout::Middle}.Layout(ic, layout::Flexed(1, textBlock));
            }
            auto buttons = [&](Context bc2) { return layoutUpdateButtons(bc2, Update.Installing, confirming); };
            // Beside the text while that leaves the heading its one line;
            // else (the confirmation's two buttons) under the text, at the
            // end, so that the heading and the line are not wrapped into a
            // narrow column beside them.
            const int beside = ic.Constraints.Max.X - buttonsWidth(ic, confirming) - ic.Dp(Dp(SpaceM));
            // The choice must be made before anything is drawn, hence the measuring. With 400 px
            // inside, buttons of 250 and a gap of 12, 138 are left; a heading of 150 would wrap,
            // so the buttons go underneath.
            if (beside < headingWidth(ic)) {
              return layout::Flex{.Axis = layout::Vertical, .Alignment = layout::End}.Layout(
                  ic, layout::Rigid(textBlock), layout::Rigid([&](Context sc) {
                    return layout::Spacer{Dp(0), Dp(SpaceS)}.Layout(sc);
                  }),
                  layout::Rigid(buttons));
            }
            return layout::Flex{.Alignment = layout::Middle}.Layout(
                ic, layout::Flexed(1, textBlock), layout::Rigid([&](Context sc) {
                  return layout::Spacer{Dp(SpaceM), Dp(0)}.Layout(sc);
                }),
                layout::Rigid(buttons));
          });
        });
      }));
}

Dimensions UpdateBarStyle::layoutUpdateText(const Context& gtx, const std::string& howTo) const {
  const Palette& p = Theme->Palette;
  return layout::Flex{.Axis = layout::Vertical}.Layout(
      gtx, layout::Rigid([&](Context c) {
        material::LabelStyle l = heading();
        l.Color = p.TextPrimary;
        return l.Layout(c);
      }),
      layout::Rigid([&](Context c) {
        return layout::Spacer{Dp(0), Dp(kTextGap)}.Layout(c);
      }),
      layout::Rigid([&](Context c) {
        material::LabelStyle l = material::Label(*Theme->Material, Sp(TextSmall), howTo);
        l.Color = p.TextSecondary;
        l.State = &State->HowTo;
        const Dimensions d = l.Layout(c);
        // The text takes the keyboard's focus (to select and copy it): the
        // ring shows where Tab put it.
        if (c.Source.FocusShown(&State->HowTo)) FocusRing(c, *Theme, d.Size, kTextRingRadius);
        return d;
      }));
}

Dimensions UpdateBarStyle::layoutUpdateButtons(const Context& gtx, bool installing, bool confirming) const {
  Context g = gtx;
  // Drops any minimum width handed down, so the buttons are not stretched.
  g.Constraints.Min.X = 0;
  if (confirming) {
    return layout::Flex{.Alignment = layout::Middle}.Layout(
        g,
        layout::Rigid([&](Context c) { return Theme->GhostButton(&State->CancelClick, "Cancel").Layout(c); }),
        layout::Rigid([&](Context c) {
          return layout::Spacer{Dp(SpaceS), Dp(0)}.Layout(c);
        }),
        layout::Rigid(
            [&](Context c) { return Theme->PrimaryButton(&State->AnywayClick, "Update Anyway").Layout(c); }));
  }
  // The button keeps its width when its label changes.
  g.Constraints.Min.X =
      std::min(std::max(buttonWidth(g, "Update Now"), buttonWidth(g, "Updating\u2026")), g.Constraints.Max.X);
  // Set after the confirming branch has returned, so the confirmation leaves it false.
  State->nowLive_ = !installing;
  if (installing) return Theme->PrimaryButton(&State->NowClick, "Updating\u2026").Layout(g.Disabled());
  return Theme->PrimaryButton(&State->NowClick, "Update Now").Layout(g);
}

int UpdateBarStyle::buttonWidth(const Context& gtx, const std::string& label, bool ghost) const {
  // A throwaway click target keeps the measuring away from the real buttons' state. The recording
  // is stopped and never replayed, so nothing appears, and the zero minimum gives the button's own
  // width.
  ruvo::widget::Clickable scratch;
  Context c = gtx.Disabled();
  c.Constraints.Min = {};
  ruvo::op::MacroOp m = ruvo::op::Record(*c.Ops);
  const Dimensions d =
      (ghost ? Theme->GhostButton(&scratch, label) : Theme->PrimaryButton(&scratch, label)).Layout(c);
  (void)m.Stop();
  return d.Size.X;
}

// Must follow layoutUpdateButtons in labels, gap and button kinds, or Layout would choose between
// beside and underneath by a wrong width.
int UpdateBarStyle::buttonsWidth(const Context& gtx, bool confirming) const {
  if (confirming) {
    return buttonWidth(gtx, "Cancel", true) + gtx.Dp(Dp(SpaceS)) + buttonWidth(gtx, "Update Anyway");
  }
  return std::max(buttonWidth(gtx, "Update Now"), buttonWidth(gtx, "Updating\u2026"));
}

// Shared by the drawing and by headingWidth, so the measured width is that of the drawn text. The
// colour is left to the caller, as it does not change the width.
material::LabelStyle UpdateBarStyle::heading() const {
  material::LabelStyle l = material::Label(*Theme->Material, Sp(TextSmall), UpdateBarHeading);
  l.Font.Weight = ruvo::font::SemiBold;
  return l;
}

int UpdateBarStyle::headingWidth(const Context& gtx) const {
  Context c = gtx;
  // A maximum of 1 << 20 (1048576) px keeps the heading on one line, so its full width is
  // measured.
  c.Constraints = {{}, {1 << 20, 1 << 20}};
  ruvo::op::MacroOp m = ruvo::op::Record(*c.Ops);
  const int w = heading().Layout(c).Size.X;
  (void)m.Stop();
  return w;
}

}  // namespace kavrin::ui
