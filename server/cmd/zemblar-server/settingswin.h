// The runners of the Settings and About windows, the three display pickers
// and the firewall and application notices over the window runtime: each
// describes its window (kind, title, size, flags; the notices and Settings
// measured before they open) and hands the runtime a body over its window
// object (runners.h). Opening a kind that is open raises it instead.
//
// open* may be called from any task and never wait for a window; run* run
// one window to its end on the calling task. The hub actions that can take
// time (a display change, the firewall grant, the About window's update
// check) run on tasks of this object, joined when it goes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/threadset.h"
#include "server/cmd/zemblar-server/runners.h"
#include "server/cmd/zemblar-server/windows.h"
#include "server/internal/screen/screen.h"

namespace kavrin {

class App;

class settingsWindows {
 public:
  // `hub.open` is bound here to this object's runners; the other slots are
  // the caller's.
  settingsWindows(runnerHub hub, windowRuntime& rt);
  ~settingsWindows();
  settingsWindows(const settingsWindows&) = delete;
  settingsWindows& operator=(const settingsWindows&) = delete;

  void openSettingsWindow();
  void openAboutWindow();
  void openCaptureDisplayPicker();
  void openCosmicDisplayPicker();
  // Opens nothing when no firewall rule is missing.
  void openFirewallNotice();
  // Opens nothing without a current finding.
  void openAppNotice();
  // The Change Screen picker over `displays`; a confirmed other display goes
  // to `change` on a task of its own.
  void openChangeScreenPicker(std::vector<screen::Display> displays,
                              std::function<void(const std::string&)> change);

  void runSettingsWindow();
  void runAboutWindow();
  void runCaptureDisplayPicker();
  void runCosmicDisplayPicker();
  void runFirewallNotice();
  void runAppNoticeWindow();
  void runChangeScreenPicker(std::vector<screen::Display> displays,
                             std::function<void(const std::string&)> change);

  // The attached displays; replaced by tests.
  std::function<std::vector<screen::Display>()> displays = screen::Displays;

  runnerHub& hub() { return hub_; }

 private:
  void open(ui::WindowKind kind);

  runnerHub hub_;
  windowRuntime& rt_;
};

// Runs `task` on a thread of its own; the threads are joined when the set
// goes (finished ones as new ones start), and a task spawned while it goes
// does not start.
class taskSet {
 public:
  ~taskSet();
  // False when the task does not start: the set is going, or the system
  // could make no thread for it (logged).
  bool spawn(std::function<void()> task);

 private:
  std::mutex mu_;
  bool closing_ = false;  // guarded by mu_
  base::ThreadSet threads_;
};

// The firewall in use as last found. Finding it may run a tool for seconds,
// so it runs on a task of `tasks`, never on the asking (window) thread:
// ask() answers at once with the last finding (empty while none is known,
// and when no firewall is active) and starts a fresh finding unless one
// runs, for the next ask. Kept in a shared_ptr (its tasks hold it).
class firewallFinder : public std::enable_shared_from_this<firewallFinder> {
 public:
  explicit firewallFinder(std::function<std::string()> find) : find_(std::move(find)) {}
  std::string ask(taskSet& tasks);
  // Starts a finding unless one runs; the program starts one at once.
  void refresh(taskSet& tasks);

 private:
  std::function<std::string()> find_;
  std::mutex mu_;
  std::string last_;      // guarded by mu_
  bool running_ = false;  // guarded by mu_
};

// What the main window opens of these windows.
struct settingsOpeners {
  std::function<void()> settings, about;
  // The Change Screen picker over `displays`; the outcome of a change goes
  // to `toast` (its text, and whether it is an error) in the main window.
  std::function<void(std::vector<screen::Display> displays,
                     std::function<void(const std::string& text, bool isError)> toast)>
      changeScreen;
};

struct RunEnv;
struct Program;

// Wires these windows into the program: the firewall question and the
// application notice that the hub raises go to their runners, and the
// openers are handed back for the main window. The windows reach the hub
// through p.app once run() has made it; everything made lives until the
// process exits.
settingsOpeners installSettingsWindows(RunEnv& env, Program& p, windowRuntime& rt);

// The runners' hub over the program's App (asked for at each use); the
// slow actions run on `tasks`. `hasAutoStart`: the program has a log-on
// entry to manage. `firewall`: the finder Settings asks (none: one of its
// own over the real firewall).
runnerHub appRunnerHub(std::function<App&()> app, bool hasAutoStart, taskSet& tasks,
                       std::shared_ptr<firewallFinder> finder = nullptr);

}  // namespace kavrin
