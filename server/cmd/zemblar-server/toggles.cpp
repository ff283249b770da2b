// The Settings window's actions and the theme mode, which can follow the
// desktop's colour scheme while the program runs.
#include "base/log.h"
#include "server/cmd/zemblar-server/app.h"

namespace kavrin {

namespace log = base::log;

// Writes Settings choices to cfg and keeps the theme state that decides how the windows are drawn.
// Each toggle reads the stored value and saves its opposite; auto start changes the log-on entry
// first and saves only if that worked. The chosen theme and the desktop's last known scheme are
// kept under mu_. The lock is released before applyTheme, since a redraw may call
// effectiveThemeMode, which takes it.
void App::toggleAutoStart() {
  bool enabled = cfg.Get().AutoStart;
  // Failure is the starting value, so without env_.autostart nothing is saved.
  base::Result<void> r = base::Fail("autostart: no log-on entry on this build");
  if (env_.autostart) r = enabled ? env_.autostart->Disable() : env_.autostart->Enable();
  if (!r) {
    // The setting keeps its old value, so the row flips back.
    log::Error("autostart toggle failed", {{"enabled", !enabled}, {"error", r.error()}});
    return;
  }
  if (auto s = cfg.SetAutoStart(!enabled); !s)
    log::Error("autostart config save failed", {{"error", s.error()}});
}

void App::setMaxConnections(int n) {
  if (n == cfg.Get().MaxConnections) return;
  if (auto r = cfg.SetMaxConnections(n); !r) {
    log::Error("max connections config save failed", {{"error", r.error()}, {"value", n}});
  } else {
    log::Info("max connections changed", {{"value", n}});
  }
}

void App::toggleUpdateCheck() {
  // An unset value counts as on, so the first toggle stores false.
  bool on = cfg.Get().UpdateCheck.value_or(true);
  if (auto r = cfg.SetUpdateCheck(!on); !r)
    log::Error("update check config save failed", {{"error", r.error()}});
  // The main window's update bar shows only while checks are on.
  refreshConfigWindow();
}

void App::toggleUpdateAutoApply() {
  bool on = cfg.Get().UpdateAutoApply;
  if (auto r = cfg.SetUpdateAutoApply(!on); !r) {
    log::Error("update auto-apply config save failed", {{"error", r.error()}});
  }
}

void App::setThemeMode(ThemeMode mode) {
  {
    std::lock_guard lock(mu_);
    if (mode == themeMode_) return;
    themeMode_ = mode;
  }
  std::string name(ThemeModeName(mode));
  if (auto r = cfg.SetThemeMode(name); !r) {
    log::Error("could not save the theme selection", {{"theme", name}, {"error", r.error()}});
    sendNotice("kavrin could not save the theme",
               "The theme you picked is in use now, but it will be forgotten when kavrin restarts.");
  }
  applyTheme();
}

ThemeMode App::currentThemeMode() {
  std::lock_guard lock(mu_);
  return themeMode_;
}

// Under ThemeSystem, sysDark_ true gives ThemeDark and false gives ThemeLight; an explicit choice
// ignores sysDark_.
ThemeMode App::effectiveThemeMode() {
  std::lock_guard lock(mu_);
  if (themeMode_ != ThemeSystem) return themeMode_;
  return sysDark_ ? ThemeDark : ThemeLight;
}

void App::applyTheme() {
  if (env_.invalidateAll) env_.invalidateAll();
  refreshConfigWindow();
}

void App::watchSystemTheme() {
  if (!env_.newDetector) return;
  sysTheme_ = env_.newDetector();
  if (!sysTheme_) return;
  {
    // Read before Watch, so the first callback has a real value to compare with.
    std::lock_guard lock(mu_);
    sysDark_ = sysTheme_->Scheme() == SchemeDark;
  }
  sysTheme_->Watch([this](Scheme s) {
    bool changed = false;
    ThemeMode mode = ThemeDark;
    {
      std::lock_guard lock(mu_);
      bool dark = s == SchemeDark;
      changed = dark != sysDark_;
      // Recorded even under a fixed theme, so a later switch to ThemeSystem starts from the
      // current scheme.
      sysDark_ = dark;
      mode = themeMode_;
    }
    if (changed && mode == ThemeSystem) applyTheme();
  });
}

}  // namespace kavrin
