// The hub's update flow: when to check, what was found, and the install.
#include "server/cmd/zemblar-server/updates.h"

#include <filesystem>
#include <utility>

#include "base/log.h"
#include "base/text.h"

#ifndef KAVRIN_WEBSITE_HOST
// Finds new versions, tells the user about them and installs them, either from a timed check or on
// request. checkForUpdate asks for the manifest, records the result, then tries installUpdate and
// falls back to a notice; updateNow takes the shorter path through installNow. Both end in
// applyUpdate and finishInstall, which asks the program to quit. bind and setRunning must come
// first, because h_ and running_ are read without a lock, while mu_ guards the found manifest and
// the progress flags. Where checker, install, notify or busy is set, it replaces the built-in
// step.
#define KAVRIN_WEBSITE_HOST ""
#endif

namespace kavrin {

namespace log = base::log;

namespace {

#if defined(_WIN32)
constexpr const char* driverPermissionNote =
    "This release updates a device driver, so Windows will ask for permission.";
// What the manual update downloads: the release's installer.
constexpr const char* installerName = "setup";
#else
constexpr const char* driverPermissionNote =
    "This release updates a device driver, so the system will ask for permission.";
constexpr const char* installerName = "installer";
#endif

// Rounds to the nearest minute, halves away from zero. The division drops the fraction, so half a
// minute is added first with the sign of d: 89 s becomes 119 s and gives 1 minute, 90 s gives 2,
// and -90 s gives -2.
base::Duration roundToMinute(base::Duration d) {
  constexpr base::Duration minute = std::chrono::minutes(1);
  const base::Duration half = d < base::Duration::zero() ? -minute / 2 : minute / 2;
  return (d + half) / minute * minute;
}

}  // namespace

const std::string& localUpdateHowTo() {
  // Built on the first call and kept, since its parts are fixed at build time; callers share the
  // one string.
  static const std::string text = [] {
    // A build that names no web site names none here either.
    const std::string host = KAVRIN_WEBSITE_HOST;
    const std::string where = host.empty() ? std::string("where you got this version") : "from " + host;
    return fmt::format(
        "To update, download the {} of the new version {} and run it. It installs over this "
        "version.",
        installerName, where);
  }();
  return text;
}

std::string updateAvailableBody(const update::Manifest& m, const std::string& running) {
  std::string summary = m.Summary.empty() ? std::string() : m.Summary + "\n\n";
  return fmt::format("{}You are running {}. Open kavrin's About window to see what changed.", summary,
                     running);
}

void updateState::bind(UpdateHooks hooks) { h_ = std::move(hooks); }

void updateState::setRunning(std::string version) { running_ = std::move(version); }

// Returns a copy made under the lock, so the caller's manifest stays unchanged when a later check
// replaces latest_.
std::optional<update::Manifest> updateState::available() {
  std::lock_guard lock(mu_);
  return latest_;
}

// With neither notify nor the sendNotice hook set, the message is dropped.
void updateState::show(const std::string& title, const std::string& body) {
  if (notify) {
    notify(title, body);
  } else if (h_.sendNotice) {
    h_.sendNotice(title, body);
  }
}

void updateState::announce(const update::Manifest& m) {
  const std::string title =
      "kavrin " + m.Version +
      (m.Security ? std::string(" is a security update") : std::string(" is available"));
  show(title, updateAvailableBody(m, running_));
}

base::Result<update::Manifest> updateState::check(std::stop_token st) {
  if (checker) return checker(std::move(st));
  return update::Default().Check(std::move(st));
}

void updateState::recordCheck() {
  if (auto r = h_.cfg->SetLastUpdateCheck(h_.clock->Now()); !r) {
    log::Warn("update check: could not record the time", {{"error", r.error()}});
  }
}

void updateState::recordVersion(const std::string& version) {
  if (auto r = h_.cfg->SetLatestVersion(version); !r) {
    log::Warn("update check: could not record the version", {{"version", version}, {"error", r.error()}});
  }
}

bool updateState::serverKnown() { return checker || (offered ? offered() : update::Offered()); }

void updateState::checkForUpdate(std::stop_token st, const std::string& reason) {
  // A build without an update server has nothing to ask, and says so only
  // when asked to say everything.
  if (!serverKnown()) {
    log::Debug("update check: this build names no update server", {{"reason", reason}});
    return;
  }
  const config::Config c = h_.cfg->Get();
  if (!c.UpdateCheck.value_or(true)) {
    log::Debug("update check: switched off", {{"reason", reason}});
    return;
  }
  // With no recorded check the interval test is skipped and the check goes ahead.
  if (c.LastUpdateCheck) {
    const base::Duration ago = h_.clock->Now() - *c.LastUpdateCheck;
    // A time in the future counts as recent.
    if (ago < checkInterval) {
      log::Debug("update check: checked recently", {{"reason", reason}, {"ago", roundToMinute(ago)}});
      return;
    }
  }
  {
    // Test and set share one lock, so of two simultaneous callers one checks and the other returns
    // without waiting.
    std::lock_guard lock(mu_);
    if (running_check_) return;
    running_check_ = true;
  }
  // Clears the flag on every return below. The destructor takes mu_, so no return may happen with
  // mu_ still held.
  struct clearRunning {
    updateState* s;
    ~clearRunning() {
      std::lock_guard lock(s->mu_);
      s->running_check_ = false;
    }
  } guard{this};

  auto m = check(st);
  // Runs before the result is tested, so a failed check also counts and the next one waits out
  // checkInterval.
  recordCheck();
  if (!m) {
    log::Warn("update check failed", {{"reason", reason}, {"error", m.error()}});
    return;
  }
  // Saved even when it is not newer, because updateBar compares against the stored version; the
  // refresh must follow the save to show it.
  recordVersion(m->Version);
  if (h_.refreshConfigWindow) h_.refreshConfigWindow();

  if (!update::Newer(running_, m->Version)) {
    log::Info("update check: already current",
              {{"reason", reason}, {"running", running_}, {"published", m->Version}});
    return;
  }
  log::Info(
      "update available",
      {{"reason", reason}, {"running", running_}, {"published", m->Version}, {"security", m->Security}});
  bool toldBefore = false;
  {
    std::lock_guard lock(mu_);
    latest_ = *m;
    // told_ is never reset here, so the notice appears at most once per run, while later checks
    // still try to install.
    toldBefore = told_;
    told_ = true;
  }
  if (!installUpdate(*m) && !toldBefore) announce(*m);
}

// Runs fn with a token that stops on whichever comes first, the object's own stop_ or
// updateInstallTimeout. It can only ask: fn has to watch the token, and its result is returned
// either way.
template <typename F>
auto updateState::withInstallLimit(F fn) {
  std::stop_source limit;
  // May capture limit by reference: it is declared later, so it is destroyed first, and its
  // destructor waits for a callback running on another thread.
  std::stop_callback onStop(stop_.get_token(), [&limit] { limit.request_stop(); });
  // The timer holds a copy of the source: it may fire as fn returns and
  // still be inside request_stop after this frame is gone.
  auto timer = h_.clock->AfterFunc(updateInstallTimeout, [limit]() mutable { limit.request_stop(); });
  auto result = fn(limit.get_token());
  timer->Stop();
  return result;
}

// True means the install was started and quitting requested. Every false lets checkForUpdate fall
// back to its notice, whether the setting is off, the platform has no artifact, a device is
// connected or the install failed.
bool updateState::installUpdate(const update::Manifest& m) {
  if (!h_.cfg->Get().UpdateAutoApply) return false;
  if (!m.Artifacts.contains(std::string(update::platformKey))) {
    log::Info("update: the manifest offers nothing for this platform, so telling the user instead",
              {{"platform", update::platformKey}, {"version", m.Version}});
    return false;
  }
  if (isBusy()) {
    log::Info("update: postponed, a device is connected", {{"version", m.Version}});
    return false;
  }
  // The download has its own limit: what is left of the check's minute
  // would not carry an installer over a slow line.
  auto r = withInstallLimit([&](std::stop_token st) { return applyUpdate(st, m); });
  if (!r) {
    log::Warn("update: install failed", {{"version", m.Version}, {"error", r.error()}});
    return false;
  }
  finishInstall(m);
  return true;
}

base::Result<void> updateState::applyUpdate(std::stop_token st, const update::Manifest& m) {
  if (install) return install(std::move(st), m);
  // Looked up again because installNow gets here without installUpdate's test.
  auto art = m.Artifacts.find(std::string(update::platformKey));
  if (art == m.Artifacts.end()) {
    return base::Fail(base::Errorf("the manifest for {} offers nothing for {}", m.Version,
                                   base::Quote(update::platformKey)));
  }
  auto dir = update::makeWorkDir();
  if (!dir) return base::Fail(base::Wrap("make a working directory", dir.error()));
  // The error code overload keeps a failed clean-up from throwing, so the caller still gets the
  // download or install error. After a successful apply the directory is left in place.
  auto removeDir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  };
  auto file =
      update::Download(std::move(st), nullptr, art->second.URL, art->second.SHA256, art->second.Size, *dir);
  if (!file) {
    removeDir();
    return base::Fail(base::Wrap("download " + art->second.URL, file.error()));
  }
  if (auto r = update::apply(*file, m); !r) {
    removeDir();
    return base::Fail(base::Wrap("install", r.error()));
  }
  return base::Ok();
}

