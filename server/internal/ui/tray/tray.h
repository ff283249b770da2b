// Package tray: the program's icon in the desktop's notification area, with
// the menu "Open Configuration", a separator and "Quit" and the tooltip
// "kavrin Server". A left click on the icon opens the configuration too.
//
// On Windows it is a notification-area icon with its own hidden window and
// message loop; on Linux a StatusNotifierItem with a com.canonical.dbusmenu
// menu on the session bus, registered with the desktop's
// StatusNotifierWatcher (when there is none, that is logged, the tray keeps
// running and registers once a watcher appears). The icon shows only while
// the watcher also has a StatusNotifierHost, the panel that draws the icons.
// Whether the icon shows is reported to OnIcon as it changes.
//
// Run blocks its thread for the life of the tray; the callbacks run on the
// tray's thread and must return at once. Quit may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace kavrin::tray {

inline constexpr const char* kTooltip = "kavrin Server";
inline constexpr const char* kOpenLabel = "Open Configuration";
inline constexpr const char* kOpenTooltip = "Open the configuration window";
inline constexpr const char* kQuitLabel = "Quit";
inline constexpr const char* kQuitTooltip = "Quit kavrin Server";

struct Callbacks {
  // "Open Configuration" and a left click; may be empty.
  std::function<void()> OnOpenConfig;
  // "Quit", after which the tray ends; may be empty.
  std::function<void()> OnQuit;
  // Whether the desktop shows the icon, at every change: true once the
  // notification area took it (on Linux: the StatusNotifierWatcher took it
  // and has a host), false when it refused it or went away (on Linux also
  // while the watcher has no host). May be empty.
  std::function<void(bool shown)> OnIcon;
};

// Whether the desktop shows notification-area icons now (asked without a
// tray of one's own): on Windows always; on Linux when the session bus has
// a StatusNotifierWatcher with a host. Waits at most a few seconds.
bool IconsShow();
#if !defined(_WIN32)
// IconsShow on the bus at `address`.
bool iconsShowOn(const std::string& address);
#endif

class Tray {
 public:
  explicit Tray(Callbacks callbacks);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the icon and serves it until "Quit" is chosen or Quit is called;
  // an error when the icon cannot be shown at all (no session bus).
  base::Result<void> Run();
  // Ends Run; a second call does nothing.
  void Quit();

#if !defined(_WIN32)
  // Run on the bus at `address` instead of the session bus.
  base::Result<void> runOn(const std::string& address);
#endif

 private:
  struct impl;

#if !defined(_WIN32)
  base::Result<void> serve(const std::string& address);
#endif
  void openConfig();
  // Reports a change of whether the icon shows.
  void iconShown(bool shown);
  // The menu's "Quit": the callback, then the end of the tray.
  void chooseQuit();
  // The platform's part of Quit: wakes Run.
  void wake();

  Callbacks callbacks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;       // guarded by mu_
  int shown_ = -1;          // last reported: -1 none yet, 0 or 1; guarded by mu_
#if defined(_WIN32)
  void* window_ = nullptr;  // the tray's window while Run runs; guarded by mu_
#endif
  friend struct impl;
};

}  // namespace kavrin::tray
