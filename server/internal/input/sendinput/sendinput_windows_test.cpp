// The backend's SendInput path against a real window of this process: the
// system queues the injected events for the focused window, which keeps what
// it receives, and the pointer's position is read back with GetCursorPos.
// Runs on Windows and under wine (whose SendInput feeds its own input queue).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/win32_windows.h"
#include "server/internal/input/input.h"
#include "server/internal/input/sendinput/sendinput.h"
#include "server/internal/server/pointer.h"
#include "server/internal/vigem/vigem.h"

namespace kavrin::input::sendinput {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// How long the window may go without a new message before a wait for
// injected events gives up: only a guard against input that never comes.
// Under wine every event passes through the wine server and the X server, so
// a long burst takes as long as those processes get the CPU; the wait goes
// on while events keep arriving.
constexpr auto eventWait = 30s;

// One message that reached the window.
struct event {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  // The key state as the window saw it with this message (key messages only).
  std::array<BYTE, 256> keys{};
};

bool isKeyMessage(UINT m) {
  return m == WM_KEYDOWN || m == WM_KEYUP || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP;
}

bool isRecorded(UINT m) {
  switch (m) {
    case WM_CHAR:
    case WM_SYSCHAR:
    case WM_UNICHAR:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      return true;
    default:
      return isKeyMessage(m);
  }
}

std::vector<event>* recording = nullptr;

LRESULT CALLBACK recordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_UNICHAR && wp == UNICODE_NOCHAR) return TRUE;  // yes, send WM_UNICHAR
  if (recording != nullptr && isRecorded(msg)) {
    event e{msg, wp, lp, {}};
    if (isKeyMessage(msg)) GetKeyboardState(e.keys.data());
    recording->push_back(e);
    // Kept from DefWindowProc: Alt and F10 would open the (absent) system menu.
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

constexpr wchar_t className[] = L"kavrin-sendinput-test";

bool registerClassOnce() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_DBLCLKS;  // so that a double click arrives as WM_LBUTTONDBLCLK
    wc.lpfnWndProc = recordingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = className;
    return RegisterClassExW(&wc) != 0;
  }();
  return registered;
}

