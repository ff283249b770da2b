// What the hub uses of services that other packages bring (the network
// advertisement, the log-on entry, the desktop colour scheme, the
// single-instance claim, the tray and the windows). Each is a small contract
// here; an empty slot of HubEnv is a logged no-op, so the program starts,
// serves and stops the same with or without them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "server/internal/appcheck/appcheck.h"

namespace kavrin {

// The advertisement of one listening period.
class Advertisement {
 public:
  virtual ~Advertisement() = default;
  virtual base::Result<void> Advertise(const std::string& serverID, int port) = 0;
  virtual base::Result<void> Stop() = 0;
};

// The start-on-login entry.
class AutoStart {
 public:
  virtual ~AutoStart() = default;
  virtual base::Result<void> Enable() = 0;
  virtual base::Result<void> Disable() = 0;
  virtual bool IsEnabled() = 0;
  // Enabled, and the entry starts this very executable.
  virtual bool IsCurrent() = 0;
};

enum Scheme : uint8_t { SchemeUnknown = 0, SchemeLight = 1, SchemeDark = 2 };

// The desktop's colour scheme, watched until Close.
class SchemeDetector {
 public:
  virtual ~SchemeDetector() = default;
  virtual base::Result<void> Close() = 0;
  virtual kavrin::Scheme Scheme() = 0;
  // Sets the one callback run (on the detector's own task) after each change.
  virtual void Watch(std::function<void(kavrin::Scheme)> onChange) = 0;
};

// The process's single-instance claim, held from start-up to the exit.
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
  // Later starts are answered "quitting" from now on.
  virtual void Quitting() = 0;
  virtual void Release() = 0;
};

struct ClaimResult {
  // False: another instance was asked to show its window (or the user was
  // told it runs); this start ends with code 0.
  bool proceed = true;
  std::unique_ptr<InstanceClaim> claim;  // none: no guard could be made
  // What later starts ask for ("show"), read by the later-start task.
  std::shared_ptr<base::Chan<std::string>> laterStarts;
};

enum ThemeMode : uint8_t { ThemeLight = 0, ThemeDark = 1, ThemeSystem = 2 };

// Trimmed and lower-cased: "light" and "system" name their modes, anything
// else (also "dark" and the empty text) is dark.
ThemeMode ParseThemeMode(std::string_view text);
// "light", "dark", "system".
std::string_view ThemeModeName(ThemeMode m);

// What the tray reports.
struct TrayCallbacks {
  std::function<void()> OnOpenConfig;
  std::function<void()> OnQuit;
  // Whether the desktop shows the icon now; called on every change (the
  // panel's host may come, go and come back), and with false when the tray
  // cannot run at all. Must return at once.
  std::function<void(bool shown)> OnIcon;
};

// Which colour of its look a message window's text takes.
enum class DialogText : uint8_t { Primary, Danger };

// A blocking message window: its look (light or dark), the colour of its
// text, its title and its message.
struct DialogRequest {
  ThemeMode look = ThemeDark;
  DialogText text = DialogText::Primary;
  std::string title;
  std::string message;
  // When this becomes ready (the program is asked to stop), the window
  // closes as if the user had closed it. None: only the user closes it.
  base::Waitable* closeOn = nullptr;
};

// The needs of the firewall check: nothing, create rules, replace them, or
// cannot tell (the rules cannot be read without administrator rights, or the
// firewall did not answer).
enum FirewallNeed : int { NeedNothing = 0, NeedCreate = 1, NeedReplace = 2, NeedUnknown = 3 };
std::string_view FirewallNeedName(int need);

// The hub's outside services and window actions. Tests replace any slot.
struct HubEnv {
  // A notice that never blocks the caller. Empty: the notice is logged.
  std::function<void(const std::string& summary, const std::string& body)> sendNotice;
  // A message window that blocks the calling task until the user closes it.
  // Empty: it is logged and counts as closed at once.
  std::function<void(const DialogRequest&)> showDialog;

  // A new advertisement for each listening period. Empty: none is made.
  std::function<std::unique_ptr<Advertisement>()> newDisc;
  // The colour-scheme detector, made once at start-up. Empty: no scheme is
  // known and none is watched.
  std::function<std::unique_ptr<SchemeDetector>()> newDetector;
  // The start-on-login entry. Empty: there is nothing to bring in line.
  std::shared_ptr<AutoStart> autostart;

  // The firewall: the need for the port, and writing the rules. Empty: the
  // port needs nothing.
  std::function<base::Result<int>(int port)> ensureFirewallRules;
  std::function<base::Result<void>(int port)> grantFirewall;

  // The tray, started on a task of its own. Empty: no tray.
  std::function<void(TrayCallbacks)> startTray;
  // Opens (or raises) the main window; `firstFrame` runs once its first
  // frame was handed over or it closed before any. Empty: no window, and
  // `firstFrame` runs at once.
  std::function<void(std::function<void()> firstFrame)> openConfigWindow;
  // The firewall notice window for need and port (on a task of its own).
  std::function<void(int need, int port)> runFirewallNotice;
  // Opens a drawing application's settings file. Empty: the file itself.
  appcheck::Opener appSettingsOpener;
  // The application-compatibility window for a finding.
  std::function<void(const appcheck::Finding&)> openAppNotice;
  // Redraw requests: the main window, every registered window, the Settings
  // and the Input Testing windows (the last for a device's input, drawn at
  // input's pace).
  std::function<void()> refreshConfigWindow;
  std::function<void()> invalidateAll;
  std::function<void()> invalidateSettings;
  std::function<void()> invalidateTesting;

  // The Input Testing window's models.
  std::function<void(uint16_t code, bool pressed)> keyEvent;
  std::function<void(const std::string& deviceID, const std::string& name)> registerController;
  std::function<void(const std::string& deviceID, uint8_t axis, int16_t value)> axisEvent;
  std::function<void(const std::string& deviceID, uint8_t button, bool pressed)> buttonEvent;

  // Answers later starts until quit closes; `show` opens the main window.
  std::function<void(std::shared_ptr<base::Chan<std::string>> requests, base::Chan<bool>& quit,
                     std::function<void()> show)>
      answerLaterStarts;
  // The update check of the given reason; runs on a task of its own.
  // Empty: the hub's own update flow.
  std::function<void(const std::string& reason, std::stop_token)> checkForUpdate;
};

}  // namespace kavrin
