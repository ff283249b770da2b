// The runners of the Settings and About windows, the display pickers and the notices.
#include "server/cmd/zemblar-server/settingswin.h"

#include "base/clock.h"
#include "base/log.h"
#include "ruvo/io/system/system.h"
#include "server/cmd/zemblar-server/app.h"
#include "server/cmd/zemblar-server/run.h"
#include "server/internal/browser/browser.h"
#include "server/internal/firewall/firewall.h"
#include "server/internal/update/update.h"

namespace kavrin {

namespace log = base::log;

namespace {

// Each picker opens at this size, which is also its least.
windowSize pickerSize() {
  return growableSize(ui::DisplayPickerWidth, ui::DisplayPickerHeight, ui::DisplayPickerHeight);
}

// The result holds a reference to the window, so it may be called only while that window exists. A
// failed close request is ignored.
std::function<void()> closer(ruvo::app::Window& w) {
  return [&w] { (void)w.Perform(ruvo::system::ActionClose); };
}

// A body over a window object kept alive by the body's functions.
template <typename W>
windowBody bodyOf(std::shared_ptr<W> win) {
  // The frame function shares ownership of the window object, so the object lives as long as the
  // returned body or any copy of that function.
  windowBody b;
  b.frame = [win](ruvo::layout::Context gtx, const ui::Theme& th) { return win->frame(gtx, th); };
  return b;
}

}  // namespace

// The stored open function captures this, and copies of hub_ made later carry it along. The object
// must therefore stay at one address and outlive the windows it runs. The fallback for
// invalidateSettings is set only when the caller left that slot empty, and it needs rt to stay
// alive.
settingsWindows::settingsWindows(runnerHub hub, windowRuntime& rt) : hub_(std::move(hub)), rt_(rt) {
  hub_.open = [this](ui::WindowKind k) { open(k); };
  if (!hub_.invalidateSettings) hub_.invalidateSettings = [&rt] { rt.invalidateSettings(); };
}

settingsWindows::~settingsWindows() = default;

void settingsWindows::open(ui::WindowKind kind) {
  switch (kind) {
    case ui::WindowSettings:
      return openSettingsWindow();
    case ui::WindowAbout:
      return openAboutWindow();
    case ui::WindowCaptureDisplayPicker:
      return openCaptureDisplayPicker();
    case ui::WindowCosmicDisplayPicker:
      return openCosmicDisplayPicker();
    case ui::WindowFirewall:
      return openFirewallNotice();
    case ui::WindowAppNotice:
      return openAppNotice();
    default:
      // WindowChangeScreen ends here too, because its picker needs a display list and a callback
      // that a bare kind cannot carry. It is opened through openChangeScreenPicker instead.
      log::Warn("no runner for this window kind here", {{"kind", int(kind)}});
  }
}

void settingsWindows::openSettingsWindow() {
  rt_.openWindow(ui::WindowSettings, [this] { runSettingsWindow(); });
}
void settingsWindows::openAboutWindow() {
  rt_.openWindow(ui::WindowAbout, [this] { runAboutWindow(); });
}
void settingsWindows::openCaptureDisplayPicker() {
  rt_.openWindow(ui::WindowCaptureDisplayPicker, [this] { runCaptureDisplayPicker(); });
}
void settingsWindows::openCosmicDisplayPicker() {
  rt_.openWindow(ui::WindowCosmicDisplayPicker, [this] { runCosmicDisplayPicker(); });
}
void settingsWindows::openFirewallNotice() {
  rt_.openWindow(ui::WindowFirewall, [this] { runFirewallNotice(); });
}
void settingsWindows::openAppNotice() {
  rt_.openWindow(ui::WindowAppNotice, [this] { runAppNoticeWindow(); });
}
void settingsWindows::openChangeScreenPicker(std::vector<screen::Display> displays,
                                             std::function<void(const std::string&)> change) {
  // The list and the callback move into the runner's closure, so the caller's own variables may go
  // once this returns. The closure is not mutable, so the runner hands on copies and keeps its
  // own.
  rt_.openWindow(ui::WindowChangeScreen, [this, displays = std::move(displays), change = std::move(change)] {
    runChangeScreenPicker(displays, change);
  });
}

void settingsWindows::runSettingsWindow() {
  const bool hasAutoStart = hub_.hasAutoStart && hub_.hasAutoStart();
  // The window is measured and built with what it will show for its whole
  // life: the displays and the firewall as they are now.
  runnerHub hub = hub_;
  const std::string firewallName = hub.firewallName ? hub.firewallName() : ui::FirewallDefaultName;
  // Asking the hub again could give another name once a lookup ends, and the height measured below
  // would no longer match the text. The fixed answer replaces the function in this window's copy
  // of the hub, and hub_ keeps the live one.
  hub.firewallName = [firewallName] { return firewallName; };
  // A hub without this function counts as offering updates, unlike hasAutoStart above, where a
  // missing function means no.
  const bool updates = !hub.updatesOffered || hub.updatesOffered();
  hub.updatesOffered = [updates] { return updates; };
  const float h = float(ui::SettingsWindowMinHeight(
      settingsMeasureData(hasAutoStart, displays().size(), firewallName, updates)));
  windowSpec spec{ui::WindowSettings, "Settings", growableSize(ui::SettingsWindowWidth, h, h), true, false};
  // The builder takes hub by reference and moves it away, so it must run at most once, and before
  // this method returns.
  rt_.runWindow(spec, [this, &hub](ruvo::app::Window&) {
    // The window is built on a hub owned by holder, not on the local one. The frame function keeps
    // both holder and win, so a reference to the hub inside the window stays valid for as long as
    // frames are drawn.
    auto holder = std::make_shared<runnerHub>(std::move(hub));
    auto win = std::make_shared<settingsWindow>(*holder, displays());
    windowBody b;
    b.frame = [holder, win](ruvo::layout::Context gtx, const ui::Theme& th) { return win->frame(gtx, th); };
    return b;
  });
}

void settingsWindows::runAboutWindow() {
  windowSpec spec{ui::WindowAbout, "About kavrin",
                  growableSize(ui::AboutWindowWidth, ui::AboutWindowHeight, ui::AboutWindowHeight), false,
                  false, ui::WindowConfig};
  // This window changes nothing in the hub, so it works on hub_ itself and needs no copy of its
  // own as the Settings window does.
  rt_.runWindow(spec, [this](ruvo::app::Window&) { return bodyOf(std::make_shared<aboutWindow>(hub_)); });
}

void settingsWindows::runCaptureDisplayPicker() {
  windowSpec spec{ui::WindowCaptureDisplayPicker, "Capture Display", pickerSize(), true, false,
                  ui::WindowSettings};
  rt_.runWindow(spec, [this](ruvo::app::Window& w) {
    return bodyOf(std::make_shared<displayPickerWindow>(hub_, closer(w), pickerKind::capture, displays()));
  });
}

void settingsWindows::runCosmicDisplayPicker() {
  windowSpec spec{ui::WindowCosmicDisplayPicker, "COSMIC Display Mapping",
                  growableSize(ui::CosmicDisplayPickerWidth, ui::CosmicDisplayPickerHeight,
                               ui::CosmicDisplayPickerHeight),
                  true, false, ui::WindowSettings};
  rt_.runWindow(spec, [this](ruvo::app::Window& w) {
    return bodyOf(std::make_shared<displayPickerWindow>(hub_, closer(w), pickerKind::cosmic,
                                                        std::vector<screen::Display>{}));
  });
}

void settingsWindows::runChangeScreenPicker(std::vector<screen::Display> displays,
                                            std::function<void(const std::string&)> change) {
  // Opened from the main window's screen-share button.
  windowSpec spec{ui::WindowChangeScreen, "Change Screen", pickerSize(), true, false, ui::WindowConfig};
  rt_.runWindow(spec, [this, &displays, &change](ruvo::app::Window& w) {
    // This window's choice goes to the main window that asked.
    runnerHub hub = hub_;
    // Set on the copy, because hub_ serves the other windows as well and their choices must not
    // reach this caller's callback.
    hub.changeCaptureDisplay = change;
    auto holder = std::make_shared<runnerHub>(std::move(hub));
    auto win = std::make_shared<displayPickerWindow>(*holder, closer(w), pickerKind::changeScreen, displays);
    windowBody b;
    b.frame = [holder, win](ruvo::layout::Context gtx, const ui::Theme& th) { return win->frame(gtx, th); };
    return b;
  });
}

void settingsWindows::runFirewallNotice() {
  // The situation as it is now; the notice keeps this copy while it is open.
  const auto [need, port] = hub_.firewall ? hub_.firewall() : std::make_pair(0, 0);
  // The need may have gone between the request and this run, and a hub without a firewall function
  // also yields 0. In both cases no window is made.
  if (need == 0) return;
  std::string name = hub_.firewallName ? hub_.firewallName() : std::string();
  // The name can be empty while the first lookup is still running, because firewallFinder::ask
  // answers without waiting. The height is measured with the same name the window then shows.
  if (name.empty()) name = ui::FirewallDefaultName;
  const float h = float(ui::FirewallNoticeHeight(ui::firewallNeedUI(need), name));
  windowSpec spec{ui::WindowFirewall, "kavrin", growableSize(ui::FirewallDialogWidth, h, h), true, false};
  rt_.runWindow(spec, [this, need, port, &name](ruvo::app::Window& w) {
    return bodyOf(std::make_shared<firewallNoticeWindow>(hub_, closer(w), need, port, name));
  });
}

void settingsWindows::runAppNoticeWindow() {
  std::optional<appcheck::Finding> f = hub_.finding ? hub_.finding() : std::nullopt;
  // The finding is read when the runner starts, not when the window was asked for, so one
  // dismissed in between opens nothing.
  if (!f) return;
  const float h = float(ui::AppNoticeHeight(f->App, f->Remedy));
  windowSpec spec{ui::WindowAppNotice, "kavrin", growableSize(ui::AppNoticeDialogWidth, h, h), true, false};
  rt_.runWindow(spec, [this, &f](ruvo::app::Window& w) {
    return bodyOf(std::make_shared<appNoticeWindow>(hub_, closer(w), *f));
  });
}

// ---- Tasks ----

taskSet::~taskSet() {
  {
    // The lock is dropped before the join. A running task that calls spawn meanwhile can then take
    // mu_ and gets false, where holding the lock would leave both sides waiting for each other.
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  threads_.JoinAll();
}

// Returns false when the set is closing or no thread could be started, and the task then does not
// run. Checking and starting under one lock means no thread can be added after the destructor has
// set closing_.
bool taskSet::spawn(std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (closing_) return false;
  return threads_.TryStart(std::move(task));  // joins the finished ones first
}

// ---- The firewall in use ----

std::string firewallFinder::ask(taskSet& tasks) {
  // Answers with the result of the last finished lookup and starts a new one, so the caller does
  // not wait for the firewall query. For example, an ask before any lookup has ended returns the
  // initial value, and an ask after it has ended returns what it found. The block ends before
  // refresh, which locks mu_ itself.
  std::string last;
  {
    std::lock_guard lk(mu_);
    last = last_;
  }
  refresh(tasks);
  return last;
}

void firewallFinder::refresh(taskSet& tasks) {
  {
    std::lock_guard lk(mu_);
    // One lookup runs at a time; a request made meanwhile is dropped, not queued.
    if (running_) return;
    running_ = true;
  }
  // The task shares ownership of the finder, so the finder must be held by a shared_ptr. find_
  // runs without the lock so that ask is not held up by it. The result and the cleared flag are
  // written under one lock, so whoever sees running_ false also sees the new name.
  const bool started = tasks.spawn([self = shared_from_this()] {
    std::string found = self->find_();
    std::lock_guard lk(self->mu_);
    self->last_ = std::move(found);
    self->running_ = false;
  });
  // A finding that never ran is not waited for: the next ask starts one.
  if (!started) {
    std::lock_guard lk(mu_);
    running_ = false;
  }
}

// ---- The program's wiring ----

namespace {

// Made at the first opening, when the hub exists.
struct installedWindows {
  // The pointers and hasAutoStart must be set before the first get, which reads them once to build
  // the windows.
  Program* p = nullptr;
  windowRuntime* rt = nullptr;
  bool hasAutoStart = false;
  std::shared_ptr<firewallFinder> fwFinder = std::make_shared<firewallFinder>(firewall::InUse);
  taskSet tasks;  // after the finder: its tasks end before it goes
  std::once_flag once;
  std::unique_ptr<settingsWindows> wins;

  // Openers may be called from different tasks, and call_once lets one of them build while the
  // others wait. p->app must exist by then, because appRunnerHub takes the address of its
  // configuration at once.
  settingsWindows& get() {
    std::call_once(once, [this] {
      wins = std::make_unique<settingsWindows>(
          appRunnerHub([p = p]() -> App& { return *p->app; }, hasAutoStart, tasks, fwFinder), *rt);
    });
    return *wins;
  }
};

}  // namespace

settingsOpeners installSettingsWindows(RunEnv& env, Program& p, windowRuntime& rt) {
  // Never destroyed: window tasks may still run while the process exits.
  installedWindows& w = *new installedWindows;
  w.p = &p;
  w.rt = &rt;
  // Read once here, so the autostart slot has to be filled before this call.
  w.hasAutoStart = env.hub.autostart != nullptr;
  // Known by the time a user opens Settings.
  w.fwFinder->refresh(w.tasks);
  // The arguments are ignored: the runner reads the need and port from the hub when it starts. The
  // finding below is treated the same way.
  env.hub.runFirewallNotice = [&w](int, int) { w.get().openFirewallNotice(); };
  env.hub.openAppNotice = [&w](const appcheck::Finding&) { w.get().openAppNotice(); };
  settingsOpeners o;
  o.settings = [&w] { w.get().openSettingsWindow(); };
  o.about = [&w] { w.get().openAboutWindow(); };
  o.changeScreen = [&w, &p, &env](std::vector<screen::Display> displays,
                                  std::function<void(const std::string&, bool)> toast) {
    w.get().openChangeScreenPicker(std::move(displays), [&w, &p, &env, toast](const std::string& id) {
      // The selection runs on its own task so the picker's callback returns at once. The toast is
      // copied in, as the picker may be gone by the time it is called.
      w.tasks.spawn([&p, &env, toast, id] {
        const bool ok = p.app->capture.selectCaptureDisplay(id);
        // The second argument marks a failure: a successful change passes false.
        if (toast) toast(ok ? "Screen changed" : "Screen selection failed", !ok);
        // The slot is looked up through env at this moment, so one filled after the installation
        // is still used.
        if (env.hub.refreshConfigWindow) env.hub.refreshConfigWindow();
      });
    });
  };
  return o;
}

// ---- The program's hub ----

runnerHub appRunnerHub(std::function<App&()> app, bool hasAutoStart, taskSet& tasks,
                       std::shared_ptr<firewallFinder> finder) {
  runnerHub h;
  // Taken right away, so app() must already work here; the functions below call it anew each time
  // they run.
  h.cfg = &app().cfg;
  h.hasAutoStart = [hasAutoStart] { return hasAutoStart; };
  h.toggleAutoStart = [app] { app().toggleAutoStart(); };
  h.toggleSuppressNativeVKB = [app] {
    config::Manager& cfg = app().cfg;
    // An unset value counts as off, so the first toggle stores true.
    if (auto r = cfg.SetSuppressNativeVKB(!cfg.Get().SuppressNativeVKB.value_or(false)); !r)
      log::Error("suppress on-screen keyboard config save failed", {{"error", r.error()}});
  };
  h.toggleUpdateCheck = [app] { app().toggleUpdateCheck(); };
  h.toggleUpdateAutoApply = [app] { app().toggleUpdateAutoApply(); };
  h.setMaxConnections = [app](int n) { app().setMaxConnections(n); };
  // The casts here and below carry the bare number across, so both enums must number their modes
  // alike: light 0, dark 1, system 2.
  h.setThemeMode = [app](ui::ThemeMode m) { app().setThemeMode(static_cast<ThemeMode>(m)); };
  h.currentThemeMode = [app] { return static_cast<ui::ThemeMode>(app().currentThemeMode()); };
  h.firewall = [app] { return app().fwState.get(); };
  h.firewallFailure = [app] { return app().fwState.failure(); };
  // A caller without a finder gets one whose first lookup starts now, so a name may be ready
  // before a window asks.
  if (!finder) {
    finder = std::make_shared<firewallFinder>(firewall::InUse);
    finder->refresh(tasks);
  }
  // The hub keeps references to tasks here and in the functions below, so tasks must outlive the
  // hub and its copies.
  h.firewallName = [finder, &tasks] { return finder->ask(tasks); };
  h.updatesOffered = [] { return update::Offered(); };
  h.selectCaptureDisplay = [app, &tasks](const std::string& id) {
    tasks.spawn([app, id] { (void)app().capture.selectCaptureDisplay(id); });
  };
  h.capturedDisplayID = [app](const std::vector<screen::Display>& d) {
    return app().capture.capturedDisplayID(d);
  };
  h.grantFirewall = [app, &tasks](int port) { tasks.spawn([app, port] { app().grantFirewall(port); }); };
  h.finding = [app] { return app().appNotices.finding(); };
  h.dismissFinding = [app] { app().appNotices.dismiss(); };
  h.sendNotice = [app](const std::string& s, const std::string& b) { app().sendNotice(s, b); };
  h.availableRelease = [app] { return app().updates.available(); };
  h.startAboutCheck = [app, &tasks] {
    tasks.spawn([app] {
      // Bounded like every automatic check; the check decides whether it is due.
      std::stop_source deadline;
      // The timer holds a copy of the source (it may still run as this task ends).
      auto timer = base::Clock::Real().AfterFunc(updateCheckTimeout,
                                                 [deadline]() mutable { deadline.request_stop(); });
      app().updates.checkForUpdate(deadline.get_token(), "about window");
      // A check that ends in time cancels its pending deadline. One that overruns is merely asked
      // to stop through the token and has to heed it.
      timer->Stop();
    });
  };
  h.openURL = [](const std::string& url) { return browser::Open(url); };
  return h;
}

}  // namespace kavrin
