// The hub: its construction, the device server's event handlers and the services it owns.
#include "server/cmd/zemblar-server/app.h"

#include <cctype>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/threadset.h"
#include "server/internal/elevation/elevation.h"

namespace kavrin {

namespace log = base::log;

// Ties the device server's events to the capture, the notices, the settings store and the windows,
// and carries the program from start-up to shutdown. The server calls the callbacks from
// eventCallbacks on its own tasks; the handlers update state and reach windows through optional
// hooks in env_, where an empty hook means a log line or nothing. Work that may block goes to
// spawned threads, which the destructor waits for. Starting and stopping to listen take turns
// under listenMu_, while mu_ covers only short field accesses. The srv pointer may be null, so
// code that uses it checks first.
App::App(config::Manager& cfg, CaptureEnv env, HubEnv hub)
    : cfg(cfg), capture(bind(this, env)), env_(std::move(hub)), clock_(*env.clock) {
  notify_ = [this](std::string summary, std::string body) { sendNotice(summary, body); };
  themeMode_ = ParseThemeMode(cfg.Get().ThemeMode);
  appNotices.checker = std::make_unique<appcheck::Checker>(env_.appSettingsOpener);
  appNotices.checker->Suppressed = [this](const std::string& appID) {
    return this->cfg.AppNoticeSuppressed(appID);
  };
  updates.bind(UpdateHooks{
      .cfg = &cfg,
      .clock = &clock_,
      .sendNotice = [this](const std::string& title, const std::string& body) { sendNotice(title, body); },
      .refreshConfigWindow = [this] { refreshConfigWindow(); },
      .requestQuit = [this] { requestQuit(); },
      .connectedDevices = [this]() -> size_t { return srv ? srv->Devices().size() : 0; },
  });
}

App::~App() {
  // The shutdown's order: the server tears every device down (each teardown
  // reaching onDeviceDisconnected and the capture) and is closed while the
  // capture still exists; the capture, declared after srv, goes next and
  // may still hand the closed server "no screen".
  if (srv) {
    srv->StopListening();
    (void)srv->Close();
  }
  // Wakes an update check still waiting out its start-up delay, so the join below need not last
  // the full 30 seconds.
  quit.Close();
  updates.stop();
  if (updateCheck_.joinable()) {
    // The request also reaches a check already under way, through the stop callback set in
    // startDelayedUpdateCheck.
    updateCheck_.request_stop();
    updateCheck_.join();
  }
  // Spawned tasks hold a pointer to this hub, so they must end before any member is destroyed.
  tasks_.Wait();
  threads_.JoinAll();
  if (sysTheme_) (void)sysTheme_->Close();
}

// Runs while the capture member is being built, before env_ and clock_ exist, so the lambdas keep
// only the App pointer and look members up when called. Slots the caller has filled are left
// alone. With no server yet, replaceScreen does nothing and devices returns an empty list.
CaptureEnv App::bind(App* app, CaptureEnv env) {
  if (!env.replaceScreen) {
    env.replaceScreen = [app](std::shared_ptr<screen::Backend> b) {
      if (app->srv) app->srv->ReplaceScreen(std::move(b));
    };
  }
  if (!env.devices) {
    env.devices = [app]() -> std::vector<server::DeviceSnapshot> {
      if (!app->srv) return {};
      return app->srv->Devices();
    };
  }
  if (!env.captureDisplay) env.captureDisplay = [app] { return app->cfg.Get().CaptureDisplay; };
  if (!env.setCaptureDisplay) {
    env.setCaptureDisplay = [app](std::string_view id) { return app->cfg.SetCaptureDisplay(id); };
  }
  // The hub's env is set after the capture is built, so these read it late.
  if (!env.notice) {
    env.notice = [app](const std::string& summary, const std::string& body) {
      app->sendNotice(summary, body);
    };
  }
  if (!env.refreshConfigWindow) env.refreshConfigWindow = [app] { app->refreshConfigWindow(); };
  if (!env.invalidateSettings) env.invalidateSettings = [app] { app->invalidateSettings(); };
  return env;
}

// Each callback holds a bare pointer to this hub, so the hub must outlive every call the server
// makes through them.
server::EventCallbacks App::eventCallbacks() {
  server::EventCallbacks ev;
  ev.OnDeviceConnected = [this](const std::string& id) { onDeviceConnected(id); };
  ev.OnDeviceDisconnected = [this](const std::string& id) { onDeviceDisconnected(id); };
  ev.DisconnectRecordsLastSeen = true;  // server.json is written once a disconnect
  ev.OnLatencyUpdate = [this](const std::string& id, uint32_t rtt) { onLatencyUpdate(id, rtt); };
  ev.OnModeSwitch = [this](const std::string& id, uint8_t mode) { onModeSwitch(id, mode); };
  ev.OnPenInput = [this](uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tiltX,
                         int16_t tiltY,
                         uint16_t rotation) { onPenInput(flags, x, y, pressure, tiltX, tiltY, rotation); };
  ev.OnKeyEvent = [this](uint16_t code, bool down) { onKeyInput(code, down); };
  ev.OnGamepadAxis = [this](const std::string& id, uint8_t axis, int16_t value) {
    onGamepadAxis(id, axis, value);
  };
  ev.OnGamepadButton = [this](const std::string& id, uint8_t button, bool pressed) {
    onGamepadButton(id, button, pressed);
  };
  // OnPanZoom stays empty: pan and zoom need nothing of the hub.
  ev.OnActiveWindow = [this](const window::Info& info) { onActiveWindow(info); };
  ev.OnInputBlocked = [this](const std::string& program) { inputBlocked.report(program, notify_); };
  ev.OnTextFailed = [this](const std::string& text, const base::Error& err) {
    textFailure.report(text, err, notify_);
  };
  return ev;
}

// ---- Event handlers ----

void App::onDeviceConnected(const std::string& deviceID) {
  log::Info("device connected", {{"device_id", deviceID}});
  // Connecting only warms the capture up; onModeSwitch starts it when the device enters pencil
  // mode.
  capture.startWarmUp();
  refreshConfigWindow();
}

void App::onDeviceDisconnected(const std::string& deviceID) {
  log::Info("device disconnected", {{"device_id", deviceID}});
  // The hub's own time of the disconnect replaces the server's time of the
  // last datagram, in local time.
  std::string now = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now()));
  // A failed write is only logged, so the capture and the window are still brought up to date
  // below.
  if (auto r = cfg.UpdateDevice(deviceID, [&](config::Device& d) { d.LastSeen = now; }); !r) {
    log::Warn("could not record when the device was last seen",
              {{"device_id", deviceID}, {"error", r.error()}});
  }
  capture.stopScreenCaptureUnlessPencil();
  refreshConfigWindow();
}

