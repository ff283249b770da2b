// The message dialog's content: a message centred in the window with an OK
// button under it, as a system message box shows it. The window around it
// (its title, size and life) belongs to the program's window runtime.
#pragma once

#include <string>

#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// The message window's size in dp: it opens at 400 x 200, never narrower and
// never lower than 100, and grows when the message needs more room.
inline constexpr float MessageDialogWidth = 400;
inline constexpr float MessageDialogHeight = 200;
inline constexpr float MessageDialogMinHeight = 100;

struct MessageDialogState {
  ruvo::widget::Clickable OK;

  // Whether the user ended the message in this frame: OK pressed (by
  // pointer, or Enter or Space on the focused button), or, wherever the
  // focus is, Return or keypad Enter (OK is the default button) or Escape
  // (which closes the window). As a system message box takes its keys.
  bool Update(const ruvo::layout::Context& gtx);
};

struct MessageDialogStyle {
  const ui::Theme* Theme = nullptr;
  MessageDialogState* State = nullptr;
  std::string Message;
  // The message's colour (TextPrimary, or DangerText for a failure).
  Color TextColor;
  // A bold heading above the message, in TextPrimary; none when empty. A
  // notice's summary: the window manager may cut the window's title.
  std::string Heading;

  // Fills the whole area with Surface, draws the message centred above the
  // button row and returns the content's natural size, whose height is what
  // the window needs to show all of it.
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

}  // namespace kavrin::ui
