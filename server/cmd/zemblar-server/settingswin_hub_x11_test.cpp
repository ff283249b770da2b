// The Settings window with the real hub on an X server of the test's own:
// "Start on Login" writes and removes the log-on entry, and the theme
// choice redraws the open windows in the new look (read back).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/cmd/zemblar-server/app.h"
#include "server/cmd/zemblar-server/settingswin.h"
#include "server/internal/autostart/autostart.h"
#include "server/internal/config/testing.h"
#include "server/internal/ui/kit/measure.h"
#include "server/internal/ui/kit/menu.h"
#include "server/internal/ui/kit/registry.h"
#include "server/internal/ui/kit/ui_testing.h"
#include "server/internal/update/update.h"
#include "tests/xvfb/x11_testing.h"

namespace kavrin {
namespace {

using display = testing::x11Display;
using testing::eventually;

unsigned long rgb(ui::Color c) { return (unsigned long)c.R << 16 | (unsigned long)c.G << 8 | c.B; }

// The log-on entry in a folder of the test's own.
class entry final : public AutoStart {
 public:
  explicit entry(std::string dir) : m_(autostart::newWith(std::move(dir), "/opt/kavrin/zemblar-server")) {}
  base::Result<void> Enable() override { return m_->Enable(); }
  base::Result<void> Disable() override { return m_->Disable(); }
  bool IsEnabled() override { return m_->IsEnabled(); }
  bool IsCurrent() override { return m_->IsCurrent(); }

 private:
  std::unique_ptr<autostart::Manager> m_;
};

TEST(SettingsWithHubX11, StartOnLoginAndTheme) {
  display d;
  if (d.dpy == nullptr) GTEST_SKIP() << "no X display";
  config::testing::TempDir dir;
  auto c = config::Load({config::WithPath(dir / "server.json")});
  ASSERT_TRUE(c) << c.error().message();
  std::unique_ptr<config::Manager> cfg = std::move(*c);
  auto registry = ui::NewWindowRegistry();
  std::unique_ptr<App> app;
  windowRuntime rt(*registry, [&] { return static_cast<ui::ThemeMode>(app->effectiveThemeMode()); });

  HubEnv hub;
  const std::string autostartDir = dir / "autostart";
  hub.autostart = std::make_shared<entry>(autostartDir);
  hub.invalidateAll = [&] { registry->InvalidateAll(); };
  app = std::make_unique<App>(*cfg, CaptureEnv{}, hub);
  taskSet tasks;
  // No firewall tool of this machine is asked: the finder finds none.
  auto noFirewall = std::make_shared<firewallFinder>([] { return std::string(); });
  settingsWindows wins(appRunnerHub([&]() -> App& { return *app; }, true, tasks, noFirewall), rt);
  wins.displays = [] { return std::vector<screen::Display>{}; };

  wins.openSettingsWindow();
  const ::Window w = d.find("Settings");
  ASSERT_NE(w, 0u);
  // Measured with the firewall row where this machine has a firewall (once
  // it is known), and the Updates section where this build has an update
  // server.
  XWindowAttributes attrs{};
  ASSERT_TRUE(XGetWindowAttributes(d.dpy, w, &attrs));
  const int h = attrs.height;
  const bool updates = update::Offered();
  EXPECT_TRUE(
      h == ui::SettingsWindowMinHeight(settingsMeasureData(true, 0, ui::FirewallDefaultName, updates)) ||
      h == ui::SettingsWindowMinHeight(settingsMeasureData(true, 0, "", updates)))
      << h;
  const ui::Palette dark = ui::DarkPalette(), light = ui::LightPalette();
  EXPECT_TRUE(eventually([&] { return d.pixel(w, 5, 5) == rgb(dark.BgLight); })) << "the dark look";

  // How many pixels of the primary colour a band of the window shows: a
  // ticked box, or the hovered option of an open list.
  auto primary = [&](int y, int rows, int width) {
    const auto [ox, oy] = d.origin(w);
    const std::vector<uint8_t> px = d.screenPixels(ox, oy + y, width, rows);
    int n = 0;
    for (size_t i = 0; i + 3 < px.size(); i += 4)
      n += ((unsigned long)px[i] << 16 | (unsigned long)px[i + 1] << 8 | px[i + 2]) == rgb(dark.Primary);
    return n;
  };

  // "Start on Login", the row under the General header. Each click waits
  // until the window shows the box as the last one left it.
  const std::string file = autostartDir + "/KavrinServer.desktop";
  auto th = ui::NewMeasureTheme();
  const int header = ui::testing::labelSize(*th, ui::TextTiny, "GENERAL", ruvo::font::Bold).Y + 18;
  const int box = static_cast<int>(ui::CheckboxSize);
  auto ticked = [&] { return primary(header + 20 - box, 2 * box, 4 * box) > 0; };
  EXPECT_FALSE(ticked());
  d.click(w, 200, header + 20);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  EXPECT_TRUE(eventually([&] { return cfg->Get().AutoStart; }));
  EXPECT_TRUE(eventually(ticked)) << "the box ticked";
  d.click(w, 200, header + 20);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(file); }));
  EXPECT_TRUE(eventually([&] { return !cfg->Get().AutoStart; }));
  EXPECT_TRUE(eventually([&] { return !ticked(); })) << "the box cleared";

  // The theme list opens under its row at the window's bottom, so it is
  // moved up to stay inside; "Light" is its first option. The pointer rests
  // on it until the open list shows it hovered (a band of the primary
  // colour, wider than any box), then picks it.
  d.click(w, 200, h - 20);
  const int option =
      ui::testing::labelSize(*th, ui::MenuTextSize, "Light").Y + 2 * static_cast<int>(ui::MenuItemPadV);
  const int lightY = h - 3 * option + option / 2;
  const auto [ox, oy] = d.origin(w);
  d.moveRoot(ox + 60, oy + lightY);
  EXPECT_TRUE(eventually([&] { return primary(lightY - 2, 5, 240) > 5 * 4 * box; })) << "the list open";
  d.click(w, 60, lightY);
  EXPECT_TRUE(eventually([&] { return app->currentThemeMode() == ThemeLight; }));
  EXPECT_EQ(cfg->Get().ThemeMode, "light");
  EXPECT_TRUE(eventually([&] { return d.pixel(w, 5, 5) == rgb(light.BgLight); }))
      << "redrawn in the light look";
  EXPECT_TRUE(eventually([&] { return d.pixel(w, 400, header + 20) == rgb(light.Surface); }));
}

}  // namespace
}  // namespace kavrin