void pump() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// Pumps this thread's messages until done() holds or eventWait has passed
// without a recorded message.
template <typename F>
bool pumpUntil(F done) {
  auto deadline = std::chrono::steady_clock::now() + eventWait;
  size_t seen = recording != nullptr ? recording->size() : 0;
  for (;;) {
    pump();
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (recording != nullptr && recording->size() != seen) {
      seen = recording->size();
      deadline = now + eventWait;
    }
    if (now >= deadline) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

POINT cursor() {
  POINT p{};
  GetCursorPos(&p);
  return p;
}

struct desktop {
  int x, y, width, height;
};

desktop virtualDesktop() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// A key message as the window saw it.
struct keyEvent {
  bool down = false;
  WPARAM vk = 0;
  bool extended = false;

  friend bool operator==(const keyEvent&, const keyEvent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const keyEvent& k) {
    return os << (k.down ? "down " : "up ") << "0x" << std::hex << k.vk << std::dec
              << (k.extended ? " ext" : "");
  }
};

keyEvent down(WPARAM vk, bool extended = false) { return {true, vk, extended}; }
keyEvent up(WPARAM vk, bool extended = false) { return {false, vk, extended}; }

// The test window and what reached it, in arrival order.
class testWindow {
 public:
  std::vector<event> events;
  HWND hwnd = nullptr;

  std::vector<keyEvent> keys() const {
    std::vector<keyEvent> out;
    for (const event& e : events) {
      if (!isKeyMessage(e.message)) continue;
      out.push_back({e.message == WM_KEYDOWN || e.message == WM_SYSKEYDOWN, e.wParam,
                     ((static_cast<uint64_t>(e.lParam) >> 16) & KF_EXTENDED) != 0});
    }
    return out;
  }

  // The typed text: WM_CHAR units (surrogate pairs included) and WM_UNICHAR
  // characters.
  std::string text() const {
    std::u16string units;
    for (const event& e : events) {
      if (e.message == WM_CHAR) units.push_back(static_cast<char16_t>(e.wParam));
      if (e.message == WM_UNICHAR) {
        const auto cp = static_cast<uint32_t>(e.wParam);
        if (cp > 0xFFFF) {
          units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
          units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
          units.push_back(static_cast<char16_t>(cp));
        }
      }
    }
    return base::FromUTF16(units);
  }

  // The wheel deltas of `message` (WM_MOUSEWHEEL or WM_MOUSEHWHEEL).
  std::vector<int> wheel(UINT message) const {
    std::vector<int> out;
    for (const event& e : events) {
      if (e.message == message) out.push_back(GET_WHEEL_DELTA_WPARAM(e.wParam));
    }
    return out;
  }
};

// Whether this runs under wine rather than Windows.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A window over the whole virtual desktop, so that every pointer position is
// over it. Made once per process and left to the process's exit: hiding or
// destroying a shown window makes wine wait two seconds for a window manager
// to confirm it, and Xvfb has none.
HWND sharedWindow() {
  static HWND hwnd = [] {
    registerClassOnce();
    const desktop d = virtualDesktop();
    HWND h = CreateWindowExW(WS_EX_TOPMOST, className, L"sendinput test", WS_POPUP, d.x, d.y, d.width,
                             d.height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (h != nullptr) ShowWindow(h, SW_SHOW);
    return h;
  }();
  return hwnd;
}

// A fresh backend on a fake clock and the shared window with the focus, so
// that every key goes to it. The tests share the system's one pointer and
// focus, so each holds a named mutex for its whole run (ctest runs them in
// parallel processes).
class SendInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exclusive_ = CreateMutexW(nullptr, FALSE, L"kavrin-sendinput-test");
    ASSERT_NE(exclusive_, nullptr);
    const DWORD w = WaitForSingleObject(exclusive_, INFINITE);
    ASSERT_TRUE(w == WAIT_OBJECT_0 || w == WAIT_ABANDONED);
    owned_ = true;

    desk_ = virtualDesktop();
    ASSERT_GT(desk_.width, 1);
    ASSERT_GT(desk_.height, 1);
    win_.hwnd = sharedWindow();
    ASSERT_NE(win_.hwnd, nullptr);
    recording = &win_.events;
    SetForegroundWindow(win_.hwnd);
    SetFocus(win_.hwnd);
    ASSERT_TRUE(pumpUntil([&] { return GetForegroundWindow() == win_.hwnd && GetFocus() == win_.hwnd; }))
        << "the test window did not get the focus";

    auto b = New(clock_);
    ASSERT_TRUE(b);
    backend_ = std::move(*b);
    // Whatever was still queued (the window's own start) is not the test's.
    sync();
    win_.events.clear();
  }

  void TearDown() override {
    if (backend_) {
      EXPECT_TRUE(backend_->Close());
    }
    pump();
    recording = nullptr;
    if (owned_) ReleaseMutex(exclusive_);
    if (exclusive_ != nullptr) CloseHandle(exclusive_);
  }

  // Sends a key down and up as a marker, past the backend, and pumps until
  // its up arrives: all input sent before it has then arrived as well.
  void sync() {
    const size_t before = win_.keys().size();
    INPUT in[2]{};
    for (INPUT& i : in) {
      i.type = INPUT_KEYBOARD;
      i.ki.wVk = markerVk;
    }
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    ASSERT_EQ(SendInput(2, in, sizeof(INPUT)), 2U);
    ASSERT_TRUE(pumpUntil([&] {
      auto k = win_.keys();
      return k.size() >= before + 2 && k.back() == up(markerVk);
    })) << "the marker key did not arrive";
    // The marker itself is not part of what a test checks.
    std::erase_if(win_.events,
                  [](const event& e) { return isKeyMessage(e.message) && e.wParam == markerVk; });
  }

  // Runs fn on its own thread, where it sleeps `pause` on the fake clock;
  // moves the clock on once it does.
  template <typename F>
  base::Result<void> withPause(base::Duration pause, F fn) {
    base::Result<void> result;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = fn();
      done = true;
    });
    while (!done && clock_.Waiters() == 0) std::this_thread::yield();
    if (!done) clock_.Advance(pause);
    t.join();
    return result;
  }

  // A key that none of the tests sends and that types nothing.
  static constexpr WPARAM markerVk = VK_SCROLL;

  base::FakeClock clock_;
  std::unique_ptr<input::Backend> backend_;
  testWindow win_;
  desktop desk_{};

 private:
  HANDLE exclusive_ = nullptr;
  bool owned_ = false;
};

