// The Win32 driver with real windows (under wine on the X display in CI):
// windows open with their title and client size, draw through Direct3D 11,
// take messages and SendInput, share the clipboard and close.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/widetext_windows.h"
#include "base/win32_windows.h"
#include "ruvo/app/clipboard_windows.h"
#include "ruvo/app/internal/windows/win32.h"
#include "ruvo/app/program_testing.h"
#include "ruvo/app/window.h"
#include "ruvo/io/clipboard/clipboard.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/transfer/transfer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/paint/paint.h"

namespace ruvo::app {
namespace {

using namespace std::chrono_literals;

using program = testing::program<Win32ViewEvent>;
using testing::kBackground;
using testing::kBox;
using testing::kBoxRect;
using testing::opts;
using testing::waitUntil;

// Waits for the window and its first frame.
HWND opened(program& p) {
  // The wait also ends on ended_, so a window that fails while opening is reported here instead of
  // running into the time limit. The check is an EXPECT because gtest's fatal asserts need a
  // function returning void; after a failure the caller still gets a handle, which may be null.
  EXPECT_TRUE(p.waitFor([&] { return (p.view_.Valid() && p.frames_ >= 1) || p.ended_; }))
      << "the window never drew";
  // The window runs on a thread of its own, so the fields it fills in are read under mu_.
  std::lock_guard lk(p.mu_);
  if (p.ended_) {
    ADD_FAILURE() << "the window ended: " << (p.destroy_->Err ? p.destroy_->Err->message() : "without error");
  }
  return reinterpret_cast<HWND>(p.view_.HWND);
}

// The returned count leaves out the NUL, and a title longer than 255 units is cut to fit the
// buffer. For a window of the same process the call sends WM_GETTEXT, so the window's thread has
// to be handling messages.
std::string windowText(HWND h) {
  wchar_t buf[256] = {};
  const int n = GetWindowTextW(h, buf, 256);
  return base::FromWide(std::wstring_view(buf, static_cast<size_t>(n)));
}

// A client rectangle starts at 0,0, so the differences are simply its width and height. With r
// zeroed first, a failed call gives 0x0.
image::Point clientSize(HWND h) {
  RECT r{};
  GetClientRect(h, &r);
  return {r.right - r.left, r.bottom - r.top};
}

// Allows a difference of 3 per channel, so 200 matches 203 but not 204, and ignores want's alpha.
// A COLORREF holds red in its lowest byte, hence the macros instead of a comparison of whole
// values.
bool colorNear(COLORREF c, image::NRGBA want) {
  auto close = [](int a, int b) { return std::abs(a - b) <= 3; };
  return close(GetRValue(c), want.R) && close(GetGValue(c), want.G) && close(GetBValue(c), want.B);
}

// A pixel of the window's client area as the screen shows it.
COLORREF screenPixel(HWND h, int x, int y) {
  // Reads from the screen's device context, not the window's, so the result is what is really on
  // display there, including another window that covers the point.
  POINT p{x, y};
  ClientToScreen(h, &p);
  HDC dc = GetDC(nullptr);
  const COLORREF c = GetPixel(dc, p.x, p.y);
  // Callers poll this function many times, so each context taken has to be given back.
  ReleaseDC(nullptr, dc);
  return c;
}

TEST(Win32Window, OpensWithTitleAndClientSizeAndClosesWithItsDestroyCallback) {
  // Declared before the program because the callback writes to it by reference and may run until
  // the program is gone.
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
    // The block ends the lock before the close below: the window's thread has to record its end
    // while this thread waits for it.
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
  // The message is read only when the check fails, which is when Err holds a value, so the
  // dereference does not touch an empty one.
  EXPECT_FALSE(p.destroy_->Err.has_value()) << p.destroy_->Err->message();
  // The program hears of the end from inside WM_DESTROY; the handle goes
  // right after.
  EXPECT_TRUE(waitUntil([&] { return !IsWindow(h); }));
}

TEST(Win32Window, FixedSizeHasNoSizingBorderAndLimitsFollowTheOptions) {
  auto o = opts("fixed", 300, 200);
  // A minimum equal to the maximum is what makes the size fixed: the sizing border and the
  // maximise box go while the caption stays.
  o.push_back(MinSize(unit::Dp(300), unit::Dp(200)));
  o.push_back(MaxSize(unit::Dp(300), unit::Dp(200)));
  program fixed(std::move(o));
  const HWND h = opened(fixed);
  const auto style = static_cast<uint32_t>(GetWindowLongPtrW(h, GWL_STYLE));
  EXPECT_EQ(style & WS_THICKFRAME, 0u);
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0u);
  EXPECT_NE(style & WS_CAPTION, 0u);
  EXPECT_EQ(clientSize(h), (image::Point{300, 200}));

