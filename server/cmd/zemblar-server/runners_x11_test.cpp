// The Settings, About, picker and notice windows drawn by real toolkit
// windows on the X server (Xvfb, no window manager): what reaches the screen
// is read back and checked at positions computed from the layout. With
// KAVRIN_WINDOWS_PNG set to a folder, each window is also written there as
// a PNG to look at.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ruvo/app/window.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "server/cmd/zemblar-server/runners.h"
#include "server/internal/config/testing.h"
#include "server/internal/ui/config/updatebar.h"
#include "server/internal/ui/kit/widgets.h"
#include "tests/xvfb/x11_testing.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using ruvo::unit::Dp;

constexpr auto kHang = testing::kX11Hang;

using display = testing::x11Display;
using testing::eventually;

struct image {
  std::vector<uint8_t> px;
  int w = 0, h = 0;
  const uint8_t* at(int x, int y) const { return &px[(size_t(y) * w + x) * 4]; }
  bool is(int x, int y, ui::Color c) const {
    const uint8_t* p = at(x, y);
    auto close = [](int a, int b) { return std::abs(a - b) <= 3; };
    return close(p[0], c.R) && close(p[1], c.G) && close(p[2], c.B);
  }
  int count(int x0, int y0, int x1, int y1, ui::Color c) const {
    int n = 0;
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++) n += is(x, y, c);
    return n;
  }
};

// One content window on a task of its own, drawn every frame by `frame`
// with the theme the program's windows draw with.
struct shown {
  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  ruvo::app::Window win;
  std::jthread t;
  std::unique_ptr<ui::Theme> th;

  shown(const std::string& title, int w, int h, ui::ThemeMode mode,
        std::function<ruvo::layout::Dimensions(ruvo::layout::Context, const ui::Theme&)> frame) {
    th = ui::NewThemeMode(mode);
    t = std::jthread([this, title, w, h, frame] {
      (void)win.Option({ruvo::app::Title(title), ruvo::app::Size(Dp(float(w)), Dp(float(h)))});
      ruvo::op::Ops ops;
      for (;;) {
        ruvo::app::Event e = win.Event();
        if (std::holds_alternative<ruvo::app::DestroyEvent>(e)) break;
        auto* fe = std::get_if<ruvo::app::FrameEvent>(&e);
        if (fe == nullptr) continue;
        ruvo::layout::Context gtx = ruvo::app::NewContext(ops, *fe);
        frame(gtx, *th);
        fe->Frame(ops);
        frames++;
      }
      done = true;
    });
  }
  ~shown() {
    (void)win.Perform(ruvo::system::ActionClose);
    t.join();
  }
};

// The window's pixels once it has drawn a frame and two reads in a row agree;
// written as a PNG when asked for.
image capture(display& d, ::Window w, const shown& s, int width, int height, const std::string& name) {
  image img{{}, width, height};
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (s.frames < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::vector<uint8_t> last;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    img.px = d.pixels(w, width, height);
    if (!img.px.empty() && img.px == last) break;
    last = img.px;
  }
  if (const char* dir = std::getenv("KAVRIN_WINDOWS_PNG")) {
    ruvo::gpu::internal::reference::WritePNG((std::string(dir) + "/" + name + ".png").c_str(), img.px, width,
                                             height);
  }
  return img;
}

class WindowsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (d.dpy == nullptr) GTEST_SKIP() << "no X display";
    auto c = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(c) << c.error().message();
    cfg = std::move(*c);
    hub.cfg = cfg.get();
    hub.hasAutoStart = [] { return true; };
    hub.firewall = [] { return std::make_pair(1, 4444); };
    hub.firewallName = [] { return std::string("ufw"); };
    hub.currentThemeMode = [] { return ui::ThemeDark; };
    hub.toggleAutoStart = [this] { (void)cfg->SetAutoStart(!cfg->Get().AutoStart); };
  }

  display d;
  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  runnerHub hub;
};

const std::vector<screen::Display> kDisplays = {
    {"DP-1", "Dell U2720Q", 0, 0, 3840, 2160, true},
    {"HDMI-1", "LG TV", 3840, 0, 1920, 1080, false},
};