// Key and button messages in arrival order, as short texts: "down 0x11",
// "up 0x43 ext", "L down ctrl", "L dbl", "R up".
std::vector<std::string> trace(const std::vector<event>& events) {
  std::vector<std::string> out;
  for (const event& e : events) {
    if (isKeyMessage(e.message)) {
      const bool isDown = e.message == WM_KEYDOWN || e.message == WM_SYSKEYDOWN;
      const bool ext = ((static_cast<uint64_t>(e.lParam) >> 16) & KF_EXTENDED) != 0;
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%s 0x%02X%s", isDown ? "down" : "up", static_cast<unsigned>(e.wParam),
                    ext ? " ext" : "");
      out.push_back(buf);
      continue;
    }
    std::string s;
    switch (e.message) {
      case WM_LBUTTONDOWN:
        s = "L down";
        break;
      case WM_LBUTTONUP:
        s = "L up";
        break;
      case WM_LBUTTONDBLCLK:
        s = "L dbl";
        break;
      case WM_RBUTTONDOWN:
        s = "R down";
        break;
      case WM_RBUTTONUP:
        s = "R up";
        break;
      case WM_RBUTTONDBLCLK:
        s = "R dbl";
        break;
      case WM_MBUTTONDOWN:
        s = "M down";
        break;
      case WM_MBUTTONUP:
        s = "M up";
        break;
      case WM_MBUTTONDBLCLK:
        s = "M dbl";
        break;
      default:
        continue;
    }
    if ((GET_KEYSTATE_WPARAM(e.wParam) & MK_CONTROL) != 0) s += " ctrl";
    out.push_back(s);
  }
  return out;
}

TEST_F(SendInputTest, KeysArriveAsTheirVirtualKeys) {
  struct {
    uint16_t code;
    WPARAM vk;  // as the window receives it: one virtual key for both sides of a modifier
    bool extended;
    int sided;  // the side's own virtual key, held in the key state while the key is down; 0: none
  } cases[] = {
      {30, 'A', false, 0},
      {11, '0', false, 0},
      {28, VK_RETURN, false, 0},
      {96, VK_RETURN, true, 0},  // keypad Enter
      {103, VK_UP, true, 0},
      {105, VK_LEFT, true, 0},
      {108, VK_DOWN, true, 0},
      {111, VK_DELETE, true, 0},
      {55, VK_MULTIPLY, false, 0},
      {74, VK_SUBTRACT, false, 0},
      {98, VK_DIVIDE, true, 0},
      {59, VK_F1, false, 0},
      {183, VK_F13, false, 0},
      {71, VK_NUMPAD7, false, 0},
      {83, VK_DECIMAL, false, 0},
      {125, VK_LWIN, true, VK_LWIN},
      {126, VK_RWIN, true, VK_RWIN},
      {88, VK_F12, false, 0},
      {29, VK_CONTROL, false, VK_LCONTROL},
      {97, VK_CONTROL, true, VK_RCONTROL},
      {42, VK_SHIFT, false, VK_LSHIFT},
      {54, VK_SHIFT, false, 0},  // its side: RightShiftIsHeldAsTheRightOne
      {56, VK_MENU, false, VK_LMENU},
      {100, VK_MENU, true, VK_RMENU},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code);
    win_.events.clear();
    ASSERT_TRUE(backend_->KeyPress(c.code, true));
    ASSERT_TRUE(backend_->KeyPress(c.code, false));
    sync();
    EXPECT_THAT(win_.keys(), ElementsAre(down(c.vk, c.extended), up(c.vk, c.extended)));
    if (c.sided != 0 && !win_.events.empty()) {
      const auto& keys = win_.events.front().keys;
      EXPECT_NE(keys[c.sided] & 0x80, 0) << "side's key not held";
      EXPECT_NE(keys[c.vk] & 0x80, 0) << "key not held";
    }
  }
}

