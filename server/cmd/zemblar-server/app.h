// The hub: one per process. It owns the configuration store's use, the input
// backend, the device server and its listening, the advertisement of each
// listening period, the screen capture and the theme mode; it answers the
// device server's events, tells the user about trouble once, and shuts
// everything down in order.
//
// `mu_` (the hub lock) guards the listening flag, the advertisement, the
// theme fields and the firewall state; it is held only for field access,
// never across a call into the device server, a capture backend, the
// advertisement, the store or a window. The one call made under it is the
// colour-scheme detector's Scheme, once at start-up. `listenMu_` is held
// across a whole change of listening (on or off, with its advertisement), so
// that a press of the power button that comes while the last one is still
// taking effect waits for it: a stop in the middle of a start would withdraw
// and free the advertisement while the start is still publishing it.
//
// Handlers run on the server's tasks (a device's connection task, the
// foreground-window watcher, or whichever task tears a device down); none
// waits for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/threadset.h"
#include "server/cmd/zemblar-server/capture.h"
#include "server/cmd/zemblar-server/seams.h"
#include "server/cmd/zemblar-server/updates.h"
#include "server/internal/appcheck/appcheck.h"
#include "server/internal/config/config.h"
#include "server/internal/input/input.h"
#include "server/internal/server/server.h"
#include "server/internal/window/window.h"

namespace kavrin {

inline constexpr base::Duration startupCheckDelay = std::chrono::seconds(30);
inline constexpr base::Duration updateCheckTimeout = std::chrono::seconds(60);

// The application-compatibility notice: told once per application in a run.
class appNotice {
 public:
  // Replaced at start-up by one whose suppression hook reads the store.
  std::unique_ptr<appcheck::Checker> checker = std::make_unique<appcheck::Checker>();
  // Inspects the foreground application; true when it is newly told.
  bool observe(const window::Info& info, const std::function<void(std::string, std::string)>& notify);
  std::optional<appcheck::Finding> finding();
  void dismiss();

 private:
  std::mutex mu_;
  std::optional<appcheck::Finding> current_;  // guarded by mu_
  std::set<std::string> notified_;            // guarded by mu_
};

// The program whose higher-rights window discards injected input: told once
// per program name.
class inputBlockedNotice {
 public:
  void report(const std::string& program, const std::function<void(std::string, std::string)>& notify);

 private:
  std::mutex mu_;
  std::set<std::string> seen_;  // guarded by mu_
};

// The pen not going out as a tablet: told once per run.
class penDegradedNotice {
 public:
  void report(input::Backend* b, const std::function<void(std::string, std::string)>& notify);

 private:
  base::Once once_;
};

// Text that could not be typed: told once per run.
class textFailureNotice {
 public:
  void report(const std::string& text, const base::Error& err,
              const std::function<void(std::string, std::string)>& notify);

 private:
  base::Once once_;
};

// The notice texts of the pen support (they name the platform's remedy).
struct NoticeText {
  std::string summary;
  std::string body;
};
NoticeText penSupportNotice(input::PenSupport support);
#ifndef _WIN32
// The one command that gives the user the pen's devices: the executable
// `exe` with "--provision --vmulti", quoted for a shell where it must be.
std::string penAccessCommand(std::string_view exe);
#endif

// Holds work back until the start window has shown (or was never opened).
class startWindowGate {
 public:
  void after(std::function<void()> fn);
  void release();

 private:
  std::mutex mu_;
  bool released_ = false;                       // guarded by mu_
  std::vector<std::function<void()>> waiting_;  // guarded by mu_
};

// The firewall check's finding, read by the Settings window, and why the
// last grant did not work (empty when it did, or none was tried).
class firewallState {
 public:
  void set(int need, int port, std::string failure = {});
  std::pair<int, int> get();
  std::string failure();

 private:
  std::mutex mu_;
  int need_ = NeedNothing;  // guarded by mu_
  int port_ = 0;            // guarded by mu_
  std::string failure_;     // guarded by mu_
};

// What a person is told of a grant that failed: a notice's body, and the
// short reason the Settings row gives ("the administrator prompt was
// dismissed").
struct firewallFailure {
  std::string reason;
  std::string body;
};
firewallFailure describeFirewallFailure(const base::Error& err);

inline constexpr base::Duration trayAnswerWait = std::chrono::seconds(5);

// Shows the blocking message window of `env`, or logs it when there is none.
void showDialog(const HubEnv& env, const DialogRequest& d);

// The look the already-running message takes before any hub exists: the
// theme mode saved in `configDir`, with "system" read once from a new
// detector (dark when the desktop says dark, else light).
ThemeMode savedTheme(const std::string& configDir,
                     const std::function<std::unique_ptr<SchemeDetector>()>& newDetector);

// "create:4444": the situation the user was asked about.
std::string firewallAskKey(int need, int port);

class App {
 public:
  // Empty server and settings slots of `env` are bound to `srv` and `cfg`.
  explicit App(config::Manager& cfg, CaptureEnv env = {}, HubEnv hub = {});
  // Stops listening and closes the server before the capture goes: the
  // server's teardown of its devices calls the disconnect handler. Then
  // waits for the hub's own short tasks.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The device server's callbacks, bound to this hub.
  server::EventCallbacks eventCallbacks();
  // `env` with its empty server and settings slots bound to `app` (used
  // only once the hub runs).
  static CaptureEnv bind(App* app, CaptureEnv env);

