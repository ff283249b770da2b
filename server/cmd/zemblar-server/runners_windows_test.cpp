// The display pickers and the notice windows as the program's runners open
// them, and the "Input Error" message as the start-up shows it, on Direct3D
// 11 windows of the Windows driver (under wine in CI): each one is found by
// its title, read back from the screen in the dark and the light look and
// must have drawn (many colours, the look's surface, its primary colour). With KAVRIN_WINDOWS_PNG set to a folder, each window is
// also written there as a PNG to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/widetext_windows.h"
#include "base/win32_windows.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "server/cmd/zemblar-server/msgdialog.h"
#include "server/cmd/zemblar-server/settingswin.h"
#include "server/internal/config/testing.h"
#include "server/internal/ui/kit/registry.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;

// Far from where other tests' windows open (the top left and the centre of
// the screen), which would cover it on the screen being read.
constexpr int kLeft = 1400, kTop = 480;

// The visible top-level window of this process with exactly that title.
HWND findWindow(const std::string& title) {
  struct search {
    std::wstring title;
    HWND found = nullptr;
  } s;
  s.title = base::ToWide(title);
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<search*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        wchar_t buf[256] = {};
        GetWindowTextW(h, buf, 256);
        if (pid != GetCurrentProcessId() || !IsWindowVisible(h) || s->title != buf) return TRUE;
        s->found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The window's client area as the screen shows it, RGBA.
struct image {
  std::vector<uint8_t> px;
  int w = 0, h = 0;

  size_t colours() const {
    std::set<uint32_t> seen;
    for (size_t i = 0; i + 3 < px.size(); i += 4) seen.insert(px[i] << 16 | px[i + 1] << 8 | px[i + 2]);
    return seen.size();
  }
  int count(ui::Color c) const {
    int n = 0;
    for (size_t i = 0; i + 3 < px.size(); i += 4) n += px[i] == c.R && px[i + 1] == c.G && px[i + 2] == c.B;
    return n;
  }
};

image screenImage(HWND h) {
  RECT r{};
  GetClientRect(h, &r);
  POINT origin{0, 0};
  ClientToScreen(h, &origin);
  image img{{}, int(r.right), int(r.bottom)};
  if (img.w <= 0 || img.h <= 0) return img;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = img.w;
  bi.bmiHeader.biHeight = -img.h;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bmp != nullptr) {
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, img.w, img.h, screen, origin.x, origin.y, SRCCOPY);
    GdiFlush();
    const auto* bgra = static_cast<const uint8_t*>(bits);
    img.px.resize(size_t(img.w) * img.h * 4);
    for (size_t i = 0; i < img.px.size(); i += 4) {
      img.px[i] = bgra[i + 2];
      img.px[i + 1] = bgra[i + 1];
      img.px[i + 2] = bgra[i];
      img.px[i + 3] = 255;
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
  }
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return img;
}

class RunnersWindows : public ::testing::TestWithParam<ui::ThemeMode> {
 protected:
  void SetUp() override {
    auto c = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(c) << c.error().message();
    cfg = std::move(*c);
    runnerHub hub;
    hub.cfg = cfg.get();
    hub.currentThemeMode = [this] { return GetParam(); };
    hub.firewall = [] { return std::make_pair(1, 4444); };
    hub.finding = [] {
      return std::optional<appcheck::Finding>(appcheck::Finding{
          "org.krita", "Krita", appcheck::VerdictBlocked,
          "Turn on Windows Ink in Krita's tablet settings, then restart it."});
    };
    hub.dismissFinding = [] {};
    wins = std::make_unique<settingsWindows>(hub, rt);
    wins->displays = [] { return displays; };
  }

  // Opens a window with `open`, finds it by its title once it has drawn,
  // checks its look (and that it shows `ink`, when given) and closes it.
  void drawn(const std::function<void()>& open, const std::string& title, const std::string& name,
             std::optional<ui::Color> ink = std::nullopt) {
    SCOPED_TRACE(name);
    open();
    HWND h = nullptr;
    ASSERT_TRUE(eventually([&] { return (h = findWindow(title)) != nullptr; })) << "no window " << title;
    SetWindowPos(h, HWND_TOPMOST, kLeft, kTop, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    const ui::Palette p = ui::PaletteFor(GetParam());
    image img;
    // Drawn, and two reads in a row agree.
    const bool shown = eventually([&] {
      image now = screenImage(h);
      const bool same = now.px == img.px;
      img = std::move(now);
      return same && img.colours() > 20 && img.count(p.Surface) > img.w * 10;
    });
    if (const char* dir = std::getenv("KAVRIN_WINDOWS_PNG")) {
      ruvo::gpu::internal::reference::WritePNG((std::string(dir) + "/" + name + ".png").c_str(), img.px,
                                               img.w, img.h);
    }
    EXPECT_TRUE(shown) << img.w << "x" << img.h << ", " << img.colours() << " colours, "
                       << img.count(p.Surface) << " of the surface";
    // Every one of them has a button, a mark or a label in the primary colour.
    EXPECT_GT(img.count(p.Primary) + img.count(p.PrimaryText), 20);
    if (ink) {
      EXPECT_GT(img.count(*ink), 20) << "its text colour";
    }
    PostMessageW(h, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return findWindow(title) == nullptr; })) << title << " did not close";
  }

  inline static const std::vector<screen::Display> displays = {
      {"\\\\.\\DISPLAY1", "Dell U2720Q", 0, 0, 3840, 2160, true},
      {"\\\\.\\DISPLAY2", "LG TV", 3840, 0, 1920, 1080, false},
  };

  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  std::unique_ptr<ui::WindowRegistry> registry = ui::NewWindowRegistry();
  windowRuntime rt{*registry, [this] { return GetParam(); }};
  std::unique_ptr<settingsWindows> wins;
};

TEST_P(RunnersWindows, PickersAndNoticesDraw) {
  const std::string look = GetParam() == ui::ThemeDark ? "dark" : "light";
  drawn([this] { wins->openCaptureDisplayPicker(); }, "Capture Display", "capture-picker-" + look);
  drawn([this] { wins->openChangeScreenPicker(displays, [](const std::string&) {}); }, "Change Screen",
        "change-screen-" + look);
  drawn([this] { wins->openFirewallNotice(); }, "kavrin", "firewall-" + look);
  drawn([this] { wins->openAppNotice(); }, "kavrin", "appnotice-" + look);
}

// The start-up's message when the input backend fails (the Windows backend
// reports no failure, so the program itself never shows it here): in the
// danger text colour of the look, until its window is closed.
TEST_P(RunnersWindows, InputErrorMessageDraws) {
  const std::string look = GetParam() == ui::ThemeDark ? "dark" : "light";
  std::jthread shown;
  drawn(
      [&] {
        shown = std::jthread([mode = GetParam()] {
          dialogShower()({mode == ui::ThemeDark ? ThemeDark : ThemeLight, DialogText::Danger, "Input Error",
                          "Failed to initialize input backend:\n\nSendInput is not available"});
        });
      },
      "Input Error", "input-error-" + look, ui::PaletteFor(GetParam()).DangerText);
}

INSTANTIATE_TEST_SUITE_P(Looks, RunnersWindows, ::testing::Values(ui::ThemeDark, ui::ThemeLight));

}  // namespace
}  // namespace kavrin