TEST_F(SendInputTest, RightShiftIsHeldAsTheRightOne) {
  if (underWine()) {
    GTEST_SKIP() << "wine 8 keeps every injected Shift as the left one in the key state, whether sent as "
                    "VK_RSHIFT or with the right key's scan code 0x36; the message (VK_SHIFT) arrives, as "
                    "KeysArriveAsTheirVirtualKeys checks";
  }
  ASSERT_TRUE(backend_->KeyPress(54, true));
  ASSERT_TRUE(backend_->KeyPress(54, false));
  sync();
  ASSERT_FALSE(win_.events.empty());
  EXPECT_NE(win_.events.front().keys[VK_RSHIFT] & 0x80, 0);
  EXPECT_EQ(win_.events.front().keys[VK_LSHIFT] & 0x80, 0);
}

TEST_F(SendInputTest, HeldShiftChangesTheTypedCharacter) {
  ASSERT_TRUE(backend_->KeyPress(42, true));
  ASSERT_TRUE(backend_->KeyPress(30, true));
  ASSERT_TRUE(backend_->KeyPress(30, false));
  ASSERT_TRUE(backend_->KeyPress(42, false));
  ASSERT_TRUE(backend_->KeyPress(30, true));
  ASSERT_TRUE(backend_->KeyPress(30, false));
  sync();
  EXPECT_THAT(win_.keys(), ElementsAre(down(VK_SHIFT), down('A'), up('A'), up(VK_SHIFT), down('A'), up('A')));
  EXPECT_EQ(win_.text(), "Aa");
}

TEST_F(SendInputTest, UnmappedKeySendsNothing) {
  auto r = backend_->KeyPress(84, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unmapped keycode: 84");
  sync();
  EXPECT_THAT(win_.events, IsEmpty());
}

TEST_F(SendInputTest, TextArrivesAsItsCharacters) {
  std::string longText;
  for (int i = 0; i < 32; i++) longText += "añ日🎨";  // 160 characters, 192 UTF-16 units
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"héllo 日本 🎨", "héllo 日本 🎨"},
      {"a\xff"
       "b",
       "a\uFFFDb"},  // an invalid byte
      {longText, longText},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    win_.events.clear();
    ASSERT_TRUE(backend_->TypeText(c.text));
    sync();
    EXPECT_EQ(win_.text(), c.want);
    // One Unicode key down and up per UTF-16 unit, nothing else. (The
    // extended flag of these is not looked at: the unit fills the scan code
    // field of lParam, and its ninth bit lands on the flag.)
    const std::u16string units = base::ToUTF16(c.want);
    std::vector<std::pair<bool, WPARAM>> want, got;
    for (size_t i = 0; i < units.size(); i++) {
      want.emplace_back(true, VK_PACKET);
      want.emplace_back(false, VK_PACKET);
    }
    for (const keyEvent& k : win_.keys()) got.emplace_back(k.down, k.vk);
    EXPECT_EQ(got, want);
  }
}

TEST_F(SendInputTest, EmojiArrivesAsASurrogatePair) {
  ASSERT_TRUE(backend_->TypeText("🎨"));
  sync();
  std::vector<WPARAM> units;
  for (const event& e : win_.events) {
    if (e.message == WM_CHAR) units.push_back(e.wParam);
  }
  EXPECT_THAT(units, ElementsAre(0xD83C, 0xDFA8));
}

// Where the pointer lands for absolute position n (0..65535) on an axis of
// `size` pixels from `origin`: the ends on the first and last pixel, the
// rest in proportion.
int absoluteTarget(uint16_t n, int origin, int size) {
  return origin + static_cast<int>(static_cast<int64_t>(n) * (size - 1) / 65535);
}