void App::onLatencyUpdate(const std::string& /*deviceID*/, uint32_t /*rttUS*/) { refreshConfigWindow(); }

// Called after the server has recorded the device's new mode, which its row
// in the main window shows.
void App::onModeSwitch(const std::string& /*deviceID*/, uint8_t mode) {
  if (mode == kInputModePencil) {
    capture.startScreenCapture();
  } else {
    // Any mode other than pencil takes this path, unknown values included.
    capture.stopScreenCaptureUnlessPencil();
  }
  refreshConfigWindow();
}

// Called for every pen sample, after it was injected.
void App::onPenInput(uint8_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint16_t) {
  penDegraded.report(backend.get(), notify_);
}

void App::onKeyInput(uint16_t keycode, bool pressed) {
  if (env_.keyEvent) env_.keyEvent(keycode, pressed);
  invalidateTesting();
}

void App::onGamepadAxis(const std::string& deviceID, uint8_t axis, int16_t value) {
  registerGamepadController(deviceID);
  if (env_.axisEvent) env_.axisEvent(deviceID, axis, value);
  invalidateTesting();
}

void App::onGamepadButton(const std::string& deviceID, uint8_t button, bool pressed) {
  registerGamepadController(deviceID);
  if (env_.buttonEvent) env_.buttonEvent(deviceID, button, pressed);
  invalidateTesting();
}

// Before every axis and button event, so that a rename shows at the next one.
void App::registerGamepadController(const std::string& deviceID) {
  if (!env_.registerController) return;
  auto d = cfg.GetDevice(deviceID);
  // A device the store does not know is registered under its id, so its controller still has a
  // name.
  env_.registerController(deviceID, d ? d->Name : deviceID);
}

