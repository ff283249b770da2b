// The Win32 window driver: one thread per window running its message loop,
// a window procedure that turns pointer, pen, mouse, wheel, key, character and
// input-method messages into the toolkit's events, the clipboard's Unicode
// text, system cursors, per-monitor DPI, and a Direct3D 11 (else EGL)
// rendering context. The system draws the frame.
//
// Everything below runs on the window thread except the wake-up post, which
// other threads make through the event loop.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/widetext_windows.h"
#include "ruvo/app/clipboard_windows.h"
#include "ruvo/app/context_windows.h"
#include "ruvo/app/driver.h"
#include "ruvo/app/internal/windows/win32.h"
#include "ruvo/app/translate.h"
#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/io/transfer/transfer.h"

namespace ruvo::app {

namespace {

namespace win = ::ruvo::app::internal::windows;
using ruvo::internal::fatal::Fatal;

constexpr const char* kClassName = "RuvoWindow";
constexpr const char* kClipboardMIME = "application/text";
// At this DPI one unit is one pixel; metric() divides by it, so 144 DPI gives a scale of 1.5.
constexpr int kDefaultDPI = 96;
// Used both to create the window and in Configure's AdjustWindowRectEx. The two must agree, or the
// frame is computed for a window of another kind.
constexpr DWORD kExStyle = WS_EX_APPWINDOW | WS_EX_WINDOWEDGE;
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
// CS_OWNDC gives the window a device context of its own, which is why init() can fetch one and
// keep it in hdc_ until the window is destroyed. The redraw flags invalidate the whole client area
// when its width or height changes.
constexpr UINT kClassStyle = CS_HREDRAW | CS_VREDRAW | CS_OWNDC;
// A shared icon belongs to the system and must not be destroyed here, unlike the ones setIcons()
// makes.
constexpr UINT kIconFlags = LR_DEFAULTSIZE | LR_SHARED;
constexpr uint16_t kIconResource = 1;
constexpr uint16_t kArrow = 32512;  // IDC_ARROW
// A private message without data: it just brings the window thread to loop_->Wakeup(), where the
// waiting requests are.
constexpr UINT kWakeup = WM_USER;

class win32Window;

// Window handles to their drivers: one window procedure serves every
// window, each on its own thread.
struct windowMap {
  std::mutex mu;
  std::unordered_map<HWND, win32Window*> m;  // guarded by mu

  // The pointer is used after the lock is released. That holds because a window's messages arrive
  // on its own thread, the same thread that erases the entry in destroyed() and then lets the
  // driver go.
  win32Window* find(HWND h) {
    std::lock_guard lk(mu);
    auto it = m.find(h);
    return it != m.end() ? it->second : nullptr;
  }
  void put(HWND h, win32Window* w) {
    std::lock_guard lk(mu);
    m[h] = w;
  }
  void erase(HWND h) {
    std::lock_guard lk(mu);
    m.erase(h);
  }
};

windowMap& winMap() {
  static auto* m = new windowMap;  // outlives every window thread
  return *m;
}

// Made once per process: the class and the default cursor.
struct resources {
  HMODULE module = nullptr;
  ATOM cls = 0;
  // Also stands in for a system cursor that fails to load.
  HCURSOR arrow = nullptr;
  // Mouse input arrives as pointer messages; where the system cannot (wine),
  // the classic mouse messages serve.
  bool mouseInPointer = false;
};

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// The first caller does the work and the others wait for it in call_once. The outcome is kept, a
// failure included: later windows get the same error and nothing is tried again. On success the
// pointer is to a static that is not changed afterwards, so window threads may read it without a
// lock.
base::Result<const resources*> initResources() {
  static resources res;
  static base::Result<void> outcome;
  static std::once_flag once;
  std::call_once(once, [] {
    outcome = [&]() -> base::Result<void> {
      if (auto r = win::Load(); !r) return r;
      // Must come before the process makes a window, as the system fixes DPI awareness by then.
      win::SetProcessDPIAware();
      auto mod = win::GetModuleHandle();
      if (!mod) return base::Fail(mod.error());
      res.module = *mod;
      auto arrow = win::LoadCursor(kArrow);
      if (!arrow) return base::Fail(arrow.error());
      res.arrow = *arrow;
      HICON icon = nullptr;
      // An executable without this icon resource is no error: the handle stays null and the system
      // shows its default icon.
      if (auto i = win::LoadImage(res.module, kIconResource, IMAGE_ICON, 0, 0, kIconFlags)) {
        icon = static_cast<HICON>(*i);
      }
      // The class record points into this string, so it has to live until RegisterClassEx returns.
      const std::wstring name = base::ToWide(kClassName);
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.style = kClassStyle;
      wc.lpfnWndProc = windowProc;
      wc.hInstance = res.module;
      wc.hIcon = icon;
      wc.lpszClassName = name.c_str();
      auto atom = win::RegisterClassEx(wc);
      if (!atom) return base::Fail(atom.error());
      res.cls = *atom;
      // Once per process: the system refuses a second switch.
      if (auto r = win::EnableMouseInPointer(true)) {
        res.mouseInPointer = true;
      } else if (!base::HasCode(r.error(), ERROR_CALL_NOT_IMPLEMENTED)) {
        // Any other refusal fails the whole set-up, so no window is made.
        return base::Fail(r.error());
      }
      return base::Ok();
    }();
  });
  if (!outcome) return base::Fail(outcome.error());
  return &res;
}

// The cast through int16_t keeps the sign. On a monitor left of the primary one x is negative:
// 0xFFF6 must read as -10, not 65526.
int32_t loword(uintptr_t v) { return static_cast<int16_t>(v & 0xffff); }
// Signed for the same reason, and for wheel turns: 0xFF88 in the high word is -120, one notch
// backwards.
int32_t hiword(uintptr_t v) { return static_cast<int16_t>((v >> 16) & 0xffff); }
// For the classic button and move messages, whose position is already relative to the client area.
// Pointer, wheel and hit-test messages carry screen positions and go through ScreenToClient
// instead.
f32::Point lparamPoint(LPARAM lp) {
  return {static_cast<float>(loword(static_cast<uintptr_t>(lp))),
          static_cast<float>(hiword(static_cast<uintptr_t>(lp)))};
}

// Lives on its window thread's stack for as long as run() lasts. A null hwnd_ means that there is
// no window, before init() or after destroyed(), and the calls that need one then return early.
// config_ is the state last measured or set, and is what ConfigEvent reports.
class win32Window final : public driver, public win32Surface {
 public:
  explicit win32Window(callbacks& cb) : cb_(&cb) {}