TEST_F(SendInputTest, AbsoluteMovesSpanTheVirtualDesktop) {
  const std::pair<uint16_t, uint16_t> cases[] = {
      {0, 0}, {65535, 65535}, {32768, 32768}, {16384, 49152}, {65535, 0}, {0, 65535}, {1000, 64000},
  };
  for (const auto& [nx, ny] : cases) {
    SCOPED_TRACE(::testing::Message() << nx << "," << ny);
    ASSERT_TRUE(backend_->MouseMoveAbsolute(nx, ny));
    const int wantX = absoluteTarget(nx, desk_.x, desk_.width);
    const int wantY = absoluteTarget(ny, desk_.y, desk_.height);
    pumpUntil([&] { return std::abs(cursor().x - wantX) <= 1 && std::abs(cursor().y - wantY) <= 1; });
    const POINT p = cursor();
    // The system rounds the proportion its own way inside the desktop; the
    // ends are exact.
    if (nx == 0 || nx == 65535) {
      EXPECT_EQ(p.x, wantX);
    } else {
      EXPECT_NEAR(p.x, wantX, 1);
    }
    if (ny == 0 || ny == 65535) {
      EXPECT_EQ(p.y, wantY);
    } else {
      EXPECT_NEAR(p.y, wantY, 1);
    }
  }
}

// A position on a display, mapped onto the virtual desktop as the device
// server maps it, lands on that display's own pixel: the corners, the middle
// and the pixels next to the edges, for displays laid out side by side, set
// lower than their neighbour, stacked, away from the origin and of mixed
// sizes. The displays are rectangles of the one virtual desktop that wine
// has; SendInput reads the desktop's scale the same way whatever lies there.
TEST_F(SendInputTest, MovesMappedFromADisplayLandOnItsPixel) {
  const int w = desk_.width, h = desk_.height;
  struct layoutCase {
    const char* name;
    std::vector<server::screenRect> displays;  // relative to the desktop's corner
  } layouts[] = {
      {"side by side", {{0, 0, w / 2, h}, {w / 2, 0, w - w / 2, h}}},
      {"offset vertically", {{0, 0, w / 2, h - 77}, {w / 2, 77, w - w / 2, h - 77}}},
      {"stacked", {{0, 0, w, h / 2}, {0, h / 2, w, h - h / 2}}},
      {"none at the origin", {{50, 40, w / 3, h / 2}, {50 + w / 3, 90, w / 3 + 1, h / 2 - 1}}},
      {"mixed sizes", {{0, 0, w * 2 / 3, h}, {w * 2 / 3, 0, w / 3 - 7, h / 3 + 3}}},
  };
  const server::screenRect desktop{desk_.x, desk_.y, w, h};
  auto deviceValue = [](int pixel, int size) { return uint16_t(int64_t{pixel} * 65535 / (size - 1)); };
  std::vector<std::string> misses;
  for (const auto& l : layouts) {
    for (server::screenRect d : l.displays) {
      d.left += desk_.x;
      d.top += desk_.y;
      struct point {
        uint16_t x, y;
        int px, py;  // the pixel on the display
      } points[] = {
          {0, 0, 0, 0},
          {32768, 32768, d.width / 2, d.height / 2},
          {65535, 65535, d.width - 1, d.height - 1},
          {65535, 0, d.width - 1, 0},
          {0, 65535, 0, d.height - 1},
          {deviceValue(1, d.width), deviceValue(1, d.height), 1, 1},
          {deviceValue(d.width - 2, d.width), deviceValue(d.height - 2, d.height), d.width - 2, d.height - 2},
      };
      for (const auto& p : points) {
        const auto [nx, ny] = server::mapCapturedToBBox(p.x, p.y, d, desktop);
        ASSERT_TRUE(backend_->MouseMoveAbsolute(nx, ny));
        const int wantX = d.left + p.px, wantY = d.top + p.py;
        pumpUntil([&] { return cursor().x == wantX && cursor().y == wantY; });
        const POINT at = cursor();
        if (at.x != wantX || at.y != wantY) {
          misses.push_back(
              fmt::format("{}: ({}, {}) on the display at ({}, {}) {}x{} landed on ({}, {}), not "
                          "({}, {})",
                          l.name, p.x, p.y, d.left, d.top, d.width, d.height, at.x, at.y, wantX, wantY));
        }
      }
    }
  }
  EXPECT_THAT(misses, IsEmpty());
}

