// The main window's popups: the application menu behind the header's menu
// button and the device menu opened at the pointer over a device row. Each is
// a state kept between frames, whose Update turns the frame's clicks into an
// action that the window's runner reads right after it, and a style built
// each frame that draws the popup as an overlay: a dismiss layer over the
// whole area it is given and a floating panel of rows on top. Used only by
// the task of the window that owns them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

enum AppMenuAction : int {
  AppMenuNone = 0,
  AppMenuAbout = 1,
  AppMenuSettings = 2,
  AppMenuTesting = 3,
  AppMenuQuit = 4
};
enum DeviceMenuAction : int {
  DeviceMenuNone = 0,
  DeviceMenuRename = 1,
  DeviceMenuShowQR = 2,
  DeviceMenuDisconnect = 3,
  DeviceMenuDelete = 4,
};

// Popup sizes, dp (text in sp).
inline constexpr float MenuMinWidth = 250;
inline constexpr float DropdownMinWidth = 190;
inline constexpr float MenuRadius = 8;
inline constexpr float MenuItemPadV = 9;
inline constexpr float MenuItemPadH = 16;
inline constexpr float MenuIconGap = 10;
inline constexpr float MenuSepMargin = 2;
inline constexpr float MenuTextSize = TextBody;
inline constexpr float MenuIconSize = 16;
inline constexpr float DropdownChevronSize = 18;

using menuIconFunc = IconFunc;

// The second press of a double click that opened a popup lands where the
// first one did, now on the popup's panel: for the double-click time after
// the popup first shows, a small square of the panel around that point
// takes presses for itself. Used only by the task of the window that owns
// the popup.
class popupGuard {
 public:
  // The popup opened by a press at `at` (pixels of the overlay's area).
  void Arm(ruvo::image::Point at) {
    at_ = at;
    armed_ = true;
    started_ = false;
  }
  void Disarm() { armed_ = false; }
  // Called by the overlay each frame while it shows, after its panel (at
  // `panel`): records the guard's square while the time lasts.
  void Layout(const ruvo::layout::Context& gtx, ruvo::image::Rectangle panel);

 private:
  ruvo::image::Point at_;
  bool armed_ = false;
  bool started_ = false;
  base::WallTime since_{};
};

class AppMenuState {
 public:
  bool Open = false;
  ruvo::widget::Clickable ButtonClick, DismissClick, AboutClick, SettingsClick, TestingClick, QuitClick;
  // The panel's top-right corner, pixels.
  ruvo::image::Point Anchor;

  // Turns this frame's clicks into the action (and opens or closes).
  void Update(const ruvo::layout::Context& gtx);
  AppMenuAction Action() const { return action_; }

 private:
  AppMenuAction action_ = AppMenuNone;
};

inline AppMenuState NewAppMenuState() { return AppMenuState{}; }

struct appMenuItem {
  std::string label;
  ruvo::widget::Clickable* click = nullptr;
  menuIconFunc icon = nullptr;
};

struct AppMenuStyle {
  const ui::Theme* Theme = nullptr;
  AppMenuState* State = nullptr;

  // The header's menu button.
  ruvo::layout::Dimensions LayoutButton(const ruvo::layout::Context& gtx) const;
  // Nothing while closed; else the dismiss layer and the panel.
  ruvo::layout::Dimensions LayoutOverlay(const ruvo::layout::Context& gtx) const;
  // The rows above the separator, in display order.
  std::vector<appMenuItem> items() const;
};

class DeviceMenuState {
 public:
  std::string DeviceID, DeviceName;
  bool Connected = false;
  bool Open = false;
  // The panel's top-left corner, pixels.
  ruvo::image::Point Anchor;
  ruvo::widget::Clickable RenameClick, ShowQRClick, DisconnectClick, DeleteClick, DismissClick;
  // Over the anchor, where the click that opened the menu was.
  popupGuard Guard;

  // Opens the menu for a device.
  void Show(std::string deviceID, std::string name, bool connected, ruvo::image::Point anchor);
  void Update(const ruvo::layout::Context& gtx);
  DeviceMenuAction Action() const { return action_; }

 private:
  DeviceMenuAction action_ = DeviceMenuNone;
};

inline DeviceMenuState NewDeviceMenuState() { return DeviceMenuState{}; }

struct DeviceMenuStyle {
  const ui::Theme* Theme = nullptr;
  DeviceMenuState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

// The width of a popup's panel, pixels: at least `minDp`, and as wide as its
// widest label needs on one line at the menu text size with `besideDp` of
// padding, icon or tick beside it.
int popupWidth(const ruvo::layout::Context& gtx, const Theme& th, float minDp, std::span<const std::string> labels,
               float besideDp);

// Whether a popup's dismiss layer was clicked. The layer is the pointer's
// alone from this first read on: read before the popup's first layout, it
// would otherwise take a place in that frame's focus order, where Shift+Tab
// from the first row would put an unseen focus on it.
bool DismissClicked(ruvo::widget::Clickable& dismiss, const ruvo::layout::Context& gtx);

// Shared by the popups: the dismiss layer over the whole maximum, then a
// panel `width` pixels wide of `count` rows placed by `place` (given the panel's
// size in pixels and the area's maximum, returns its top-left corner), and
// the guard over it when one is given. Reports the whole area.
ruvo::layout::Dimensions layoutPopup(
    const ruvo::layout::Context& gtx, const Theme& th, ruvo::widget::Clickable& dismiss, int width,
    size_t count, ruvo::layout::IndexedWidget row,
    ruvo::layout::FunctionRef<ruvo::image::Point(ruvo::image::Point size)> place, popupGuard* guard = nullptr);
// Where a panel opening down and to the right of `anchor` goes so that it
// stays inside max.
ruvo::image::Point placeInside(ruvo::image::Point anchor, ruvo::image::Point size, ruvo::image::Point max);

}  // namespace kavrin::ui
