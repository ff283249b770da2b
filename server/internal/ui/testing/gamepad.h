// The Input Testing window's Gamepad tab: the controller picker, the
// illustration of the selected controller, its axis bars and the hint.
// Drawn on the window's task from the model's snapshot; the picker's fields
// of the model are used by this task alone.
#pragma once

#include <cstdint>
#include <string>

#include "ruvo/layout/layout.h"
#include "server/internal/ui/testing/gamepad_model.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// dp.
inline constexpr float gamepadPickerHeight = 36;
inline constexpr float gamepadAxisNameWidth = 100;
inline constexpr float gamepadAxisValueWidth = 52;
inline constexpr float gamepadAxisBarHeight = 12;
inline constexpr float gamepadAxisBarRadius = 3;
inline constexpr Color colorAxisTick{0, 0, 0, 48};

// Where the fill of an axis bar W pixels wide runs for a value: [left, right),
// empty when right <= left.
struct axisFill {
  int left = 0, right = 0;
  bool operator==(const axisFill&) const = default;
};
axisFill axisBarFill(int16_t value, int w);

struct GamepadTabStyle {
  const ui::Theme* Theme = nullptr;
  GamepadTestState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
  ruvo::layout::Dimensions layoutDropdown(const ruvo::layout::Context& gtx, const GamepadSnapshot& s) const;
  ruvo::layout::Dimensions layoutDropdownButton(const ruvo::layout::Context& gtx,
                                                const GamepadSnapshot& s) const;
  ruvo::layout::Dimensions layoutDropdownItems(const ruvo::layout::Context& gtx,
                                               const GamepadSnapshot& s) const;
  ruvo::layout::Dimensions layoutDropdownItem(const ruvo::layout::Context& gtx, const GamepadSnapshot& s,
                                              size_t index) const;
  ruvo::layout::Dimensions layoutControllerDetails(const ruvo::layout::Context& gtx,
                                                   const GamepadControllerSnapshot& c) const;
  ruvo::layout::Dimensions layoutAxes(const ruvo::layout::Context& gtx,
                                      const GamepadControllerSnapshot& c) const;
  ruvo::layout::Dimensions layoutAxisRow(const ruvo::layout::Context& gtx, const std::string& name,
                                         int16_t value) const;
  ruvo::layout::Dimensions layoutAxisBar(const ruvo::layout::Context& gtx, int16_t value) const;
  ruvo::layout::Dimensions layoutHint(const ruvo::layout::Context& gtx) const;
};

}  // namespace kavrin::ui
