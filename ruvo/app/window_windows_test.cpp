// The Win32 driver with real windows (under wine on the X display in CI):
// windows open with their title and client size, draw through Direct3D 11,
// take messages and SendInput, share the clipboard and close.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/win32_windows.h"
#include "ruvo/app/window.h"
#include "ruvo/io/clipboard/clipboard.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/transfer/transfer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::app {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hang: the system answers long before it.
constexpr auto kHang = 60s;
constexpr image::NRGBA kBackground{30, 120, 200, 255};
constexpr image::NRGBA kBox{220, 40, 40, 255};
constexpr image::Rectangle kBoxRect{{20, 30}, {120, 90}};

// A window's program task: draws a background and a box, takes every
// pointer, key and clipboard event of the whole window, and runs the steps
// the test queues for its next frames.
class program {
 public:
  explicit program(std::vector<Option> opts, std::function<void()> onDestroy = nullptr)
      : onDestroy_(std::move(onDestroy)) {
    (void)w_.Option(std::move(opts));
    t_ = std::jthread([this] { loop(); });
  }
  ~program() {
    if (!ended()) (void)w_.Perform(system::ActionClose);
  }

  Window& window() { return w_; }
  const int* tag() const { return &tag_; }

  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kHang, pred);
  }
  bool waitForFrames(int n) {
    return waitFor([&] { return frames_ >= n; });
  }
  bool ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  HWND hwnd() {
    std::lock_guard lk(mu_);
    return reinterpret_cast<HWND>(view_.HWND);
  }
  void onNextFrame(std::function<void(layout::Context&)> f) {
    {
      std::lock_guard lk(mu_);
      steps_.push_back(std::move(f));
    }
    w_.Invalidate();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int frames_ = 0;
  bool ended_ = false;
  std::optional<DestroyEvent> destroy_;
  Win32ViewEvent view_;
  std::optional<Config> config_;
  std::vector<pointer::Event> pointers_;
  std::vector<key::Event> keys_;
  std::vector<std::string> edits_;
  std::vector<std::string> clipboard_;

 private:
  void loop() {
    op::Ops ops;
    for (;;) {
      Event e = w_.Event();
      if (auto* d = std::get_if<DestroyEvent>(&e)) {
        if (onDestroy_) onDestroy_();
        std::lock_guard lk(mu_);
        destroy_ = *d;
        ended_ = true;
        cv_.notify_all();
        return;
      }
      if (auto* v = std::get_if<ViewEvent>(&e)) {
        std::lock_guard lk(mu_);
        if (auto* w = std::get_if<Win32ViewEvent>(v); w != nullptr && w->Valid()) view_ = *w;
        cv_.notify_all();
      }
      if (auto* c = std::get_if<ConfigEvent>(&e)) {
        std::lock_guard lk(mu_);
        config_ = c->Config;
        cv_.notify_all();
      }
      if (auto* f = std::get_if<FrameEvent>(&e)) frame(ops, *f);
    }
  }

  void frame(op::Ops& ops, FrameEvent& fe) {
    layout::Context gtx = NewContext(ops, fe);
    std::deque<std::function<void(layout::Context&)>> steps;
    {
      std::lock_guard lk(mu_);
      steps.swap(steps_);
    }
    drain(gtx);
    for (auto& s : steps) s(gtx);
    op::paint::Fill(ops, kBackground);
    op::paint::FillShape(ops, kBox, op::clip::Rect{kBoxRect.Min, kBoxRect.Max}.Op());
    auto area = op::clip::Rect{{0, 0}, fe.Size}.Push(ops);
    event::Op(ops, &tag_);
    area.Pop();
    fe.Frame(ops);
    std::lock_guard lk(mu_);
    frames_++;
    cv_.notify_all();
  }

  void drain(layout::Context& gtx) {
    const pointer::Kind kinds = pointer::Press | pointer::Release | pointer::Move | pointer::Scroll;
    const pointer::ScrollRange any{-100000, 100000};
    const key::Modifiers all = key::ModShift | key::ModCtrl | key::ModAlt | key::ModSuper;
    for (;;) {
      auto ev =
          gtx.Source.Event(pointer::Filter{&tag_, kinds, any, any}, key::Filter{{}, {}, all, ""},
                           key::FocusFilter{&tag_}, transfer::TargetFilter{&tag_, clipboard::kTextMime});
      if (!ev) break;
      std::lock_guard lk(mu_);
      if (auto* p = std::get_if<pointer::Event>(&*ev)) pointers_.push_back(*p);
      if (auto* k = std::get_if<key::Event>(&*ev)) keys_.push_back(*k);
      if (auto* k = std::get_if<key::EditEvent>(&*ev)) edits_.push_back(k->Text);
      if (auto* d = std::get_if<transfer::DataEvent>(&*ev)) {
        auto r = d->Open();
        auto text = transfer::ReadAll(*r);
        r->Close();
        clipboard_.push_back(text ? *text : "<error>");
      }
      cv_.notify_all();
    }
  }

  Window w_;
  int tag_ = 0;
  std::function<void()> onDestroy_;
  std::deque<std::function<void(layout::Context&)>> steps_;  // guarded by mu_
  std::jthread t_;
};