  void run(std::vector<Option> opts, const std::function<void()>& created);
  LRESULT wndProc(UINT msg, WPARAM wp, LPARAM lp);

  // driver
  void Configure(std::vector<Option> opts) override;
  void EditorStateChanged(const editorState& old, const editorState& now) override;
  eventLoop& Loop() override { return *loop_; }
  base::Result<std::unique_ptr<context>> NewContext() override { return newWindowsContext(*this); }
  void Perform(system::Action actions) override;
  void ReadClipboard() override;
  // Takes effect at the next turn of runLoop(), which reads the flag before it decides whether to
  // block.
  void SetAnimating(bool animating) override { animating_ = animating; }
  void SetCursor(pointer::Cursor c) override;
  void SetInputHint(key::InputHint) override {}
  void ShowTextInput(bool) override {}
  void WriteClipboard(std::string mime, std::string data) override;

  // win32Surface
  HWND Handle() const override { return hwnd_.load(); }
  // As update() last measured it; while the window is minimised this remains the size from before.
  image::Point ClientSize() const override { return config_.Size; }
  HDC DC() const override { return hdc_; }

 private:
  base::Result<void> init(HWND owner);
  void centreOn(HWND owner);
  void setIcons(const std::vector<IconImage>& sizes);
  void wakeup();
  void runLoop();
  void update();
  void draw(bool sync);
  unit::Metric metric(int dpi) const;
  key::Modifiers modifiers() const;
  base::Duration messageTime() const;
  void process(event::Event e) { loop_->ProcessEvent(std::move(e)); }
  void focus();
  void destroyed();

  void pointerMessage(UINT msg, WPARAM wp, LPARAM lp);
  void penMessage(uint32_t id, bool captureChanged, LPARAM lp);
  void wheelMessage(bool horizontal, WPARAM wp, LPARAM lp);
  void mouseMessage(UINT msg, WPARAM wp, LPARAM lp);
  void mouseWheelMessage(bool horizontal, WPARAM wp, LPARAM lp);
  bool keyMessage(UINT msg, WPARAM wp);
  void typed(char32_t r);
  void imeStart();
  void imeComposition(LPARAM lp);
  LRESULT hitTest(LPARAM lp);
  void minMaxInfo(MINMAXINFO& mm) const;
  base::Result<void> writeClipboard(const std::string& data);

