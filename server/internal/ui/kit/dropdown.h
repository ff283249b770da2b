// A settings row showing a label, the current value and a chevron, that
// opens a list of options with a tick on the current one. The state is kept
// between frames; the style is built each frame. Used only by the task of
// the window that owns it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/kit/menu.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

class DropdownState {
 public:
  explicit DropdownState(size_t options = 0) : OptionClicks(options) {}

  bool Open = false;
  ruvo::widget::Clickable RowClick;
  // One per option, in option order.
  std::vector<ruvo::widget::Clickable> OptionClicks;
  ruvo::widget::Clickable DismissClick;
  // The option panel's top-left corner, pixels: the row's left inset and
  // its bottom edge.
  ruvo::image::Point Anchor;
  // Over the point of the row where the click that opened the panel was.
  popupGuard Guard;

  // This frame's pick as (index, true), once; (0, false) without one.
  std::pair<int, bool> Update(const ruvo::layout::Context& gtx);
  int selected() const { return selected_; }
  bool picked() const { return picked_; }

 private:
  friend struct DropdownStyle;
  int selected_ = 0;
  bool picked_ = false;
  // The press that opened the panel, in the row's pixels, until the
  // overlay arms the guard with it.
  std::optional<ruvo::image::Point> openedAt_;
  ruvo::image::Point rowSize_;
};

inline DropdownState NewDropdownState(size_t n) { return DropdownState(n); }

struct DropdownStyle {
  const ui::Theme* Theme = nullptr;
  DropdownState* State = nullptr;
  std::string Label;
  // Built from the same list as the state's clicks; options beyond the
  // clicks are not shown.
  std::vector<std::string> Options;
  // Outside Options: no value shown and no tick.
  int Selected = -1;

  // The row; always drawn.
  ruvo::layout::Dimensions LayoutRow(const ruvo::layout::Context& gtx) const;
  // Nothing while closed; else the dismiss layer and the option panel.
  ruvo::layout::Dimensions LayoutOverlay(const ruvo::layout::Context& gtx) const;
};

}  // namespace kavrin::ui
