// The hub's update flow: when to check, what was found, telling the user,
// the main window's update bar, and installing automatically or on Update
// Now (through the update package's download and hand-off).
//
// `mu_` guards only the newest manifest of the run and the flags told,
// running, installing and failed; it is held for field access only, never
// across a check, a download, a notice, a redraw request or a settings
// write. Checks run on the start-up timer's task or the About window's
// task, updateNow on a task of its own, updateBar and available on window
// tasks.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "server/internal/config/config.h"
#include "server/internal/update/update.h"

namespace kavrin {

// Least spacing of automatic checks.
inline constexpr base::Duration checkInterval = std::chrono::hours(24);
// Limit of an install: its check, download and hand-off.
inline constexpr base::Duration updateInstallTimeout = std::chrono::minutes(10);

// The update bar's model, rebuilt for every frame of the main window.
struct UpdateBar {
  std::string HowTo;  // empty: no bar
  bool CanInstall = false;
  bool Installing = false;

  bool operator==(const UpdateBar&) const = default;
};

// "To update, download the setup of the new version from <web site> and
// run it. ..." (on Linux its installer; without a web site in the build,
// from where this version came).
const std::string& localUpdateHowTo();

// The notice body of an available update.
std::string updateAvailableBody(const update::Manifest& m, const std::string& running);

// What the flow uses of the hub.
struct UpdateHooks {
  config::Manager* cfg = nullptr;
  base::Clock* clock = &base::Clock::Real();
  // The shell's notice.
  std::function<void(const std::string& title, const std::string& body)> sendNotice;
  std::function<void()> refreshConfigWindow;
  std::function<void()> requestQuit;
  // The number of connected devices.
  std::function<size_t()> connectedDevices;
};

class updateState {
 public:
  // Replaceable seams; empty in the program, where the defaults apply.
  // How manifests are fetched (default: a new update::Default checker each time).
  std::function<base::Result<update::Manifest>(std::stop_token)> checker;
  // Whether there is an update server to ask (default: update::Offered);
  // asked only without a `checker`.
  std::function<bool()> offered;
  // How notices are shown (default: the shell's notice).
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Replaces the download and hand-off.
  std::function<base::Result<void>(std::stop_token, const update::Manifest&)> install;
  // Replaces the connected-device test.
  std::function<bool()> busy;

  // Set once, before any check.
  void bind(UpdateHooks hooks);
  // The running program's version; "dev" until set.
  void setRunning(std::string version);

  // The newest manifest of this run found newer than the running version.
  std::optional<update::Manifest> available();
  // The update-available notice.
  void announce(const update::Manifest& m);

  // ---- The hub's operations ----

  // An automatic check (reason "startup" or "about window"), bounded by `st`.
  void checkForUpdate(std::stop_token st, const std::string& reason);
  // The automatic install; true when the program was handed off.
  bool installUpdate(const update::Manifest& m);
  // Downloads and hands off, within `st`.
  base::Result<void> applyUpdate(std::stop_token st, const update::Manifest& m);
  // The user's install (the bar's Update Now), run on a task of its own.
  void updateNow();
  // Checks and installs whatever the settings say; true when handed off.
  base::Result<bool> installNow(std::stop_token st);
  // Tells the user, and quits.
  void finishInstall(const update::Manifest& m);
  // Whether a device is connected.
  bool isBusy();
  UpdateBar updateBar();

  // Ends a download or hand-off under way and keeps new ones from starting
  // (the shutdown).
  void stop() { stop_.request_stop(); }

 private:
  // Whether there is an update server to ask (or a checker standing in).
  bool serverKnown();
  base::Result<update::Manifest> check(std::stop_token st);
  void recordCheck();
  void recordVersion(const std::string& version);
  void show(const std::string& title, const std::string& body);
  // Runs `fn` with a stop token that ends at updateInstallTimeout or at stop.
  template <typename F>
  auto withInstallLimit(F fn);

  UpdateHooks h_;
  std::string running_ = "dev";
  std::stop_source stop_;

  std::mutex mu_;
  std::optional<update::Manifest> latest_;  // guarded by mu_
  bool told_ = false;                       // guarded by mu_
  bool running_check_ = false;              // guarded by mu_
  bool installing_ = false;                 // guarded by mu_
  bool failed_ = false;                     // guarded by mu_
};

}  // namespace kavrin