void updateState::updateNow() {
  {
    std::lock_guard lock(mu_);
    if (installing_) return;
    installing_ = true;
    // An earlier failure is cleared before the refresh, so the bar shows progress instead of the
    // old error text.
    failed_ = false;
  }
  if (h_.refreshConfigWindow) h_.refreshConfigWindow();
  auto r = withInstallLimit([&](std::stop_token st) { return installNow(st); });
  // Three outcomes: true leaves installing_ set, so further calls return at once while the program
  // quits; false means already current and clears both flags; an error clears installing_ and sets
  // failed_, which changes the bar's text.
  const bool handedOff = r && *r;
  if (!handedOff) {
    std::lock_guard lock(mu_);
    installing_ = false;
    failed_ = !r;
  }
  if (!r) log::Error("update now failed", {{"running", running_}, {"error", r.error()}});
  if (h_.refreshConfigWindow) h_.refreshConfigWindow();
}

// Unlike checkForUpdate, this consults neither checkInterval nor isBusy. It returns false when
// there is nothing newer and true once the install is handed off.
base::Result<bool> updateState::installNow(std::stop_token st) {
  auto m = check(st);
  recordCheck();
  if (!m) return base::Fail(base::Wrap("check", m.error()));
  recordVersion(m->Version);
  if (!update::Newer(running_, m->Version)) {
    log::Info("update now: already current", {{"running", running_}, {"published", m->Version}});
    return false;
  }
  {
    std::lock_guard lock(mu_);
    latest_ = *m;
  }
  if (auto r = applyUpdate(st, *m); !r) return base::Fail(r.error());
  finishInstall(*m);
  return true;
}

