// The runners' helpers and the Settings and About actions over a fake hub.
#include "server/cmd/zemblar-server/runners.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/config/testing.h"
#include "server/internal/ui/kit/product.h"
#include "server/internal/ui/kit/texts_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin {
namespace {

namespace layout = ruvo::layout;
using ruvo::image::Point;
using ui::testing::findText;

// The primary display is second on purpose to the tests: a fallback that simply took the first
// entry would return DP-1 and fail.
const std::vector<screen::Display> kDisplays = {
    {"DP-1", "Dell U2720Q", 0, 0, 3840, 2160, false},
    {"HDMI-1", "LG TV", 3840, 0, 1920, 1080, true},
};

// Runs both lookups over the same cases, so the name and the ID are checked to come from the same
// display.
TEST(RunnerHelpers, DisplayNamesAndIDs) {
  struct Case {
    const char* name;
    std::string stored;
    std::vector<screen::Display> displays;
    std::string wantName, wantID;
  };
  // A copy of the list with its one primary flag cleared, which leaves the second pass nothing to
  // find.
  std::vector<screen::Display> noPrimary = kDisplays;
  noPrimary[1].Primary = false;
  const std::vector<Case> cases = {
      {"stored and attached", "DP-1", kDisplays, "Dell U2720Q", "DP-1"},
      {"stored but gone: the primary", "DP-9", kDisplays, "LG TV", "HDMI-1"},
      {"nothing stored: the primary", "", kDisplays, "LG TV", "HDMI-1"},
      {"no primary", "DP-9", noPrimary, "", ""},
      {"no displays", "DP-1", {}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captureDisplayName(c.stored, c.displays), c.wantName) << c.name;
    EXPECT_EQ(currentCaptureDisplayID(c.stored, c.displays), c.wantID) << c.name;
  }
  EXPECT_EQ(displayOptions(kDisplays),
            (std::vector<ui::DisplayPickerOption>{{"DP-1", "Dell U2720Q"}, {"HDMI-1", "LG TV"}}));
}

// The shorter calls use the header's default arguments, a named firewall and updates offered, so
// the firewall row is present unless a test passes an empty name.
TEST(RunnerHelpers, SettingsMeasuredWithTheCaptureRowOnlyForTwoDisplays) {
  const ui::SettingsData one = settingsMeasureData(true, 1);
  const ui::SettingsData two = settingsMeasureData(true, 2);
  EXPECT_FALSE(one.ShowCaptureDisplay);
  EXPECT_TRUE(two.ShowCaptureDisplay);
  EXPECT_TRUE(one.ShowAutoStart && one.ShowFirewall && one.ShowUpdateAutoApply);
  EXPECT_FALSE(one.ShowSuppressVKB || one.ShowTextInjection || one.ShowTypeKeyDelay || one.ShowCosmicDisplay);
  // The flags must also reach the measured height: one more row makes the window taller, and
  // dropping the firewall row makes it shorter.
  EXPECT_GT(ui::SettingsWindowMinHeight(two), ui::SettingsWindowMinHeight(one));
  EXPECT_FALSE(settingsMeasureData(false, 1).ShowAutoStart);
  EXPECT_FALSE(settingsMeasureData(true, 1, "").ShowFirewall);
  EXPECT_LT(ui::SettingsWindowMinHeight(settingsMeasureData(true, 1, "")), ui::SettingsWindowMinHeight(one));
}

// A fake hub over a real store in a folder of its own; every call is
// written to `calls`.
class RunnerTest : public ::testing::Test {
 protected:
  // Loads a real store from the temporary folder and fills the hub slots these tests use.
  // updatesOffered, firewallFailure and availableRelease stay unset, so the windows take their
  // fallbacks unless a test sets them.
  void SetUp() override {
    auto c = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(c) << c.error().message();
    cfg = std::move(*c);
    hub.cfg = cfg.get();
    hub.hasAutoStart = [] { return true; };
    // This toggle also writes the store, as does the update check below, so settingsWindow::data
    // can show the new state. Most other slots just note the call.
    hub.toggleAutoStart = [this] {
      calls.push_back("toggleAutoStart");
      (void)cfg->SetAutoStart(!cfg->Get().AutoStart);
    };
    // Uses the same default as settingsWindow::data: an unset value counts as on, so the first
    // toggle turns it off.
    hub.toggleUpdateCheck = [this] {
      calls.push_back("toggleUpdateCheck");
      (void)cfg->SetUpdateCheck(!cfg->Get().UpdateCheck.value_or(true));
    };
    hub.toggleUpdateAutoApply = [this] { calls.push_back("toggleUpdateAutoApply"); };
    hub.setMaxConnections = [this](int n) { calls.push_back("setMaxConnections:" + std::to_string(n)); };
    hub.setThemeMode = [this](ui::ThemeMode m) { calls.push_back("setThemeMode:" + ui::String(m)); };
    hub.currentThemeMode = [] { return ui::ThemeDark; };
    // Reads fwNeed at the time of the call, so a test can change the need between two frames.
    hub.firewall = [this] { return std::make_pair(fwNeed, 4444); };
    hub.firewallName = [] { return std::string("firewalld"); };
    // The window kind is written as its number, which is why the expected strings look like
    // "open:13".
    hub.open = [this](ui::WindowKind k) { calls.push_back("open:" + std::to_string(k)); };
    hub.invalidateSettings = [this] { calls.push_back("invalidateSettings"); };
    hub.refreshConfigWindow = [this] { calls.push_back("refreshConfigWindow"); };
    hub.selectCaptureDisplay = [this](const std::string& id) {
      calls.push_back("selectCaptureDisplay:" + id);
    };
    hub.changeCaptureDisplay = [this](const std::string& id) {
      calls.push_back("changeCaptureDisplay:" + id);
    };
    hub.capturedDisplayID = [](const std::vector<screen::Display>&) { return std::string("HDMI-1"); };
    hub.grantFirewall = [this](int port) { calls.push_back("grantFirewall:" + std::to_string(port)); };
    hub.dismissFinding = [this] { calls.push_back("dismissFinding"); };
    hub.sendNotice = [this](const std::string& s, const std::string&) { calls.push_back("notice:" + s); };
    hub.startAboutCheck = [this] { calls.push_back("startAboutCheck"); };
    // Fails after noting the call, so a test can check both the address asked for and the warning
    // that follows.
    hub.openURL = [this](const std::string& url) -> base::Result<void> {
      calls.push_back("openURL:" + url);
      return base::Fail("no browser here");
    };
    hub.version = [] { return std::string("1.4.0-rc.2"); };
  }

