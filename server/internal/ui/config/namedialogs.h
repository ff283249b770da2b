// The three dialogs that ask for one name: Add Device (the name of a device
// about to be paired), Rename Device and Rename Server. Each is a state kept
// for its window's life, whose Update latches what the user did (submitted,
// cancelled: never cleared), and a style built each frame that draws the
// dialog and returns the content's natural height, to which the runner fits
// the window. The dialogs store nothing; the runner reads Name() and acts.
// Used only by the task of the dialog's window; states stay where they are
// made (their fields are input tags).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/kit/theme.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {

// The dialogs' width at opening and their first heights, dp.
inline constexpr float NameDialogWidth = 380;
inline constexpr float AddDeviceHeight = 299;
inline constexpr float RenameDeviceHeight = 186;
inline constexpr float RenameServerHeight = 210;

// `s` without leading and trailing characters of Unicode's White_Space
// property (spaces, tabs, line breaks, no-break and ideographic spaces...).
std::string TrimSpace(std::string_view s);

// What the three share: the name field, Cancel and the action button.
class nameDialogState {
 public:
  TextInput NameInput;
  ruvo::widget::Clickable CancelClick;

  nameDialogState(const nameDialogState&) = delete;
  nameDialogState& operator=(const nameDialogState&) = delete;

  // The field's text without surrounding white space.
  std::string Name() { return TrimSpace(NameInput.Editor.Text()); }
  bool Submitted() const { return submitted_; }
  bool Cancelled() const { return cancelled_; }

 protected:
  nameDialogState();
  // Enter in the field or a click of `action` submits a name that is not
  // blank; Cancel latches cancelled.
  void update(const ruvo::layout::Context& gtx, ruvo::widget::Clickable& action);
  bool canSubmit() { return !Name().empty(); }

 private:
  void submit();

  bool submitted_ = false;
  bool cancelled_ = false;
};

class AddDeviceState : public nameDialogState {
 public:
  ruvo::widget::Clickable GenerateClick;

  bool CanGenerate() { return canSubmit(); }
  void Update(const ruvo::layout::Context& gtx) { update(gtx, GenerateClick); }
};

class RenameDeviceState : public nameDialogState {
 public:
  ruvo::widget::Clickable SaveClick;

  RenameDeviceState(std::string deviceID, std::string_view currentName);
  bool CanSave() { return canSubmit(); }
  void Update(const ruvo::layout::Context& gtx) { update(gtx, SaveClick); }
  const std::string& DeviceID() const { return deviceID_; }

 private:
  std::string deviceID_;
};

class RenameServerState : public nameDialogState {
 public:
  ruvo::widget::Clickable SaveClick;

  explicit RenameServerState(std::string_view currentName);
  bool CanSave() { return canSubmit(); }
  void Update(const ruvo::layout::Context& gtx) { update(gtx, SaveClick); }
};

std::unique_ptr<AddDeviceState> NewAddDeviceState();
std::unique_ptr<RenameDeviceState> NewRenameDeviceState(std::string deviceID, std::string_view currentName);
std::unique_ptr<RenameServerState> NewRenameServerState(std::string_view currentName);

struct AddDeviceStyle {
  const ui::Theme* Theme = nullptr;
  AddDeviceState* State = nullptr;

  // Fills the window and returns its width and the content's natural height.
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

struct RenameDeviceStyle {
  const ui::Theme* Theme = nullptr;
  RenameDeviceState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

struct RenameServerStyle {
  const ui::Theme* Theme = nullptr;
  RenameServerState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

// The dialogs' button row: Cancel on the left and the action on the right,
// each (width - 10 dp) / 2 whole pixels wide, 10 dp apart.
ruvo::layout::Dimensions layoutDialogButtons(const ruvo::layout::Context& gtx,
                                             const ruvo::widget::material::ButtonStyle& cancel,
                                             const ruvo::widget::material::ButtonStyle& action);

// One row of a dialog's column: a widget and the gap below it, dp.
struct dialogRow {
  ruvo::layout::Widget widget;
  float gapBelow = 0;
};

// A dialog's content over the whole window: Surface behind it, the rows in
// one column inset by `insetV` above and below and 24 dp at the sides,
// aligned to the start or centred. Returns the full width and the natural
// height.
ruvo::layout::Dimensions layoutDialogColumn(const ruvo::layout::Context& gtx, const Theme& th, float insetV,
                                            ruvo::layout::Alignment align, std::span<const dialogRow> rows);

}  // namespace kavrin::ui