// Call only after applyUpdate has succeeded. The notice goes out before the quit request, and the
// driver note is added unless skipDrivers says to skip them.
void updateState::finishInstall(const update::Manifest& m) {
  std::string body = "kavrin will close and start again in the new version.";
  if (!update::skipDrivers(m).skip) body += std::string("\n\n") + driverPermissionNote;
  show("kavrin is installing " + m.Version, body);
  log::Info("update: installing and quitting", {{"version", m.Version}});
  if (h_.requestQuit) h_.requestQuit();
}

// Without a connectedDevices hook the program counts as not busy.
bool updateState::isBusy() {
  if (busy) return busy();
  return h_.connectedDevices && h_.connectedDevices() > 0;
}

UpdateBar updateState::updateBar() {
  // The settings folder is shared with other builds: a version one with an
  // update server recorded is nothing a build without one can install.
  if (!serverKnown()) return {};
  const config::Config c = h_.cfg->Get();
  // Uses the saved version, not latest_, so the bar can appear after a restart before any new
  // check. Running 1.2 with 1.3 saved shows it; once 1.3 runs, the default, empty bar is returned.
  if (!c.UpdateCheck.value_or(true) || !update::Newer(running_, c.LatestVersion)) return {};
  bool installing = false, failed = false;
  {
    std::lock_guard lock(mu_);
    installing = installing_;
    failed = failed_;
  }
  UpdateBar bar;
  bar.HowTo = failed ? "The update did not install. " + localUpdateHowTo()
                     : "Update Now closes kavrin, installs the new version and opens it again.";
  // Stays true after a failure, so the user can try again.
  bar.CanInstall = true;
  bar.Installing = installing;
  return bar;
}

}  // namespace kavrin
