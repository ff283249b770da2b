// The Settings, About, picker and notice runners with the window runtime and
// real toolkit windows on an X server of the test's own: windows open at
// their measured sizes, once per kind, act on clicks and close themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/cmd/zemblar-server/settingswin.h"
#include "server/internal/config/testing.h"
#include "server/internal/ui/kit/registry.h"
#include "tests/xvfb/x11_testing.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;

using display = testing::x11Display;
using testing::eventually;

// The second display starts at x = 3840, where the first one ends. Their order and number matter
// to the tests: the picker click aims at the second row to get HDMI-1, and the expected height of
// Settings is measured for 2 displays.
const std::vector<screen::Display> kDisplays = {
    {"DP-1", "Dell U2720Q", 0, 0, 3840, 2160, true},
    {"HDMI-1", "LG TV", 3840, 0, 1920, 1080, false},
};

// Stands the windows on a real runtime and a stub hub. The stubs write each action down as text,
// such as "grantFirewall:4444", and the tests poll count() for it, since an action may run on a
// window's task some time after the click.
class SettingsWindowsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (d.dpy == nullptr) GTEST_SKIP() << "no X display";
    // The settings live in the test's own folder, so what a window saves can be read back through
    // cfg and touches no settings of the machine.
    auto c = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(c) << c.error().message();
    cfg = std::move(*c);
    runnerHub h;
    h.cfg = cfg.get();
    h.hasAutoStart = [] { return true; };
    // Asked anew at each call, so a test can change the need between two openings. The port 4444
    // comes back in the grant call and in the saved answer.
    h.firewall = [this] { return std::make_pair(fwNeed.load(), 4444); };
    h.currentThemeMode = [] { return ui::ThemeDark; };
    h.selectCaptureDisplay = [this](const std::string& id) { record("selectCaptureDisplay:" + id); };
    h.grantFirewall = [this](int port) { record("grantFirewall:" + std::to_string(port)); };
    h.startAboutCheck = [this] { record("startAboutCheck"); };
    rt = std::make_unique<windowRuntime>(*registry, [] { return ui::ThemeDark; });
    wins = std::make_unique<settingsWindows>(std::move(h), *rt);
    wins->displays = [] { return kDisplays; };
  }
  // The order matters: wins holds a reference to rt, so it goes first. Both go before the members
  // that the hub's stubs capture through this. After a skipped SetUp both are null and the resets
  // do nothing.
  void TearDown() override {
    wins.reset();
    rt.reset();  // closes the windows it started
  }
  void record(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  int count(const std::string& c) {
    std::lock_guard lk(mu);
    return int(std::count(calls.begin(), calls.end(), c));
  }

  display d;
  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  // How the firewall stands: 0 means no rule is missing, and 2 is expected to bring up the notice
  // for replacing rules. Atomic, because a window's task may read it while the test sets it.
  std::atomic<int> fwNeed{0};
  // Declared before rt, which refers to it, so that it is destroyed after it.
  std::unique_ptr<ui::WindowRegistry> registry = ui::NewWindowRegistry();
  std::unique_ptr<windowRuntime> rt;
  std::unique_ptr<settingsWindows> wins;
  // mu and calls are declared after rt and wins and would be destroyed before them. TearDown ends
  // the windows earlier, so no late record() reaches them.
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(SettingsWindowsX11, SettingsOpensOnceAtItsMeasuredHeightAndOpensThePicker) {
  wins->openSettingsWindow();
  const ::Window w = d.find("Settings");
  ASSERT_NE(w, 0u);
  const int h = ui::SettingsWindowMinHeight(settingsMeasureData(true, 2));
  // Polled, because the window can be found by its title before it has its final size.
  EXPECT_TRUE(eventually([&] { return d.attrs(w).height == h; }));
  EXPECT_EQ(d.attrs(w).width, 420);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d.dpy, w, &hints, &supplied));
  EXPECT_EQ(hints.min_height, h) << "never lower than its content";
  // A second window could only show up later, so the test waits a moment before it counts. Absence
  // cannot be polled for.
  wins->openSettingsWindow();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.count("Settings"), 1);

  // "Capture Display" (the fourth row) opens the picker; a display there is
  // handed on and the picker closes itself.
  std::this_thread::sleep_for(200ms);
  // A fixed point in the fourth row. A change to the heights of the rows above it has to be
  // followed here.
  d.click(w, 200, 157);
  const ::Window p = d.find("Capture Display");
  ASSERT_NE(p, 0u);
  EXPECT_EQ(d.attrs(p).width, 380);
  EXPECT_EQ(d.attrs(p).height, 380);
  std::this_thread::sleep_for(200ms);
  d.click(p, 100, 75);  // "LG TV", the second row
  EXPECT_TRUE(eventually([&] { return count("selectCaptureDisplay:HDMI-1") == 1; }));
  EXPECT_TRUE(eventually([&] { return !registry->IsOpen(ui::WindowCaptureDisplayPicker); }));
  // Choosing a display ends the picker alone; the window it was opened from stays.
  EXPECT_TRUE(registry->IsOpen(ui::WindowSettings));
}