  // Here the minimum and maximum differ, so there is room to size and the sizing border has to be
  // present.
  auto lo = opts("limited", 300, 200);
  lo.push_back(MinSize(unit::Dp(250), unit::Dp(150)));
  lo.push_back(MaxSize(unit::Dp(400), unit::Dp(300)));
  program limited(std::move(lo));
  const HWND l = opened(limited);
  EXPECT_NE(static_cast<uint32_t>(GetWindowLongPtrW(l, GWL_STYLE)) & WS_THICKFRAME, 0u);
  // Asks the window procedure for its limits directly, as the system does when sizing starts. The
  // struct is zeroed, so the values compared below come from the handler.
  MINMAXINFO mm{};
  SendMessageW(l, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  RECT wr{}, cr{};
  GetWindowRect(l, &wr);
  GetClientRect(l, &cr);
  // Width and height of the system frame: the whole window less its client area, whose left and
  // top are 0. Tracking sizes count the frame while the options speak of the client area, so with
  // a frame 16 wide the least width is 250 + 16 = 266. One Dp is taken as one pixel, which holds
  // at a scale of 1.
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
  // Kept outside the polling lambda so that the failure message can show the last colours read.
  COLORREF box = 0, bg = 0;
  // Polled, because a frame the program has counted need not be on the screen yet.
  const bool shown = waitUntil([&] {
    box = screenPixel(h, cx, cy);
    // A point 10 pixels in from the right and bottom edges of the 300x200 client area, where the
    // background has to show.
    bg = screenPixel(h, 290, 190);
    return colorNear(box, kBox) && colorNear(bg, kBackground);
  });
  EXPECT_TRUE(shown) << std::hex << "box " << box << " background " << bg;
  EXPECT_FALSE(p.ended());
}

// Gives the program's tag the key focus, in every frame: the window's
// activation may still change while other windows of the process close,
// and losing the system's focus takes the editor's too.
void focusTag(program& p, HWND h) {
  // The order matters: first the system brings the window to the front, then the program hears of
  // the focus, and after that the focus command is given. A failed assert leaves just this
  // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop their test too.
  ASSERT_TRUE(waitUntil([&] { return GetForegroundWindow() == h; })) << "the window never came to the front";
  ASSERT_TRUE(p.waitFor([&] { return p.config_ && p.config_->Focused; }));
  p.everyFrame([&p](layout::Context& gtx) { gtx.Source.Execute(key::FocusCmd{p.tag()}); });
  // The count is taken after the hook is set. One frame may already be under way without the hook,
  // so two more are awaited: from 5, the wait is for 7.
  const int before = [&] {
    std::lock_guard lk(p.mu_);
    return p.frames_;
  }();
  ASSERT_TRUE(p.waitForFrames(before + 2));
}

// Crafted messages, each with the events it must give.
TEST(Win32Window, KeyAndCharacterMessages) {
  program p(opts("keys", 300, 200));
  const HWND h = opened(p);
  ASSERT_NO_FATAL_FAILURE(focusTag(p, h));
  const struct {
    UINT msg;
    WPARAM wp;
  } keys[] = {
      {WM_KEYDOWN, 'A'},        {WM_KEYUP, 'A'},        {WM_KEYDOWN, VK_OEM_PLUS}, {WM_KEYDOWN, VK_RETURN},
      {WM_KEYDOWN, VK_LEFT},    {WM_KEYDOWN, VK_F5},    {WM_SYSKEYDOWN, VK_F10},   {WM_SYSKEYUP, VK_F10},
      {WM_KEYDOWN, VK_NUMLOCK}, {WM_KEYDOWN, VK_OEM_3}, {WM_KEYDOWN, VK_BACK},
  };
  // Sent messages go straight to the window procedure and skip TranslateMessage, so these key
  // presses produce no characters; the edits checked below come from the WM_CHAR messages alone.
  // The final 1 is the repeat count.
  for (const auto& k : keys) SendMessageW(h, k.msg, k.wp, 1);
  // F10 comes as a system key and stays out of the default handling (which
  // would enter the menu loop).
  EXPECT_EQ(SendMessageW(h, WM_SYSKEYDOWN, VK_F10, 1), 0);
  // Characters: printable ones are inserted, control characters are not,
  // and the halves of a character beyond the BMP are joined.
  for (WPARAM c :
       {WPARAM('x'), WPARAM(8), WPARAM(13), WPARAM(0xE9), WPARAM(0xD83D), WPARAM(0xDE00), WPARAM(' ')}) {
    // The answer is 1 for the control characters and the lone first half of a pair too, although
    // they insert nothing by themselves. 0xD83D and 0xDE00 join to U+1F600: 0x10000 + (0x3D << 10)
    // + 0x200.
    EXPECT_EQ(SendMessageW(h, WM_CHAR, c, 1), 1);
  }
  // UNICODE_NOCHAR carries no character; it asks whether the window takes WM_UNICHAR, and 1
  // answers yes.
  EXPECT_EQ(SendMessageW(h, WM_UNICHAR, UNICODE_NOCHAR, 0), 1);
  p.window().Invalidate();
  // Twelve key messages went out and eleven events are due, since Num Lock gives none. Seven
  // characters make four edits: two are control characters and two are halves of one.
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
  // The wait accepts more events than expected; this exact count catches an extra one, such as an
  // event for Num Lock.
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
    // The low word of wParam is the pointer's id, here one that no pointer in this test has.
    SendMessageW(h, msg, MAKEWPARAM(0x7fff, 0), MAKELPARAM(10, 10));
  }
  p.window().Invalidate();
  // Counted after the messages have been handled, since SendMessageW returns only then, so a later
  // frame shows that drawing goes on after them.
  const int before = [&] {
    std::lock_guard lk(p.mu_);
    return p.frames_;
  }();
  ASSERT_TRUE(p.waitForFrames(before + 1));
  EXPECT_FALSE(p.ended());
  EXPECT_TRUE(IsWindow(h));
}

// The flags hold no movement, so the event happens wherever the cursor is; callers place the
// cursor first. The data matters for the wheel, where it is the distance turned.
void sendMouse(DWORD flags, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  in.mi.mouseData = data;
  // SendInput puts the event in the system's input stream and returns before the window has seen
  // it, so callers have to wait for the result.
  SendInput(1, &in, sizeof in);
}

void sendKey(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  // The scan code travels with the key's message. Without KEYEVENTF_SCANCODE it is the virtual key
  // that decides which key is pressed.
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof in);
}

