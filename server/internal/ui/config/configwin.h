// The main (configuration) window: the server's name with the power button,
// the header actions (change the shared screen, add a device, the app menu),
// the "PAIRED DEVICES" list, a toast, the device menu, the update bar's slot,
// the app menu and one shared tooltip. It holds no server logic: each frame
// the runner builds a ConfigData, calls Update and UpdateDeviceMenu, acts on
// what they leave, and lays the window out. Used only by the window's task
// (the toast may be posted from any task).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/config/devicelist.h"
#include "server/internal/ui/kit/menu.h"
#include "server/internal/ui/kit/theme.h"
#include "server/internal/ui/kit/toast.h"
#include "server/internal/ui/kit/tooltip.h"
#include "server/internal/ui/config/updatebar.h"

namespace kavrin::ui {

inline constexpr float ConfigWindowWidth = 520;
inline constexpr float ConfigWindowHeight = 600;
inline constexpr float ConfigWindowMinHeight = 400;

// The main window's model, made fresh each frame.
struct ConfigData {
  std::string ServerName;
  int Port = 0;
  std::string Version;
  // In the configuration's order; Update sorts it in place.
  std::vector<ConfigDevice> Devices;
  bool ServerRunning = false;
  bool CanReshareScreen = false;
  UpdateBar Update;
};

// Connected devices first (in their order), then seen devices newest first,
// then never-seen devices (in their order).
void SortDevices(std::vector<ConfigDevice>& devices);

class ConfigWindowState {
 public:
  ConfigWindowState();
  ConfigWindowState(const ConfigWindowState&) = delete;
  ConfigWindowState& operator=(const ConfigWindowState&) = delete;

  ruvo::widget::Clickable ServerNameClick, PowerClick, AddDeviceClick, ScreenShareClick;
  TooltipState Tooltip;
  std::unique_ptr<DeviceListState> DeviceList;
  std::unique_ptr<DeviceMenuState> DeviceMenu;
  std::unique_ptr<AppMenuState> AppMenu;
  ToastState Toast;
  UpdateBarState UpdateBar;

  // Sorts the devices and makes the row states follow them.
  void Update(ConfigData& data);
  // Opens the device menu for a row clicked since the last frame (the last
  // one in list order when several were).
  void UpdateDeviceMenu(const std::vector<ConfigDevice>& devices, const ruvo::layout::Context& gtx);
};

std::unique_ptr<ConfigWindowState> NewConfigWindowState();

struct ConfigWindowStyle {
  const ui::Theme* Theme = nullptr;
  ConfigWindowState* State = nullptr;
  ConfigData Data;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

inline ConfigWindowStyle ConfigWindowLayout(const Theme* th, ConfigWindowState* st, ConfigData data) {
  return {th, st, std::move(data)};
}

// The window's text zoom: Ctrl with "-", "0" and "=" (also "+", the name the
// platforms give the equals key) lower, reset or raise the theme's FontScale;
// a change asks for the frame that shows it.
void HandleZoomKeys(const ruvo::layout::Context& gtx, Theme& th);

// The pencil beside the hovered server name, in device pixels.
ruvo::layout::Dimensions layoutPencilIcon(const ruvo::layout::Context& gtx, Color c);
// Bresenham's line from (x0, y0) to (x1, y1), both included, a square of
// `thickness` pixels at each point.
void drawIconLine(ruvo::op::Ops& o, int x0, int y0, int x1, int y1, int thickness, Color c);

}  // namespace kavrin::ui