std::vector<Option> opts(std::string title, int w, int h) {
  return {Title(std::move(title)), Size(unit::Dp(float(w)), unit::Dp(float(h)))};
}

bool waitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits for the window and its first frame.
HWND opened(program& p) {
  EXPECT_TRUE(p.waitFor([&] { return (p.view_.Valid() && p.frames_ >= 1) || p.ended_; }))
      << "the window never drew";
  std::lock_guard lk(p.mu_);
  if (p.ended_) {
    ADD_FAILURE() << "the window ended: " << (p.destroy_->Err ? p.destroy_->Err->message() : "without error");
  }
  return reinterpret_cast<HWND>(p.view_.HWND);
}

std::string windowText(HWND h) {
  wchar_t buf[256] = {};
  const int n = GetWindowTextW(h, buf, 256);
  return base::FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(n)));
}

image::Point clientSize(HWND h) {
  RECT r{};
  GetClientRect(h, &r);
  return {r.right - r.left, r.bottom - r.top};
}

bool colorNear(COLORREF c, image::NRGBA want) {
  auto close = [](int a, int b) { return std::abs(a - b) <= 3; };
  return close(GetRValue(c), want.R) && close(GetGValue(c), want.G) && close(GetBValue(c), want.B);
}

// A pixel of the window's client area as the screen shows it.
COLORREF screenPixel(HWND h, int x, int y) {
  POINT p{x, y};
  ClientToScreen(h, &p);
  HDC dc = GetDC(nullptr);
  const COLORREF c = GetPixel(dc, p.x, p.y);
  ReleaseDC(nullptr, dc);
  return c;
}

TEST(Win32Window, OpensWithTitleAndClientSizeAndClosesWithItsDestroyCallback) {
  bool destroyCalled = false;
  auto o = opts("Ruvo — test window ✓", 320, 240);
  program p(std::move(o), [&] { destroyCalled = true; });
  const HWND h = opened(p);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(windowText(h), "Ruvo — test window ✓");
  EXPECT_EQ(clientSize(h), (image::Point{320, 240}));
  wchar_t cls[64] = {};
  GetClassNameW(h, cls, 64);
  EXPECT_EQ(std::wstring(cls), L"RuvoWindow");
  {
    std::lock_guard lk(p.mu_);
    ASSERT_TRUE(p.config_);
    EXPECT_EQ(p.config_->Size, (image::Point{320, 240}));
    EXPECT_EQ(p.config_->Title, "Ruvo — test window ✓");
    EXPECT_TRUE(p.config_->Decorated);
    EXPECT_EQ(p.config_->Mode, Windowed);
  }
  ASSERT_TRUE(p.window().Perform(system::ActionClose).has_value());
  ASSERT_TRUE(p.waitFor([&] { return p.ended_; }));
  std::lock_guard lk(p.mu_);
  EXPECT_TRUE(destroyCalled);
  ASSERT_TRUE(p.destroy_);
  EXPECT_FALSE(p.destroy_->Err.has_value()) << p.destroy_->Err->message();
  // The program hears of the end from inside WM_DESTROY; the handle goes
  // right after.
  EXPECT_TRUE(waitUntil([&] { return !IsWindow(h); }));
}

