// The main window's "PAIRED DEVICES" area: one row per paired device (status
// dot, USB badge, input-mode icon, name with a re-pair badge, the connection
// state or last-seen time, the latency), the row states that follow their
// device through re-sorting, the click detector that opens the device menu,
// and the empty state with its phone glyph, "Add Device" button and the
// download code. Used only by the main window's task; row states stay where
// they are made (their fields are input tags).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/scrollbar.h"
#include "server/internal/ui/kit/hover.h"
#include "server/internal/ui/kit/theme.h"
#include "server/internal/ui/kit/tooltip.h"

namespace kavrin::ui {

// The download code's side in the empty state, dp, and in its image, pixels.
inline constexpr float DownloadQRSize = 132;
inline constexpr int downloadQRPixels = 512;
inline constexpr float phoneIconEmptySize = 64;
inline constexpr float hintMaxWidth = 280;

// One paired device as the main window shows it.
struct ConfigDevice {
  std::string DeviceID;
  std::string Name;
  bool Connected = false;
  base::WallTime LastSeen{};  // zero: never seen
  uint32_t LatencyUS = 0;
  uint8_t InputMode = 0;
  bool ViaUSB = false;
  bool NeedsRepair = false;
};

// What a row shows.
struct DeviceRowInfo {
  std::string Name;
  std::string Subtitle;
  bool Online = false;
  std::string Latency;  // empty: no badge
  uint8_t InputMode = 0;
  bool ViaUSB = false;
  bool NeedsRepair = false;
};

// A row's click detector: a left or right click, or a tap, opens the menu.
class DeviceRowClick {
 public:
  // Drains the row's events; whether a click is pending, clearing it.
  bool Update(const ruvo::layout::Context& gtx);
  bool Hovered() const { return hovered_; }
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx, ruvo::layout::Widget w);

 private:
  void processEvents(const ruvo::layout::Context& gtx);

  bool hovered_ = false;
  bool pressed_ = false;
  bool pendingClick_ = false;
};

struct DeviceRowState {
  DeviceRowClick ActionClick;
  HoverArea RepairHover;
  std::string DeviceID;
};

class DeviceListState {
 public:
  DeviceListState();
  DeviceListState(const DeviceListState&) = delete;
  DeviceListState& operator=(const DeviceListState&) = delete;

  ruvo::widget::List List;
  // Index-aligned with the frame's sorted devices.
  std::vector<std::unique_ptr<DeviceRowState>> Rows;
  ruvo::widget::Clickable AddClick;
  HoverArea Cursor;

  // Makes Rows follow `devices`; allocates only when identities or their
  // order changed.
  void SyncRows(std::span<const ConfigDevice> devices);
};

// "< 1 ms" below a millisecond, else whole milliseconds.
std::string FormatLatency(uint32_t us);
DeviceRowInfo BuildRowInfo(base::WallTime now, const ConfigDevice& d);

struct DeviceRowStyle {
  const ui::Theme* Theme = nullptr;
  DeviceRowInfo Info;
  DeviceRowClick* ActionClick = nullptr;
  HoverArea* RepairHover = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

inline DeviceRowStyle DeviceRow(const Theme* th, DeviceRowInfo info, DeviceRowClick* click,
                                HoverArea* repair) {
  return {th, std::move(info), click, repair};
}

struct DeviceListStyle {
  const ui::Theme* Theme = nullptr;
  DeviceListState* State = nullptr;
  std::span<const ConfigDevice> Devices;
  TooltipState* Tooltip = nullptr;
  // Pixels from the window's top to the list's top.
  int OriginY = 0;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

inline constexpr const char* kRepairTip = "Cannot connect — re-pair this device";

// The phone glyph of the empty state and the Add Device dialog.
ruvo::layout::Dimensions layoutPhoneIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);
// The alert triangle beside a device that must be paired again.
ruvo::layout::Dimensions layoutAlertTriangleIcon(const ruvo::layout::Context& gtx, float sizeDp, Color c);

// The download code's image, made on the first call and kept for the run;
// absent when the build names no store page (quietly) or it could not be
// made.
std::shared_ptr<const ruvo::image::Image> downloadQR();

}  // namespace kavrin::ui