void App::onActiveWindow(const window::Info& info) {
  if (!appNotices.observe(info, notify_)) return;
  auto finding = appNotices.finding();
  // The finding is read in a separate call after observe, so it may be empty by now; then there is
  // nothing to open.
  if (!finding) return;
  // The window gets a thread of its own because this handler runs on a server task that must not
  // wait for the user. The finding is copied, so a later change of the current one does not affect
  // it.
  spawn([this, f = *finding] {
    if (env_.openAppNotice) {
      env_.openAppNotice(f);
    } else {
      log::Debug("application notice window: none in this build", {{"app_id", f.AppID}});
    }
  });
}

// ---- Listening, quit and shutdown ----

bool App::serverRunning() {
  std::lock_guard lock(mu_);
  return serverRunning_;
}

void App::startListening(int port, std::function<void(int, const base::Error&)> onFail) {
  base::Result<void> r;
  {
    std::lock_guard turn(listenMu_);
    r = startListeningInTurn(port);
  }
  // The failure is handled after listenMu_ is released: onFail may show a blocking dialog or call
  // stopListening, which takes the same non-recursive mutex.
  if (!r) {
    refreshConfigWindow();
    if (onFail) onFail(port, r.error());
  }
}

base::Result<void> App::startListeningInTurn(int port) {
  {
    std::lock_guard lock(mu_);
    // Starting while already running counts as success and changes nothing, even when the port
    // asked for is a different one.
    if (serverRunning_) return base::Ok();
    // Set before the server listens, so serverRunning() already answers true during the start; a
    // failure below takes it back, or later starts would be mistaken for repeats.
    serverRunning_ = true;
  }
  auto r = srv ? srv->StartListening(port) : base::Result<void>(base::Fail("no device server"));
  if (!r) {
    log::Error("DTLS server error", {{"error", r.error()}});
    std::lock_guard lock(mu_);
    serverRunning_ = false;
    return r;
  }
  auto c = cfg.Get();
  std::unique_ptr<Advertisement> disc = env_.newDisc ? env_.newDisc() : nullptr;
  // The bare pointer is taken before ownership moves to disc_. It stays valid while advertising
  // because stopListening, which frees the object, needs the listenMu_ held by our caller.
  Advertisement* ad = disc.get();
  {
    // Stored before advertising, so a later stop withdraws it even if
    // advertising fails.
    std::lock_guard lock(mu_);
    disc_ = std::move(disc);
  }
  if (ad) {
    // A failed advertisement does not fail the start: the server keeps listening and the result is
    // still Ok.
    if (auto a = ad->Advertise(c.ServerID, port); !a) {
      log::Warn("mDNS advertisement failed, devices must connect via cached IP", {{"error", a.error()}});
    } else {
      log::Info("mDNS advertisement started");
    }
  } else {
    log::Debug("mDNS advertisement: none (turned off by KAVRIN_ADVERTISE, or none in this build)");
  }
  log::Info("server listening", {{"port", port}});
  return base::Ok();
}

void App::stopListening() {
  std::lock_guard turn(listenMu_);
  std::unique_ptr<Advertisement> disc;
  {
    std::lock_guard lock(mu_);
    serverRunning_ = false;
    // Moved out under mu_ but stopped after the lock is released, since Stop may be slow. A second
    // stop finds disc_ empty and skips the withdrawal.
    disc = std::move(disc_);
  }
  // The advertisement is withdrawn before the server stops, so devices are not sent to a port that
  // has already closed.
  if (disc) (void)disc->Stop();
  if (srv) srv->StopListening();
  log::Info("server stopped listening");
}

void App::toggleServer() {
  if (serverRunning()) {
    stopListening();
  } else {
    // No onFail is passed, so a failed start shows only in the log and in the refreshed window.
    startListening(cfg.Get().Port);
  }
  refreshConfigWindow();
}

void App::exitAfterListenFailure(int port, const base::Error& err) {
  log::Error("cannot listen; exiting", {{"port", port}, {"error", err}});
  // The port is another program's unless the system had no thread to
  // listen with.
  const char* why = base::Is(err, base::ErrNoThread) ? "The system has no threads left to give kavrin."
                                                     : "Another program is using that port.";
  // The dialog blocks until the user closes it or stopRequests becomes ready, so the quit request
  // comes only afterwards.
  kavrin::showDialog(env_,
                     {effectiveThemeMode(), DialogText::Danger, "kavrin",
                      fmt::format("kavrin cannot listen on port {}.\n\n{} kavrin will now close.", port, why),
                      stopRequests});
  requestQuit();
}