TEST(Win32Window, FixedSizeHasNoSizingBorderAndLimitsFollowTheOptions) {
  auto o = opts("fixed", 300, 200);
  o.push_back(MinSize(unit::Dp(300), unit::Dp(200)));
  o.push_back(MaxSize(unit::Dp(300), unit::Dp(200)));
  program fixed(std::move(o));
  const HWND h = opened(fixed);
  const auto style = static_cast<uint32_t>(GetWindowLongPtrW(h, GWL_STYLE));
  EXPECT_EQ(style & WS_THICKFRAME, 0u);
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0u);
  EXPECT_NE(style & WS_CAPTION, 0u);
  EXPECT_EQ(clientSize(h), (image::Point{300, 200}));

  auto lo = opts("limited", 300, 200);
  lo.push_back(MinSize(unit::Dp(250), unit::Dp(150)));
  lo.push_back(MaxSize(unit::Dp(400), unit::Dp(300)));
  program limited(std::move(lo));
  const HWND l = opened(limited);
  EXPECT_NE(static_cast<uint32_t>(GetWindowLongPtrW(l, GWL_STYLE)) & WS_THICKFRAME, 0u);
  MINMAXINFO mm{};
  SendMessageW(l, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  RECT wr{}, cr{};
  GetWindowRect(l, &wr);
  GetClientRect(l, &cr);
  const int fx = (wr.right - wr.left) - cr.right, fy = (wr.bottom - wr.top) - cr.bottom;
  EXPECT_EQ(mm.ptMinTrackSize.x, 250 + fx);
  EXPECT_EQ(mm.ptMinTrackSize.y, 150 + fy);
  EXPECT_EQ(mm.ptMaxTrackSize.x, 400 + fx);
  EXPECT_EQ(mm.ptMaxTrackSize.y, 300 + fy);
}

TEST(Win32Window, DrawsItsFrameThroughDirect3D11) {
  program p(opts("frame", 300, 200));
  const HWND h = opened(p);
  const int cx = (kBoxRect.Min.X + kBoxRect.Max.X) / 2, cy = (kBoxRect.Min.Y + kBoxRect.Max.Y) / 2;
  COLORREF box = 0, bg = 0;
  const bool shown = waitUntil([&] {
    box = screenPixel(h, cx, cy);
    bg = screenPixel(h, 290, 190);
    return colorNear(box, kBox) && colorNear(bg, kBackground);
  });
  EXPECT_TRUE(shown) << std::hex << "box " << box << " background " << bg;
  EXPECT_FALSE(p.ended());
}

// Crafted messages, each with the events it must give.
TEST(Win32Window, KeyAndCharacterMessages) {
  program p(opts("keys", 300, 200));
  const HWND h = opened(p);
  p.onNextFrame([&](layout::Context& gtx) { gtx.Source.Execute(key::FocusCmd{p.tag()}); });
  ASSERT_TRUE(p.waitForFrames(3));
  const struct {
    UINT msg;
    WPARAM wp;
  } keys[] = {
      {WM_KEYDOWN, 'A'},        {WM_KEYUP, 'A'},        {WM_KEYDOWN, VK_OEM_PLUS}, {WM_KEYDOWN, VK_RETURN},
      {WM_KEYDOWN, VK_LEFT},    {WM_KEYDOWN, VK_F5},    {WM_SYSKEYDOWN, VK_F10},   {WM_SYSKEYUP, VK_F10},
      {WM_KEYDOWN, VK_NUMLOCK}, {WM_KEYDOWN, VK_OEM_3}, {WM_KEYDOWN, VK_BACK},
  };
  for (const auto& k : keys) SendMessageW(h, k.msg, k.wp, 1);
  // F10 comes as a system key and stays out of the default handling (which
  // would enter the menu loop).
  EXPECT_EQ(SendMessageW(h, WM_SYSKEYDOWN, VK_F10, 1), 0);
  // Characters: printable ones are inserted, control characters are not,
  // and the halves of a character beyond the BMP are joined.
  for (WPARAM c :
       {WPARAM('x'), WPARAM(8), WPARAM(13), WPARAM(0xE9), WPARAM(0xD83D), WPARAM(0xDE00), WPARAM(' ')}) {
    EXPECT_EQ(SendMessageW(h, WM_CHAR, c, 1), 1);
  }
  EXPECT_EQ(SendMessageW(h, WM_UNICHAR, UNICODE_NOCHAR, 0), 1);
  p.window().Invalidate();
  ASSERT_TRUE(p.waitFor([&] { return p.keys_.size() >= 11 && p.edits_.size() >= 4; }));
  std::lock_guard lk(p.mu_);
  const struct {
    const char* name;
    key::State state;
  } want[] = {
      {"A", key::State::Press},   {"A", key::State::Release},   {"+", key::State::Press},
      {"⏎", key::State::Press},   {"←", key::State::Press},     {"F5", key::State::Press},
      {"F10", key::State::Press}, {"F10", key::State::Release}, {"`", key::State::Press},
      {"⌫", key::State::Press},   {"F10", key::State::Press},
  };
  ASSERT_EQ(p.keys_.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(p.keys_[i].Name, want[i].name) << i;
    EXPECT_EQ(p.keys_[i].State, want[i].state) << i;
  }
  EXPECT_EQ(p.edits_, (std::vector<std::string>{"x", "é", "😀", " "}));
}

