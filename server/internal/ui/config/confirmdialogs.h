// The two dialogs that confirm an action on one paired device: Delete Device
// (remove it and revoke its credentials) and Re-pair (new credentials and a
// new code, in the window titled "Show QR Code"). Each is a state kept for
// its window's life, whose Update latches confirmed and cancelled (never
// cleared), and a style that draws the dialog and returns the content's
// natural height. The dialogs change nothing themselves. Used only by the
// task of the dialog's window.
#pragma once

#include <memory>
#include <string>

#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// Both open 380 x 291 dp and then fit their height to the content.
inline constexpr float ConfirmDialogWidth = 380;
inline constexpr float ConfirmDialogHeight = 291;

class confirmDialogState {
 public:
  ruvo::widget::Clickable CancelClick;

  confirmDialogState(const confirmDialogState&) = delete;
  confirmDialogState& operator=(const confirmDialogState&) = delete;

  bool Confirmed() const { return confirmed_; }
  bool Cancelled() const { return cancelled_; }

 protected:
  confirmDialogState(std::string deviceID, std::string deviceName)
      : deviceID_(std::move(deviceID)), deviceName_(std::move(deviceName)) {}
  void update(const ruvo::layout::Context& gtx, ruvo::widget::Clickable& confirm);

  std::string deviceID_, deviceName_;

 private:
  bool confirmed_ = false;
  bool cancelled_ = false;
};

class DeleteDeviceState : public confirmDialogState {
 public:
  ruvo::widget::Clickable DeleteClick;

  DeleteDeviceState(std::string deviceID, std::string deviceName)
      : confirmDialogState(std::move(deviceID), std::move(deviceName)) {}
  void Update(const ruvo::layout::Context& gtx) { update(gtx, DeleteClick); }
  // Delete "<name>"?
  std::string DeleteHeading() const;
  const std::string& DeviceID() const { return deviceID_; }
};

class RepairQRState : public confirmDialogState {
 public:
  ruvo::widget::Clickable ContinueClick;

  RepairQRState(std::string deviceID, std::string deviceName)
      : confirmDialogState(std::move(deviceID), std::move(deviceName)) {}
  void Update(const ruvo::layout::Context& gtx) { update(gtx, ContinueClick); }
  // Re-pair "<name>"?
  std::string Heading() const;
  // Retargets the dialog; the flags stay.
  void SetDevice(std::string deviceID, std::string deviceName);
  const std::string& DeviceID() const { return deviceID_; }
  const std::string& DeviceName() const { return deviceName_; }
};

std::unique_ptr<DeleteDeviceState> NewDeleteDeviceState(std::string deviceID, std::string deviceName);
std::unique_ptr<RepairQRState> NewRepairQRState(std::string deviceID, std::string deviceName);

struct DeleteDeviceStyle {
  const ui::Theme* Theme = nullptr;
  DeleteDeviceState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

struct RepairQRStyle {
  const ui::Theme* Theme = nullptr;
  RepairQRState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

inline constexpr const char* kDeleteExplanation =
    "This will remove the device and revoke its pairing credentials. The device will need to scan a new QR "
    "code "
    "to reconnect.";
inline constexpr const char* kRepairExplanation =
    "This will generate new pairing credentials for the device. You will need to scan the new QR code from "
    "the "
    "kavrin app to reconnect.";

}  // namespace kavrin::ui