void App::requestQuit() {
  // Several paths can ask to quit, among them the update flow and a listen failure; only the first
  // request closes the channel here.
  quitOnce_.Do([this] { quit.Close(); });
}

void App::shutdown() {
  log::Info("shutting down");
  // The order matters: listening ends and the server closes before the settings are compacted, and
  // the backend it shares closes only after the server and the capture have stopped.
  if (sysTheme_) (void)sysTheme_->Close();
  stopListening();
  if (srv) (void)srv->Close();
  // No device is served any more: the hello tokens spent meanwhile go into
  // the settings file, and the next start reads that file alone.
  if (auto r = cfg.Compact(); !r) {
    log::Warn("config: could not fold the spend log into the config file", {{"error", r.error()}});
  }
  capture.stopScreenCapture();
  if (backend) (void)backend->Close();
  // The check is only asked to stop here; the destructor joins its thread.
  if (updateCheck_.joinable()) updateCheck_.request_stop();
  updates.stop();
  log::Info("shutdown complete");
}

// ---- Start-up duties ----

void App::checkFirewall(int port) {
  // Without a hook to check the rules, the need stays NeedNothing and the user is not bothered. A
  // hook that fails gives NeedUnknown instead.
  int need = NeedNothing;
  if (env_.ensureFirewallRules) {
    auto n = env_.ensureFirewallRules(port);
    if (!n) {
      log::Warn("firewall: could not check the rules", {{"error", n.error()}, {"port", port}});
      need = NeedUnknown;
    } else {
      need = *n;
    }
  }
  // Recorded before the early returns, so Settings can show every outcome, including those that
  // raise no notice.
  fwState.set(need, port);
  if (need == NeedNothing) return;
  if (need == NeedUnknown) {
    // Asking for administrator rights at every start only to look would be
    // a nuisance where the rules are in place: Settings says it cannot tell
    // and offers to check.
    log::Info("firewall: cannot tell whether devices can reach this server; Settings offers to check",
              {{"port", port}});
    return;
  }
  log::Warn("firewall: no rule lets a device on the network reach this server",
            {{"need", FirewallNeedName(need)}, {"port", port}});
  // The key joins need and port: after an answer for "create:4444", a change to port 4445 or to
  // "replace" is asked about again.
  if (cfg.Get().FirewallAskedFor == firewallAskKey(need, port)) {
    log::Info("firewall: already asked about this, leaving it to Settings");
    return;
  }
  // The gate may run this at once on the calling thread or later on the one that releases it; the
  // spawn inside keeps a blocking notice from holding up either.
  startWindow.after([this, need, port] {
    spawn([this, need, port] {
      if (env_.runFirewallNotice) {
        env_.runFirewallNotice(need, port);
      } else {
        log::Info("firewall notice: no window in this build; Settings still offers it");
      }
    });
  });
}

void App::grantFirewall(int port) {
  auto r =
      env_.grantFirewall ? env_.grantFirewall(port) : base::Result<void>(base::Fail("no firewall service"));
  if (!r) {
    const firewallFailure why = describeFirewallFailure(r.error());
    log::Warn("firewall: rules were not written",
              {{"error", r.error()}, {"port", port}, {"reason", why.reason}});
    // The rules are checked again after a failed grant instead of keeping the old finding. If that
    // check fails or has no hook, the need stays unknown.
    int need = NeedUnknown;
    if (env_.ensureFirewallRules) {
      if (auto n = env_.ensureFirewallRules(port); n) need = *n;
    }
    fwState.set(need, port, why.reason);
    sendNotice("The firewall was not changed", why.body);
  } else {
    log::Info("firewall: rules written", {{"port", port}});
    // Leaving out the failure argument also clears the reason recorded by an earlier failed grant.
    fwState.set(NeedNothing, port);
    // With the recorded answer emptied, checkFirewall asks again if the rules later disappear.
    if (auto c = cfg.SetFirewallAskedFor(""); !c) {
      log::Error("firewall: could not clear the recorded answer", {{"error", c.error()}});
    }
  }
  invalidateSettings();
}

void App::openStartWindow(bool open) {
  // Every path here must lead to a release, or work queued on the gate, such as the firewall
  // notice, would never run. With a window, the release is left to its callback.
  if (!open) {
    startWindow.release();
    return;
  }
  if (env_.openConfigWindow) {
    env_.openConfigWindow([this] { startWindow.release(); });
    return;
  }
  log::Debug("main window: none in this build");
  startWindow.release();
}