TEST(Win32Window, ClickWheelAndKeysFromSendInput) {
  program p(opts("input", 300, 200));
  const HWND h = opened(p);
  ASSERT_NO_FATAL_FAILURE(focusTag(p, h));
  // SetCursorPos takes screen coordinates, while the events are expected at 40,50 of the client
  // area.
  POINT at{40, 50};
  ClientToScreen(h, &at);
  SetCursorPos(at.x, at.y);
  sendMouse(MOUSEEVENTF_LEFTDOWN);
  sendMouse(MOUSEEVENTF_LEFTUP);
  // One notch forward. The toolkit's vertical axis points the other way, so +120 here is expected
  // as a scroll of -120 below.
  sendMouse(MOUSEEVENTF_WHEEL, WHEEL_DELTA);
  // Shift goes down before B and up after it, so B's press and release both carry the modifier and
  // the inserted text is "B", not "b".
  sendKey(VK_SHIFT, false);
  sendKey('B', false);
  sendKey('B', true);
  sendKey(VK_SHIFT, true);
  // Scroll, keys and text can arrive in different frames, so all three are awaited before anything
  // is compared. A comparison adds 0 or 1 to the count.
  ASSERT_TRUE(p.waitFor([&] {
    int scrolls = 0;
    for (const auto& e : p.pointers_) scrolls += e.Kind == pointer::Scroll;
    return scrolls == 1 && p.keys_.size() >= 4 && !p.edits_.empty();
  })) << p.pointers_.size()
      << " pointer events, " << p.keys_.size() << " keys, " << p.edits_.size() << " edits";
  std::lock_guard lk(p.mu_);
  // These point into p.pointers_, so lk has to stay held while they are used: the window's thread
  // may still add events. If a kind occurs more than once, the last one is kept.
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
  // Buttons are those still down after the event, so the release of the sole button reports none.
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

TEST(Win32Window, MouseLeavingTheWindowLeavesItsAreas) {
  program p(opts("leave", 300, 200));
  const HWND h = opened(p);
  // Recording has to be on before the pointer moves, or the Enter would be missed.
  p.recordHover();
  ASSERT_TRUE(p.waitForFrames(2));
  // WM_MOUSEMOVE carries client coordinates, unlike the hit-test and pointer messages elsewhere in
  // these tests, which carry screen coordinates.
  SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(40, 50));
  // Waits for exactly one Enter before the leave is sent, so the two cannot run together in one
  // frame.
  ASSERT_TRUE(p.waitFor([&] { return p.hover_ == std::vector<pointer::Kind>{pointer::Enter}; }));
  SendMessageW(h, WM_MOUSELEAVE, 0, 0);
  EXPECT_TRUE(p.waitFor([&] { return p.hover_.size() == 2; }));
  std::lock_guard lk(p.mu_);
  EXPECT_EQ(p.hover_, (std::vector<pointer::Kind>{pointer::Enter, pointer::Leave}));
}

// The two markers tell a clipboard that could not be opened from one that holds no text, so a
// failed comparison shows which it was.
std::string readSystemClipboard() {
  std::string out = "<none>";
  if (!OpenClipboard(nullptr)) return "<not opened>";
  // The handle still belongs to the clipboard: it is locked and unlocked but not freed, and the
  // text is copied out before the clipboard is closed.
  if (HANDLE mem = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(mem))) {
      out = base::FromWide(p);
      GlobalUnlock(mem);
    }
  }
  CloseClipboard();
  return out;
}

void writeSystemClipboard(const std::string& text) {
  const std::wstring w = base::ToWide(text);
  // Counts the terminating NUL, as the format needs it: "before" has 6 units, so 7 * 2 = 14 bytes.
  const size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  // A failed assert ends this helper but not the test that called it. The clipboard must not be
  // held by anyone else at this moment.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  // Clipboard memory has to be movable, which GHND asks for along with zeroed contents.
  HGLOBAL mem = GlobalAlloc(GHND, bytes);
  std::memcpy(GlobalLock(mem), w.c_str(), bytes);  // with its terminating NUL
  GlobalUnlock(mem);
  // Once this succeeds the system owns the memory, so it is not freed here.
  SetClipboardData(CF_UNICODETEXT, mem);
  CloseClipboard();
}

TEST(Win32Window, ClipboardTextBothWays) {
  program p(opts("clipboard", 200, 100));
  opened(p);
  const std::string text = "héllo from the toolkit ✓ 😀";
  // The window writes after the frame that asked for it, and a clipboard
  // held open meanwhile would make the write fail: read once it is done.
  ASSERT_TRUE(p.runSettled([&](layout::Context& gtx) {
    // The text is captured by reference, so it has to outlive the frame that runs this; the
    // enclosing wait sees to that.
    gtx.Source.Execute(clipboard::WriteCmd{clipboard::kTextMime, transfer::StringReader(text)});
  }));
  EXPECT_EQ(readSystemClipboard(), text);
  // Replaces the window's own text from outside, so the read that follows has to fetch the
  // system's contents and cannot pass with a remembered copy.
  writeSystemClipboard("from another program: ✓");
  // The answer to the read is addressed to the program's tag and arrives as a later event, hence
  // the wait for clipboard_ to fill.
  p.onNextFrame([&](layout::Context& gtx) { gtx.Source.Execute(clipboard::ReadCmd{p.tag()}); });
  ASSERT_TRUE(p.waitFor([&] { return !p.clipboard_.empty(); }));
  std::lock_guard lk(p.mu_);
  EXPECT_EQ(p.clipboard_.front(), "from another program: ✓");
}