  // ---- Event handlers ----
  void onDeviceConnected(const std::string& deviceID);
  void onDeviceDisconnected(const std::string& deviceID);
  void onLatencyUpdate(const std::string& deviceID, uint32_t rttUS);
  void onModeSwitch(const std::string& deviceID, uint8_t mode);
  void onPenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tiltX, int16_t tiltY,
                  uint16_t rotation);
  void onKeyInput(uint16_t keycode, bool pressed);
  void onGamepadAxis(const std::string& deviceID, uint8_t axis, int16_t value);
  void onGamepadButton(const std::string& deviceID, uint8_t button, bool pressed);
  void onActiveWindow(const window::Info& info);
  void registerGamepadController(const std::string& deviceID);

  // ---- Listening, quit and shutdown ----
  void startListening(int port, std::function<void(int port, const base::Error&)> onFail = nullptr);
  void stopListening();
  void toggleServer();
  bool serverRunning();
  void exitAfterListenFailure(int port, const base::Error& err);
  void requestQuit();
  void shutdown();

  // ---- Start-up duties ----
  void checkFirewall(int port);
  void grantFirewall(int port);
  void openStartWindow(bool open);
  void openConfigWindow();
  void reconcileAutoStart(bool wantEnabled);
  void watchSystemTheme();
  // Waits for quit or startupCheckDelay, then runs the update check; a
  // check the system has no thread for is skipped (logged).
  void startDelayedUpdateCheck();

  // ---- Settings toggles and theme ----
  void toggleAutoStart();
  void setMaxConnections(int n);
  void toggleUpdateCheck();
  void toggleUpdateAutoApply();
  void setThemeMode(ThemeMode mode);
  ThemeMode currentThemeMode();
  ThemeMode effectiveThemeMode();
  void applyTheme();

  void sendNotice(const std::string& summary, const std::string& body);

  // ---- The tray icon ----
  // What the tray reports: the desktop shows its icon now, or not.
  void trayIcon(bool shown);
  // No icon shows: closing the main window ends the program.
  bool noTray();
  // Waits (up to trayAnswerWait) for the tray's first report; true when an
  // icon shows by then.
  bool trayShowsIcon();

  config::Manager& cfg;
  // Shared with the device server; closed last at shutdown.
  std::shared_ptr<input::Backend> backend;
  // Set once, right after the server is made and before it listens.
  std::unique_ptr<server::Server> srv;
  // Declared after srv: its tasks call into the server, so it goes first.
  ScreenCapture capture;

  // Closed once by requestQuit; never written.
  base::Chan<bool> quit{1};
  // Ready once the operating system asked the program to stop; it closes
  // the message of a port that cannot be opened. None: nothing closes it.
  base::Waitable* stopRequests = nullptr;

  textFailureNotice textFailure;
  inputBlockedNotice inputBlocked;
  penDegradedNotice penDegraded;
  appNotice appNotices;
  startWindowGate startWindow;
  firewallState fwState;
  // The update flow: checks, the update bar's data, Update Now.
  updateState updates;

 private:
  // startListening's steps, under listenMu_: the start's error, if any.
  base::Result<void> startListeningInTurn(int port);
  void refreshConfigWindow();
  void invalidateSettings();
  void invalidateTesting();
  // Runs `task` on a thread of its own, waited for by the destructor.
  void spawn(std::function<void()> task);

  HubEnv env_;
  base::Clock& clock_;
  std::function<void(std::string, std::string)> notify_;

  // Held by startListening and stopListening from their first step to their
  // last; never taken under mu_.
  std::mutex listenMu_;
  std::mutex mu_;
  std::unique_ptr<Advertisement> disc_;  // guarded by mu_
  bool serverRunning_ = false;           // guarded by mu_
  ThemeMode themeMode_ = ThemeDark;      // guarded by mu_
  bool sysDark_ = false;                 // guarded by mu_
  bool trayReported_ = false;            // guarded by mu_
  bool trayShown_ = false;               // guarded by mu_
  // Closed at the tray's first report.
  base::Chan<bool> trayAnswered_{1};
  std::unique_ptr<SchemeDetector> sysTheme_;  // set once at start-up

  base::Once quitOnce_;
  std::jthread updateCheck_;
  base::WaitGroup tasks_;
  base::ThreadSet threads_;  // the threads of tasks_
};

}  // namespace kavrin