  // From now on every write of the store fails: its folder is a file.
  void breakStore() {
    // With a plain file where the folder was, no file can be created beneath that path. Call it
    // after SetUp has loaded the store, and last in a test, since nothing restores the folder.
    std::filesystem::remove_all(dir.path());
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    std::ofstream(dir.path()) << "not a folder";
  }

  std::function<void()> closer() {
    return [this] { calls.push_back("close"); };
  }
  int count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  // A window of the given size that lays `win` out every frame.
  template <typename W>
  struct frames {
    std::unique_ptr<ui::Theme> th = ui::testing::testTheme(ui::ThemeDark);
    ruvo::widget::testing::Window w;
    W& win;
    std::vector<ui::testing::DrawnText> texts;
    // The first frame is drawn here, so texts is filled before a test looks for a label. The
    // window under test is held by reference and must outlive this object.
    frames(W& win, Point size) : win(win) {
      w.size = size;
      frame();
    }
    // Replaces texts with what this frame drew. Pointers from findText into the old list must not
    // be used after it.
    void frame() {
      w.frame([&](layout::Context g) { return win.frame(g, *th); });
      texts = ui::testing::drawnTexts(w.ops);
    }
    // Press and release are both queued before the one frame that handles them, so the action and
    // its result belong to the same frame.
    void click(Point p) {
      w.press(p.X, p.Y);
      w.release(p.X, p.Y);
      frame();
    }
    // The click lands dx to the right of where the text starts: the default hits the label itself,
    // while 300 reaches the far side of a Settings row. A missing text ends only this helper, and
    // the calling test goes on.
    void clickText(const std::string& s, int dx = 4) {
      const auto* t = findText(texts, s);
      ASSERT_NE(t, nullptr) << s;
      click({t->at.X + dx, t->at.Y + 4});
    }
  };