// Another program's hold on the clipboard: opened on a thread of its own and
// kept open until released.
class clipboardHolder {
 public:
  clipboardHolder() {
    // The clipboard has to be closed by the thread that opened it, so a single thread does both
    // and sleeps in between. It is started in the constructor's body, when the mutex, the
    // condition variable and the flags already exist.
    t_ = std::jthread([this] {
      std::unique_lock lk(mu_);
      opened_ = OpenClipboard(nullptr) != 0;
      // A failed open counts as done at once; otherwise release(), and with it the destructor,
      // would wait for a thread that has already left.
      done_ = !opened_;
      cv_.notify_all();
      if (!opened_) return;
      // Waiting gives up mu_ but not the clipboard, which lets the constructor and holding() go on
      // while the clipboard stays taken.
      cv_.wait(lk, [&] { return release_; });
      CloseClipboard();
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    // Returns when the open has either worked or failed, so holding() gives a settled answer
    // straight after construction.
    cv_.wait(lk, [&] { return opened_ || done_; });
  }
  ~clipboardHolder() { release(); }

  bool holding() {
    std::lock_guard lk(mu_);
    // False both when the clipboard could not be opened and after it has been let go.
    return opened_ && !done_;
  }
  // Returns once the clipboard is closed again.
  void release() {
    // May be called twice, as happens when the pause hook lets go and the destructor follows: the
    // second call finds done_ set and returns without waiting.
    std::unique_lock lk(mu_);
    release_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false, release_ = false, done_ = false;  // guarded by mu_
  // Declared last so that it is destroyed, and so joined, before the mutex and condition variable
  // its thread uses. The join ends because the destructor's release() has let the thread finish.
  std::jthread t_;
};

TEST(Win32Window, ClipboardWriteWaitsForAnotherHolder) {
  struct Case {
    const char* name;
    int releaseAfter;  // pauses before the holder lets go; 0: never
    bool written;
    // Pauses fall between tries, so a write that uses every try pauses one time fewer than it
    // tries.
    int pauses;
  } cases[] = {
      {"let go after the first try", 1, true, 1},
      {"let go before the last try", kClipboardTries - 1, true, kClipboardTries - 1},
      {"held throughout", 0, false, kClipboardTries - 1},
  };
  program p(opts("clipboard held", 200, 100));
  opened(p);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the holder, which would block it. The text is also what a failed write has
    // to leave in place.
    writeSystemClipboard("before");
    // Lives for one case, so a failure logged in one is not found in the next.
    base::log::Capture logs;
    auto holder = std::make_unique<clipboardHolder>();
    ASSERT_TRUE(holder->holding());
    // The window's thread runs the pauses; the holder lets go from its own.
    std::atomic<int> pauses{0};
    // release() returns once the clipboard is closed, so the try after that pause finds it free.
    // With releaseAfter 1, try 1 fails, pause 1 frees it and try 2 writes: one pause. The count is
    // at least 1 when compared, so a releaseAfter of 0 does not match.
    SetClipboardPause([&] {
      if (++pauses == c.releaseAfter) holder->release();
    });
    const std::string text = fmt::format("copied while {}", c.name);
    ASSERT_TRUE(p.runSettled([&](layout::Context& gtx) {
      gtx.Source.Execute(clipboard::WriteCmd{clipboard::kTextMime, transfer::StringReader(text)});
    }));
    // The hook refers to this round's pauses and holder, so it has to be removed before they go
    // out of scope.
    SetClipboardPause(nullptr);
    // In the last case the clipboard is still held here; without this the read below would give
    // "<not opened>".
    holder.reset();
    EXPECT_EQ(pauses.load(), c.pauses);
    EXPECT_EQ(readSystemClipboard(), c.written ? text : "before");
    const auto failed = logs.Find("ruvo: clipboard write failed");
    // A failure is logged exactly when the write was given up; a write that succeeds after some
    // retries logs none.
    EXPECT_EQ(failed.has_value(), !c.written);
    if (failed) {
      EXPECT_NE(base::log::Capture::AttrOf(*failed, "error").value_or("").find("OpenClipboard"),
                std::string::npos);
    }
  }
}

// Checks the retry loop by itself, with a counted function in place of the clipboard, so no window
// or other thread takes part.
TEST(ClipboardRetry, TriesUntilOpenOrOutOfTries) {
  struct Case {
    int failures;  // failed opens before one succeeds
    int tries;
    bool ok;
    // For 2 failures, calls 1 and 2 fail and call 3 succeeds, with a pause after each failure: 3
    // calls, 2 pauses. No pause follows the last try, so 3 failures with 1 try make 1 call and 0
    // pauses.
    int calls, pauses;
  } cases[] = {
      {0, kClipboardTries, true, 1, 0},
      {2, kClipboardTries, true, 3, 2},
      {kClipboardTries - 1, kClipboardTries, true, kClipboardTries, kClipboardTries - 1},
      {kClipboardTries, kClipboardTries, false, kClipboardTries, kClipboardTries - 1},
      {3, 1, false, 1, 0},
      {0, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    int calls = 0, pauses = 0;
    auto r = openRetrying(
        [&]() -> base::Result<void> {
          // The comparison uses the count before this call and the message the count after it, so
          // the first failure reads "held, try 1".
          if (calls++ < c.failures) return base::Fail(fmt::format("held, try {}", calls));
          return base::Ok();
        },
        c.tries, [&] { pauses++; });
    SCOPED_TRACE(fmt::format("{} failures, {} tries", c.failures, c.tries));
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.pauses);
    // The error is the last try's.
    if (!r && c.tries > 0) {
      EXPECT_EQ(r.error().message(), fmt::format("held, try {}", c.tries));
    }
  }
}

TEST(Win32Window, TwoWindowsOnTheirOwnThreads) {
  program a(opts("first", 200, 100)), b(opts("second", 220, 120));
  const HWND ha = opened(a), hb = opened(b);
  EXPECT_NE(ha, hb);
  // The function's return value is the id of the thread that created the window; the process id is
  // not asked for.
  EXPECT_NE(GetWindowThreadProcessId(ha, nullptr), GetWindowThreadProcessId(hb, nullptr));
  EXPECT_EQ(clientSize(hb), (image::Point{220, 120}));
  ASSERT_TRUE(a.window().Perform(system::ActionClose).has_value());
  ASSERT_TRUE(a.waitFor([&] { return a.ended_; }));
  // The other window lives on and still draws.
  b.window().Invalidate();
  // Taken after the first window has ended, so the next frame counted shows drawing that outlived
  // it.
  const int before = [&] {
    std::lock_guard lk(b.mu_);
    return b.frames_;
  }();
  EXPECT_TRUE(b.waitForFrames(before + 1));
  EXPECT_TRUE(IsWindow(hb));
}

// Pen, touch and wheel pointer messages, with the system's answers about
// the pointers crafted (wine has no pointer API): the pen's samples become
// the pen's events with its axes, at the message's point in the window.
TEST(Win32Window, PenTouchAndWheelFromPointerMessages) {
  namespace win = ::ruvo::app::internal::windows;
  // The answers below run on the window's thread while the test's thread changes the maps, so both
  // sides take this lock.
  std::mutex mu;
  std::map<uint32_t, POINTER_PEN_INFO> pens;  // guarded by mu
  std::map<uint32_t, POINTER_INFO> others;    // guarded by mu
  // Installed before the program exists, so the crafted answers are in place from the window's
  // first message.
  win::SetPointerAnswersForTesting({
      .info =
          [&](uint32_t id, POINTER_INFO& out) {
            std::lock_guard lk(mu);
            // A pen is known to both questions: its general information is part of its pen record,
            // so the test keeps it in one place. Returning false stands for a pointer the system
            // does not know.
            if (auto it = pens.find(id); it != pens.end()) {
              out = it->second.pointerInfo;
              return true;
            }
            auto it = others.find(id);
            if (it == others.end()) return false;
            out = it->second;
            return true;
          },
      .pen =
          [&](uint32_t id, POINTER_PEN_INFO& out) {
            std::lock_guard lk(mu);
            auto it = pens.find(id);
            if (it == pens.end()) return false;
            out = it->second;
            return true;
          },
  });
  // Placed between the maps and the program on purpose. Destruction runs backwards, so the window
  // goes first, then the answers, then the maps and mutex they refer to, also when an assert
  // leaves the test early.
  struct restore {
    ~restore() { ::ruvo::app::internal::windows::SetPointerAnswersForTesting({}); }
  } restoreAnswers;

  program p(opts("pen", 300, 200));
  const HWND h = opened(p);
  POINT at{60, 70};
  ClientToScreen(h, &at);
  // Pointer messages carry screen coordinates, so the client point 60,70 is converted here and
  // expected back as 60,70 in the events.
  const LPARAM lp = MAKELPARAM(at.x, at.y);
  constexpr uint32_t kPen = 5, kTouch = 9, kMouse = 1;
  auto pen = [&](UINT msg, uint32_t flags, uint32_t penFlags, uint32_t pressure, int tiltX, int tiltY,
                 uint32_t rotation) {
    {
      // The inner block gives up mu before the message is sent. SendMessageW waits for the
      // window's thread, and that thread takes mu in the answers, so holding it here would leave
      // both waiting for each other.
      std::lock_guard lk(mu);
      POINTER_PEN_INFO& r = pens[kPen];
      r = {};
      r.pointerInfo.pointerType = PT_PEN;
      r.pointerInfo.pointerId = kPen;
      r.pointerInfo.pointerFlags = flags;
      r.penFlags = penFlags;
      // The mask says which of the pen's axes hold a value.
      r.penMask = PEN_MASK_PRESSURE | PEN_MASK_ROTATION | PEN_MASK_TILT_X | PEN_MASK_TILT_Y;
      r.pressure = pressure;
      r.rotation = rotation;
      r.tiltX = tiltX;
      r.tiltY = tiltY;
    }
    SendMessageW(h, msg, MAKEWPARAM(kPen, 0), lp);
  };
  const uint32_t inRange = POINTER_FLAG_INRANGE, touching = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
  pen(WM_POINTERUPDATE, inRange, 0, 0, 0, 0, 0);
  // Pressure runs to 1024, so 512 is expected as 0.5, and a rotation of 370 degrees comes round to
  // 10.
  pen(WM_POINTERDOWN, touching, 0, 512, 30, -45, 370);
  // Values beyond the ranges are held to them: pressure 2048 becomes 1 and a tilt of -120 becomes
  // -90. The barrel button joins the tip as the secondary button.
  pen(WM_POINTERUPDATE, touching, PEN_FLAG_BARREL, 2048, -120, 10, 90);
  // In range but no longer in contact: the tip has been lifted, which gives the release.
  pen(WM_POINTERUP, inRange, 0, 0, 0, 0, 0);
  SendMessageW(h, WM_POINTERLEAVE, MAKEWPARAM(kPen, 0), lp);
  {
    std::lock_guard lk(mu);
    POINTER_INFO t{};
    t.pointerType = PT_TOUCH;
    t.pointerId = kTouch;
    t.pointerFlags = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_FIRSTBUTTON;
    t.ButtonChangeType = POINTER_CHANGE_FIRSTBUTTON_DOWN;
    others[kTouch] = t;
    POINTER_INFO m{};
    m.pointerType = PT_MOUSE;
    m.pointerId = kMouse;
    others[kMouse] = m;
  }
  SendMessageW(h, WM_POINTERDOWN, MAKEWPARAM(kTouch, 0), lp);
  // For the wheel message the high word of wParam is the distance turned, and the low word is
  // still the pointer's id.
  SendMessageW(h, WM_POINTERWHEEL, MAKEWPARAM(kMouse, WHEEL_DELTA), lp);
  p.window().Invalidate();
  auto count = [&](pointer::Source s) {
    int n = 0;
    for (const auto& e : p.pointers_) n += e.Source == s;
    return n;
  };
  // The wheel comes last and may reach a later frame than the rest.
  auto scrolls = [&] {
    int n = 0;
    for (const auto& e : p.pointers_) n += e.Kind == pointer::Scroll;
    return n;
  };
  ASSERT_TRUE(p.waitFor([&] {
    return count(pointer::Source::Pen) >= 4 && count(pointer::Source::Touch) >= 1 && scrolls() >= 1;
  })) << p.pointers_.size()
      << " pointer events";
  std::lock_guard lk(p.mu_);
  std::vector<pointer::Event> penEvents;
  const pointer::Event* touch = nullptr;
  const pointer::Event* scroll = nullptr;
  for (const auto& e : p.pointers_) {
    if (e.Source == pointer::Source::Pen) penEvents.push_back(e);
    if (e.Source == pointer::Source::Touch) touch = &e;
    if (e.Kind == pointer::Scroll) scroll = &e;
  }
  // Four or more, since just the first four are compared; further pen events, such as one for
  // leaving, are allowed.
  ASSERT_GE(penEvents.size(), 4u);
  const struct {
    pointer::Kind kind;
    pointer::Buttons buttons;
    float pressure, tiltX, tiltY, rotation;
  } want[] = {
      {pointer::Move, {}, 0, 0, 0, 0},
      {pointer::Press, pointer::ButtonPrimary, 0.5f, 30, -45, 10},
      {pointer::Press, pointer::ButtonPrimary | pointer::ButtonSecondary, 1, -90, 10, 90},
      {pointer::Release, {}, 0, 0, 0, 0},
  };
  // The third event is expected as a Press, not a Move: the barrel button went down while the tip
  // was already touching. The expected numbers have exact float values, so plain equality is
  // enough.
  for (size_t i = 0; i < std::size(want); i++) {
    const auto& e = penEvents[i];
    EXPECT_EQ(e.Kind, want[i].kind) << i;
    EXPECT_EQ(e.Buttons, want[i].buttons) << i;
    EXPECT_EQ(e.Pressure, want[i].pressure) << i;
    EXPECT_EQ(e.Tilt, (f32::Point{want[i].tiltX, want[i].tiltY})) << i;
    EXPECT_EQ(e.Rotation, want[i].rotation) << i;
    EXPECT_EQ(e.PointerID, kPen) << i;
    EXPECT_EQ(e.Position, (f32::Point{60, 70})) << i;
  }
  ASSERT_NE(touch, nullptr);
  EXPECT_EQ(touch->Kind, pointer::Press);
  EXPECT_EQ(touch->Buttons, pointer::ButtonPrimary);
  EXPECT_EQ(touch->PointerID, kTouch);
  EXPECT_EQ(touch->Position, (f32::Point{60, 70}));
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->Scroll, (f32::Point{0, -120}));
  EXPECT_EQ(scroll->Position, (f32::Point{60, 70}));
}

// The system's input method composing text: the composition replaces the
// selection as it grows and its result stays (wine's built-in input method
// takes a composition string set by the program).
TEST(Win32Window, InputMethodCompositionBecomesEdits) {
  program p(opts("ime", 300, 200));
  const HWND h = opened(p);
  ASSERT_NO_FATAL_FAILURE(focusTag(p, h));
  bool composed = false;
  // Run carries the function to the window's own thread, since an input context may not be used
  // from a thread other than the window's.
  ASSERT_TRUE(p.window()
                  .Run([&] {
                    HIMC c = ImmGetContext(h);
                    if (c == nullptr) return;
                    std::u16string text = u"\u3042\u3044";
                    // The length is given in bytes: two UTF-16 units make 4.
                    composed = ImmSetCompositionStringW(c, SCS_SETSTR, text.data(),
                                                        static_cast<DWORD>(text.size() * 2), nullptr, 0);
                    // Completes the composition, turning the text set above into its result.
                    ImmNotifyIME(c, NI_COMPOSITIONSTR, CPS_COMPLETE, 0);
                    ImmReleaseContext(h, c);
                  })
                  .has_value());
  // Without an input method that accepts the string there is nothing to test, so the test is
  // skipped and not failed.
  if (!composed) GTEST_SKIP() << "no input method to compose with";
  p.window().Invalidate();
  // Looks through all the edits for the full text, because a growing composition may give others
  // besides it.
  ASSERT_TRUE(p.waitFor([&] {
    for (const auto& e : p.edits_) {
      if (e == "\u3042\u3044") return true;
    }
    return false;
  })) << p.edits_.size()
      << " edits";
}

// Returns a copy made under the lock, so callers can compare it freely; before the first
// configuration it is a default Config.
Config lastConfig(program& p) {
  std::lock_guard lk(p.mu_);
  return p.config_.value_or(Config{});
}

TEST(Win32Window, DialogIsOwnedByItsWindowAndOpensCentredOnIt) {
  program owner(opts("owner", 600, 400));
  // The owner has to be open first, as the dialog's option needs its handle. The dialog is also
  // declared later and so is destroyed before its owner.
  const HWND o = opened(owner);
  auto o2 = opts("dialog", 200, 100);
  o2.push_back(DialogOf(Win32ViewEvent{reinterpret_cast<uintptr_t>(o)}));
  program dialog(std::move(o2));
  const HWND d = opened(dialog);
  // Owned: kept above its owner, minimised and closed with it.
  EXPECT_EQ(GetWindow(d, GW_OWNER), o);
  EXPECT_EQ(GetWindow(o, GW_OWNER), nullptr);
  RECT ro{}, rd{};
  GetWindowRect(o, &ro);
  GetWindowRect(d, &rd);
  // Half of the width left over goes to the left: a dialog 216 wide on an owner 616 wide starts
  // 200 in. Both are whole windows, frames included.
  EXPECT_EQ(rd.left, ro.left + (ro.right - ro.left - (rd.right - rd.left)) / 2);
  EXPECT_EQ(rd.top, ro.top + (ro.bottom - ro.top - (rd.bottom - rd.top)) / 2);
}

// The program's icon on its windows: the smallest size in the title bar,
// the largest in the task switcher, as given (not the class's default).
TEST(Win32Window, IconOptionSetsTheWindowsIcons) {
  auto square = [](int n, uint8_t r, uint8_t g, uint8_t b) {
    IconImage im{n, n, {}};
    for (int i = 0; i < n * n; i++) im.RGBA.insert(im.RGBA.end(), {r, g, b, 255});
    return im;
  };
  auto o = opts("icon", 200, 100);
  // The two sizes have different colours, so the pixel check below tells which image was used and
  // not just its dimensions.
  o.push_back(Icon({square(48, 255, 0, 0), square(128, 0, 0, 255)}));
  program p(std::move(o));
  const HWND h = opened(p);
  struct Case {
    WPARAM which;
    int size;
    uint8_t blue, red;  // of the middle pixel
  };
  for (const Case& c : {Case{ICON_SMALL, 48, 0, 255}, Case{ICON_BIG, 128, 255, 0}}) {
    SCOPED_TRACE(c.size);
    // WM_GETICON returns an icon set on the window itself; the handle stays the window's and is
    // not destroyed here.
    const auto icon = reinterpret_cast<HICON>(SendMessageW(h, WM_GETICON, c.which, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO ii{};
    ASSERT_TRUE(GetIconInfo(icon, &ii));
    BITMAP bm{};
    ASSERT_NE(GetObjectW(ii.hbmColor, sizeof bm, &bm), 0);
    EXPECT_EQ(bm.bmWidth, c.size);
    EXPECT_EQ(bm.bmHeight, c.size);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = c.size;
    // A negative height asks for the rows from the top down.
    bi.bmiHeader.biHeight = -c.size;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    // Four bytes for each pixel; rows of 32-bit pixels need no padding.
    std::vector<uint8_t> px(size_t(c.size) * size_t(c.size) * 4);
    HDC dc = GetDC(nullptr);
    EXPECT_EQ(GetDIBits(dc, ii.hbmColor, 0, UINT(c.size), px.data(), &bi, DIB_RGB_COLORS), c.size);
    ReleaseDC(nullptr, dc);
    // Row size/2, column size/2: for 48 that is (24 * 48 + 24) * 4 = byte 4704.
    const uint8_t* mid = &px[(size_t(c.size / 2) * size_t(c.size) + size_t(c.size / 2)) * 4];
    // The bytes come as blue, green, red, so index 0 is blue and index 2 is red.
    EXPECT_EQ(mid[0], c.blue);
    EXPECT_EQ(mid[2], c.red);
    // GetIconInfo makes new bitmaps for the caller, who has to delete both.
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
  }
  // Without the option the window keeps the class's icon alone.
  program plain(opts("no icon", 200, 100));
  const HWND q = opened(plain);
  // The class's icon is not reported by this message, so 0 means that none was set on the window.
  EXPECT_EQ(SendMessageW(q, WM_GETICON, ICON_BIG, 0), 0);
}

// Each mode as the system shows it, and learnt back from it.
TEST(Win32Window, ModesAndCentring) {
  program p(opts("modes", 300, 200));
  const HWND h = opened(p);
  ASSERT_TRUE(p.window().Perform(system::ActionMaximize).has_value());
  // First the program has to learn the new mode, then the system is asked whether it agrees.
  ASSERT_TRUE(p.waitFor([&] { return p.config_ && p.config_->Mode == Maximized; }));
  EXPECT_TRUE(IsZoomed(h));
  EXPECT_NE(static_cast<uint32_t>(GetWindowLongPtrW(h, GWL_STYLE)) & WS_CAPTION, 0u);
  ASSERT_TRUE(p.window().Perform(system::ActionUnmaximize).has_value());
  ASSERT_TRUE(p.waitFor([&] { return p.config_ && p.config_->Mode == Windowed; }));
  EXPECT_FALSE(IsZoomed(h));
  // The size from before maximising has to come back.
  EXPECT_TRUE(waitUntil([&] { return clientSize(h) == image::Point{300, 200}; })) << clientSize(h).X;
  // Fullscreen: maximised without the system frame.
  ASSERT_TRUE(p.window().Perform(system::ActionFullscreen).has_value());
  ASSERT_TRUE(p.waitFor([&] { return p.config_ && p.config_->Mode == Fullscreen; }));
  // WS_CAPTION is made of two style bits, and a result of 0 means that both are gone.
  EXPECT_EQ(static_cast<uint32_t>(GetWindowLongPtrW(h, GWL_STYLE)) & WS_CAPTION, 0u);
  ASSERT_TRUE(p.window().Option({ModeOption(Windowed)}).has_value());
  ASSERT_TRUE(p.waitFor([&] { return p.config_ && p.config_->Mode == Windowed; }));
  // Centred on its monitor, at its size.
  ASSERT_TRUE(p.window().Perform(system::ActionCenter).has_value());
  RECT r{};
  // Read without a wait, so the centring has to be complete when Perform returns.
  GetWindowRect(h, &r);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY), &mi);
  // The whole monitor, not its work area, so a taskbar does not shift the centre.
  const RECT& m = mi.rcMonitor;
  EXPECT_EQ(r.left, m.left + (m.right - m.left - (r.right - r.left)) / 2);
  EXPECT_EQ(r.top, m.top + (m.bottom - m.top - (r.bottom - r.top)) / 2);
  // A minimised window reports itself windowed and keeps its last size.
  ASSERT_TRUE(p.window().Perform(system::ActionMinimize).has_value());
  EXPECT_TRUE(waitUntil([&] { return IsIconic(h) != 0; }));
  // The system's own client size for a minimised window is not the one to report, so the earlier
  // 300x200 has to survive.
  EXPECT_EQ(lastConfig(p).Size, (image::Point{300, 200}));
  EXPECT_EQ(lastConfig(p).Mode, Windowed);
  ASSERT_TRUE(p.window().Perform(system::ActionRaise).has_value());
  EXPECT_TRUE(waitUntil([&] { return IsIconic(h) == 0; }));
  EXPECT_FALSE(p.ended());
}

// Options that ask for no mode (a new title, new title-bar colours, new
// limits) leave a minimised or maximised window as the user left it; only a
// mode, or a size (which makes the window windowed), changes it.
TEST(Win32Window, OptionsWithoutAModeKeepTheWindowsState) {
  program p(opts("state", 300, 200));
  const HWND h = opened(p);
  // The limits enclose both the 300x200 of the start and the 320x220 set later, so they force no
  // change of size themselves.
  const std::vector<std::pair<const char*, std::vector<Option>>> noMode = {
      {"title", {Title("renamed")}},
      {"colours", {DecorationColors({10, 20, 30, 255}, {200, 210, 220, 255})}},
      {"limits", {MinSize(unit::Dp(100), unit::Dp(80)), MaxSize(unit::Dp(900), unit::Dp(700))}},
  };
  ASSERT_TRUE(p.window().Perform(system::ActionMinimize).has_value());
  ASSERT_TRUE(waitUntil([&] { return IsIconic(h) != 0; }));
  for (const auto& [name, o] : noMode) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(p.window().Option(o).has_value());
    EXPECT_TRUE(IsIconic(h));
    // A minimised window still counts as visible to the system; this would fail if an option had
    // hidden it.
    EXPECT_TRUE(IsWindowVisible(h));
  }
  // Shows that the options really took effect while the window was minimised and were not just
  // ignored.
  EXPECT_EQ(windowText(h), "renamed");
  // Restored, it comes back at the size it had.
  ASSERT_TRUE(p.window().Perform(system::ActionRaise).has_value());
  ASSERT_TRUE(waitUntil([&] { return IsIconic(h) == 0; }));
  EXPECT_TRUE(waitUntil([&] { return clientSize(h) == image::Point{300, 200}; })) << clientSize(h).X;

