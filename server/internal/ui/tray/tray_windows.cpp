#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstring>

#include "base/log.h"
#include "base/winerror_windows.h"
#include "server/internal/assets/assets.h"
#include "server/internal/ui/tray/tray.h"

namespace kavrin::tray {

namespace log = base::log;

namespace {

constexpr UINT kNotifyMessage = WM_APP + 1;
constexpr UINT kIconID = 1;
constexpr UINT_PTR kRefreshTimer = 1;
// The icon is set once more shortly after it was added: some shells show
// a blank one at first.
constexpr UINT kRefreshDelayMs = 200;
constexpr UINT kOpenCommand = 1;
constexpr UINT kQuitCommand = 3;
constexpr wchar_t kClassName[] = L"KavrinServerTray";

uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) { return le16(b, at) | uint32_t(le16(b, at + 2)) << 16; }

// The ICO image nearest the small-icon size (the first at least as large),
// made an icon.
HICON iconFromICO(std::span<const uint8_t> ico) {
  if (ico.size() < 6) return nullptr;
  const int want = ::GetSystemMetrics(SM_CXSMICON);
  const size_t count = le16(ico, 4);
  size_t best = count;
  int bestSize = 0;
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const int size = ico[6 + 16 * i] == 0 ? 256 : ico[6 + 16 * i];
    const bool better =
        best == count || (bestSize < want ? size > bestSize : (size >= want && size < bestSize));
    if (better) {
      best = i;
      bestSize = size;
    }
  }
  if (best == count) return nullptr;
  const size_t e = 6 + 16 * best;
  const uint32_t len = le32(ico, e + 8), off = le32(ico, e + 12);
  if (size_t(off) + len > ico.size()) return nullptr;
  return ::CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + off), len, TRUE, 0x00030000, bestSize,
                                    bestSize, LR_DEFAULTCOLOR);
}

void copyTip(wchar_t (&dst)[128], const wchar_t* src) {
  std::wcsncpy(dst, src, 127);
  dst[127] = L'\0';
}

}  // namespace

// The notification area is part of every Windows desktop.
bool IconsShow() { return true; }

struct Tray::impl {
  Tray* tray;
  HWND hwnd = nullptr;
  HICON icon = nullptr;
  UINT taskbarCreated = 0;
  bool shown = false;
  // The notification area took the icon as one of the current version: it
  // reports a right click as the button's release and then WM_CONTEXTMENU.
  bool version4 = false;

  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd;
    nid.uID = kIconID;
    nid.uFlags = flags;
    nid.uCallbackMessage = kNotifyMessage;
    nid.hIcon = icon;
    copyTip(nid.szTip, L"kavrin Server");
    return nid;
  }

  void add() {
    NOTIFYICONDATAW nid = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    shown = ::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    tray->iconShown(shown);
    if (!shown) {
      log::Warn("tray: the notification area refused the icon",
                {{"error", base::FromWinError("Shell_NotifyIcon", ::GetLastError())}});
      return;
    }
    nid.uVersion = NOTIFYICON_VERSION_4;
    version4 = ::Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
    ::SetTimer(hwnd, kRefreshTimer, kRefreshDelayMs, nullptr);
  }

  void remove() {
    if (!shown) return;
    NOTIFYICONDATAW nid = data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    shown = false;
  }

  void showMenu() {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    ::AppendMenuW(menu, MF_STRING, kOpenCommand, L"Open Configuration");
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, kQuitCommand, L"Quit");
    POINT pt{};
    ::GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only if our window is
    // in front.
    ::SetForegroundWindow(hwnd);
    const UINT cmd = UINT(
        ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd, nullptr));
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (cmd == kOpenCommand) tray->openConfig();
    if (cmd == kQuitCommand) tray->chooseQuit();
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == kNotifyMessage) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
          self->tray->openConfig();
          return 0;
        case WM_RBUTTONUP:
          // The menu opens once per click: where WM_CONTEXTMENU follows, on
          // that alone.
          if (!self->version4) self->showMenu();
          return 0;
        case WM_CONTEXTMENU:
          self->showMenu();
          return 0;
      }
      return 0;
    }
    if (msg == self->taskbarCreated && self->taskbarCreated != 0) {
      // The shell started again: the icon has to be added anew.
      self->shown = false;
      self->add();
      return 0;
    }
    switch (msg) {
      case WM_TIMER:
        if (wp == kRefreshTimer) {
          ::KillTimer(hwnd, kRefreshTimer);
          NOTIFYICONDATAW nid = self->data(NIF_ICON);
          ::Shell_NotifyIconW(NIM_MODIFY, &nid);
        }
        return 0;
      case WM_CLOSE:
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        self->remove();
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
};

base::Result<void> Tray::Run() {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &impl::proc;
  wc.hInstance = inst;
  wc.lpszClassName = kClassName;
  if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return base::Fail(base::Wrap("tray", base::FromWinError("RegisterClassEx", ::GetLastError())));
  }
  impl im{this};
  im.taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  im.icon = iconFromICO(assets::TrayICO());
  // A hidden top-level window: unlike a message-only one it hears that the
  // shell started again.
  im.hwnd = ::CreateWindowExW(0, kClassName, L"kavrin Server", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              inst, &im);
  if (im.hwnd == nullptr) {
    const DWORD e = ::GetLastError();
    if (im.icon) ::DestroyIcon(im.icon);
    return base::Fail(base::Wrap("tray", base::FromWinError("CreateWindowEx", e)));
  }
  bool quitEarly;
  {
    std::lock_guard lock(mu_);
    window_ = im.hwnd;
    quitEarly = quit_;
  }
  im.add();
  if (quitEarly) ::PostMessageW(im.hwnd, WM_CLOSE, 0, 0);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  {
    std::lock_guard lock(mu_);
    window_ = nullptr;
  }
  if (::IsWindow(im.hwnd)) ::DestroyWindow(im.hwnd);
  if (im.icon) ::DestroyIcon(im.icon);
  return base::Ok();
}

void Tray::wake() {
  std::lock_guard lock(mu_);
  if (window_ != nullptr) ::PostMessageW(static_cast<HWND>(window_), WM_CLOSE, 0, 0);
}

}  // namespace kavrin::tray
