// The Input Testing window's Gamepad tab: the controller picker, the
// illustration of the selected controller, its axis bars and the hint.
// Drawn on the window's task from the model's snapshot.
#pragma once

#include "ruvo/layout/layout.h"
#include "server/internal/ui/gamepad_model.h"
#include "server/internal/ui/theme.h"

namespace kavrin::ui {

struct GamepadTabStyle {
  const ui::Theme* Theme = nullptr;
  GamepadTestState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

}  // namespace kavrin::ui
