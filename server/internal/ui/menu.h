// The main window's popups: the application menu behind the header's menu
// button and the device menu opened at the pointer over a device row. Each is
// a state kept between frames, whose Update turns the frame's clicks into an
// action that the window's runner reads right after it, and a style built
// each frame that draws the popup as an overlay: a dismiss layer over the
// whole area it is given and a floating panel of rows on top. Used only by
// the task of the window that owns them.
#pragma once

#include <string>
#include <vector>

#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/theme.h"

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

// Shared by the popups: the dismiss layer over the whole maximum, then a
// panel `widthDp` wide of `count` rows placed by `place` (given the panel's
// size in pixels and the area's maximum, returns its top-left corner).
// Reports the whole area.
ruvo::layout::Dimensions layoutPopup(
    const ruvo::layout::Context& gtx, const Theme& th, ruvo::widget::Clickable& dismiss, float widthDp,
    size_t count, ruvo::layout::IndexedWidget row,
    ruvo::layout::FunctionRef<ruvo::image::Point(ruvo::image::Point size)> place);
// Where a panel opening down and to the right of `anchor` goes so that it
// stays inside max.
ruvo::image::Point placeInside(ruvo::image::Point anchor, ruvo::image::Point size, ruvo::image::Point max);

}  // namespace kavrin::ui
