// The stand-alone message window: a title, a message and OK, as a system
// message box. The shell shows it before or outside the normal window
// machinery (another instance already runs, the port is taken, the input
// backend failed) and, on Linux, for its notices.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ruvo/app/window.h"
#include "server/cmd/zemblar-server/seams.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin {

// Hooks for tests; the program leaves them empty.
struct dialogHooks {
  ruvo::app::Platform platform = ruvo::app::Platform::Default();
  // Called on the dialog's task once its first frame was handed over.
  std::function<void(ruvo::app::Window&)> shown;
};

// Shows the message window and returns when the user has closed it (OK or
// the window's close button), or once `closeOn` is ready; at once, logged,
// when it cannot show (no display, no thread for it). Not registered:
// several may be open at once.
void showDialog(const ui::Theme& theme, const std::string& title, const std::string& message,
                ui::Color textColor, const dialogHooks& hooks = {}, base::Waitable* closeOn = nullptr);

// The hub's blocking message window (HubEnv::showDialog): showDialog in a
// new theme of the request's look, its text in the colour it names.
std::function<void(const DialogRequest&)> dialogShower(dialogHooks hooks = {});

// Message windows that do not block the caller, each on a task of its own;
// a message that is already showing (same title and text) is raised
// instead of opened twice. Closing the set closes its windows and waits
// for their tasks.
class messageDialogs {
 public:
  // `theme` makes the look for a new window (the hub's current mode);
  // `owner`, when given, the window a new one opens centred on (none: it
  // opens centred on the screen).
  explicit messageDialogs(std::function<std::unique_ptr<ui::Theme>()> theme, dialogHooks hooks = {},
                          std::function<std::optional<ruvo::app::ViewEvent>()> owner = {});
  ~messageDialogs();
  messageDialogs(const messageDialogs&) = delete;
  messageDialogs& operator=(const messageDialogs&) = delete;

  // True when a new window was started, false when an open one was raised
  // or none could be started (no thread for its task, logged).
  // A heading, when given, shows above the message.
  bool show(const std::string& title, const std::string& message, ui::Color textColor,
            const std::string& heading = "");
  // How many are open.
  size_t open();

 private:
  void run(std::string key, std::shared_ptr<ruvo::app::Window> w, std::string title, std::string message,
           ui::Color textColor, std::string heading);

  std::function<std::unique_ptr<ui::Theme>()> theme_;
  dialogHooks hooks_;
  std::function<std::optional<ruvo::app::ViewEvent>()> owner_;
  std::mutex mu_;
  bool closing_ = false;                                               // guarded by mu_
  std::map<std::string, std::shared_ptr<ruvo::app::Window>> windows_;  // guarded by mu_
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the task's last act
  };
  std::vector<task> tasks_;  // guarded by mu_
};

// The way notices show on a platform without a system message box
// (notify::setShower): each notice as a window of `dialogs` titled with its
// summary, the summary again as its heading (a window manager may cut the
// title) above its body, in the primary text colour of the look `mode` gives
// when it opens. `dialogs` must outlive every notice (the program's lives as long
// as the process).
std::function<void(const std::string& summary, const std::string& body)> noticeShower(
    messageDialogs& dialogs, std::function<ui::ThemeMode()> mode);

}  // namespace kavrin