TEST_F(WindowsX11, SettingsDrawsItsRowsAndTogglesOnClick) {
  const int h = ui::SettingsWindowMinHeight(settingsMeasureData(true, kDisplays.size(), "ufw"));
  settingsWindow sw(hub, kDisplays);
  shown s("Settings", 420, h, ui::ThemeDark, [&](auto g, const ui::Theme& th) { return sw.frame(g, th); });
  const ::Window w = d.find("Settings");
  ASSERT_NE(w, 0u);
  const ui::Palette p = ui::DarkPalette();
  image img = capture(d, w, s, 420, h, "settings-dark");
  // The "General" header band at the top, the surface under it.
  EXPECT_TRUE(img.is(5, 5, p.BgLight));
  // "Start on Login": an empty box (its outline in TextTertiary) at 20 dp.
  int outline = img.count(20, 30, 41, 90, p.TextTertiary);
  EXPECT_GT(outline, 20) << "the unticked box's outline";
  EXPECT_LT(img.count(20, 30, 41, 90, p.Primary), 5);
  d.click(w, 200, 60);
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!cfg->Get().AutoStart && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cfg->Get().AutoStart);
  // The ticked box: a filled square in Primary.
  const auto deadline2 = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < deadline2) {
    img = capture(d, w, s, 420, h, "settings-dark-ticked");
    if (img.count(20, 30, 41, 90, p.Primary) > 100) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(img.count(20, 30, 41, 90, p.Primary), 100);
}

TEST_F(WindowsX11, FirewallNoticeLight) {
  const int h = ui::FirewallNoticeHeight(ui::FirewallNeedCreate, "ufw");
  firewallNoticeWindow fw(
      hub, [] {}, 1, 4444, "ufw");
  shown s("kavrin", 440, h, ui::ThemeLight, [&](auto g, const ui::Theme& th) { return fw.frame(g, th); });
  const ::Window w = d.find("kavrin");
  ASSERT_NE(w, 0u);
  const ui::Palette p = ui::LightPalette();
  image img = capture(d, w, s, 440, h, "firewall-light");
  // The warning triangle in Primary at the top centre.
  EXPECT_GT(img.count(196, 28, 244, 76, p.Primary), 50);
  // Allow (Primary) at the bottom right, Not Now (BgLight) at the bottom left.
  EXPECT_TRUE(img.is(440 - 24 - 20, h - 28 - 5, p.Primary));
  EXPECT_TRUE(img.is(24 + 20, h - 28 - 5, p.BgLight));
}

TEST_F(WindowsX11, AppNoticeAndNoNetwork) {
  const int h =
      ui::AppNoticeHeight("Krita", "Turn on Windows Ink in Krita's tablet settings, then restart it.");
  appNoticeWindow aw(hub, [] {},
                     {"org.krita", "Krita", appcheck::VerdictBlocked,
                      "Turn on Windows Ink in Krita's tablet settings, then restart it."});
  shown s("kavrin", 440, h, ui::ThemeDark, [&](auto g, const ui::Theme& th) { return aw.frame(g, th); });
  const ::Window w = d.find("kavrin");
  ASSERT_NE(w, 0u);
  const ui::Palette p = ui::DarkPalette();
  image img = capture(d, w, s, 440, h, "appnotice-dark");
  EXPECT_GT(img.count(196, 28, 244, 76, p.Primary), 50);
  // Close: 160 dp wide, centred, at the bottom.
  EXPECT_TRUE(img.is(220 - 70, h - 28 - 5, p.Primary));
  EXPECT_TRUE(img.is(220 - 90, h - 28 - 5, p.Surface));

  ui::NoNetworkState ns;
  shown n("No Network Address", 460, 300, ui::ThemeLight, [&](auto g, const ui::Theme& th) {
    ns.Update(g);
    return ui::NoNetworkStyle{&th, &ns}.Layout(g);
  });
  const ::Window nw = d.find("No Network Address");
  ASSERT_NE(nw, 0u);
  image nimg = capture(d, nw, n, 460, 300, "nonetwork-light");
  EXPECT_GT(nimg.count(206, 28, 254, 76, ui::ColorDotMinimize), 50);
}