  ASSERT_TRUE(p.window().Perform(system::ActionMaximize).has_value());
  ASSERT_TRUE(waitUntil([&] { return IsZoomed(h) != 0; }));
  for (const auto& [name, o] : noMode) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(p.window().Option(o).has_value());
    EXPECT_TRUE(IsZoomed(h));
  }
  // A mode or a size still changes it.
  ASSERT_TRUE(p.window().Option({Size(unit::Dp(320), unit::Dp(220))}).has_value());
  // Asking for a size takes the window out of the maximised state.
  EXPECT_TRUE(waitUntil([&] { return IsZoomed(h) == 0; }));
  ASSERT_TRUE(p.window().Option({ModeOption(Minimized)}).has_value());
  EXPECT_TRUE(waitUntil([&] { return IsIconic(h) != 0; }));
  ASSERT_TRUE(p.window().Option({ModeOption(Windowed)}).has_value());
  EXPECT_TRUE(waitUntil([&] { return IsIconic(h) == 0; }));
  EXPECT_FALSE(p.ended());
}

// Whether window `over` lies above window `under` in the system's order.
bool above(HWND over, HWND under) {
  // Climbs from the lower window towards the top, where GW_HWNDPREV gives null. A window is not
  // above itself, since the walk starts one step up.
  for (HWND h = GetWindow(under, GW_HWNDPREV); h != nullptr; h = GetWindow(h, GW_HWNDPREV)) {
    if (h == over) return true;
  }
  return false;
}

