// The display picker: a scrolling list of displays (or display mappings)
// with a tick on one, and Cancel (or Cancel and OK in confirm mode) below.
// It serves the Capture Display, Change Screen and COSMIC Display Mapping
// windows. The state reports a choice or a cancel for one frame only and
// stores nothing; the window's runner acts on it.
//
// State and style belong to their window's task.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/scrollbar.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// Window sizes, dp: each picker opens at this size, which is also its least.
inline constexpr float DisplayPickerWidth = 380;
inline constexpr float DisplayPickerHeight = 380;
inline constexpr float CosmicDisplayPickerWidth = 380;
inline constexpr float CosmicDisplayPickerHeight = 380;

struct DisplayPickerOption {
  std::string Value;  // handed back when chosen (a display's identity)
  std::string Label;  // shown in the row
  bool operator==(const DisplayPickerOption&) const = default;
};

class DisplayPickerState {
 public:
  // Immediate mode: a click on a row chooses it.
  explicit DisplayPickerState(std::vector<DisplayPickerOption> options);
  // Confirm mode: a click marks a row, OK chooses it; `current` starts
  // marked when it is among the options.
  DisplayPickerState(std::vector<DisplayPickerOption> options, const std::string& current);

  ruvo::widget::Clickable CancelClick;
  ruvo::widget::Clickable ConfirmClick;  // confirm mode only

  // Takes the frame's clicks; clears the last frame's result first.
  void Update(const ruvo::layout::Context& gtx);
  bool Cancelled() const { return cancelled_; }
  // The value chosen in this frame.
  std::pair<std::string, bool> Selected() const { return {selected_, hasSelection_}; }

  const std::vector<DisplayPickerOption>& options() const { return options_; }
  bool confirm() const { return confirm_; }
  std::pair<std::string, bool> pending() const { return {pending_, hasPending_}; }
  ruvo::widget::Clickable& optionClick(size_t i) { return optionClicks_[i]; }
  ruvo::widget::List& list() { return list_; }

 private:
  std::vector<DisplayPickerOption> options_;
  // One per option; a vector of non-movable elements made once at its size.
  std::vector<ruvo::widget::Clickable> optionClicks_;
  ruvo::widget::List list_;
  bool confirm_ = false;
  bool cancelled_ = false;
  std::string selected_;
  bool hasSelection_ = false;
  std::string pending_;
  bool hasPending_ = false;
};

inline DisplayPickerState NewDisplayPickerState(std::vector<DisplayPickerOption> options) {
  return DisplayPickerState(std::move(options));
}
inline DisplayPickerState NewDisplayPickerConfirmState(std::vector<DisplayPickerOption> options,
                                                       const std::string& current) {
  return DisplayPickerState(std::move(options), current);
}
// "Disabled" (empty value) first, then one option per display name, named
// and valued by it.
DisplayPickerState NewCosmicDisplayPickerState(const std::vector<std::string>& displays);

struct DisplayPickerStyle {
  const ui::Theme* Theme = nullptr;
  DisplayPickerState* State = nullptr;
  // The window's title; the picker draws no heading of its own.
  std::string Title;
  // Outside confirm mode: the value that carries the tick.
  std::string Current;

  // Fills the window with Surface: the list takes the height the footer
  // leaves.
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
  bool isTicked(const DisplayPickerOption& opt) const;
};

ruvo::layout::Dimensions DisplayPickerLayout(const ruvo::layout::Context& gtx, const Theme& th,
                                             DisplayPickerState& state, std::string title,
                                             std::string current);
ruvo::layout::Dimensions CosmicDisplayPickerLayout(const ruvo::layout::Context& gtx, const Theme& th,
                                                   DisplayPickerState& state, std::string current);

}  // namespace kavrin::ui
