// The program's start-up sequence, its wait and its shutdown.
#include "server/cmd/zemblar-server/run.h"

#include <utility>

#include "base/log.h"
#include "server/cmd/zemblar-server/startfailure.h"

namespace kavrin {

namespace log = base::log;

namespace {

// Releases the instance claim on every way out of run.
struct claimGuard {
  std::unique_ptr<InstanceClaim> claim;
  ~claimGuard() {
    if (claim) claim->Release();
  }
};

// A failure that ends the start: logged, then shown in a message window
// that blocks until the person has closed it (or a stop request closed it).
void failStart(RunEnv& env, Program& p, const base::Error& err, const std::string& message) {
  log::Error("kavrin cannot start", {{"error", err}, {"message", message}});
  showDialog(env.hub, {ThemeDark, DialogText::Danger, "kavrin", message, &p.signals});
}

}  // namespace

base::Result<void> run(RunEnv& env, Program& p) {
  log::Info("starting kavrin Server", {{"version", env.version}, {"ruvo", env.ruvo}});
  // Before anything can wait for the user: a stop request must end the
  // program also while a start-up message is open. Nothing is taken yet, and
  // no message is shown: it would wait for a close that no stop request
  // could bring.
  if (env.subscribeSignals) {
    if (auto s = env.subscribeSignals(p.signals); !s) return base::Fail(base::Wrap("stop requests", s.error()));
  }

  ClaimResult claimed;
  if (env.claimInstance) claimed = env.claimInstance();
  if (!claimed.proceed) return base::Ok();
  claimGuard guard{std::move(claimed.claim)};

  auto loaded = env.loadConfig();
  if (!loaded) {
    const base::Error err = base::Wrap("load config", loaded.error());
    failStart(env, p, err, env.settingsFailure ? env.settingsFailure(loaded.error()) : startFailureText(err));
    return base::Fail(err);
  }
  p.cfg = std::move(*loaded);
  config::Manager& cfg = *p.cfg;
  log::Info("config loaded", {{"server_id", cfg.Get().ServerID}});

  auto in = env.newInputBackend
                ? env.newInputBackend()
                : base::Result<std::shared_ptr<input::Backend>>(base::Fail("no input backend"));
  if (!in) {
    log::Error("input backend initialization failed", {{"error", in.error()}});
    // Blocks until the user has closed it, or a stop request closed it.
    showDialog(env.hub, {ThemeDark, DialogText::Danger, "Input Error",
                         "Failed to initialize input backend:\n\n" + in.error().message(), &p.signals});
    return base::Fail(base::Wrap("input backend", in.error()));
  }
  std::shared_ptr<input::Backend> backend = std::move(*in);
  input::GamepadSupport pad = input::GamepadReady;
  if (auto* r = dynamic_cast<input::GamepadReporter*>(backend.get())) pad = r->GamepadSupport();
  log::Info("input backend ready", {{"gamepad", input::String(pad)}});

  p.app = std::make_unique<App>(cfg, env.capture, env.hub);
  App& app = *p.app;
  p.hub.store(&app);
  app.updates.setRunning(env.version);
  app.backend = backend;
  app.stopRequests = &p.signals;

  app.watchSystemTheme();
  const int port = cfg.Get().Port;
  app.checkFirewall(port);

  std::shared_ptr<window::Backend> windows = env.newWindowBackend ? env.newWindowBackend() : nullptr;
  if (!windows) log::Warn("window detection unavailable", {{"error", "no foreground-window backend"}});
  auto srv = server::Server::New(cfg, backend, nullptr, windows, app.eventCallbacks());
  if (!srv) {
    const base::Error err = base::Wrap("device server", srv.error());
    failStart(env, p, err, startFailureText(err));
    return base::Fail(err);
  }
  app.srv = std::move(*srv);
  if (env.startedUp) env.startedUp();

  app.startListening(port,
                     [&app](int port, const base::Error& err) { app.exitAfterListenFailure(port, err); });
  app.capture.startWarmUp();

  if (env.hub.startTray) {
    env.hub.startTray(TrayCallbacks{[&app] { app.openConfigWindow(); }, [&app] { app.requestQuit(); },
                                    [&app](bool shown) { app.trayIcon(shown); }});
  } else {
    log::Debug("tray: none in this build");
    app.trayIcon(false);
  }
  // Started by the log-on entry, the program stays in the tray; where no
  // icon shows it opens its window all the same, or nobody could reach it.
  app.openStartWindow(!env.startedByAutostart || !app.trayShowsIcon());
  if (env.hub.answerLaterStarts && claimed.laterStarts) {
    env.hub.answerLaterStarts(claimed.laterStarts, app.quit, [&app] { app.openConfigWindow(); });
  }
  app.reconcileAutoStart(cfg.Get().AutoStart);

  auto c = cfg.Get();
  log::Info("kavrin Server ready",
            {{"friendly_name", c.FriendlyName}, {"port", port}, {"devices", c.Devices.size()}});
  app.startDelayedUpdateCheck();

  // A signal that closed the port's message also finds quit closed; it is
  // what ended the program.
  if (base::WaitAny({&p.signals, &app.quit}) == 1) {
    log::Info("quit requested");
  } else {
    std::string sig;
    (void)p.signals.Recv(sig);
    log::Info("received signal", {{"signal", sig}});
  }

  if (guard.claim) guard.claim->Quitting();
  app.shutdown();
  return base::Ok();
}

}  // namespace kavrin
