#include "server/internal/ui/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kavrin::tray {
namespace {

// The icon is served until Quit, from another thread, ends Run.
TEST(TrayRunTest, QuitEndsRun) {
  int opens = 0, quits = 0;
  Tray t(Callbacks{[&] { ++opens; }, [&] { ++quits; }});
  std::thread runner([&] {
    auto r = t.Run();
    EXPECT_TRUE(r) << r.error().message();
  });
  t.Quit();
  t.Quit();
  runner.join();
  // Quit from outside is not the menu's "Quit".
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(opens, 0);
}

TEST(TrayRunTest, QuitBeforeRunEndsIt) {
  Tray t(Callbacks{});
  t.Quit();
  auto r = t.Run();
  EXPECT_TRUE(r) << r.error().message();
}

#ifdef _WIN32

bool waitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The windows of a class that the given thread made, only the shown ones or
// all.
std::vector<HWND> windowsOf(DWORD thread, const std::wstring& cls, bool shownOnly) {
  struct query {
    const std::wstring& cls;
    bool shownOnly;
    std::vector<HWND> found;
  } q{cls, shownOnly, {}};
  EnumThreadWindows(
      thread,
      [](HWND h, LPARAM lp) {
        auto* q = reinterpret_cast<query*>(lp);
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (name == q->cls && (!q->shownOnly || IsWindowVisible(h))) q->found.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&q));
  return q.found;
}

// The popup menus that the given thread shows.
std::vector<HWND> shownMenus(DWORD thread) { return windowsOf(thread, L"#32768", true); }

// A right click on the icon, as the notification area reports it to an icon
// of the current version: the button's press and release, then the request
// for the context menu. The menu opens once.
TEST(TrayWindowsTest, RightClickOpensTheMenuOnce) {
  std::atomic<int> opens{0};
  std::atomic<int> shown{-1};
  Tray t(Callbacks{[&] { ++opens; }, nullptr, [&](bool s) { shown = s; }});
  std::atomic<DWORD> thread{0};
  std::thread runner([&] {
    thread = GetCurrentThreadId();
    auto r = t.Run();
    EXPECT_TRUE(r) << r.error().message();
  });
  struct stop {
    Tray& t;
    std::thread& runner;
    ~stop() {
      t.Quit();
      runner.join();
    }
  } stopped{t, runner};
  ASSERT_TRUE(waitUntil([&] { return shown != -1; }));
  if (shown != 1) GTEST_SKIP() << "no notification area takes the icon";
  // The tray's own hidden window (other programs may run trays too).
  const std::vector<HWND> own = windowsOf(thread, L"KavrinServerTray", false);
  ASSERT_EQ(own.size(), 1u);
  const HWND tray = own[0];
  // The icon's callback message carries the mouse message in its low word.
  constexpr UINT kIconMessage = WM_APP + 1;
  auto notify = [&](UINT msg) { PostMessageW(tray, kIconMessage, 0, MAKELPARAM(msg, 1)); };
  notify(WM_RBUTTONDOWN);
  notify(WM_RBUTTONUP);
  notify(WM_CONTEXTMENU);
  // A left click after it: once it ran, every earlier message was handled.
  notify(WM_LBUTTONUP);
  ASSERT_TRUE(waitUntil([&] { return opens == 1; }));
  EXPECT_EQ(shownMenus(thread).size(), 1u);
  // Escape closes it (each menu open), and the tray can end.
  for (int i = 0; i < 5 && !shownMenus(thread).empty(); i++) {
    PostMessageW(tray, WM_KEYDOWN, VK_ESCAPE, 0);
    waitUntil([&] { return shownMenus(thread).empty(); });
  }
  EXPECT_TRUE(shownMenus(thread).empty());
}

#endif

}  // namespace
}  // namespace kavrin::tray