  // Declared before the store, so it is destroyed after it and the folder outlasts the manager
  // that writes there.
  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  runnerHub hub;
  std::vector<std::string> calls;
  // The Settings window shows 1 as "Blocked" and 0 as "Allowed".
  int fwNeed = 1;
  base::log::Capture logs;
};

TEST_F(RunnerTest, SettingsActionsGoToTheHub) {
  settingsWindow win(hub, kDisplays);
  frames f(win, {420, 700});
  EXPECT_NE(findText(f.texts, "Blocked"), nullptr) << "the recorded firewall need";
  EXPECT_NE(findText(f.texts, "LG TV"), nullptr) << "nothing stored: the primary display";
  struct Case {
    std::string row;
    std::string call;
  };
  // 13 and 18 are the numbers of ui::WindowCaptureDisplayPicker and ui::WindowFirewall, so
  // renumbering that enum means changing these strings.
  const std::vector<Case> cases = {
      {"Capture Display", "open:13"},
      {ui::FirewallRowLabel("firewalld"), "open:18"},
      {"Install Updates Automatically", "toggleUpdateAutoApply"},
  };
  for (const auto& c : cases) {
    f.clickText(c.row, 300);
    EXPECT_EQ(calls.back(), c.call) << c.row;
    // A further frame without input must add no call; otherwise one click would act again at each
    // redraw.
    const size_t n = calls.size();
    f.frame();
    EXPECT_EQ(calls.size(), n) << c.row << ": acted once";
  }
  // The theme list: pick "Light".
  f.clickText("Theme", 300);
  f.frame();
  const ui::testing::DrawnText* light = nullptr;
  // The loop does not stop at a match, so it keeps the last "Light" drawn.
  for (const auto& t : f.texts)
    if (t.text == "Light") light = &t;
  ASSERT_NE(light, nullptr);
  f.click({light->at.X + 5, light->at.Y + 5});
  EXPECT_EQ(calls.back(), "setThemeMode:light");
}

// Only the click's own frame runs between the click and the checks on the store.
TEST_F(RunnerTest, SettingsShowsAToggleInTheSameFrame) {
  settingsWindow win(hub, {kDisplays[0]});
  frames f(win, {420, 700});
  EXPECT_EQ(findText(f.texts, "Capture Display"), nullptr) << "one display: no row";
  EXPECT_FALSE(win.data().AutoStartEnabled);
  f.clickText("Start on Login", 300);
  EXPECT_EQ(count("toggleAutoStart"), 1);
  EXPECT_TRUE(win.data().AutoStartEnabled);
  // The need is not cached by the window, so the next frame shows the new one without reopening.
  fwNeed = 0;
  f.frame();
  EXPECT_NE(findText(f.texts, "Allowed"), nullptr);
}

// Several frames and a direct call to data() still leave one question to the hub, because the
// constructor keeps the name.
TEST_F(RunnerTest, SettingsFirewallRowOnlyWithAFirewall) {
  int asked = 0;
  hub.firewallName = [&] {
    asked++;
    return std::string();
  };
  settingsWindow win(hub, kDisplays);
  frames f(win, {420, 700});
  f.frame();
  EXPECT_EQ(findText(f.texts, ui::FirewallRowLabel("")), nullptr);
  EXPECT_FALSE(win.data().ShowFirewall);
  EXPECT_EQ(asked, 1) << "asked once, when the window opens";
}

TEST_F(RunnerTest, SettingsOffersNoUpdatesWithoutAnUpdateServer) {
  hub.updatesOffered = [] { return false; };
  settingsWindow win(hub, kDisplays);
  frames f(win, {420, 700});
  EXPECT_EQ(findText(f.texts, "Check for Updates"), nullptr);
  EXPECT_FALSE(win.data().ShowUpdates);
  // Both sides have no firewall row, so the difference in height comes from the updates section
  // alone.
  EXPECT_LT(ui::SettingsWindowMinHeight(settingsMeasureData(true, 1, "", false)),
            ui::SettingsWindowMinHeight(settingsMeasureData(true, 1, "")));
}

TEST_F(RunnerTest, SettingsSaveFailureKeepsTheWindowAndTheValue) {
  settingsWindow win(hub, kDisplays);
  frames f(win, {420, 700});
  EXPECT_TRUE(win.data().UpdateCheck);
  // Broken only after the window has been drawn, so just the save caused by the click fails.
  breakStore();
  f.clickText("Check for Updates", 300);
  EXPECT_EQ(count("toggleUpdateCheck"), 1);
  EXPECT_EQ(count("close"), 0);
  // The store keeps the new value in use although it could not write it.
  EXPECT_FALSE(win.data().UpdateCheck);
  EXPECT_NE(findText(f.texts, "Check for Updates"), nullptr);
}

// data() is called before any frame, which shows that it needs no input or layout to have run.
TEST_F(RunnerTest, SettingsStepperAndData) {
  ASSERT_TRUE(cfg->SetMaxConnections(16));
  ASSERT_TRUE(cfg->SetCaptureDisplay("DP-1"));
  settingsWindow win(hub, kDisplays);
  const ui::SettingsData d = win.data();
  EXPECT_EQ(d.MaxConnections, 16);
  EXPECT_EQ(d.CaptureDisplayName, "Dell U2720Q");
  EXPECT_EQ(d.TypeKeyDelay, 2);
  // Comes from the hub's currentThemeMode, as nothing was stored by this test.
  EXPECT_EQ(d.ThemeMode, ui::ThemeDark);
  EXPECT_FALSE(d.ShowTypeKeyDelay || d.ShowSuppressVKB || d.ShowTextInjection || d.ShowCosmicDisplay);
  frames f(win, {420, 700});
  const int y = findText(f.texts, "Max Connections")->at.Y + 4;
  // Finds the minus button from the right edge: 420 - 14 - 16 - 32 is 358, less the width of the
  // number, at least 28. For a number no wider than that the click goes to x = 330. A change to
  // the row's layout must be followed here.
  const int minusX = 420 - 14 - 16 - 32 - std::max(28, ui::testing::labelSize(*f.th, ui::TextBody, "16").X);
  f.click({minusX, y});
  // The fake notes the number without storing it: 16 less one step is 15.
  EXPECT_EQ(calls.back(), "setMaxConnections:15");
}

TEST_F(RunnerTest, CapturePickerHandsTheChoiceOnAndCloses) {
  ASSERT_TRUE(cfg->SetCaptureDisplay("DP-1"));
  displayPickerWindow win(hub, closer(), pickerKind::capture, kDisplays);
  EXPECT_EQ(win.current(), "DP-1");
  frames f(win, {380, 380});
  f.clickText("LG TV", 100);
  // Compares the whole list, so the order counts too: the choice is handed on before the window
  // closes.
  EXPECT_EQ(calls, (std::vector<std::string>{"selectCaptureDisplay:HDMI-1", "close"}));
  f.frame();
  EXPECT_EQ(calls.size(), 2u) << "the pick lasted one frame";
}

TEST_F(RunnerTest, ChangeScreenIgnoresTheDisplayInUse) {
  displayPickerWindow win(hub, closer(), pickerKind::changeScreen, kDisplays);
  EXPECT_EQ(win.current(), "HDMI-1");
  frames f(win, {380, 380});
  // Nothing was clicked before OK, so the choice confirmed is the preselected HDMI-1. It equals
  // current(), and the window closes without a change.
  f.clickText("OK");
  EXPECT_EQ(calls, (std::vector<std::string>{"close"})) << "the display already captured";

  displayPickerWindow other(hub, closer(), pickerKind::changeScreen, kDisplays);
  frames g(other, {380, 380});
  g.clickText("Dell U2720Q", 100);
  EXPECT_EQ(count("changeCaptureDisplay:DP-1"), 0) << "a click only marks";
  g.clickText("OK");
  EXPECT_EQ(count("changeCaptureDisplay:DP-1"), 1);
  // The calls are not cleared between the two windows, so this counts one close for each.
  EXPECT_EQ(count("close"), 2);
}

TEST_F(RunnerTest, CosmicPickerSaveFailure) {
  // The display list is empty, yet the picker still offers "Disabled", which is enough to cause a
  // save.
  displayPickerWindow win(hub, closer(), pickerKind::cosmic, {});
  frames f(win, {380, 380});
  breakStore();
  f.clickText("Disabled", 100);
  EXPECT_TRUE(logs.Has("could not save the display selection"));
  // Settings is redrawn and the picker closes although the save failed, with the notice sent
  // first.
  EXPECT_EQ(calls, (std::vector<std::string>{"notice:kavrin could not save the display selection",
                                             "invalidateSettings", "close"}));
}

TEST_F(RunnerTest, FirewallNoticeAnswers) {
  struct Case {
    const char* name;
    bool allow, decline;
    std::vector<std::string> calls;
    bool declinedLog;
  };
  const std::vector<Case> cases = {
      {"allow", true, false, {"grantFirewall:4444", "close"}, false},
      {"not now", false, true, {"close"}, true},
      {"both: allow", true, true, {"grantFirewall:4444", "close"}, false},
  };
  for (const auto& c : cases) {
    calls.clear();
    // The cases share one store, so the last answer is wiped; otherwise the check of
    // FirewallAskedFor could pass on an earlier case's value.
    ASSERT_TRUE(cfg->SetFirewallAskedFor(""));
    // Each case has its own capture, so the refusal logged by "not now" is not counted for "both:
    // allow".
    base::log::Capture caseLogs;
    firewallNoticeWindow win(hub, closer(), 2, 4444);
    frames f(win, {440, 500});
    const auto* notNow = findText(f.texts, "Not Now");
    const auto* allow = findText(f.texts, "Allow");
    ASSERT_TRUE(notNow && allow) << c.name;
    // The comma keeps press and release under the one condition. No frame runs between this and
    // the Allow click, so in the third case one frame sees both answers, and Allow wins.
    if (c.decline)
      f.w.press(notNow->at.X + 4, notNow->at.Y + 4), f.w.release(notNow->at.X + 4, notNow->at.Y + 4);
    if (c.allow) f.w.press(allow->at.X + 4, allow->at.Y + 4), f.w.release(allow->at.X + 4, allow->at.Y + 4);
    f.frame();
    // The second frame would repeat the grant and the close if the window did not remember that it
    // had acted.
    f.frame();
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(cfg->Get().FirewallAskedFor, "replace:4444") << c.name;
    EXPECT_EQ(caseLogs.Has("firewall: the user declined; Settings still offers it"), c.declinedLog) << c.name;
  }
}

// Each block makes its own window over the same store, from the plain close to the failing save.
// The block that breaks the store has to stay last.
TEST_F(RunnerTest, AppNoticeSuppressesOnlyWithTheBox) {
  const appcheck::Finding finding{"org.krita.Krita", "Krita", appcheck::VerdictBlocked,
                                  "Turn on Windows Ink."};
  {
    appNoticeWindow win(hub, closer(), finding);
    frames f(win, {440, 500});
    f.clickText("Close");
    EXPECT_EQ(calls, (std::vector<std::string>{"dismissFinding", "close"}));
    // Closing without the tick dismisses the finding but stores no application.
    EXPECT_TRUE(cfg->Get().SuppressedAppNotices.empty());
  }
  calls.clear();
  {
    appNoticeWindow win(hub, closer(), finding);
    frames f(win, {440, 500});
    f.clickText("Don't tell me about Krita again");
    EXPECT_TRUE(win.state().Suppressed());
    f.clickText("Close");
    f.frame();
    EXPECT_EQ(calls, (std::vector<std::string>{"dismissFinding", "close"}));
    EXPECT_TRUE(cfg->AppNoticeSuppressed("org.krita.Krita"));
    EXPECT_TRUE(logs.Has("appcheck: the user asked not to hear about this application again"));
  }
  calls.clear();
  {
    // Ticked, but the window closed from its title bar: no frame acts.
    appNoticeWindow win(hub, closer(), {"other.app", "Other", appcheck::VerdictBlocked, "Fix it."});
    frames f(win, {440, 500});
    f.clickText("Don't tell me about Other again");
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(cfg->AppNoticeSuppressed("other.app"));
  }
  {
    // The choice cannot be stored: the user is told, the notice still goes.
    appNoticeWindow win(hub, closer(), {"third.app", "Third", appcheck::VerdictBlocked, "Fix it."});
    frames f(win, {440, 500});
    breakStore();
    f.clickText("Don't tell me about Third again");
    f.clickText("Close");
    EXPECT_TRUE(logs.Has("could not remember not to warn about this application"));
    EXPECT_EQ(calls,
              (std::vector<std::string>{"notice:kavrin could not remember that", "dismissFinding", "close"}));
  }
}

TEST_F(RunnerTest, AboutChecksOnOpeningAndOpensLinks) {
  update::Manifest release;
  release.Version = "1.5.0";
  release.Security = true;
  release.NotesURL = "https://example.invalid/notes";
  std::optional<update::Manifest> available;
  // Captures the variable by reference, so assigning it later in the test is like a release being
  // found while the window is open.
  hub.availableRelease = [&] { return available; };
  aboutWindow win(hub);
  // No frame has run yet, so the check was started by the constructor.
  EXPECT_EQ(calls, (std::vector<std::string>{"startAboutCheck"}));
  frames f(win, {420, 460});
  // The fake hub reports "1.4.0-rc.2"; the window shows it without the tail after the dash.
  EXPECT_NE(findText(f.texts, "Version 1.4.0"), nullptr);
  f.clickText(ui::MakerName);
  if (ui::CompanyURL().empty()) {
    // The build names no web site: no link, nothing opened, no warning.
    EXPECT_EQ(calls.back(), "startAboutCheck");
    EXPECT_FALSE(logs.Has(base::log::Level::kWarn, "failed to open company URL"));
  } else {
    EXPECT_EQ(calls.back(), "openURL:" + ui::CompanyURL());
  }

  // Without a release the window looks again shortly: a release found by
  // a check that redraws only the main window still shows here.
  auto [due, asked] = f.w.r.WakeupTime();
  ASSERT_TRUE(asked);
  EXPECT_EQ(due, f.w.now + aboutReleaseLook);
  available = release;
  // Moves the window's clock on by the awaited second, to the moment at which the wakeup is due.
  f.w.advance(aboutReleaseLook);
  f.frame();
  EXPECT_NE(findText(f.texts, "Version 1.5.0 is a security update. "), nullptr);
  auto [next, again] = f.w.r.WakeupTime();
  // Another wakeup for some other reason is allowed; only the one-second look must be gone once a
  // release is shown.
  EXPECT_FALSE(again && next == f.w.now + aboutReleaseLook) << "nothing more to look for";
  f.clickText("What changed");
  EXPECT_EQ(calls.back(), "openURL:https://example.invalid/notes");
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "failed to open the release notes"));
}

}  // namespace
}  // namespace kavrin