// A pointer message whose pointer the system no longer knows (or, under
// wine, cannot describe) is dropped; the window goes on.
TEST(Win32Window, PointerMessageForAVanishedPointerIsDropped) {
  program p(opts("pointer", 300, 200));
  const HWND h = opened(p);
  for (UINT msg : {UINT(WM_POINTERDOWN), UINT(WM_POINTERUPDATE), UINT(WM_POINTERUP), UINT(WM_POINTERWHEEL),
                   UINT(WM_POINTERCAPTURECHANGED), UINT(WM_POINTERLEAVE)}) {
    SendMessageW(h, msg, MAKEWPARAM(0x7fff, 0), MAKELPARAM(10, 10));
  }
  p.window().Invalidate();
  const int before = [&] {
    std::lock_guard lk(p.mu_);
    return p.frames_;
  }();
  ASSERT_TRUE(p.waitForFrames(before + 1));
  EXPECT_FALSE(p.ended());
  EXPECT_TRUE(IsWindow(h));
}

void sendMouse(DWORD flags, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  in.mi.mouseData = data;
  SendInput(1, &in, sizeof in);
}

void sendKey(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof in);
}

TEST(Win32Window, ClickWheelAndKeysFromSendInput) {
  program p(opts("input", 300, 200));
  const HWND h = opened(p);
  ASSERT_TRUE(waitUntil([&] { return GetForegroundWindow() == h; })) << "the window never came to the front";
  // Key focus inside the window once the window has the system's: taking
  // that focus later would take the editor's too.
  ASSERT_TRUE(p.waitFor([&] { return p.config_ && p.config_->Focused; }));
  p.onNextFrame([&](layout::Context& gtx) { gtx.Source.Execute(key::FocusCmd{p.tag()}); });
  const int before = [&] {
    std::lock_guard lk(p.mu_);
    return p.frames_;
  }();
  ASSERT_TRUE(p.waitForFrames(before + 2));
  POINT at{40, 50};
  ClientToScreen(h, &at);
  SetCursorPos(at.x, at.y);
  sendMouse(MOUSEEVENTF_LEFTDOWN);
  sendMouse(MOUSEEVENTF_LEFTUP);
  sendMouse(MOUSEEVENTF_WHEEL, WHEEL_DELTA);
  sendKey(VK_SHIFT, false);
  sendKey('B', false);
  sendKey('B', true);
  sendKey(VK_SHIFT, true);
  ASSERT_TRUE(p.waitFor([&] {
    int scrolls = 0;
    for (const auto& e : p.pointers_) scrolls += e.Kind == pointer::Scroll;
    return scrolls == 1 && p.keys_.size() >= 4 && !p.edits_.empty();
  })) << p.pointers_.size()
      << " pointer events, " << p.keys_.size() << " keys, " << p.edits_.size() << " edits";
  std::lock_guard lk(p.mu_);
  const pointer::Event* press = nullptr;
  const pointer::Event* release = nullptr;
  const pointer::Event* scroll = nullptr;
  for (const auto& e : p.pointers_) {
    if (e.Kind == pointer::Press) press = &e;
    if (e.Kind == pointer::Release) release = &e;
    if (e.Kind == pointer::Scroll) scroll = &e;
  }
  ASSERT_NE(press, nullptr);
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(press->Position, (f32::Point{40, 50}));
  EXPECT_EQ(press->Buttons, pointer::ButtonPrimary);
  EXPECT_EQ(press->Source, pointer::Source::Mouse);
  EXPECT_EQ(release->Buttons, pointer::Buttons{});
  EXPECT_EQ(scroll->Scroll, (f32::Point{0, -120}));
  EXPECT_EQ(scroll->Position, (f32::Point{40, 50}));
  const struct {
    const char* name;
    key::State state;
    key::Modifiers mods;
  } want[] = {
      {"Shift", key::State::Press, key::ModShift},
      {"B", key::State::Press, key::ModShift},
      {"B", key::State::Release, key::ModShift},
      {"Shift", key::State::Release, {}},
  };
  ASSERT_EQ(p.keys_.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(p.keys_[i].Name, want[i].name) << i;
    EXPECT_EQ(p.keys_[i].State, want[i].state) << i;
    EXPECT_EQ(p.keys_[i].Modifiers, want[i].mods) << i;
  }
  EXPECT_EQ(p.edits_, std::vector<std::string>{"B"});
}