void App::openConfigWindow() {
  if (env_.openConfigWindow) {
    env_.openConfigWindow([] {});
  } else {
    log::Debug("main window: none in this build");
  }
}

void App::reconcileAutoStart(bool wantEnabled) {
  AutoStart* a = env_.autostart.get();
  if (!a) return;
  base::Result<void> r;
  if (wantEnabled) {
    // Nothing is written when the entry is already right. An entry that exists but is not current
    // is rewritten by the same Enable call that restores a missing one.
    if (a->IsCurrent()) return;
    if (a->IsEnabled()) {
      log::Info("autostart: rewriting entry (recorded path is not this executable)");
    } else {
      log::Info("autostart: re-enabling (entry was missing)");
    }
    r = a->Enable();
  } else {
    if (!a->IsEnabled()) return;
    log::Info("autostart: removing (config says off)");
    r = a->Disable();
  }
  if (!r) log::Warn("autostart reconciliation failed", {{"error", r.error()}});
}

void App::startDelayedUpdateCheck() {
  auto check = [this](std::stop_token st) {
    bool v = false;
    // Only a full, undisturbed delay leads to a check; a closed quit channel or a stop request
    // gives another status and ends the thread.
    if (quit.RecvFor(v, clock_, startupCheckDelay, st) != base::RecvStatus::kTimeout) return;
    // The check's own deadline: it is stopped at updateCheckTimeout, or at
    // the shutdown, whichever comes first.
    std::stop_source deadline;
    // If the stop was requested before this line, the callback runs at once, so a request made
    // just after the delay is not lost.
    std::stop_callback onStop(st, [&] { deadline.request_stop(); });
    // The timer holds a copy of the source: it may fire as the check ends
    // and still be inside request_stop after this frame is gone.
    auto timer = clock_.AfterFunc(updateCheckTimeout, [deadline]() mutable { deadline.request_stop(); });
    if (env_.checkForUpdate) {
      env_.checkForUpdate("startup", deadline.get_token());
    } else {
      updates.checkForUpdate(deadline.get_token(), "startup");
    }
    // A check that finishes early cancels its deadline timer.
    timer->Stop();
  };
  try {
    updateCheck_ = base::StartThread(std::move(check));
  } catch (const std::system_error& err) {
    // Skipped: no check is recorded, so the next start checks as ever.
    log::Error("update check skipped: no thread for it", {{"error", err.what()}});
  }
}

// ---- Helpers ----

void App::sendNotice(const std::string& summary, const std::string& body) {
  if (env_.sendNotice) {
    env_.sendNotice(summary, body);
    return;
  }
  log::Info("notice", {{"summary", summary}, {"body", body}});
}

void showDialog(const HubEnv& env, const DialogRequest& d) {
  if (env.showDialog) {
    env.showDialog(d);
    return;
  }
  // No windows in this build: the dialog is as good as closed at once.
  log::Info("dialog", {{"title", d.title}, {"message", d.message}});
}

ThemeMode savedTheme(const std::string& configDir,
                     const std::function<std::unique_ptr<SchemeDetector>()>& newDetector) {
  const ThemeMode mode = ParseThemeMode(config::ReadThemeMode(configDir));
  // Only "system" needs a detector. Unreadable text has already become dark in ParseThemeMode,
  // whereas "system" without a detector gives light.
  if (mode != ThemeSystem) return mode;
  std::unique_ptr<SchemeDetector> d = newDetector ? newDetector() : nullptr;
  if (!d) return ThemeLight;
  const Scheme s = d->Scheme();
  // The scheme was read beforehand, so a failed close is logged and does not change the answer.
  if (auto r = d->Close(); !r)
    log::Debug("closing the colour scheme detector failed", {{"error", r.error()}});
  return s == SchemeDark ? ThemeDark : ThemeLight;
}

// ---- The tray icon ----

void App::trayIcon(bool shown) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // The first report counts as a change even when it says "not shown", which equals the field's
    // initial value, so the tray's state is logged at least once.
    changed = !trayReported_ || trayShown_ != shown;
    trayReported_ = true;
    trayShown_ = shown;
  }
  // Closed after the fields are set, so trayShowsIcon, woken by it, reads the new answer.
  trayAnswered_.Close();
  if (!changed) return;
  if (shown) {
    log::Info("tray: the icon shows; closing the main window leaves kavrin running");
  } else {
    log::Info("tray: no icon shows; closing the main window ends kavrin");
  }
}

