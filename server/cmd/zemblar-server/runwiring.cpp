// The program's own start-up environment: every seam filled with the real service.
#include "server/cmd/zemblar-server/runwiring.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/threadset.h"
#include "server/cmd/zemblar-server/advertisement.h"
#include "server/cmd/zemblar-server/instance.h"
#include "server/cmd/zemblar-server/logging.h"
#include "server/cmd/zemblar-server/platform.h"
#include "server/cmd/zemblar-server/startfailure.h"
#include "server/cmd/zemblar-server/uiwiring.h"
#include "server/internal/autostart/autostart.h"
#include "server/internal/config/config.h"
#include "server/internal/firewall/firewall.h"
#include "server/internal/notify/notify.h"
#include "server/internal/systheme/systheme.h"
#include "server/internal/ui/tray/tray.h"

#ifndef KAVRIN_VERSION
#define KAVRIN_VERSION "dev"
#endif
#ifndef KAVRIN_RUVO_COMMIT
#define KAVRIN_RUVO_COMMIT "unknown"
#endif

namespace kavrin {

namespace {

// The log-on entry of this user for this executable.
class logOnEntry final : public AutoStart {
 public:
  base::Result<void> Enable() override { return m_->Enable(); }
  base::Result<void> Disable() override { return m_->Disable(); }
  bool IsEnabled() override { return m_->IsEnabled(); }
  bool IsCurrent() override { return m_->IsCurrent(); }

 private:
  std::unique_ptr<autostart::Manager> m_ = autostart::New();
};

// The desktop's colour scheme, as the hub sees it.
class systemScheme final : public SchemeDetector {
 public:
  base::Result<void> Close() override { return d_->Close(); }
  kavrin::Scheme Scheme() override { return toHub(d_->Scheme()); }
  void Watch(std::function<void(kavrin::Scheme)> onChange) override {
    d_->Watch([onChange = std::move(onChange)](systheme::Scheme s) { onChange(toHub(s)); });
  }

 private:
  static kavrin::Scheme toHub(systheme::Scheme s) {
    switch (s) {
      case systheme::SchemeLight:
        return SchemeLight;
      case systheme::SchemeDark:
        return SchemeDark;
      case systheme::SchemeUnknown:
        break;
    }
    return SchemeUnknown;
  }

  std::unique_ptr<systheme::Detector> d_ = systheme::New();
};

std::unique_ptr<SchemeDetector> newSystemScheme() { return std::make_unique<systemScheme>(); }

// Threads that may live as long as the process (the tray, the wait for a
// stop request), never detached: with mingw's thread library a thread that
// has already ended when it is detached (a tray that cannot be made, a stop
// requested before the wait) leaves its record to the next thread made,
// which then may never run. One that ends is joined by the next start; the
// set is never destroyed, as the exit does not wait for them.
base::ThreadSet& processThreads() {
  static base::ThreadSet& threads = *new base::ThreadSet;
  return threads;
}

}  // namespace

void wireProgram(RunEnv& env, Program& p, const Flags& flags) {
  env.version = KAVRIN_VERSION;
  env.ruvo = KAVRIN_RUVO_COMMIT;
  env.startedByAutostart = flags.startedByAutostart;
  env.newInputBackend = newInputBackend;
  env.settingsFailure = [](const base::Error& err) { return settingsFailureText(config::ConfigDir(), err); };
  env.startedUp = releaseStartNotices;
  env.hub.autostart = std::make_shared<logOnEntry>();
  env.hub.sendNotice = notify::Send;
  env.hub.newDetector = newSystemScheme;
  env.hub.startTray = [](TrayCallbacks cb) {
    // Lives as long as the process, the exit ending it, unless the tray
    // cannot be made. Without a thread for it (logged) there is no tray, as
    // when it cannot be made, and no icon shows.
    const bool started = processThreads().TryStart([cb] {
      tray::Tray t(tray::Callbacks{cb.OnOpenConfig, cb.OnQuit, cb.OnIcon});
      if (auto r = t.Run(); !r) base::log::Warn("tray unavailable", {{"error", r.error()}});
    });
    if (started) return;
    base::log::Warn("tray unavailable", {{"error", "no thread for it"}});
    if (cb.OnIcon) cb.OnIcon(false);
  };
  // Rules that cannot be read here are no "all good": the check says so.
  env.hub.ensureFirewallRules = [](int port) -> base::Result<int> {
    auto need = firewall::Check(port);
    if (!need) return base::Fail(need.error());
    return int(*need);
  };
  env.hub.grantFirewall = [](int port) { return firewall::Grant(port); };
  env.hub.appSettingsOpener = appcheck::OpenReadOnly;
  env.hub.checkForUpdate = [&p](const std::string& reason, std::stop_token st) {
    p.app->updates.checkForUpdate(st, reason);
  };
  // The later-start loop ends with the claim's release, before the hub goes.
  auto later = std::make_shared<laterStartsTask>();
  env.claimInstance = [&env, &p, later] {
    claimSeams seams;
    seams.version = env.version;
    seams.trayIcons = tray::IconsShow;
    seams.tell = [&env, &p](const std::string& text) {
      auto dir = config::ConfigDir();
      const ThemeMode look = savedTheme(dir ? *dir : std::string(), newSystemScheme);
      showDialog(env.hub, {look, DialogText::Primary, "kavrin", text, &p.signals});
    };
    return claimForRun(seams, later);
  };
  env.hub.answerLaterStarts = [later](std::shared_ptr<base::Chan<std::string>> requests,
                                      base::Chan<bool>& quit, std::function<void()> show) {
    later->start(std::move(requests), quit, std::move(show));
  };
  env.hub.newDisc = advertisementMaker(std::getenv(kAdvertiseVariable));
  env.subscribeSignals = [](base::Chan<std::string>& signals) -> base::Result<void> {
    // Ends at the stop request (at once when one came before), or with the
    // process.
    if (!processThreads().TryStart([&signals] { signals.TrySend(waitForStopRequest()); })) {
      return base::Fail("no thread to wait for them");
    }
    return base::Ok();
  };
  // The capture retry's work gets a thread of its own, as the clock's
  // callbacks must be short; the threads are joined, not detached.
  auto retries = std::make_shared<base::ThreadSet>();
  env.capture.retryAfter = [clock = env.capture.clock, retries](base::Duration in,
                                                                std::function<void()> work) {
    return clock->AfterFunc(in, [retries, work = std::move(work)] {
      // On the clock's own thread: a thread that cannot be made drops this
      // retry (a later start of the capture tries again), it must not end
      // the program.
      try {
        retries->Start(work);
      } catch (const std::system_error& err) {
        base::log::Error("screen: capture retry not run: no thread for it", {{"error", err.what()}});
      }
    });
  };
  installWindows(env, p);
}

}  // namespace kavrin
