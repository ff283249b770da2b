// The Settings window's content: a column of setting rows (check rows,
// action rows that open another window, steppers, the theme dropdown) under
// section headers, with one hover tip. The window stores and changes
// nothing: each frame its state reports at most one SettingsAction, which
// the window's runner carries out through the hub, and the runner hands the
// style a fresh SettingsData built from what is stored. Rows for facilities
// a platform lacks are hidden by their show flags.
//
// State and style belong to the window's task; SettingsWindowMinHeight may
// run on any task.
#pragma once

#include <string>

#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/scrollbar.h"
#include "server/internal/ui/kit/dropdown.h"
#include "server/internal/ui/kit/hover.h"
#include "server/internal/ui/kit/theme.h"
#include "server/internal/ui/kit/tooltip.h"

namespace kavrin::ui {

inline constexpr float SettingsWindowWidth = 420;
inline constexpr int ConnectionsMin = 1;
inline constexpr int ConnectionsMax = 16;
inline constexpr int TypeKeyDelayMin = 1;
inline constexpr int TypeKeyDelayMax = 50;
// dp.
inline constexpr float SettingsRowInsetV = 14;
inline constexpr float StepperValueMinWidth = 28;
inline constexpr float ChevronSize = 14;

// One frame's model, rebuilt by the runner from the configuration and the
// hub's state.
struct SettingsData {
  bool ShowAutoStart = false;
  bool AutoStartEnabled = false;
  bool ShowSuppressVKB = false;
  bool SuppressNativeVKB = false;
  bool ShowTextInjection = false;
  bool TextInjection = false;
  bool ShowCosmicDisplay = false;
  std::string CosmicDisplayMap;
  ui::ThemeMode ThemeMode = ThemeLight;
  int MaxConnections = 0;
  bool ShowTypeKeyDelay = false;
  int TypeKeyDelay = 0;
  // False when this build has no update server to ask: no Updates section.
  bool ShowUpdates = true;
  bool ShowUpdateAutoApply = false;
  bool UpdateCheck = false;
  bool UpdateAutoApply = false;
  bool ShowFirewall = false;
  // The firewall in use ("ufw"); empty: the platform's default name.
  std::string FirewallName;
  // What the firewall check found (FirewallNeed of notices.h: 0 allowed,
  // 1 and 2 blocked, 3 cannot tell).
  int FirewallNeed = 0;
  // Why the last attempt to allow devices in did not work; empty when it
  // did or none was made. Shown as the row's tip.
  std::string FirewallFailure;
  bool ShowCaptureDisplay = false;
  std::string CaptureDisplayName;

  bool operator==(const SettingsData&) const = default;
};

// The one action a frame reports.
enum SettingsAction : int {
  SettingsActionNone = 0,
  SettingsActionAutoStart = 1,
  SettingsActionSuppressNativeVKB = 2,
  SettingsActionTextInjection = 3,
  SettingsActionCosmicDisplayMap = 4,
  SettingsActionCaptureDisplay = 5,
  SettingsActionThemeMode = 6,
  SettingsActionMaxConnections = 7,
  SettingsActionTypeKeyDelay = 8,
  SettingsActionFirewall = 9,
  SettingsActionUpdateCheck = 10,
  SettingsActionUpdateAutoApply = 11,
};

int clampConnections(int n);
int clampTypeKeyDelay(int ms);
// The capture row's value: the name, or "Primary" when it is empty.
std::string captureDisplayValue(const std::string& name);
// The tip of "Check for Updates": it names the web site's host.
std::string UpdateCheckTip();

class SettingsWindowState {
 public:
  SettingsWindowState();

  ruvo::widget::Clickable AutoStartClick, UpdateCheckClick, UpdateAutoClick, SuppressVKBClick,
      TextInjectionClick, FirewallClick, CosmicDisplayClick, CaptureDisplayClick, MaxConnDecClick,
      MaxConnIncClick, TypeDelayDecClick, TypeDelayIncClick;
  // The theme choice, one option per entry of ThemeModes.
  DropdownState Theme;
  // The one tip the rows share.
  TooltipState Tooltip;
  HoverArea AutoStartHover, UpdateCheckHover, UpdateAutoHover, SuppressVKBHover, TextInjectionHover,
      FirewallHover, MaxConnHover, TypeDelayHover, ThemeHover, CosmicDisplayHover, CaptureDisplayHover;
  // Vertical; the column does not scroll, so nothing lays it out.
  ruvo::widget::List list;

  // Takes the frame's clicks into the action; the last hit (in the order
  // update check, auto-apply, start on login, keyboard, typing, firewall,
  // COSMIC, capture display, theme, connections, typing delay) wins.
  void Update(const ruvo::layout::Context& gtx);
  SettingsAction Action() const { return action_; }
  ui::ThemeMode PickedTheme() const { return pickedTheme_; }
  int PickedMaxConnections() const { return pickedMaxConn_; }
  int PickedTypeKeyDelay() const { return pickedTypeDelay_; }

 private:
  friend struct SettingsWindowStyle;
  void updateMaxConnections(const ruvo::layout::Context& gtx);
  void updateTypeKeyDelay(const ruvo::layout::Context& gtx);

  SettingsAction action_ = SettingsActionNone;
  ui::ThemeMode pickedTheme_ = ThemeLight;
  int pickedMaxConn_ = 0;
  int pickedTypeDelay_ = 0;
  // What the last layout showed; the steppers step from these.
  int maxConn_ = 0;
  int typeDelay_ = 0;
};

// Made in place (its click targets are the router's tags).
inline SettingsWindowState NewSettingsWindowState() { return SettingsWindowState(); }

struct SettingsWindowStyle {
  const ui::Theme* Theme = nullptr;
  SettingsWindowState* State = nullptr;
  SettingsData Data;

  // The rows on Surface, the theme list over them and the tip over all;
  // returns the full width and the rows' height (the whole area while the
  // theme list is open).
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;

 private:
  ruvo::layout::Dimensions layoutRows(const ruvo::layout::Context& gtx) const;
  DropdownStyle themeDropdown() const;
};

SettingsWindowStyle SettingsWindowLayout(const Theme* th, SettingsWindowState* state, SettingsData data);

// The content's height in dp for `data`, measured off screen (measure.h)
// at SettingsWindowWidth.
int SettingsWindowMinHeight(const SettingsData& data);

}  // namespace kavrin::ui
