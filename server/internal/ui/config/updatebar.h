// The update bar along the bottom of the main window: shown while a newer
// release is known, with a heading, one line of explanation (selectable)
// and, when the program can install the release itself, "Update Now". With
// devices connected it asks first, since installing ends every connection.
// While the installation runs the button reads "Updating…" and takes no
// clicks. The bar checks, downloads and installs nothing: the main window's
// runner starts the hub's install when Requested says so.
//
// State and style belong to the main window's task.
#pragma once

#include <string>

#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/material/label.h"
#include "ruvo/widget/selectable.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// The bar's model, rebuilt by the hub every frame.
struct UpdateBar {
  std::string HowTo;  // the second line; empty: no bar at all
  bool CanInstall = false;
  bool Installing = false;

  bool operator==(const UpdateBar&) const = default;
};

inline constexpr const char* UpdateBarHeading = "There is a new version available.";
inline constexpr const char* UpdateBarConfirmText = "Your connected devices disconnect while kavrin updates.";

// Kept as long as the main window is open.
class UpdateBarState {
 public:
  ruvo::widget::Clickable NowClick, AnywayClick, CancelClick;
  // The second line's selection.
  ruvo::widget::Selectable HowTo;

  // Takes the frame's clicks; true when the update should start now.
  // `busy` (devices are connected) is asked only when Update Now was
  // clicked, and then makes the bar ask first.
  bool Requested(const ruvo::layout::Context& gtx, ruvo::layout::FunctionRef<bool()> busy);
  bool Confirming() const { return confirming_; }

 private:
  friend struct UpdateBarStyle;
  bool confirming_ = false;
  // Whether the last layout drew Update Now enabled. A disabled button
  // takes no input, so its clicks are not even asked for: asking would
  // route the next frame's clicks to it.
  bool nowLive_ = true;
};

struct UpdateBarStyle {
  const ui::Theme* Theme = nullptr;
  UpdateBarState* State = nullptr;
  UpdateBar Update;

  // A separator line and the bar on BgLight filling the room it is given
  // (to the window's bottom edge); returns the line and the content's
  // natural height, or a zero size without a HowTo.
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;

  // The heading and `howTo` below it.
  ruvo::layout::Dimensions layoutUpdateText(const ruvo::layout::Context& gtx, const std::string& howTo) const;
  ruvo::layout::Dimensions layoutUpdateButtons(const ruvo::layout::Context& gtx, bool installing,
                                               bool confirming) const;
  // The width a primary button with `label` takes, measured and dropped.
  int buttonWidth(const ruvo::layout::Context& gtx, const std::string& label, bool ghost = false) const;
  ruvo::widget::material::LabelStyle heading() const;
  // The heading's width on one line.
  int headingWidth(const ruvo::layout::Context& gtx) const;
  // The width of the buttons, measured without their clicks.
  int buttonsWidth(const ruvo::layout::Context& gtx, bool confirming) const;
};

}  // namespace kavrin::ui
