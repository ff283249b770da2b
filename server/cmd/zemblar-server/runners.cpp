// The frame logic of the small windows and of Settings and About.
#include "server/cmd/zemblar-server/runners.h"

#include "base/log.h"
#include "ruvo/op/op.h"
#include "server/cmd/zemblar-server/app.h"
#include "server/cmd/zemblar-server/windows.h"
#include "server/internal/ui/kit/product.h"

namespace kavrin {

namespace log = base::log;
using ruvo::layout::Context;
using ruvo::layout::Dimensions;

// Two passes, so an exact ID match wins even over a primary display listed earlier. With DP-1
// "Dell U2720Q" and the primary HDMI-1 "LG TV", "DP-1" gives "Dell U2720Q", while the unknown
// "DP-9" falls through to "LG TV".
std::string captureDisplayName(const std::string& id, const std::vector<screen::Display>& displays) {
  for (const auto& d : displays)
    if (d.ID == id) return d.Name;
  for (const auto& d : displays)
    if (d.Primary) return d.Name;
  return "";
}

// Searches in the same order as captureDisplayName, so for one stored value both speak of the same
// display. Keep the two in step, or Settings would name one display and the picker would mark
// another.
std::string currentCaptureDisplayID(const std::string& id, const std::vector<screen::Display>& displays) {
  for (const auto& d : displays)
    if (d.ID == id) return d.ID;
  for (const auto& d : displays)
    if (d.Primary) return d.ID;
  return "";
}

std::vector<ui::DisplayPickerOption> displayOptions(const std::vector<screen::Display>& displays) {
  std::vector<ui::DisplayPickerOption> out;
  for (const auto& d : displays) out.push_back({d.ID, d.Name});
  return out;
}

// settingsWindow::data starts from this same function, so with equal arguments the window is
// measured for the rows it later draws. Flags not set here keep the defaults of SettingsData.
ui::SettingsData settingsMeasureData(bool hasAutoStart, size_t displays, const std::string& firewall,
                                     bool updates) {
  ui::SettingsData d;
  d.ShowAutoStart = hasAutoStart;
  d.ShowUpdates = updates;
  d.ShowUpdateAutoApply = true;
  d.ShowFirewall = !firewall.empty();
  d.FirewallName = firewall;
  // With a single display there is nothing to choose, so the row needs at least two.
  d.ShowCaptureDisplay = displays > 1;
  return d;
}

// ---- Settings ----

settingsWindow::settingsWindow(runnerHub& hub, std::vector<screen::Display> displays)
    : hub_(hub),
      displays_(std::move(displays)),
      firewallName_(hub.firewallName ? hub.firewallName() : ui::FirewallDefaultName),
      updatesOffered_(!hub.updatesOffered || hub.updatesOffered()) {}

// Reads the store afresh on each call, so a changed setting shows in the next frame. The display
// list, firewall name and update offer were taken in the constructor, so the rows that depend on
// them do not come and go while the window is open.
ui::SettingsData settingsWindow::data() {
  const config::Config c = hub_.cfg->Get();
  ui::SettingsData d = settingsMeasureData(hub_.hasAutoStart && hub_.hasAutoStart(), displays_.size(),
                                           firewallName_, updatesOffered_);
  d.AutoStartEnabled = c.AutoStart;
  // A setting that was never stored counts as off here, while UpdateCheck below counts as on.
  d.SuppressNativeVKB = c.SuppressNativeVKB.value_or(false);
  d.TextInjection = c.TextInjection.value_or(false);
  d.CosmicDisplayMap = c.CosmicDisplayMap;
  // The hub's current mode goes before the stored one, which is parsed only when the hub has no
  // such slot.
  d.ThemeMode = hub_.currentThemeMode ? hub_.currentThemeMode() : ui::ParseThemeMode(c.ThemeMode);
  d.MaxConnections = c.MaxConnections;
  d.TypeKeyDelay = c.TypeKeyDelay();
  d.UpdateCheck = c.UpdateCheck.value_or(true);
  d.UpdateAutoApply = c.UpdateAutoApply;
  // The pair is need and port; the window shows just the need, with 0 standing in for an unset
  // slot.
  d.FirewallNeed = hub_.firewall ? hub_.firewall().first : 0;
  d.FirewallFailure = hub_.firewallFailure ? hub_.firewallFailure() : std::string();
  d.CaptureDisplayName = captureDisplayName(c.CaptureDisplay, displays_);
  return d;
}

// The state takes the frame's input first, since Action reports on that input. At most one action
// is carried out per frame.
ui::SettingsData settingsWindow::settingsFrame(const Context& gtx) {
  st_.Update(gtx);
  // Calling an empty std::function throws, so a slot that was not set is skipped.
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  switch (st_.Action()) {
    case ui::SettingsActionAutoStart:
      call(hub_.toggleAutoStart);
      break;
    case ui::SettingsActionSuppressNativeVKB:
      call(hub_.toggleSuppressNativeVKB);
      break;
    case ui::SettingsActionCosmicDisplayMap:
      if (hub_.open) hub_.open(ui::WindowCosmicDisplayPicker);
      break;
    case ui::SettingsActionCaptureDisplay:
      if (hub_.open) hub_.open(ui::WindowCaptureDisplayPicker);
      break;
    case ui::SettingsActionThemeMode:
      if (hub_.setThemeMode) hub_.setThemeMode(st_.PickedTheme());
      break;
    case ui::SettingsActionMaxConnections:
      if (hub_.setMaxConnections) hub_.setMaxConnections(st_.PickedMaxConnections());
      break;
    case ui::SettingsActionFirewall:
      if (hub_.open) hub_.open(ui::WindowFirewall);
      break;
    case ui::SettingsActionUpdateCheck:
      call(hub_.toggleUpdateCheck);
      break;
    case ui::SettingsActionUpdateAutoApply:
      call(hub_.toggleUpdateAutoApply);
      break;
    case ui::SettingsActionNone:
    case ui::SettingsActionTextInjection:
    case ui::SettingsActionTypeKeyDelay:
      break;
  }
  // Built after the action, so a toggle shows its new state in this frame.
  return data();
}

Dimensions settingsWindow::frame(const Context& gtx, const ui::Theme& th) {
  const ui::SettingsData d = settingsFrame(gtx);
  return ui::SettingsWindowLayout(&th, &st_, d).Layout(gtx);
}

// ---- About ----

aboutWindow::aboutWindow(runnerHub& hub) : hub_(hub) {
  // Done in the constructor rather than in frame, so opening the window asks for one check,
  // however often it is drawn.
  if (hub_.startAboutCheck) hub_.startAboutCheck();
}

Dimensions aboutWindow::frame(const Context& gtx, const ui::Theme& th) {
  st_.Update(gtx);
  // A missing openURL slot is turned into an ordinary failure, so both cases end in the same
  // warning and the window carries on.
  auto open = [&](const std::string& url, const char* failure) {
    base::Result<void> r = hub_.openURL ? hub_.openURL(url) : base::Fail("no browser");
    if (!r) log::Warn(failure, {{"url", url}, {"error", r.error()}});
  };
  if (st_.CompanyClicked(gtx) && !ui::CompanyURL().empty())
    open(ui::CompanyURL(), "failed to open company URL");
  std::optional<ui::AboutUpdate> update;
  // Asked again in each frame, so a release found while the window is open appears without
  // reopening it. The click on the offer is looked at only while there is a release, whose notes
  // it opens.
  if (auto m = hub_.availableRelease ? hub_.availableRelease() : std::nullopt) {
    if (st_.UpdateClicked(gtx)) open(m->NotesURL, "failed to open the release notes");
    update = ui::AboutUpdate{m->Version, m->Security};
  } else {
    // A release found meanwhile (by this window's check or any other) asks
    // only the main window to redraw: look again shortly.
    gtx.Source.Execute(ruvo::op::InvalidateCmd{gtx.Now + aboutReleaseLook});
  }
  const std::string version = ui::semver(hub_.version ? hub_.version() : ui::AppVersion());
  return ui::AboutStyle{&th, &st_, version, update, ui::CompanyURL()}.Layout(gtx);
}

// ---- Display pickers ----

namespace {

// Change Screen gets a state that starts from the current display and waits for a confirmation.
// The capture kind leaves the switch for the plain state at the end.
ui::DisplayPickerState pickerState(pickerKind kind, const std::vector<screen::Display>& displays,
                                   const std::string& current) {
  switch (kind) {
    case pickerKind::changeScreen:
      return ui::NewDisplayPickerConfirmState(displayOptions(displays), current);
    case pickerKind::cosmic:
      return ui::NewCosmicDisplayPickerState({});
    case pickerKind::capture:
      break;
  }
  return ui::NewDisplayPickerState(displayOptions(displays));
}

// Capture Display starts from the stored choice, resolved against the attached displays. Change
// Screen asks the hub what is being captured, and falls back to the stored choice only if that
// slot is unset. The COSMIC value is returned as stored, without looking it up in the list.
std::string pickerCurrent(runnerHub& hub, pickerKind kind, const std::vector<screen::Display>& displays) {
  switch (kind) {
    case pickerKind::capture:
      return currentCaptureDisplayID(hub.cfg->Get().CaptureDisplay, displays);
    case pickerKind::changeScreen:
      return hub.capturedDisplayID ? hub.capturedDisplayID(displays)
                                   : currentCaptureDisplayID(hub.cfg->Get().CaptureDisplay, displays);
    case pickerKind::cosmic:
      return hub.cfg->Get().CosmicDisplayMap;
  }
  return "";
}

}  // namespace

// The state is built from current_, so current_ must stay declared before st_ in the class:
// members are initialised in declaration order. A single frame can call close_ both for a cancel
// and for a pick, hence the closeOnce wrapper.
displayPickerWindow::displayPickerWindow(runnerHub& hub, std::function<void()> close, pickerKind kind,
                                         const std::vector<screen::Display>& displays)
    : hub_(hub),
      close_(closeOnce(std::move(close))),
      kind_(kind),
      current_(pickerCurrent(hub, kind, displays)),
      st_(pickerState(kind, displays, current_)) {}

Dimensions displayPickerWindow::frame(const Context& gtx, const ui::Theme& th) {
  st_.Update(gtx);
  if (st_.Cancelled()) close_();
  // The flag, not the value, tells whether something was picked, so an empty value can still be a
  // choice.
  if (auto [value, picked] = st_.Selected(); picked) {
    switch (kind_) {
      case pickerKind::capture:
        if (hub_.selectCaptureDisplay) hub_.selectCaptureDisplay(value);
        break;
      case pickerKind::changeScreen:
        // The display in use again: nothing to change.
        if (value != current_ && hub_.changeCaptureDisplay) hub_.changeCaptureDisplay(value);
        break;
      case pickerKind::cosmic:
        // A failed save does not stop the flow: the user is told that the choice will not outlast
        // a restart, and the window closes as it does after a success.
        if (auto r = hub_.cfg->SetCosmicDisplayMap(value); !r) {
          log::Error("could not save the display selection", {{"display", value}, {"error", r.error()}});
          if (hub_.sendNotice)
            hub_.sendNotice(
                "kavrin could not save the display selection",
                "The display you picked is in use now, but it will be forgotten when kavrin restarts.");
        }
        // Runs whether or not the save worked, because the value in use has changed in both cases.
        if (hub_.invalidateSettings) hub_.invalidateSettings();
        break;
    }
    close_();
  }
  switch (kind_) {
    case pickerKind::capture:
      return ui::DisplayPickerLayout(gtx, th, st_, "Capture Display", current_);
    case pickerKind::changeScreen:
      return ui::DisplayPickerLayout(gtx, th, st_, "Change Screen", "");
    case pickerKind::cosmic:
      break;
  }
  return ui::CosmicDisplayPickerLayout(gtx, th, st_, current_);
}

// ---- Notices ----

firewallNoticeWindow::firewallNoticeWindow(runnerHub& hub, std::function<void()> close, int need, int port,
                                           const std::string& firewall)
    : hub_(hub),
      close_(closeOnce(std::move(close))),
      need_(need),
      port_(port),
      st_(ui::firewallNeedUI(need), firewall) {}

// acted_ makes the answer count once, as more frames may be drawn before the window is gone.
Dimensions firewallNoticeWindow::frame(const Context& gtx, const ui::Theme& th) {
  st_.Update(gtx);
  if (st_.Answered() && !acted_) {
    acted_ = true;
    // The answer is recorded before it is acted on, for a refusal as well as for a grant. The key
    // joins need and port: need 2 on port 4444 is stored as "replace:4444". If recording fails,
    // the grant still goes ahead.
    if (auto r = hub_.cfg->SetFirewallAskedFor(firewallAskKey(need_, port_)); !r)
      log::Error("firewall: could not record the answer", {{"error", r.error()}});
    if (st_.Allowed()) {
      if (hub_.grantFirewall) hub_.grantFirewall(port_);
    } else {
      log::Info("firewall: the user declined; Settings still offers it");
    }
    close_();
  }
  return ui::FirewallNoticeStyle{&th, &st_}.Layout(gtx);
}

// The state reads finding_, because the parameter has been moved from by then. This relies on
// finding_ being declared before st_.
appNoticeWindow::appNoticeWindow(runnerHub& hub, std::function<void()> close, appcheck::Finding finding)
    : hub_(hub),
      close_(closeOnce(std::move(close))),
      finding_(std::move(finding)),
      st_(finding_.App, finding_.Remedy) {}

Dimensions appNoticeWindow::frame(const Context& gtx, const ui::Theme& th) {
  st_.Update(gtx);
  if (st_.Closed() && !acted_) {
    acted_ = true;
    // The tick box is read only at closing, so ticking it and then leaving by another way stores
    // nothing.
    if (st_.Suppressed()) {
      if (auto r = hub_.cfg->SuppressAppNotice(finding_.AppID); !r) {
        log::Error("could not remember not to warn about this application",
                   {{"app", finding_.App}, {"app_id", finding_.AppID}, {"error", r.error()}});
        if (hub_.sendNotice)
          hub_.sendNotice("kavrin could not remember that",
                          "Your choice not to be told about this program again is in use now, but it will be "
                          "forgotten when kavrin restarts.");
      } else {
        log::Info("appcheck: the user asked not to hear about this application again",
                  {{"app", finding_.App}, {"app_id", finding_.AppID}});
      }
    }
    // The finding is dismissed whether or not the choice was saved, so a store that cannot be
    // written does not keep the notice up.
    if (hub_.dismissFinding) hub_.dismissFinding();
    close_();
  }
  return ui::AppNoticeStyle{&th, &st_}.Layout(gtx);
}

}  // namespace kavrin