std::string readSystemClipboard() {
  std::string out = "<none>";
  if (!OpenClipboard(nullptr)) return "<not opened>";
  if (HANDLE mem = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const char16_t*>(GlobalLock(mem))) {
      out = base::FromUTF16(p);
      GlobalUnlock(mem);
    }
  }
  CloseClipboard();
  return out;
}

void writeSystemClipboard(const std::string& text) {
  std::u16string u = base::ToUTF16(text);
  u.push_back(0);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  HGLOBAL mem = GlobalAlloc(GHND, u.size() * 2);
  std::memcpy(GlobalLock(mem), u.data(), u.size() * 2);
  GlobalUnlock(mem);
  SetClipboardData(CF_UNICODETEXT, mem);
  CloseClipboard();
}

TEST(Win32Window, ClipboardTextBothWays) {
  program p(opts("clipboard", 200, 100));
  opened(p);
  const std::string text = "héllo from the toolkit ✓ 😀";
  p.onNextFrame([&](layout::Context& gtx) {
    gtx.Source.Execute(clipboard::WriteCmd{clipboard::kTextMime, transfer::StringReader(text)});
  });
  ASSERT_TRUE(waitUntil([&] { return readSystemClipboard() == text; })) << readSystemClipboard();
  writeSystemClipboard("from another program: ✓");
  p.onNextFrame([&](layout::Context& gtx) { gtx.Source.Execute(clipboard::ReadCmd{p.tag()}); });
  ASSERT_TRUE(p.waitFor([&] { return !p.clipboard_.empty(); }));
  std::lock_guard lk(p.mu_);
  EXPECT_EQ(p.clipboard_.front(), "from another program: ✓");
}

TEST(Win32Window, TwoWindowsOnTheirOwnThreads) {
  program a(opts("first", 200, 100)), b(opts("second", 220, 120));
  const HWND ha = opened(a), hb = opened(b);
  EXPECT_NE(ha, hb);
  EXPECT_NE(GetWindowThreadProcessId(ha, nullptr), GetWindowThreadProcessId(hb, nullptr));
  EXPECT_EQ(clientSize(hb), (image::Point{220, 120}));
  ASSERT_TRUE(a.window().Perform(system::ActionClose).has_value());
  ASSERT_TRUE(a.waitFor([&] { return a.ended_; }));
  // The other window lives on and still draws.
  b.window().Invalidate();
  const int before = [&] {
    std::lock_guard lk(b.mu_);
    return b.frames_;
  }();
  EXPECT_TRUE(b.waitForFrames(before + 1));
  EXPECT_TRUE(IsWindow(hb));
}

}  // namespace
}  // namespace ruvo::app