bool App::noTray() {
  std::lock_guard lock(mu_);
  // Also true before the tray has reported anything.
  return !trayShown_;
}

bool App::trayShowsIcon() {
  bool v = false;
  (void)trayAnswered_.RecvFor(v, clock_, trayAnswerWait);
  // The wait's result is ignored: after a timeout with no report the field is still false, so the
  // answer is that no icon shows.
  return !noTray();
}

void App::refreshConfigWindow() {
  if (env_.refreshConfigWindow) env_.refreshConfigWindow();
}

void App::invalidateSettings() {
  if (env_.invalidateSettings) env_.invalidateSettings();
}

void App::invalidateTesting() {
  if (env_.invalidateTesting) env_.invalidateTesting();
}

// Counting the task in tasks_ is what lets the destructor wait for it.
void App::spawn(std::function<void()> task) { (void)threads_.Start(std::move(task), tasks_); }

// ---- Small records ----

void startWindowGate::after(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!released_) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  // Runs outside the lock, so the function may block or call after() again without a deadlock.
  fn();
}

void startWindowGate::release() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    // The flag and the queue change under one lock, so a function passed to after() at the same
    // moment is either in this batch or sees the flag and runs by itself; none is lost or run
    // twice.
    run.swap(waiting_);
  }
  for (auto& fn : run) fn();
}

void firewallState::set(int need, int port, std::string failure) {
  // All three fields change together, so get() never pairs one check's need with another's port.
  std::lock_guard lock(mu_);
  need_ = need;
  port_ = port;
  failure_ = std::move(failure);
}

std::string firewallState::failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

firewallFailure describeFirewallFailure(const base::Error& err) {
  // Error codes are tried before message text; the timeout below is recognised only by its
  // wording, so a change to that message would drop it into the general case.
  if (base::HasCode(err, elevation::errCancelled)) {
    return {"the administrator prompt was dismissed",
            "The administrator prompt was dismissed, so devices on your network may still not reach "
            "kavrin. You can try again from Settings."};
  }
  if (base::HasCode(err, elevation::errNotAuthorised)) {
    return {"not authorised to change the firewall",
            "Your account may not change the firewall, or there was no one to ask for the password. "
            "An administrator can allow kavrin from Settings."};
  }
  const std::string text = err.message();
  if (text.find("elevated process timed out") != std::string::npos) {
    return {"the change did not finish in time",
            "Changing the firewall did not finish in time. You can try again from Settings."};
  }
  // Only the first line is shown: "exit 5\nusage" becomes "exit 5". Without a newline, find gives
  // npos and substr keeps the whole text.
  std::string first = text.substr(0, text.find('\n'));
  return {"the firewall tool failed", "The firewall tool failed: " + first};
}

std::pair<int, int> firewallState::get() {
  std::lock_guard lock(mu_);
  return {need_, port_};
}

// The result is stored in the settings and compared later, so changing its form, or a name below,
// makes the user be asked again.
std::string firewallAskKey(int need, int port) { return fmt::format("{}:{}", FirewallNeedName(need), port); }

std::string_view FirewallNeedName(int need) {
  switch (need) {
    case NeedCreate:
      return "create";
    case NeedReplace:
      return "replace";
    case NeedUnknown:
      return "unknown";
    // Covers NeedNothing and any value outside the known ones.
    default:
      return "nothing";
  }
}

ThemeMode ParseThemeMode(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string t(text);
  // The cast is needed because tolower is undefined for negative char values, which non-ASCII
  // bytes can be.
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (t == "light") return ThemeLight;
  if (t == "system") return ThemeSystem;
  // " System\n" is trimmed and lowered to "system" above; empty or unknown text ends up here as
  // dark.
  return ThemeDark;
}

// These names are the ones ParseThemeMode accepts, so a saved mode reads back as itself; the two
// must change together.
std::string_view ThemeModeName(ThemeMode m) {
  switch (m) {
    case ThemeLight:
      return "light";
    case ThemeSystem:
      return "system";
    default:
      return "dark";
  }
}

}  // namespace kavrin
