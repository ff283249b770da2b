// The frame logic of the small windows and of Settings and About: each
// window object keeps its window's state, and its frame lets the state take
// the frame's input, acts at most once on what it reports (through the
// hub), closes its own window when it is done, and lays the window out.
// What they need of the hub is one record of functions, bound to the hub
// App by the program and to fakes by the tests.
//
// A window object is made by its runner's build step and used only by its
// window's task; the hub functions it calls may start work on tasks of
// their own, never waiting for the user.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ruvo/layout/layout.h"
#include "server/internal/appcheck/appcheck.h"
#include "server/internal/config/config.h"
#include "server/internal/screen/screen.h"
#include "server/internal/ui/config/about.h"
#include "server/internal/ui/config/displaypicker.h"
#include "server/internal/ui/config/notices.h"
#include "server/internal/ui/kit/registry.h"
#include "server/internal/ui/config/settings.h"
#include "server/internal/ui/kit/theme.h"
#include "server/internal/update/update.h"

namespace kavrin {

// The hub as the runners see it. Every slot is set by the program; a test
// sets those its windows use.
struct runnerHub {
  config::Manager* cfg = nullptr;

  // Settings.
  std::function<bool()> hasAutoStart;
  std::function<void()> toggleAutoStart, toggleSuppressNativeVKB, toggleUpdateCheck, toggleUpdateAutoApply;
  std::function<void(int)> setMaxConnections;
  std::function<void(ui::ThemeMode)> setThemeMode;
  std::function<ui::ThemeMode()> currentThemeMode;
  // The firewall need and port the hub recorded, and why the last grant did
  // not work (empty: it did, or none was tried).
  std::function<std::pair<int, int>()> firewall;
  std::function<std::string()> firewallFailure;
  // The name of the firewall in use, which can block devices ("ufw"); empty
  // when none is active. Asked once per opening of Settings and of the
  // firewall notice; must answer at once. Unset: the platform's firewall,
  // by its default name.
  std::function<std::string()> firewallName;
  // Whether this build has an update server to ask; unset: it has.
  std::function<bool()> updatesOffered;
  // Opens (or raises) a window of the kind with its runner.
  std::function<void(ui::WindowKind)> open;
  std::function<void()> invalidateSettings;
  std::function<void()> refreshConfigWindow;

  // Capture display. Both run the change on a task of their own.
  std::function<void(const std::string& displayID)> selectCaptureDisplay;
  std::function<void(const std::string& displayID)> changeCaptureDisplay;
  std::function<std::string(const std::vector<screen::Display>&)> capturedDisplayID;

  // Notices.
  std::function<void(int port)> grantFirewall;  // on a task of its own
  std::function<std::optional<appcheck::Finding>()> finding;
  std::function<void()> dismissFinding;
  std::function<void(const std::string& summary, const std::string& body)> sendNotice;

  // About.
  std::function<std::optional<update::Manifest>()> availableRelease;
  std::function<void()> startAboutCheck;  // on a task of its own
  std::function<base::Result<void>(const std::string& url)> openURL;
  std::function<std::string()> version;
};

// The Name of the display whose ID is `id`, else of the first primary
// display, else empty.
std::string captureDisplayName(const std::string& id, const std::vector<screen::Display>& displays);
// `id` when such a display is attached, else the first primary display's
// ID, else empty.
std::string currentCaptureDisplayID(const std::string& id, const std::vector<screen::Display>& displays);
// One option per display: its ID and its name, in the listing's order.
std::vector<ui::DisplayPickerOption> displayOptions(const std::vector<screen::Display>& displays);

// The data the Settings window is measured with before it opens: only the
// show flags of this platform.
// `firewall`: the firewall's name, empty when none is active (no row).
// `updates`: whether updates are offered (the Updates section).
ui::SettingsData settingsMeasureData(bool hasAutoStart, size_t displays,
                                     const std::string& firewall = ui::FirewallDefaultName,
                                     bool updates = true);

// Each window object: `close` closes its own window (performed from its
// frame); frame is the runtime's frame function.
class settingsWindow {
 public:
  settingsWindow(runnerHub& hub, std::vector<screen::Display> displays);
  ruvo::layout::Dimensions frame(const ruvo::layout::Context& gtx, const ui::Theme& th);
  // One frame's input handling and the data it shows.
  ui::SettingsData settingsFrame(const ruvo::layout::Context& gtx);
  ui::SettingsData data();
  ui::SettingsWindowState& state() { return st_; }

 private:
  runnerHub& hub_;
  std::vector<screen::Display> displays_;
  std::string firewallName_;
  bool updatesOffered_;
  ui::SettingsWindowState st_;
};

// How soon an About window without a release offer looks again.
inline constexpr base::Duration aboutReleaseLook = std::chrono::seconds(1);

class aboutWindow {
 public:
  explicit aboutWindow(runnerHub& hub);
  ruvo::layout::Dimensions frame(const ruvo::layout::Context& gtx, const ui::Theme& th);
  ui::AboutState& state() { return st_; }

 private:
  runnerHub& hub_;
  ui::AboutState st_;
};

// The three display pickers.
enum class pickerKind { capture, changeScreen, cosmic };

class displayPickerWindow {
 public:
  // `displays` are the attached displays (Capture Display) or those handed
  // to the runner (Change Screen); the COSMIC picker lists none.
  displayPickerWindow(runnerHub& hub, std::function<void()> close, pickerKind kind,
                      const std::vector<screen::Display>& displays);
  ruvo::layout::Dimensions frame(const ruvo::layout::Context& gtx, const ui::Theme& th);
  ui::DisplayPickerState& state() { return st_; }
  const std::string& current() const { return current_; }

 private:
  runnerHub& hub_;
  std::function<void()> close_;
  pickerKind kind_;
  std::string current_;
  ui::DisplayPickerState st_;
};

class firewallNoticeWindow {
 public:
  // `firewall`: the name of the firewall in use, which the notice names.
  firewallNoticeWindow(runnerHub& hub, std::function<void()> close, int need, int port,
                       const std::string& firewall = ui::FirewallDefaultName);
  ruvo::layout::Dimensions frame(const ruvo::layout::Context& gtx, const ui::Theme& th);
  bool acted() const { return acted_; }

 private:
  runnerHub& hub_;
  std::function<void()> close_;
  int need_, port_;
  ui::FirewallNoticeState st_;
  bool acted_ = false;
};

class appNoticeWindow {
 public:
  appNoticeWindow(runnerHub& hub, std::function<void()> close, appcheck::Finding finding);
  ruvo::layout::Dimensions frame(const ruvo::layout::Context& gtx, const ui::Theme& th);
  ui::AppNoticeState& state() { return st_; }
  bool acted() const { return acted_; }

 private:
  runnerHub& hub_;
  std::function<void()> close_;
  appcheck::Finding finding_;
  ui::AppNoticeState st_;
  bool acted_ = false;
};

}  // namespace kavrin