// A name in a script that only a system font has (fonts-lohit-deva here):
// the window opens at the height measured with that font, so its Close
// button ends the margin above the bottom instead of being cut off.
TEST_F(WindowsX11, AppNoticeWithANameInASystemFontKeepsItsClose) {
  const std::string app = "\u0915\u0932\u093e \u091a\u093f\u0924\u094d\u0930\u0915\u093e\u0930";  // कला चित्रकार
  std::string remedy;
  for (int i = 0; i < 6; i++)
    remedy += "\u092a\u0947\u0928 \u0938\u0947\u091f\u093f\u0902\u0917 \u091a\u093e\u0932\u0942 "
              "\u0915\u0930\u0947\u0902\u0964 ";  // पेन सेटिंग चालू करें।
  const int h = ui::AppNoticeHeight(app, remedy);
  for (const auto mode : {ui::ThemeDark, ui::ThemeLight}) {
    SCOPED_TRACE(mode == ui::ThemeDark ? "dark" : "light");
    appNoticeWindow aw(hub, [] {}, {"org.example.kala", app, appcheck::VerdictBlocked, remedy});
    shown s("kavrin", 440, h, mode, [&](auto g, const ui::Theme& th) { return aw.frame(g, th); });
    const ::Window w = d.find("kavrin");
    ASSERT_NE(w, 0u);
    const ui::Palette p = ui::PaletteFor(mode);
    image img = capture(d, w, s, 440, h, mode == ui::ThemeDark ? "appnotice-deva-dark" : "appnotice-deva-light");
    EXPECT_TRUE(img.is(220, h - 28 - 3, p.Primary)) << "the Close button's lower part";
    for (int y = h - 28 + 2; y < h; y++) EXPECT_TRUE(img.is(220, y, p.Surface)) << "the margin under Close, y " << y;
  }
}

TEST_F(WindowsX11, PickerMarksTheCurrentDisplay) {
  ASSERT_TRUE(cfg->SetCaptureDisplay("HDMI-1"));
  displayPickerWindow pw(
      hub, [] {}, pickerKind::capture, kDisplays);
  shown s("Capture Display", 380, 380, ui::ThemeDark,
          [&](auto g, const ui::Theme& th) { return pw.frame(g, th); });
  const ::Window w = d.find("Capture Display");
  ASSERT_NE(w, 0u);
  const ui::Palette p = ui::DarkPalette();
  image img = capture(d, w, s, 380, 380, "capture-picker-dark");
  // The tick at the right of the second row, none on the first.
  int firstRow = img.count(300, 0, 370, 50, p.Primary);
  int secondRow = img.count(300, 52, 370, 104, p.Primary);
  EXPECT_EQ(firstRow, 0);
  EXPECT_GT(secondRow, 10);
  // Cancel across the footer.
  EXPECT_TRUE(img.is(190, 380 - 20 - 5, p.BgLight));
}

TEST_F(WindowsX11, AboutShowsTheIconAndTheList) {
  aboutWindow aw(hub);
  shown s("About kavrin", 420, 460, ui::ThemeLight,
          [&](auto g, const ui::Theme& th) { return aw.frame(g, th); });
  const ::Window w = d.find("About kavrin");
  ASSERT_NE(w, 0u);
  image img = capture(d, w, s, 420, 460, "about-light");
  // The icon's blue near the top of the 48 dp square (the mark is white).
  const uint8_t* edge = img.at(210, 31);
  EXPECT_GT(edge[2], 150);
  EXPECT_LT(edge[0], 120);
}

TEST_F(WindowsX11, UpdateBarAtTheBottom) {
  ui::UpdateBarState st;
  ui::UpdateBar bar{"Update Now closes kavrin, installs the new version and opens it again.", true, false};
  shown s("Update bar", 520, 200, ui::ThemeDark, [&](ruvo::layout::Context g, const ui::Theme& th) {
    (void)st.Requested(g, [] { return false; });
    ui::LayoutBgFull(g, th.Palette.Surface, [&](ruvo::layout::Context c) {
      auto t = ruvo::op::Offset({0, 100}).Push(*c.Ops);
      c.Constraints = {{0, 0}, {520, 100}};
      ui::UpdateBarStyle{&th, &st, bar}.Layout(c);
      t.Pop();
      return ruvo::layout::Dimensions{{520, 200}};
    });
    return ruvo::layout::Dimensions{{520, 200}};
  });
  const ::Window w = d.find("Update bar");
  ASSERT_NE(w, 0u);
  const ui::Palette p = ui::DarkPalette();
  image img = capture(d, w, s, 520, 200, "updatebar-dark");
  EXPECT_TRUE(img.is(5, 100, p.Separator));
  EXPECT_TRUE(img.is(5, 195, p.BgLight));
  EXPECT_GT(img.count(300, 101, 500, 200, p.Primary), 500) << "Update Now";
}

}  // namespace
}  // namespace kavrin