// A window behind another stays behind it, and the one in front keeps the
// keyboard, when the one behind takes options that ask for no mode (new
// title-bar colours after a theme change, a new title).
TEST(Win32Window, OptionsWithoutAModeLeaveTheWindowBehind) {
  program back(opts("behind", 300, 200));
  const HWND b = opened(back);
  program front(opts("in front", 300, 200));
  const HWND f = opened(front);
  ASSERT_TRUE(waitUntil([&] { return GetForegroundWindow() == f; }));
  // Confirms the starting order, without which the checks after the options would prove nothing.
  ASSERT_TRUE(above(f, b));
  for (const auto& o : std::vector<std::vector<Option>>{
           {DecorationColors({10, 20, 30, 255}, {200, 210, 220, 255})}, {Title("renamed")}}) {
    ASSERT_TRUE(back.window().Option(o).has_value());
    EXPECT_EQ(GetForegroundWindow(), f);
    EXPECT_TRUE(above(f, b));
  }
}

// Without the system frame the client area is the whole window; its edges
// size it and an area marked for moving is its caption.
TEST(Win32Window, FramelessHitTest) {
  auto o = opts("frameless", 300, 200);
  o.push_back(Decorated(false));
  program p(std::move(o));
  const HWND h = opened(p);
  EXPECT_EQ(clientSize(h), (image::Point{300, 200}));
  {
    std::lock_guard lk(p.mu_);
    EXPECT_FALSE(p.config_->Decorated);
  }
  // The hit test takes a screen point and returns its answer as the message's result, so it can be
  // asked without moving the mouse.
  auto hit = [&](int x, int y) {
    POINT pt{x, y};
    ClientToScreen(h, &pt);
    return SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y));
  };
  EXPECT_EQ(hit(0, 0), HTTOPLEFT);
  // The last pixel of a 300x200 area is 299,199, as counting starts at 0.
  EXPECT_EQ(hit(299, 199), HTBOTTOMRIGHT);
  EXPECT_EQ(hit(150, 0), HTTOP);
  EXPECT_EQ(hit(0, 100), HTLEFT);
  // Plain client area for now; the same point becomes a caption once the program marks it below.
  EXPECT_EQ(hit(150, 100), HTCLIENT);
  // An area the program marks as the window's move area.
  p.everyFrame([](layout::Context& gtx) {
    // The action belongs to the area that is open between Push and Pop. It spans 100 to 200 across
    // and 50 to 150 down, so 150,100 lies inside and 50,100 outside.
    auto area = op::clip::Rect{{100, 50}, {200, 150}}.Push(*gtx.Ops);
    system::ActionInputOp{system::ActionMove}.Add(*gtx.Ops);
    area.Pop();
  });
  const int before = [&] {
    std::lock_guard lk(p.mu_);
    return p.frames_;
  }();
  ASSERT_TRUE(p.waitForFrames(before + 1));
  EXPECT_TRUE(waitUntil([&] { return hit(150, 100) == HTCAPTION; }));
  EXPECT_EQ(hit(50, 100), HTCLIENT);
}

// A program that asks for a frame in every frame gets them one after
// another without any input.
TEST(Win32Window, AnimationDrawsWithoutMessages) {
  program p(opts("animation", 200, 100));
  opened(p);
  p.everyFrame([](layout::Context& gtx) { gtx.Source.Execute(op::InvalidateCmd{}); });
  const int before = [&] {
    std::lock_guard lk(p.mu_);
    return p.frames_;
  }();
  // Twenty more frames are well beyond the one that may have been pending when the hook was set,
  // so the frames must be asking for each other.
  EXPECT_TRUE(p.waitForFrames(before + 20));
}

}  // namespace
}  // namespace ruvo::app
