// The Input Testing window's Keys tab: the band of held and just-tapped keys
// as pills, the log of the latest presses and releases, and the hint. Drawn
// from one KeysSnapshot per frame on the window's task.
#pragma once

#include <cstdint>
#include <string>

#include "ruvo/layout/layout.h"
#include "server/internal/ui/testing/keys.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// dp: the held-keys band's least content height.
inline constexpr float keysBandMinHeight = 52;

struct keysTabColors {
  Color keyBg, keyBorder, keyText;
  Color modBg, modBorder, modText;
  Color recentBg, recentBorder, recentText;
  Color logPress, arrowPress, arrowRelease;
};
keysTabColors keysColorsFor(const Theme& th);

struct pillEntry {
  uint16_t keycode = 0;
  bool faded = false;
};

struct KeysTabStyle {
  const ui::Theme* Theme = nullptr;
  KeysTestState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;

  ruvo::layout::Dimensions layoutHeldKeys(const ruvo::layout::Context& gtx, const KeysSnapshot& s) const;
  ruvo::layout::Dimensions layoutPill(const ruvo::layout::Context& gtx, uint16_t keycode, bool faded) const;
  ruvo::layout::Dimensions layoutEventLog(const ruvo::layout::Context& gtx, const KeysSnapshot& s) const;
  ruvo::layout::Dimensions layoutLogRow(const ruvo::layout::Context& gtx, const KeyLogEntry& e,
                                        size_t index) const;
  ruvo::layout::Dimensions layoutHint(const ruvo::layout::Context& gtx) const;
};

}  // namespace kavrin::ui