TEST_F(SendInputTest, RawMovesLandOnTheExactPixel) {
  auto* raw = dynamic_cast<input::RawMover*>(backend_.get());
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(backend_->MouseMoveAbsolute(32768, 32768));
  pumpUntil([&] { return std::abs(cursor().x - (desk_.x + desk_.width / 2)) <= 1; });
  const int right = desk_.x + desk_.width - 1, bottom = desk_.y + desk_.height - 1;
  const std::pair<int16_t, int16_t> cases[] = {
      {10, 7},    {-1, 1},     {-100, 50},     {300, -200},
      {1, 0},     {0, -1},     {32767, 32767},  // past the right and bottom edges: the last column and row
      {-40, -30}, {-32768, 0}, {100, -32768},   // past the left, then the top edge
      {250, 300},
  };
  for (const auto& [dx, dy] : cases) {
    SCOPED_TRACE(::testing::Message() << dx << "," << dy);
    const POINT from = cursor();
    const int wantX = std::clamp(static_cast<int>(from.x) + dx, desk_.x, right);
    const int wantY = std::clamp(static_cast<int>(from.y) + dy, desk_.y, bottom);
    ASSERT_TRUE(raw->MoveMouseRaw(dx, dy));
    pumpUntil([&] { return cursor().x == wantX && cursor().y == wantY; });
    EXPECT_EQ(cursor().x, wantX);
    EXPECT_EQ(cursor().y, wantY);
  }
}

// Every column and row, walked with raw moves.
TEST_F(SendInputTest, RawMovesReachEveryColumnAndRow) {
  auto* raw = dynamic_cast<input::RawMover*>(backend_.get());
  ASSERT_NE(raw, nullptr);
  std::vector<std::string> misses;
  for (int axis = 0; axis < 2; axis++) {
    const int origin = axis == 0 ? desk_.x : desk_.y;
    const int size = axis == 0 ? desk_.width : desk_.height;
    for (int t = origin; t < origin + size; t++) {
      const POINT from = cursor();
      const int d = t - (axis == 0 ? from.x : from.y);
      ASSERT_TRUE(raw->MoveMouseRaw(static_cast<int16_t>(axis == 0 ? d : 0),
                                    static_cast<int16_t>(axis == 0 ? 0 : d)));
      const POINT p = cursor();
      const int got = axis == 0 ? p.x : p.y;
      ASSERT_NEAR(got, t, 1) << (axis == 0 ? "column " : "row ") << t;
      if (got != t) misses.push_back(fmt::format("{} {} landed on {}", axis == 0 ? "column" : "row", t, got));
    }
  }
  EXPECT_THAT(misses, IsEmpty());
}

TEST_F(SendInputTest, RelativeMovesFollowTheSystemsPointerSpeed) {
  int accel[3] = {};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSE, 0, accel, 0));
  ASSERT_TRUE(backend_->MouseMoveAbsolute(32768, 32768));
  pumpUntil([&] { return std::abs(cursor().x - (desk_.x + desk_.width / 2)) <= 1; });
  struct {
    int16_t dx, dy;
  } cases[] = {{3, -4}, {-2, 1}, {40, -30}, {-60, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dx << "," << c.dy);
    const POINT from = cursor();
    ASSERT_TRUE(backend_->MoveMouse(c.dx, c.dy));
    sync();
    const POINT to = cursor();
    const int mx = to.x - from.x, my = to.y - from.y;
    const bool slow = std::abs(c.dx) <= accel[0] && std::abs(c.dy) <= accel[0];
    if (accel[2] == 0 || slow) {
      // Below the first acceleration threshold a move is taken as it is.
      EXPECT_EQ(mx, c.dx);
      EXPECT_EQ(my, c.dy);
    } else {
      // Accelerated: the same direction, at most four times as far.
      for (const auto& [m, d] : {std::pair{mx, int{c.dx}}, std::pair{my, int{c.dy}}}) {
        EXPECT_EQ(m > 0, d > 0);
        EXPECT_GE(std::abs(m), std::abs(d));
        EXPECT_LE(std::abs(m), 4 * std::abs(d));
      }
    }
  }
}