  // Callers that may run during or after destruction must test it; draw(), typed() and the
  // input-method handlers do.
  callbacks* cb_;  // none once destroyed
  std::shared_ptr<eventLoop> loop_;
  const resources* res_ = nullptr;
  // Read by other threads' wake-up posts.
  std::atomic<HWND> hwnd_{nullptr};
  HDC hdc_ = nullptr;
  std::vector<HICON> icons_;  // set on the window, destroyed with it
  bool cursorIn_ = false;
  // Null shows no cursor at all.
  HCURSOR cursor_ = nullptr;
  // Loaded on first use, by resource number. A failed load is stored as the arrow, so it is not
  // tried again.
  std::map<uint16_t, HCURSOR> cursors_;
  bool animating_ = false;
  // Thickness of the system's sizing border, for hit tests on a window that has no frame of its
  // own.
  image::Point borderSize_;
  Config config_;
  // Outer size less client size, for turning client limits into the outer ones the system wants.
  image::Point frameDims_;
  penState pens_;
  // WM_CHAR brings one UTF-16 unit at a time, so a character beyond U+FFFF comes in two messages:
  // U+1F600 as D83D, then DE00. The first half waits here.
  utf16Joiner chars_;
  pointer::Buttons mouseButtons_;  // the classic mouse path's last buttons
  bool trackingLeave_ = false;     // a WM_MOUSELEAVE is asked for
};

// ---- Thread and creation ------------------------------------------------------

void win32Window::run(std::vector<Option> opts, const std::function<void()>& created) {
  // The loop and the driver are in place before the window exists. A request made in that gap
  // finds hwnd_ null in wakeup() and posts nothing, so it stays in the loop for now.
  loop_ = std::make_shared<eventLoop>(cb_, [this] { wakeup(); });
  cb_->SetDriver(this);
  Config first;
  // A trial run on a scratch Config, just to learn the owner and the icon, which are needed before
  // Configure. Sizes computed here with a scale of one are dropped; Configure applies the same
  // options again with the real scale.
  for (const auto& o : opts) o(unit::Metric{1, 1}, first);
  const auto owner = reinterpret_cast<HWND>(first.Owner);
  auto r = init(owner);
  // Called whether init() worked or not, so that whoever waits for the creation is let go in both
  // cases.
  created();
  if (!r) {
    // With no window there is no message loop to run: the program gets the error in its
    // DestroyEvent and the thread ends.
    loop_->ProcessEvent(DestroyEvent{r.error()});
    return;
  }
  const HWND h = hwnd_.load();
  // From here on the window's messages reach wndProc(). It must precede Configure, whose resizing
  // is learnt back through update() from the messages it causes.
  winMap().put(h, this);
  if (first.Icon != nullptr) setIcons(*first.Icon);
  Configure(std::move(opts));
  // After Configure, because centring needs the window's final outer size.
  if (owner != nullptr) centreOn(owner);
  loop_->ProcessEvent(ViewEvent(Win32ViewEvent{reinterpret_cast<uintptr_t>(h)}));
  win::SetForegroundWindow(h);
  win::SetFocus(h);
  SetCursor(pointer::CursorDefault);
  // Requests that came before the window could take a wake-up.
  wakeup();
  runLoop();
}

// The program's icon in place of the class's (the executable's resource):
// the smallest size for the title bar, the largest for the task switcher.
void win32Window::setIcons(const std::vector<IconImage>& sizes) {
  const IconImage* small = nullptr;
  const IconImage* big = nullptr;
  for (const auto& im : sizes) {
    // The product is taken in size_t, as large dimensions would overflow int. A 32 by 32 image
    // must hold exactly 4096 bytes; one that does not fit its dimensions is skipped, since
    // CreateIconRGBA gets a bare pointer and no length.
    if (im.Width <= 0 || im.Height <= 0 || im.RGBA.size() != size_t(im.Width) * size_t(im.Height) * 4) continue;
    // With a single usable image both pointers name it, and two icons are made from it. Of equal
    // widths the first one wins.
    if (small == nullptr || im.Width < small->Width) small = &im;
    if (big == nullptr || im.Width > big->Width) big = &im;
  }
  const HWND h = hwnd_.load();
  for (auto [im, isBig] : {std::pair{small, false}, std::pair{big, true}}) {
    if (im == nullptr) continue;
    auto icon = win::CreateIconRGBA(im->Width, im->Height, im->RGBA.data());
    if (!icon) {
      base::log::Warn("ruvo: the window's icon cannot be made", {{"error", icon.error()}});
      continue;
    }
    win::SetWindowIcon(h, isBig, *icon);
    // Kept because the window goes on using the handle; destroyed() frees it.
    icons_.push_back(*icon);
  }
}

// Half the difference in size is added to the owner's corner: an owner from 100 to 1100 and a
// window 600 wide give x = 100 + (1000 - 600) / 2 = 300. A window larger than its owner sticks out
// equally on both sides.
void win32Window::centreOn(HWND owner) {
  const HWND h = hwnd_.load();
  const RECT o = win::GetWindowRect(owner), r = win::GetWindowRect(h);
  const int w = r.right - r.left, ht = r.bottom - r.top;
  const int x = o.left + (o.right - o.left - w) / 2, y = o.top + (o.bottom - o.top - ht) / 2;
  win::SetWindowPos(h, nullptr, x, y, w, ht, SWP_NOZORDER | SWP_NOSIZE);
}

// Either everything is made and hwnd_ is set last, or the window is destroyed again and hwnd_
// stays null. So a non-null handle implies that hdc_, cursor_ and res_ are set.
base::Result<void> win32Window::init(HWND owner) {
  auto res = initResources();
  if (!res) return base::Fail(res.error());
  res_ = *res;
  // An owned window stays above its owner and goes with it.
  auto h = win::CreateWindowEx(kExStyle, res_->cls, "", kStyle, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, owner, nullptr, res_->module, nullptr);
  if (!h) return base::Fail(h.error());
  // A system that cannot deliver touch (wine) says so; the window does
  // without.
  if (auto r = win::RegisterTouchWindow(*h, 0); !r && !base::HasCode(r.error(), ERROR_CALL_NOT_IMPLEMENTED)) {
    // The window is not in the map yet, so its WM_DESTROY goes to the default procedure:
    // destroyed() does not run and the program is sent no events from there.
    win::DestroyWindow(*h);
    return r;
  }
  auto dc = win::GetDC(*h);
  if (!dc) {
    win::DestroyWindow(*h);
    return base::Fail(dc.error());
  }
  hdc_ = *dc;
  cursor_ = res_->arrow;
  hwnd_.store(*h);
  return base::Ok();
}

void win32Window::wakeup() {
  // Called with the loop's lock held, from any thread.
  const HWND h = hwnd_.load();
  // Nothing is lost: the request stays with the loop, and run() wakes it once the window is ready.
  if (h == nullptr) return;
  // Posting returns at once. Sending would wait for the window thread, which may itself be waiting
  // for the lock the caller holds.
  if (auto r = win::PostMessage(h, kWakeup, 0, 0); !r) {
    // A window destroyed in the meantime takes no more requests.
    if (base::HasCode(r.error(), ERROR_INVALID_WINDOW_HANDLE)) return;
    // Fatal, because a lost wake-up would leave requests waiting with nothing to bring them up.
    Fatal(r.error().message());
  }
}

// Messages go before frames. While the program animates, the window is not minimised and the queue
// is empty, the loop draws if a frame is due, or else waits for the due time or for input,
// whichever is first. In all other cases it blocks in GetMessage, so an idle or minimised window
// uses no processor time.
void win32Window::runLoop() {
  MSG m{};
  for (;;) {
    const HWND h = hwnd_.load();
    if (animating_ && h != nullptr && win::GetWindowPlacement(h).showCmd != SW_SHOWMINIMIZED &&
        !win::PeekMessage(m, nullptr, 0, 0, PM_NOREMOVE)) {
      const auto now = std::chrono::steady_clock::now();
      // cb_ is set here: destroyed() clears it together with hwnd_, which was just found non-null.
      const auto due = cb_->Pacer().Due();
      if (now >= due) {
        draw(false);
      } else {
        // Rounded up: with 0.4 ms left, cutting off would wait 0 ms and spin until the frame is
        // due.
        win::MsgWaitForInput(
            static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
      }
      // Starts over instead of drawing, since input may have ended the wait early, and handling it
      // may stop the animation or close the window.
      continue;
    }
    const int r = win::GetMessage(m, nullptr, 0, 0);
    // GetMessage has three outcomes, so its result cannot be used as a plain truth value: -1 is an
    // error, 0 is WM_QUIT.
    if (r == -1) Fatal("GetMessage failed");
    // WM_QUIT is posted by destroyed(); this is how run() and the window's thread come to an end.
    if (r == 0) break;
    // Makes the WM_CHAR messages out of key presses; without it typed() would get no text from the
    // keyboard.
    win::TranslateMessage(m);
    win::DispatchMessage(m);
  }
}

// The order matters. The program is told first, while the callbacks, the device context and the
// handle are still good, so it can let go of its rendering. Then the callbacks are cut off, and
// the map entry goes, which sends the window's last messages to the default procedure. The handle
// is cleared after the device context is released, as that needs it, and from then on wakeup()
// posts nothing.
void win32Window::destroyed() {
  const HWND h = hwnd_.load();
  loop_->ProcessEvent(ViewEvent(Win32ViewEvent{}));
  loop_->ProcessEvent(DestroyEvent{});
  cb_ = nullptr;
  winMap().erase(h);
  win::ReleaseDC(h, hdc_);
  hdc_ = nullptr;
  for (HICON i : icons_) win::DestroyIcon(i);
  icons_.clear();
  hwnd_.store(nullptr);
  win::PostQuitMessage(0);
}

// ---- State --------------------------------------------------------------------

unit::Metric win32Window::metric(int dpi) const {
  // Both scales follow the DPI: 96 gives 1, 120 gives 1.25.
  const float s = static_cast<float>(dpi) / kDefaultDPI;
  return {s, s};
}

// Reads the window's state back from the system instead of trusting what was asked for, so changes
// by the user, by the system and by Configure take the same way to the program. Each call sends a
// ConfigEvent and then a synchronous frame in the new size.
void win32Window::update() {
  const HWND h = hwnd_.load();
  const WINDOWPLACEMENT p = win::GetWindowPlacement(h);
  // A minimised window has no useful client area, so the last real size stays.
  if (p.showCmd != SW_SHOWMINIMIZED) {
    const RECT c = win::GetClientRect(h), r = win::GetWindowRect(h);
    config_.Size = {c.right - c.left, c.bottom - c.top};
    // For example, an outer size of 816 by 639 around a client area of 800 by 600 leaves a frame
    // of 16 by 39.
    frameDims_ = image::Point{r.right - r.left, r.bottom - r.top} - config_.Size;
  }
  borderSize_ = {win::GetSystemMetrics(SM_CXSIZEFRAME), win::GetSystemMetrics(SM_CYSIZEFRAME)};
  const auto style = static_cast<uint32_t>(win::GetWindowLong(h, GWL_STYLE));
  config_.Mode = Windowed;
  // The system knows no fullscreen state: a maximised window that has none of the
  // overlapped-window style bits counts as one.
  if (p.showCmd == SW_SHOWMAXIMIZED)
    config_.Mode = (style & WS_OVERLAPPEDWINDOW) != 0 ? Maximized : Fullscreen;
  loop_->ProcessEvent(ConfigEvent{config_});
  draw(true);
}

// Delivers one frame event and times it for the pacer. Without an area, a window or callbacks
// there is nothing to draw on or nobody to ask, and the call does nothing.
void win32Window::draw(bool sync) {
  if (config_.Size.X == 0 || config_.Size.Y == 0 || hwnd_.load() == nullptr || cb_ == nullptr) return;
  frameEvent f;
  f.Frame.Now = cb_->FrameNow();
  // The DPI is read for each frame, so a window moved to another monitor gets the right scale
  // without keeping a copy.
  f.Frame.Metric = metric(win::GetWindowDPI(hwnd_.load()));
  f.Frame.Size = config_.Size;
  f.Sync = sync;
  cb_->Pacer().Started(std::chrono::steady_clock::now());
  loop_->ProcessEvent(f);
  // Back from the delivery once the program has the frame presented (or
  // went on without one); a window destroyed meanwhile has no callbacks.
  if (cb_ != nullptr) cb_->Pacer().Presented(std::chrono::steady_clock::now());
}

key::Modifiers win32Window::modifiers() const {
  // The high bit says that the key is down; the low bit is a toggle state and must not count.
  // GetKeyState answers for the message being handled, not for this instant, so the modifiers fit
  // the event.
  auto down = [](int vk) { return (win::GetKeyState(vk) & 0x8000) != 0; };
  key::Modifiers m;
  if (down(VK_LWIN) || down(VK_RWIN)) m = m | key::ModSuper;
  if (down(VK_MENU)) m = m | key::ModAlt;
  if (down(VK_CONTROL)) m = m | key::ModCtrl;
  if (down(VK_SHIFT)) m = m | key::ModShift;
  return m;
}

base::Duration win32Window::messageTime() const {
  // The system's tick count comes as a signed number that turns negative after about 24.8 days of
  // uptime. Read as unsigned it goes on rising until it wraps at about 49.7 days.
  return std::chrono::milliseconds(static_cast<uint32_t>(win::GetMessageTime()));
}

void win32Window::focus() {
  // Input on a window that already has the focus asks for nothing.
  if (!config_.Focused) win::SetFocus(hwnd_.load());
}

// ---- Configuration and actions ------------------------------------------------

void win32Window::Configure(std::vector<Option> opts) {
  const HWND h = hwnd_.load();
  if (h == nullptr) return;
  // Options that ask for no mode (a title, colours, limits) leave the window
  // as the user left it, and where it is among the others: showing a window
  // activates it, and the mode learnt back cannot stand in either (a
  // minimised window reports itself windowed, and showing it so restores
  // it). Every window is shown once at creation, which asks for a mode.
  constexpr auto kNoMode = static_cast<WindowMode>(0xff);
  // Starts from the present state, so whatever the options leave out keeps its value. The mode is
  // the exception: the marker shows whether an option set one.
  Config cnf = config_;
  cnf.Mode = kNoMode;
  for (const auto& o : opts) o(metric(win::GetSystemDPI()), cnf);
  // Stored before the window is touched: SetWindowPos sends messages that come back into
  // wndProc(), and minMaxInfo() and WM_NCCALCSIZE must already see the new limits and decoration.
  // Size and Mode are not copied here; update() learns them from the result.
  config_.Title = cnf.Title;
  config_.Decorated = cnf.Decorated;
  config_.MinSize = cnf.MinSize;
  config_.MaxSize = cnf.MaxSize;
  win::SetWindowText(h, cnf.Title);
  const auto style = static_cast<uint32_t>(win::GetWindowLong(h, GWL_STYLE));
  const bool show = cnf.Mode != kNoMode;
  if (!show) {
    cnf.Mode = config_.Mode;
    if (win::GetWindowPlacement(h).showCmd == SW_SHOWMINIMIZED) {
      // Kept minimised, with or without its frame as it had it.
      cnf.Mode = (style & WS_CAPTION) == WS_CAPTION ? Minimized : Fullscreen;
    }
  }
  windowsModeStyle ws = windowsStyleFor(style, cnf.Mode, cnf.MinSize, cnf.MaxSize);
  if (!show) ws.swpFlags |= SWP_NOACTIVATE;
  int x = 0, y = 0, w = 0, ht = 0;
  if (ws.place) {
    const RECT r = win::GetWindowRect(h);
    x = r.left;
    y = r.top;
    if (cnf.Decorated) {
      // Grows the wanted client area to the outer size. For 800 by 600 the rectangle may become
      // -8, -31, 808, 608, so the size is the difference of its edges, 816 by 639, and not its
      // right and bottom values.
      RECT rc{0, 0, cnf.Size.X, cnf.Size.Y};
      win::AdjustWindowRectEx(rc, ws.style, false, kExStyle);
      w = rc.right - rc.left;
      ht = rc.bottom - rc.top;
    } else {
      // Without decoration the client area fills the whole window (see WM_NCCALCSIZE), so the two
      // sizes are equal.
      w = cnf.Size.X;
      ht = cnf.Size.Y;
      (void)win::DwmExtendFrameIntoClientArea(h, MARGINS{-1, -1, -1, -1});
    }
  }
  // The style first: the frame it makes decides the client size that the
  // placement below yields.
  win::SetWindowLong(h, GWL_STYLE, static_cast<LONG_PTR>(ws.style));
  win::SetWindowPos(h, HWND_TOP, x, y, w, ht, ws.swpFlags);
  if (ws.place && cnf.Decorated) {
    // Where the system's frame differs from what AdjustWindowRectEx said
    // (wine's for a frame without a sizing border), the client size is
    // mended once by the difference.
    const RECT c = win::GetClientRect(h);
    // Measured against cnf.Size, the size asked for, as config_.Size may have been overwritten by
    // update() during the call above. A client area 806 wide where 800 was wanted gives dx = -6.
    const int dx = cnf.Size.X - (c.right - c.left), dy = cnf.Size.Y - (c.bottom - c.top);
    if (dx != 0 || dy != 0) win::SetWindowPos(h, HWND_TOP, x, y, w + dx, ht + dy, ws.swpFlags);
  }
  // Last, so that the window appears with its final style and place.
  if (show) win::ShowWindow(h, ws.showCmd);
}

// Goes through the action set from the lowest bit up; bits with no branch here are passed over.
// Closing is posted, not done on the spot, so this call returns before the window is destroyed.
void win32Window::Perform(system::Action actions) {
  const HWND h = hwnd_.load();
  if (h == nullptr) return;
  for (int bit = 0; bit < 32; bit++) {
    const system::Action a{1u << bit};
    if (!actions.Contain(a)) continue;
    if (a == system::ActionRaise) {
      // Raising alone does not bring a minimised window back.
      if (win::GetWindowPlacement(h).showCmd == SW_SHOWMINIMIZED) win::ShowWindow(h, SW_RESTORE);
      win::SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
      win::SetForegroundWindow(h);
    } else if (a == system::ActionCenter) {
      // Moving a maximised or fullscreen window would break its placement.
      if (config_.Mode != Windowed) continue;
      const RECT r = win::GetWindowRect(h);
      const int w = r.right - r.left, ht = r.bottom - r.top;
      const RECT m = win::GetMonitorInfo(h).rcMonitor;
      const int x = m.left + (m.right - m.left - w) / 2, y = m.top + (m.bottom - m.top - ht) / 2;
      win::SetWindowPos(h, nullptr, x, y, w, ht, SWP_NOZORDER | SWP_FRAMECHANGED);
    } else if (a == system::ActionClose) {
      (void)win::PostMessage(h, WM_CLOSE, 0, 0);
    }
  }
}

// Remembers the cursor and shows it at once if the mouse is over the client area; otherwise the
// next WM_SETCURSOR there applies it. A cursor other than the default whose number is 0 leaves the
// handle null, which hides it.
void win32Window::SetCursor(pointer::Cursor c) {
  if (c >= pointer::kNumCursors) Fatal(fmt::format("unknown cursor {}", static_cast<int>(c)));
  const uint16_t id = windowsCursorID(c);
  HCURSOR hc = nullptr;
  if (c == pointer::CursorDefault) {
    hc = res_ != nullptr ? res_->arrow : nullptr;
  } else if (id != 0) {
    auto it = cursors_.find(id);
    if (it == cursors_.end()) {
      auto loaded = win::LoadCursor(id);
      it = cursors_.emplace(id, loaded ? *loaded : (res_ != nullptr ? res_->arrow : nullptr)).first;
    }
    hc = it->second;
  }
  cursor_ = hc;
  if (cursorIn_) win::SetCursor(cursor_);
}

void win32Window::minMaxInfo(MINMAXINFO& mm) const {
  // The system's limits are outer sizes while the program's are client sizes, so the frame is
  // added: a minimum of 400 by 300 with a frame of 16 by 39 becomes 416 by 339. An undecorated
  // window has no frame to add.
  const image::Point frame = config_.Decorated ? frameDims_ : image::Point{};
  if (config_.MinSize.X > 0 || config_.MinSize.Y > 0) {
    mm.ptMinTrackSize = {frame.X + config_.MinSize.X, frame.Y + config_.MinSize.Y};
  }
  if (config_.MaxSize.X > 0 || config_.MaxSize.Y > 0) {
    mm.ptMaxTrackSize = {frame.X + config_.MaxSize.X, frame.Y + config_.MaxSize.Y};
  }
}

// Asked just for undecorated windows, where the system has no title bar or border to find. In
// windowed mode the program says whether the point lies in an area meant for moving, so a title
// bar it draws itself can drag the window.
LRESULT win32Window::hitTest(LPARAM lp) {
  const HWND h = hwnd_.load();
  const POINT p =
      win::ScreenToClient(h, POINT{loword(static_cast<uintptr_t>(lp)), hiword(static_cast<uintptr_t>(lp))});
  bool move = false;
  if (cb_ != nullptr && config_.Mode == Windowed) {
    auto [action, found] = cb_->ActionAt({static_cast<float>(p.x), static_cast<float>(p.y)});
    move = found && action == system::ActionMove;
  }
  return windowsHitTest({p.x, p.y}, config_.Mode == Windowed, borderSize_, config_.Size, move);
}

// ---- Window procedure ----------------------------------------------------------

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  win32Window* w = winMap().find(hwnd);
  // Covers messages sent while CreateWindowEx is still running and those after destroyed().
  // Creation depends on the default answers.
  if (w == nullptr) return win::DefWindowProc(hwnd, msg, wp, lp);
  return w->wndProc(msg, wp, lp);
}

LRESULT win32Window::wndProc(UINT msg, WPARAM wp, LPARAM lp) {
  // Held for the whole call: the default handling of WM_CLOSE destroys the window, which comes
  // back in here and clears hwnd_ before the outer call is done.
  const HWND h = hwnd_.load();
  auto def = [&] { return win::DefWindowProc(h, msg, wp, lp); };
  switch (msg) {
    case WM_DESTROY:
      destroyed();
      return 0;
    case WM_SIZE:
    case WM_WINDOWPOSCHANGED:
    case WM_STYLECHANGED:
      // The default handling of WM_WINDOWPOSCHANGED sends WM_SIZE, so one resize can come through
      // here more than once.
      update();
      return def();
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      config_.Focused = msg == WM_SETFOCUS;
      loop_->ProcessEvent(ConfigEvent{config_});
      return def();
    case WM_PAINT:
      draw(true);
      // The default procedure marks the area as painted; without that the system would keep
      // sending WM_PAINT.
      return def();
    case WM_ERASEBKGND:
      // Claims the background is erased, so the system paints nothing between two frames and there
      // is no flicker.
      return 1;
    case WM_CANCELMODE:
      process(pointer::Event{.Kind = pointer::Cancel, .Source = pointer::Source::Mouse});
      return def();
    case WM_SETCURSOR:
      cursorIn_ = (lp & 0xffff) == HTCLIENT;
      // Over the frame the system chooses the cursor, such as the sizing arrows.
      if (!cursorIn_) return def();
      win::SetCursor(cursor_);
      return 1;
    case WM_GETMINMAXINFO:
      minMaxInfo(*reinterpret_cast<MINMAXINFO*>(lp));
      return 0;
    case WM_NCCALCSIZE: {
      if (config_.Decorated) return def();
      // A maximised window reaches past the monitor's edges by its border, which would cut off the
      // content, so the client area is set to the work area. In the other cases the proposed
      // rectangle is left as it is, and returning 0 makes all of it client area: that is what
      // removes the frame.
      if (wp == TRUE && win::GetWindowPlacement(h).showCmd == SW_SHOWMAXIMIZED) {
        reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)->rgrc[0] = win::GetMonitorInfo(h).rcWork;
      }
      return 0;
    }
    case WM_NCHITTEST:
      if (config_.Decorated) return def();
      return hitTest(lp);
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      // Keys go on to the default procedure even after the program had them, which keeps system
      // keys such as Alt+F4 working.
      if (keyMessage(msg, wp)) return 0;
      return def();
    case WM_CHAR:
      if (auto r = chars_.feed(static_cast<uint32_t>(wp))) typed(*r);
      return 1;
    case WM_UNICHAR:
      // UNICODE_NOCHAR is a question, whether the window takes this message, and the 1 returned
      // says yes. The value is a whole code point, so it bypasses the UTF-16 joiner.
      if (wp != UNICODE_NOCHAR) typed(static_cast<char32_t>(wp));
      return 1;
    case WM_IME_STARTCOMPOSITION:
      imeStart();
      return def();
    case WM_IME_ENDCOMPOSITION:
      // A start of -1 means that no composition is running; imeComposition() tests for it.
      if (cb_ != nullptr) cb_->SetComposingRegion({-1, -1});
      return 1;
    case WM_IME_COMPOSITION:
      imeComposition(lp);
      // Not passed on: the default procedure would turn the finished text into character messages,
      // and it would be inserted a second time.
      return 1;
    case WM_POINTERUPDATE:
    case WM_POINTERDOWN:
    case WM_POINTERUP:
    case WM_POINTERCAPTURECHANGED:
      pointerMessage(msg, wp, lp);
      return def();
    case WM_POINTERLEAVE: {
      const auto id = static_cast<pointer::ID>(wp & 0xffff);
      // A pen that penState still knows is cancelled, ending whatever it had begun.
      if (pens_.forget(id)) {
        process(pointer::Event{.Kind = pointer::Cancel, .Source = pointer::Source::Pen, .PointerID = id});
      } else {
        // A mouse or a hovering finger left the window: what it hovered is left.
        process(pointer::Event{.Kind = pointer::Leave, .PointerID = id, .Time = messageTime()});
      }
      return def();
    }
    case WM_MOUSELEAVE:
      // The request is used up by this message; clearing the flag makes the next mouse move ask
      // again.
      trackingLeave_ = false;
      if (!res_->mouseInPointer) {
        process(pointer::Event{.Kind = pointer::Leave, .Source = pointer::Source::Mouse, .Time = messageTime()});
      }
      return def();
    case WM_POINTERWHEEL:
    case WM_POINTERHWHEEL:
      wheelMessage(msg == WM_POINTERHWHEEL, wp, lp);
      return def();
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
      // When the mouse comes as pointer messages, the classic ones are ignored, or an action could
      // be reported twice.
      if (!res_->mouseInPointer) mouseMessage(msg, wp, lp);
      return def();
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      if (!res_->mouseInPointer) mouseWheelMessage(msg == WM_MOUSEHWHEEL, wp, lp);
      return def();
    case WM_DPICHANGED:
      // Nothing needs storing, as draw() asks for the DPI with each frame.
      return 1;
    case kWakeup:
      loop_->Wakeup();
      return def();
    default:
      return def();
  }
}

// ---- Pointer, pen, mouse and wheel ------------------------------------------------

void win32Window::pointerMessage(UINT msg, WPARAM wp, LPARAM lp) {
  const auto id = static_cast<uint32_t>(wp & 0xffff);
  POINTER_INFO pi{};
  // A pointer gone by the time its message is read: the message goes too.
  if (!win::GetPointerInfo(id, pi)) return;
  const HWND h = hwnd_.load();
  // Captured so that a drag leaving the window still reports its moves and its release here. This
  // happens before the pen branch, so pens are covered too.
  if (msg == WM_POINTERDOWN) win::SetCapture(h);
  if (msg == WM_POINTERUP) win::ReleaseCapture();
  const bool captureChanged = msg == WM_POINTERCAPTURECHANGED;
  if (pi.pointerType == PT_PEN) {
    penMessage(id, captureChanged, lp);
    return;
  }
  focus();
  const POINT p =
      win::ScreenToClient(h, POINT{loword(static_cast<uintptr_t>(lp)), hiword(static_cast<uintptr_t>(lp))});
  pointer::Event e{
      .Kind = windowsPointerKind(pi.ButtonChangeType,
                                 captureChanged || (pi.pointerFlags & POINTER_FLAG_CANCELED) != 0),
      .Source = windowsPointerSource(pi.pointerType),
      .PointerID = static_cast<pointer::ID>(id),
      .Time = messageTime(),
      .Buttons = windowsPointerButtons(pi.pointerFlags),
      .Position = {static_cast<float>(p.x), static_cast<float>(p.y)},
      .Modifiers = modifiers(),
  };
  process(e);
}

void win32Window::penMessage(uint32_t id, bool captureChanged, LPARAM lp) {
  POINTER_PEN_INFO pen{};
  if (!win::GetPointerPenInfo(id, pen)) return;
  const windowsPenRecord rec{.id = id,
                             .pointerFlags = pen.pointerInfo.pointerFlags,
                             .penFlags = pen.penFlags,
                             .penMask = pen.penMask,
                             .pressure = pen.pressure,
                             .rotation = pen.rotation,
                             .tiltX = pen.tiltX,
                             .tiltY = pen.tiltY};
  // One sample can yield no event or several, depending on what the pen did before. The events of
  // a sample share one position, time and set of modifiers.
  auto events = pens_.events(windowsPenSample(rec, captureChanged));
  if (events.empty()) return;
  focus();
  const HWND h = hwnd_.load();
  const POINT p =
      win::ScreenToClient(h, POINT{loword(static_cast<uintptr_t>(lp)), hiword(static_cast<uintptr_t>(lp))});
  const auto when = messageTime();
  const auto mods = modifiers();
  for (auto& e : events) {
    e.Position = {static_cast<float>(p.x), static_cast<float>(p.y)};
    e.Time = when;
    e.Modifiers = mods;
    process(e);
  }
}

void win32Window::wheelMessage(bool horizontal, WPARAM wp, LPARAM lp) {
  POINTER_INFO pi{};
  // Here the low word of wp is the pointer's number, so the buttons have to be looked up; in the
  // classic wheel message that word holds the buttons themselves.
  if (!win::GetPointerInfo(static_cast<uint32_t>(wp & 0xffff), pi)) return;
  const auto mods = modifiers();
  const POINT p = win::ScreenToClient(
      hwnd_.load(), POINT{loword(static_cast<uintptr_t>(lp)), hiword(static_cast<uintptr_t>(lp))});
  process(pointer::Event{.Kind = pointer::Scroll,
                         .Source = pointer::Source::Mouse,
                         .Time = messageTime(),
                         .Buttons = windowsPointerButtons(pi.pointerFlags),
                         .Position = {static_cast<float>(p.x), static_cast<float>(p.y)},
                         .Scroll = wheelScroll(hiword(wp), horizontal, mods),
                         .Modifiers = mods});
}

// The message number is not used: the kind comes from comparing the buttons held now with those of
// the last message.
void win32Window::mouseMessage(UINT, WPARAM wp, LPARAM lp) {
  const pointer::Buttons now = windowsMouseButtons(static_cast<uint32_t>(wp & 0xffff));
  const pointer::Kind kind = buttonChangeKind(mouseButtons_, now);
  const HWND h = hwnd_.load();
  if (!trackingLeave_) {
    // The system reports the mouse leaving only when asked, once per asking.
    win::TrackMouseLeave(h);
    trackingLeave_ = true;
  }
  if (kind == pointer::Press) win::SetCapture(h);
  // Released when the last button goes up. With left and right pressed, letting go of the left one
  // keeps the capture, so the drag with the other goes on.
  if (now == pointer::Buttons{} && mouseButtons_ != pointer::Buttons{}) win::ReleaseCapture();
  // Updated after the comparisons above, which need the previous buttons.
  mouseButtons_ = now;
  if (kind == pointer::Press) focus();
  process(pointer::Event{.Kind = kind,
                         .Source = pointer::Source::Mouse,
                         .Time = messageTime(),
                         .Buttons = now,
                         .Position = lparamPoint(lp),
                         .Modifiers = modifiers()});
}

void win32Window::mouseWheelMessage(bool horizontal, WPARAM wp, LPARAM lp) {
  const auto mods = modifiers();
  const POINT p = win::ScreenToClient(
      hwnd_.load(), POINT{loword(static_cast<uintptr_t>(lp)), hiword(static_cast<uintptr_t>(lp))});
  process(pointer::Event{.Kind = pointer::Scroll,
                         .Source = pointer::Source::Mouse,
                         .Time = messageTime(),
                         .Buttons = windowsMouseButtons(static_cast<uint32_t>(wp & 0xffff)),
                         .Position = {static_cast<float>(p.x), static_cast<float>(p.y)},
                         .Scroll = wheelScroll(hiword(wp), horizontal, mods),
                         .Modifiers = mods});
}

// ---- Keys, text and the input method ------------------------------------------------

bool win32Window::keyMessage(UINT msg, WPARAM wp) {
  const auto vk = static_cast<unsigned>(wp);
  const key::Name name = windowsKeyName(vk);
  // Keys without a name send no key event; their text, if any, still arrives as WM_CHAR.
  if (name.empty()) return false;
  const bool release = msg == WM_KEYUP || msg == WM_SYSKEYUP;
  process(key::Event{
      .Name = name, .Modifiers = modifiers(), .State = release ? key::State::Release : key::State::Press});
  // F10 would open the (absent) menu bar and take the keyboard.
  return vk == VK_F10 && (msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP);
}

void win32Window::typed(char32_t r) {
  // TranslateMessage makes characters of keys like Backspace too, so what does not count as text
  // is dropped here.
  if (cb_ == nullptr || !insertsText(r)) return;
  std::string s;
  base::AppendRune(s, r);
  cb_->EditorInsert(s);
}

void win32Window::imeStart() {
  const HWND h = hwnd_.load();
  // A context obtained must be released on every path out, the early return included.
  HIMC c = win::ImmGetContext(h);
  if (c == nullptr || cb_ == nullptr) {
    if (c != nullptr) win::ImmReleaseContext(h, c);
    return;
  }
  const editorState st = cb_->EditorState();
  const auto& sel = st.state.Selection;
  // The descent moves the point from the caret's position to the bottom of its line, so the input
  // method's windows do not cover the text. The transform then takes it to window coordinates.
  const f32::Point pos = sel.Transform.Transform({sel.Caret.Pos.X, sel.Caret.Pos.Y + sel.Caret.Descent});
  // Adding a half rounds to the nearest pixel: 10.6 becomes 11, where the cast alone would give
  // 10.
  const int x = static_cast<int>(pos.X + 0.5f), y = static_cast<int>(pos.Y + 0.5f);
  win::ImmSetCompositionWindow(c, x, y);
  win::ImmSetCandidateWindow(c, x, y);
  win::ImmReleaseContext(h, c);
}

void win32Window::imeComposition(LPARAM lp) {
  const HWND h = hwnd_.load();
  HIMC c = win::ImmGetContext(h);
  if (c == nullptr) return;
  if (cb_ == nullptr) {
    win::ImmReleaseContext(h, c);
    return;
  }
  editorState st = cb_->EditorState();
  // A running composition is replaced by its new text; if there is none, the selection is, as with
  // ordinary typing.
  key::Range rng = st.compose.Start != -1 ? st.compose : st.state.Selection.Range;
  // A selection made backwards has its start after its end.
  if (rng.Start > rng.End) std::swap(rng.Start, rng.End);
  std::string text;
  // Finished text goes before provisional text. With neither flag set the text stays empty, and
  // the replacement below removes the old composition.
  if (lp & GCS_RESULTSTR) {
    text = win::ImmGetCompositionString(c, GCS_RESULTSTR);
  } else if (lp & GCS_COMPSTR) {
    text = win::ImmGetCompositionString(c, GCS_COMPSTR);
  }
  cb_->EditorReplace(rng, text);
  // Read again, because the index conversions below must count in the text as it is after the
  // replacement.
  st = cb_->EditorState();
  const int start = rng.Start;
  key::Range comp{start, start + static_cast<int>(base::RuneCount(text))};
  if (lp & GCS_DELTASTART) {
    // The input method counts UTF-16 units from the start of the composition, the editor counts
    // runes from the start of its text. So the start is converted to units, the offset added and
    // the sum converted back: after one emoji and one letter the offset is 3 units, but 2 runes.
    comp.Start = st.RunesIndex(st.UTF16Index(start) + win::ImmGetCompositionValue(c, GCS_DELTASTART));
  }
  cb_->SetComposingRegion(comp);
  // Without a reported cursor position the caret goes behind the text.
  int caret = comp.End;
  if (lp & GCS_CURSORPOS)
    caret = st.RunesIndex(st.UTF16Index(start) + win::ImmGetCompositionValue(c, GCS_CURSORPOS));
  cb_->SetEditorSelection({caret, caret});
  win::ImmReleaseContext(h, c);
}

void win32Window::EditorStateChanged(const editorState& old, const editorState& now) {
  const HWND h = hwnd_.load();
  if (h == nullptr) return;
  HIMC c = win::ImmGetContext(h);
  if (c == nullptr) return;
  // The input method holds text meant for the old place. Once the selection or the surrounding
  // snippet differs, its composition no longer fits and is cancelled.
  if (old.state.Selection.Range != now.state.Selection.Range || old.state.Snippet != now.state.Snippet) {
    win::ImmNotifyIME(c, NI_COMPOSITIONSTR, CPS_CANCEL, 0);
  }
  win::ImmReleaseContext(h, c);
}

// ---- Clipboard ----------------------------------------------------------------

std::mutex clipboardPauseMu;
std::function<void()> clipboardPauseHook;  // guarded by clipboardPauseMu; empty: the real wait

// The hook is copied under the lock but called without it, so it may take its time or call
// SetClipboardPause itself without a deadlock.
void clipboardPause() {
  std::function<void()> hook;
  {
    std::lock_guard lk(clipboardPauseMu);
    hook = clipboardPauseHook;
  }
  if (hook) {
    hook();
  } else {
    std::this_thread::sleep_for(kClipboardRetryWait);
  }
}

void win32Window::ReadClipboard() {
  const HWND h = hwnd_.load();
  // Tried once, unlike writing: if another program has the clipboard open, no data event is sent.
  if (h == nullptr || !win::OpenClipboard(h)) return;
  // Tells an empty text, which is delivered, from no text at all, which is not.
  std::optional<std::string> text;
  if (auto mem = win::GetClipboardData(CF_UNICODETEXT)) {
    if (auto p = win::GlobalLock(*mem)) {
      const auto* units = static_cast<const wchar_t*>(*p);
      // Bounds the search for the end, as another program's data may lack its NUL: a block of 20
      // bytes is read for at most 10 units.
      const size_t max = win::GlobalSize(*mem) / sizeof(wchar_t);
      size_t n = 0;
      while (n < max && units[n] != 0) n++;
      // Copied out while the block is locked; the memory belongs to the clipboard and must not be
      // used after closing it.
      text = base::FromWide(std::wstring_view(units, n));
      win::GlobalUnlock(*mem);
    }
  }
  (void)win::CloseClipboard();
  if (!text) return;
  // Shared with the Open function, which may be called after this method has returned. The event
  // goes out once the clipboard is closed, so its handler can use the clipboard itself.
  auto data = std::make_shared<const std::string>(std::move(*text));
  process(
      transfer::DataEvent{.Type = kClipboardMIME, .Open = [data] { return transfer::StringReader(*data); }});
}

// The type is ignored and the data stored as Unicode text. A failure is logged, not reported to
// the program.
void win32Window::WriteClipboard(std::string, std::string data) {
  if (auto r = writeClipboard(data); !r) {
    base::log::Error("ruvo: clipboard write failed", {{"error", r.error()}});
  }
}

base::Result<void> win32Window::writeClipboard(const std::string& data) {
  const HWND h = hwnd_.load();
  if (h == nullptr) return base::Fail("the window is gone");
  // Text holding a NUL would end early in every reader: not written.
  if (data.find('\0') != std::string::npos) return base::Fail("the text holds a NUL");
  // Only one window at a time can have the clipboard open, so a refusal is often over a moment
  // later.
  if (auto r = openRetrying([h] { return win::OpenClipboard(h); }, kClipboardTries, clipboardPause); !r) {
    return r;
  }
  // Wrapped in a function so that its early returns still lead to CloseClipboard; left open, the
  // clipboard would be blocked for every other program.
  auto r = [&]() -> base::Result<void> {
    // Must precede SetClipboardData: it drops the old contents and makes this window the owner.
    if (auto e = win::EmptyClipboard(); !e) return e;
    const std::wstring w = base::ToWide(data);
    // "ab" takes three units, 6 bytes.
    const size_t bytes = (w.size() + 1) * sizeof(wchar_t);  // with its terminating NUL
    auto mem = win::GlobalAlloc(bytes);
    if (!mem) return base::Fail(mem.error());
    auto p = win::GlobalLock(*mem);
    if (!p) {
      win::GlobalFree(*mem);
      return base::Fail(p.error());
    }
    std::memcpy(*p, w.c_str(), bytes);
    win::GlobalUnlock(*mem);
    // The clipboard owns the memory once it took it.
    if (auto set = win::SetClipboardData(CF_UNICODETEXT, *mem); !set) {
      // A refused block still belongs to this code and has to be freed; after success, freeing it
      // would pull it from under the clipboard.
      win::GlobalFree(*mem);
      return set;
    }
    return base::Ok();
  }();
  (void)win::CloseClipboard();
  return r;
}

// ---- Entry ------------------------------------------------------------------

std::jthread newWin32Window(callbacks& cb, std::vector<Option> opts) {
  // The driver is built on the new thread because a window's messages go to the thread that
  // created it. The options move in with the function, while the callbacks are held by reference
  // and must outlive the thread.
  return startWindowThread([&cb, opts = std::move(opts)](const std::function<void()>& created) mutable {
    win32Window w(cb);
    w.run(std::move(opts), created);
  });
}

}  // namespace

// Calls open until it succeeds or the tries are used up, and then returns the last error. The
// pause comes between tries, not after the last: three failures make two pauses. With tries at 0
// or below, open is not called and the initial error is returned.
base::Result<void> openRetrying(const std::function<base::Result<void>()>& open, int tries,
                                const std::function<void()>& pause) {
  base::Result<void> r = base::Fail("no try made");
  for (int i = 0; i < tries; i++) {
    if (i > 0) pause();
    r = open();
    if (r) return r;
  }
  return r;
}

// An empty function brings back the real wait. The change applies from the next pause on.
void SetClipboardPause(std::function<void()> pause) {
  std::lock_guard lk(clipboardPauseMu);
  clipboardPauseHook = std::move(pause);
}

Platform Platform::Default() {
  Platform p;
  p.newWindow = newWin32Window;
  p.newGPU = [](const gpu::internal::driver::API& api) { return gpu::New(api); };
  // Points at the shared real clock instead of holding a copy.
  p.clock = &base::Clock::Real();
  return p;
}

}  // namespace ruvo::app
