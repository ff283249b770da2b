/*
 * Draws both confirmation dialogs through one shared layout, layoutConfirm, to which each style
 * passes its own icon, colour, heading, explanation and confirm button. Clicks reach Clickables
 * that live in the dialog's state; update turns them into flags, which Confirmed and Cancelled
 * expose. Drawing and polling meet only in those Clickables, so the button that a style draws must
 * be given the same Clickable that its state's Update polls.
 */
#include "server/internal/ui/config/confirmdialogs.h"

#include <algorithm>

#include "ruvo/font/font.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/config/namedialogs.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
namespace material = ruvo::widget::material;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

constexpr float kIconSize = 48;
constexpr float kIconGap = 16;
constexpr float kExplanationWidth = 280;
constexpr float kExplanationGap = 24;

layout::Dimensions layoutConfirm(const layout::Context& gtx, const Theme& th, IconFunc icon, Color iconColor,
                                 const std::string& heading, const char* explanation,
                                 ruvo::widget::Clickable& cancel,
                                 const ruvo::widget::material::ButtonStyle& confirm) {
  const Palette& p = th.Palette;
  auto iconRow = [&](layout::Context c) { return icon(c, kIconSize, iconColor); };
  auto headingRow = [&](layout::Context c) {
    material::LabelStyle l = material::Label(*th.Material, Sp(TextTitle), heading);
    l.Color = p.TextPrimary;
    l.Font.Weight = ruvo::font::SemiBold;
    l.Alignment = ruvo::text::Middle;
    return l.Layout(c);
  };
  auto explanationRow = [&](layout::Context c) {
    // Wrapped at 280 dp; the column centres the block.
    const int w = std::min(c.Dp(Dp(kExplanationWidth)), c.Constraints.Max.X);
    c.Constraints.Max.X = w;
    // Min.X comes down with Max.X, since a minimum above the maximum would be a contradictory
    // constraint. With 280 dp equal to 280 px, an incoming range of 300 to 332 becomes 280 to 280.
    c.Constraints.Min.X = std::min(c.Constraints.Min.X, w);
    material::LabelStyle l = material::Label(*th.Material, Sp(TextCaption), explanation);
    l.Color = p.TextSecondary;
    l.Alignment = ruvo::text::Middle;
    return l.Layout(c);
  };
  auto buttons = [&](layout::Context c) {
    return layoutDialogButtons(c, th.SecondaryButton(&cancel, "Cancel"), confirm);
  };
  const dialogRow rows[] = {
      {iconRow, kIconGap}, {headingRow, SpaceS}, {explanationRow, kExplanationGap}, {buttons, 0}};
  return layoutDialogColumn(gtx, th, SpaceXL, layout::Middle, rows);
}

}  // namespace

// Each loop drains its button, so several clicks since the last call end as one flag. The flags
// are independent: clicks on both buttons before one call set both, and the reader has to decide
// which counts.
void confirmDialogState::update(const layout::Context& gtx, ruvo::widget::Clickable& confirm) {
  while (confirm.Clicked(gtx)) confirmed_ = true;
  while (CancelClick.Clicked(gtx)) cancelled_ = true;
}

std::string DeleteDeviceState::DeleteHeading() const { return "Delete \"" + deviceName_ + "\"?"; }

std::string RepairQRState::Heading() const { return "Re-pair \"" + deviceName_ + "\"?"; }

// Identifier and name are replaced together so that Heading and DeviceID speak of the same device.
// Heading is built on each call, so the next Layout shows the new name.
void RepairQRState::SetDevice(std::string deviceID, std::string deviceName) {
  deviceID_ = std::move(deviceID);
  deviceName_ = std::move(deviceName);
}

std::unique_ptr<DeleteDeviceState> NewDeleteDeviceState(std::string deviceID, std::string deviceName) {
  return std::make_unique<DeleteDeviceState>(std::move(deviceID), std::move(deviceName));
}

std::unique_ptr<RepairQRState> NewRepairQRState(std::string deviceID, std::string deviceName) {
  return std::make_unique<RepairQRState>(std::move(deviceID), std::move(deviceName));
}

// Theme and State default to null and are dereferenced unchecked, so both must be set first. The
// heading is a temporary that lives until layoutConfirm returns.
layout::Dimensions DeleteDeviceStyle::Layout(const layout::Context& gtx) const {
  return layoutConfirm(gtx, *Theme, DialogErrorIcon, Theme->Palette.Danger, State->DeleteHeading(),
                       kDeleteExplanation, State->CancelClick,
                       Theme->DangerButton(&State->DeleteClick, "Delete"));
}

layout::Dimensions RepairQRStyle::Layout(const layout::Context& gtx) const {
  return layoutConfirm(gtx, *Theme, DialogWarningIcon, ColorWarning, State->Heading(), kRepairExplanation,
                       State->CancelClick, Theme->PrimaryButton(&State->ContinueClick, "Continue"));
}

}  // namespace kavrin::ui