TEST_F(SendInputTest, ButtonsArriveAsButtonMessages) {
  // Away from where other tests click, so that nothing counts as a double click.
  ASSERT_TRUE(backend_->MouseMoveAbsolute(20000, 20000));
  for (const uint8_t b : {ButtonLeft, ButtonRight, ButtonMiddle}) {
    ASSERT_TRUE(backend_->MouseButton(b, true));
    ASSERT_TRUE(backend_->MouseButton(b, false));
  }
  auto r = backend_->MouseButton(3, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid mouse button: 0x03");
  sync();
  EXPECT_THAT(trace(win_.events), ElementsAre("L down", "L up", "R down", "R up", "M down", "M up"));
}

TEST_F(SendInputTest, DoubleClickArrivesAsADoubleClick) {
  struct {
    uint8_t button;
    uint16_t x, y;  // apart from each other, so that no click pairs with another case's
    std::vector<std::string> want;
  } cases[] = {
      {ButtonLeft, 45000, 15000, {"L down", "L up", "L dbl", "L up"}},
      {ButtonRight, 15000, 45000, {"R down", "R up", "R dbl", "R up"}},
      {ButtonMiddle, 50000, 50000, {"M down", "M up", "M dbl", "M up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "button " << int{c.button});
    win_.events.clear();
    ASSERT_TRUE(backend_->MouseMoveAbsolute(c.x, c.y));
    ASSERT_TRUE(withPause(50ms, [&] { return backend_->DoubleClick(c.button); }));
    sync();
    EXPECT_THAT(trace(win_.events), ElementsAreArray(c.want));
  }
}

TEST_F(SendInputTest, WheelArrivesInWheelDeltas) {
  struct {
    const char* name;
    std::vector<std::pair<base::Duration, int16_t>> deltas;  // pause before each, pixels
    bool vertical;
    ScrollStyle style;
    std::vector<int> want;
  } cases[] = {
      {"one notch", {{0ms, 60}}, true, ScrollSteps, {WHEEL_DELTA}},
      {"three notches down", {{0ms, -180}}, true, ScrollDefault, {-WHEEL_DELTA, -WHEEL_DELTA, -WHEEL_DELTA}},
      {"half notches add up", {{0ms, 30}, {100ms, 30}}, true, ScrollSteps, {WHEEL_DELTA}},
      {"fast flick, four times the notches",
       {{0ms, 30}, {4ms, 30}},
       true,
       ScrollSteps,
       {WHEEL_DELTA, WHEEL_DELTA, WHEEL_DELTA, WHEEL_DELTA}},
      {"smooth", {{0ms, 10}}, true, ScrollContinuous, {20}},
      // 10 pixels in 4 ms: a speed of 750 pixels per second, gain 1.75.
      {"smooth, fast and down", {{0ms, -10}, {4ms, -10}}, true, ScrollContinuous, {-20, -35}},
      {"sideways notch", {{0ms, 60}}, false, ScrollSteps, {WHEEL_DELTA}},
      {"sideways smooth, left", {{0ms, -10}}, false, ScrollContinuous, {-20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gesture for each case.
    clock_.Advance(1s);
    win_.events.clear();
    for (const auto& [pause, d] : c.deltas) {
      clock_.Advance(pause);
      ASSERT_TRUE(c.vertical ? backend_->Scroll(d, c.style) : backend_->HScroll(d, c.style));
    }
    sync();
    EXPECT_THAT(win_.wheel(c.vertical ? WM_MOUSEWHEEL : WM_MOUSEHWHEEL), ElementsAreArray(c.want));
    EXPECT_THAT(win_.wheel(c.vertical ? WM_MOUSEHWHEEL : WM_MOUSEWHEEL), IsEmpty());
  }
}

TEST_F(SendInputTest, ShortcutHoldsItsKeysAroundTheClick) {
  ASSERT_TRUE(backend_->MouseMoveAbsolute(30000, 40000));
  const ShortcutStep steps[] = {{ShortcutHoldKey, 29}, {ShortcutHoldKey, 46}, {ShortcutClick, ButtonLeft}};
  ASSERT_TRUE(withPause(genericClickLead, [&] { return PlayShortcut(*backend_, steps, clock_); }));
  sync();
  EXPECT_THAT(trace(win_.events),
              ElementsAre("down 0x11", "down 0x43", "L down ctrl", "L up ctrl", "up 0x43", "up 0x11"));
}

TEST_F(SendInputTest, ShortcutWithAnUnknownStepReleasesWhatItHeld) {
  const ShortcutStep steps[] = {{ShortcutHoldKey, 29}, {ShortcutHoldKey, 46}, {3, 1}, {ShortcutHoldKey, 30}};
  auto r = PlayShortcut(*backend_, steps, clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shortcut step 2: unknown kind 0x03");
  sync();
  EXPECT_THAT(trace(win_.events), ElementsAre("down 0x11", "down 0x43", "up 0x43", "up 0x11"));
}

TEST_F(SendInputTest, ClosedBackendSendsNothing) {
  ASSERT_TRUE(backend_->MouseMoveAbsolute(32768, 32768));
  pump();
  const POINT before = cursor();
  ASSERT_TRUE(backend_->Close());
  EXPECT_TRUE(backend_->Close());
  for (auto r : {backend_->KeyPress(30, true), backend_->TypeText("x"), backend_->MoveMouse(5, 5),
                 backend_->MouseButton(ButtonLeft, true), backend_->Scroll(60, ScrollSteps)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "backend is closed");
  }
  sync();
  EXPECT_THAT(win_.events, IsEmpty());
  EXPECT_EQ(cursor().x, before.x);
  EXPECT_EQ(cursor().y, before.y);
}

// Without an installer the controller is never announced as installable,
// and asking for it attempts nothing (no elevated copy is started); the log
// says so when the bus is not there.
TEST(SendInputGamepadTest, WithoutAnInstallerNothingIsOfferedOrAttempted) {
  base::log::Capture logs;
  auto made = New();
  ASSERT_TRUE(made);
  if (!vigem::BusPresent()) {
    EXPECT_TRUE(logs.Has(base::log::Level::kInfo,
                         "sendinput: ViGEmBus not installed, and this build cannot install it: no gamepad"));
    EXPECT_FALSE(logs.Has("sendinput: ViGEmBus not installed, gamepad support available on request"));
  }
  auto* reporter = dynamic_cast<GamepadReporter*>(made->get());
  ASSERT_NE(reporter, nullptr);
  const input::GamepadSupport support = reporter->GamepadSupport();
  EXPECT_NE(support, GamepadNeedsDriver);
  auto r = InstallGamepad(made->get());
  if (support == GamepadReady) {
    EXPECT_TRUE(r);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sendinput: no gamepad driver installer is available");
  }
  (void)(*made)->Close();
}

// With an installer and no bus the controller is offered on request, and
// the log says so; nothing is installed until a device asks.
TEST(SendInputGamepadTest, WithAnInstallerTheControllerIsOfferedOnRequest) {
  if (vigem::BusPresent()) GTEST_SKIP() << "the bus driver is installed here";
  base::log::Capture logs;
  int installs = 0;
  auto made = New(base::Clock::Real(), [&]() -> base::Result<void> {
    ++installs;
    return base::Fail("not here");
  });
  ASSERT_TRUE(made);
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo,
                       "sendinput: ViGEmBus not installed, gamepad support available on request"));
  auto* reporter = dynamic_cast<GamepadReporter*>(made->get());
  ASSERT_NE(reporter, nullptr);
  EXPECT_EQ(reporter->GamepadSupport(), GamepadNeedsDriver);
  EXPECT_EQ(installs, 0);
  (void)(*made)->Close();
}

}  // namespace
}  // namespace kavrin::input::sendinput