// Goes through both cases on one fixture: first with no need, where neither the registry nor the X
// server may show a window, then with fwNeed at 2, where Allow must grant, close the notice and
// save what was asked.
TEST_F(SettingsWindowsX11, FirewallNoticeOnlyWhenRulesAreMissing) {
  wins->openFirewallNotice();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(registry->IsOpen(ui::WindowFirewall));
  EXPECT_EQ(d.count("kavrin"), 0);

  fwNeed = 2;
  wins->openFirewallNotice();
  const ::Window w = d.find("kavrin");
  ASSERT_NE(w, 0u);
  const int h = ui::FirewallNoticeHeight(ui::FirewallNeedReplace);
  EXPECT_TRUE(eventually([&] { return d.attrs(w).height == h; }));
  EXPECT_EQ(d.attrs(w).width, 440);
  std::this_thread::sleep_for(200ms);
  // Counted from the right and bottom edges: x = 440 - 24 - 40 = 376, and y lies 38 above the
  // bottom, so the click follows the measured height.
  d.click(w, 440 - 24 - 40, h - 28 - 10);  // Allow
  EXPECT_TRUE(eventually([&] { return count("grantFirewall:4444") == 1; }));
  EXPECT_TRUE(eventually([&] { return !registry->IsOpen(ui::WindowFirewall); }));
  // The saved answer holds both the need and the port. It is read without polling, so it has to be
  // stored by the time the notice has left the registry.
  EXPECT_EQ(cfg->Get().FirewallAskedFor, "replace:4444");
}

TEST_F(SettingsWindowsX11, AboutChecksOncePerOpening) {
  wins->openAboutWindow();
  const ::Window w = d.find("About kavrin");
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(eventually([&] { return d.attrs(w).width == 420 && d.attrs(w).height == 460; }));
  wins->openAboutWindow();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("startAboutCheck"), 1) << "raised, not opened again";
  EXPECT_EQ(d.count("About kavrin"), 1);
}

// Each window opened from another is a dialog of it: kept above it and
// opened centred on it, whichever task opens it.
TEST_F(SettingsWindowsX11, WindowsOpenedFromAnotherAreItsDialogs) {
  // The main window stands in as a plain window of its kind.
  rt->openWindow(ui::WindowConfig, [this] {
    // Runs on the task that openWindow made and holds it until the window ends. The body only
    // claims the whole area, as nothing here looks at its content.
    rt->runWindow({ui::WindowConfig, "kavrin", fixedSize(600, 500), false, false}, [](ruvo::app::Window&) {
      windowBody b;
      b.frame = [](ruvo::layout::Context gtx, ui::Theme&) { return ruvo::layout::Dimensions{gtx.Constraints.Max}; };
      return b;
    });
  });
  const ::Window main = d.find("kavrin");
  ASSERT_NE(main, 0u);
  wins->openSettingsWindow();
  const ::Window settings = d.find("Settings");
  ASSERT_NE(settings, 0u);

  struct Case {
    std::function<void()> open;
    const char* title;
    ::Window owner;
  };
  // About and Change Screen belong to the main window, the two display pickers to Settings.
  // Earlier windows stay open through the loop, so an owner taken from the window opened last
  // would fail the later cases.
  const std::vector<Case> cases = {
      {[this] { wins->openAboutWindow(); }, "About kavrin", main},
      {[this] { wins->openChangeScreenPicker(kDisplays, [](const std::string&) {}); }, "Change Screen", main},
      {[this] { wins->openCaptureDisplayPicker(); }, "Capture Display", settings},
      {[this] { wins->openCosmicDisplayPicker(); }, "COSMIC Display Mapping", settings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    c.open();
    const ::Window w = d.find(c.title);
    ASSERT_NE(w, 0u);
    ::Window owner = 0;
    // Without the hint, owner stays 0 and the comparison fails as well.
    EXPECT_TRUE(XGetTransientForHint(d.dpy, w, &owner));
    EXPECT_EQ(owner, c.owner);
  }
}

}  // namespace
}  // namespace kavrin
