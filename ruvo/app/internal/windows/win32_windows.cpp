/*
 * Fills one table of procedure pointers from the system libraries and routes the wrappers' calls
 * through it. Load must succeed first, because the wrappers use the required entries without a
 * null test; optional entries are tested at each use. Wrappers that return a Result turn a failure
 * into an error carrying the system's code, while the others drop it or return a plain value. Text
 * crosses the boundary here, UTF-16 on the system's side and narrow strings on the caller's. The
 * table is written only inside Load's one-time section and read without a lock, whereas the test
 * answers for pointer queries have a mutex of their own.
 */
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "base/widetext_windows.h"
#include "base/winerror_windows.h"
#include "ruvo/app/internal/windows/win32.h"

namespace ruvo::app::internal::windows {

namespace {

constexpr int kDefaultDPI = 96;

// Every procedure bound by Load: library, name.
#define RUVO_WIN32_PROCS(X)                     \
  X(L"kernel32.dll", GlobalAlloc)               \
  X(L"kernel32.dll", GlobalFree)                \
  X(L"kernel32.dll", GlobalLock)                \
  X(L"kernel32.dll", GlobalUnlock)              \
  X(L"kernel32.dll", GlobalSize)                \
  X(L"kernel32.dll", GetModuleHandleW)          \
  X(L"user32.dll", AdjustWindowRectEx)          \
  X(L"user32.dll", CloseClipboard)              \
  X(L"user32.dll", CreateIconIndirect)          \
  X(L"user32.dll", CreateWindowExW)             \
  X(L"user32.dll", DefWindowProcW)              \
  X(L"user32.dll", DestroyIcon)                 \
  X(L"user32.dll", DestroyWindow)               \
  X(L"user32.dll", DispatchMessageW)            \
  X(L"user32.dll", EmptyClipboard)              \
  X(L"user32.dll", GetClientRect)               \
  X(L"user32.dll", GetClipboardData)            \
  X(L"user32.dll", GetDC)                       \
  X(L"user32.dll", GetKeyState)                 \
  X(L"user32.dll", GetMessageW)                 \
  X(L"user32.dll", GetMessageTime)              \
  X(L"user32.dll", GetMonitorInfoW)             \
  X(L"user32.dll", GetSystemMetrics)            \
  X(L"user32.dll", GetWindowLongPtrW)           \
  X(L"user32.dll", GetWindowPlacement)          \
  X(L"user32.dll", GetWindowRect)               \
  X(L"user32.dll", LoadCursorW)                 \
  X(L"user32.dll", LoadImageW)                  \
  X(L"user32.dll", MonitorFromPoint)            \
  X(L"user32.dll", MonitorFromWindow)           \
  X(L"user32.dll", MsgWaitForMultipleObjectsEx) \
  X(L"user32.dll", OpenClipboard)               \
  X(L"user32.dll", PeekMessageW)                \
  X(L"user32.dll", PostMessageW)                \
  X(L"user32.dll", PostQuitMessage)             \
  X(L"user32.dll", RegisterClassExW)            \
  X(L"user32.dll", RegisterTouchWindow)         \
  X(L"user32.dll", ReleaseCapture)              \
  X(L"user32.dll", ReleaseDC)                   \
  X(L"user32.dll", ScreenToClient)              \
  X(L"user32.dll", SetCapture)                  \
  X(L"user32.dll", SetClipboardData)            \
  X(L"user32.dll", SetCursor)                   \
  X(L"user32.dll", SetFocus)                    \
  X(L"user32.dll", SetForegroundWindow)         \
  X(L"user32.dll", SetProcessDPIAware)          \
  X(L"user32.dll", SetWindowLongPtrW)           \
  X(L"user32.dll", SetWindowPos)                \
  X(L"user32.dll", SendMessageW)                \
  X(L"user32.dll", SetWindowTextW)              \
  X(L"user32.dll", ShowWindow)                  \
  X(L"user32.dll", TrackMouseEvent)             \
  X(L"user32.dll", TranslateMessage)            \
  X(L"gdi32.dll", CreateBitmap)                 \
  X(L"gdi32.dll", DeleteObject)                 \
  X(L"gdi32.dll", GetDeviceCaps)                \
  X(L"imm32.dll", ImmGetContext)                \
  X(L"imm32.dll", ImmGetCompositionStringW)     \
  X(L"imm32.dll", ImmNotifyIME)                 \
  X(L"imm32.dll", ImmReleaseContext)            \
  X(L"imm32.dll", ImmSetCandidateWindow)        \
  X(L"imm32.dll", ImmSetCompositionWindow)      \
  X(L"dwmapi.dll", DwmExtendFrameIntoClientArea)

// Bound where the system has them: the pointer API, which wine lacks (its
// windows then get the classic mouse messages and no pointer messages), and
// the per-monitor DPI queries of newer systems.
#define RUVO_WIN32_OPTIONAL_PROCS(X)     \
  X(L"user32.dll", EnableMouseInPointer) \
  X(L"user32.dll", GetPointerInfo)       \
  X(L"user32.dll", GetPointerPenInfo)    \
  X(L"user32.dll", GetDpiForWindow)      \
  X(L"shcore.dll", GetDpiForMonitor)

// Each field is named after its procedure and takes its type from the Windows headers, so calls
// are checked at compile time. A name in the lists must therefore be declared by those headers.
struct procTable {
#define RUVO_PROC_FIELD(lib, name) decltype(&::name) name = nullptr;
  RUVO_WIN32_PROCS(RUVO_PROC_FIELD)
  RUVO_WIN32_OPTIONAL_PROCS(RUVO_PROC_FIELD)
#undef RUVO_PROC_FIELD
};

procTable table;

// The bound table; Load has succeeded before any wrapper runs.
const procTable& p() { return table; }

// Must run right after the failed call: the code is per thread and another system call may
// overwrite it. It is read before the message is formatted for the same reason.
base::Error lastError(std::string_view what) {
  const DWORD code = ::GetLastError();
  return base::Errorf("{}: {}", what, base::WinErrorText(code)).WithCode(code);
}

// A probed procedure the system lacks, as the system would report it.
base::Error missing(std::string_view what) {
  return base::Errorf("{}: {}", what, base::WinErrorText(ERROR_CALL_NOT_IMPLEMENTED))
      .WithCode(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace

void* SystemProc(const wchar_t* library, const char* name) {
  // The module is never freed, so the procedure addresses stay valid for the life of the process.
  HMODULE m = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(m, name));
}

base::Result<void> Load() {
  // Keeps its initial value, which stands for success, unless a required procedure is not found.
  static base::Result<void> outcome;
  static std::once_flag once;
  std::call_once(once, [] {
// The return leaves the lambda, not Load, at the first procedure that is missing. The entries
// after it stay null, the optional ones included, so no wrapper may be used after a failed Load.
// The lambda still ends normally, so call_once counts it as done and later calls do not try again.
#define RUVO_PROC_BIND(lib, name)                                                                          \
  table.name = reinterpret_cast<decltype(&::name)>(SystemProc(lib, #name));                                \
  if (table.name == nullptr) {                                                                             \
    outcome = base::Fail(lastError(fmt::format("failed to locate {} in {}", #name, base::FromWide(lib)))); \
    return;                                                                                                \
  }
    RUVO_WIN32_PROCS(RUVO_PROC_BIND)
#undef RUVO_PROC_BIND
#define RUVO_PROC_PROBE(lib, name) table.name = reinterpret_cast<decltype(&::name)>(SystemProc(lib, #name));
    RUVO_WIN32_OPTIONAL_PROCS(RUVO_PROC_PROBE)
#undef RUVO_PROC_PROBE
  });
  return outcome;
}

// ---- Calls with an error result ---------------------------------------------

base::Result<HWND> CreateWindowEx(DWORD exStyle, ATOM cls, std::string_view title, DWORD style, int x, int y,
                                  int w, int h, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  const std::wstring t = base::ToWide(title);
  // The class is passed as its atom, a small integer in the place of the name pointer. The window
  // procedure already receives messages such as WM_CREATE during this call, before the caller has
  // the handle; param reaches it through the CREATESTRUCT.
  HWND hwnd = p().CreateWindowExW(exStyle, reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(cls)), t.c_str(),
                                  style, x, y, w, h, parent, menu, instance, param);
  if (hwnd == nullptr) return base::Fail(lastError("CreateWindowEx failed"));
  return hwnd;
}

base::Result<ATOM> RegisterClassEx(const WNDCLASSEXW& c) {
  // The atom returned is what CreateWindowEx takes as cls.
  ATOM a = p().RegisterClassExW(&c);
  if (a == 0) return base::Fail(lastError("RegisterClassExW failed"));
  return a;
}

base::Result<HMODULE> GetModuleHandle() {
  // A null name asks for the module of the program's executable and adds no reference, so there is
  // nothing to release.
  HMODULE m = p().GetModuleHandleW(nullptr);
  if (m == nullptr) return base::Fail(lastError("GetModuleHandleW failed"));
  return m;
}

base::Result<HCURSOR> LoadCursor(uint16_t id) {
  // The null instance selects the system's predefined cursors. These are shared and must not be
  // destroyed.
  HCURSOR c = p().LoadCursorW(nullptr, MAKEINTRESOURCEW(id));
  if (c == nullptr) return base::Fail(lastError("LoadCursorW failed"));
  return c;
}

base::Result<HANDLE> LoadImage(HINSTANCE module, uint16_t resource, UINT type, int cx, int cy, UINT flags) {
  // Whether the caller must destroy the handle depends on LR_SHARED in flags.
  HANDLE h = p().LoadImageW(module, MAKEINTRESOURCEW(resource), type, cx, cy, flags);
  if (h == nullptr) return base::Fail(lastError("LoadImageW failed"));
  return h;
}

base::Result<HDC> GetDC(HWND w) {
  // A null w gives the DC of the whole screen. Each DC obtained must go back through ReleaseDC.
  HDC dc = p().GetDC(w);
  if (dc == nullptr) return base::Fail(lastError("GetDC failed"));
  return dc;
}

base::Result<void> PostMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // Only queues the message and returns without waiting for it to be handled, so success says
  // nothing about its effect.
  if (!p().PostMessageW(w, msg, wp, lp)) return base::Fail(lastError("PostMessage failed"));
  return base::Ok();
}

base::Result<HICON> CreateIconRGBA(int w, int h, const uint8_t* rgba) {
  // Rejects negative sizes too, which would turn into huge values in the size_t products below.
  // rgba must hold w * h * 4 bytes; the caller destroys the returned icon with DestroyIcon.
  if (w <= 0 || h <= 0) return base::Fail("CreateIconRGBA: an empty image");
  // The colour bitmap carries the alpha (BGRA, straight); the mask is unused
  // then, but required: all zero, rows of whole 16-bit words.
  std::vector<uint8_t> bgra(size_t(w) * size_t(h) * 4);
  // Swaps red and blue and leaves green and alpha in place: bytes 1, 2, 3, 4 become 3, 2, 1, 4.
  for (size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = rgba[i + 2];
    bgra[i + 1] = rgba[i + 1];
    bgra[i + 2] = rgba[i];
    bgra[i + 3] = rgba[i + 3];
  }
  // One bit per pixel, rounded up to 16-bit words: a width of 16 needs 2 bytes a row, 17 needs 4.
  const std::vector<uint8_t> mask(size_t((w + 15) / 16 * 2) * size_t(h), 0);
  HBITMAP color = p().CreateBitmap(w, h, 1, 32, bgra.data());
  HBITMAP maskBits = p().CreateBitmap(w, h, 1, 1, mask.data());
  HICON icon = nullptr;
  std::optional<base::Error> err;
  if (color == nullptr || maskBits == nullptr) {
    // The error is taken before the DeleteObject calls, which could change the last error. Either
    // bitmap may be null here, hence the separate tests before deleting.
    err = lastError("CreateBitmap failed");
  } else {
    ICONINFO ii{};
    // TRUE makes an icon; FALSE would make a cursor with a hot spot.
    ii.fIcon = TRUE;
    ii.hbmMask = maskBits;
    ii.hbmColor = color;
    icon = p().CreateIconIndirect(&ii);
    if (icon == nullptr) err = lastError("CreateIconIndirect failed");
  }
  // The icon keeps copies of both.
  if (color != nullptr) p().DeleteObject(color);
  if (maskBits != nullptr) p().DeleteObject(maskBits);
  if (err) return base::Fail(std::move(*err));
  return icon;
}

base::Result<void> RegisterTouchWindow(HWND w, ULONG flags) {
  if (!p().RegisterTouchWindow(w, flags)) return base::Fail(lastError("RegisterTouchWindow failed"));
  return base::Ok();
}

base::Result<void> EnableMouseInPointer(bool enable) {
  // The entry may be null even after a successful Load, so it is tested before the call.
  if (p().EnableMouseInPointer == nullptr) return base::Fail(missing("EnableMouseInPointer failed"));
  if (!p().EnableMouseInPointer(enable)) return base::Fail(lastError("EnableMouseInPointer failed"));
  return base::Ok();
}

namespace {

std::mutex answersMu;
pointerAnswers answers;  // guarded by answersMu

// The test's answer for a pointer query, when a test gave one.
template <typename Rec>
std::optional<bool> testAnswer(uint32_t id, Rec& out) {
  // The lock is held while the test's function runs, so that function must not call
  // SetPointerAnswersForTesting or either pointer query: the mutex is not recursive and would
  // deadlock.
  std::lock_guard lk(answersMu);
  // The record type picks the function at compile time. Without one the result is nullopt and the
  // caller asks the system, so a test may answer one kind of query and leave the other alone.
  if constexpr (std::is_same_v<Rec, POINTER_INFO>) {
    if (answers.info) return answers.info(id, out);
  } else {
    if (answers.pen) return answers.pen(id, out);
  }
  return std::nullopt;
}

}  // namespace

void SetPointerAnswersForTesting(pointerAnswers a) {
  std::lock_guard lk(answersMu);
  answers = std::move(a);
}

base::Result<void> GetPointerInfo(uint32_t id, POINTER_INFO& out) {
  POINTER_INFO info{};
  // The test's answer comes first and does not touch the table, so it works where the procedure is
  // missing. An answer of false reports the same error as a missing procedure, and whatever the
  // function wrote to info is discarded.
  if (auto a = testAnswer(id, info)) {
    out = *a ? info : POINTER_INFO{};
    if (!*a) return base::Fail(missing("GetPointerInfo failed"));
    return base::Ok();
  }
  if (p().GetPointerInfo == nullptr) {
    out = {};
    return base::Fail(missing("GetPointerInfo failed"));
  }
  // The system writes to the local record, so out receives either a complete answer or zeros.
  if (!p().GetPointerInfo(id, &info)) {
    out = {};
    return base::Fail(lastError("GetPointerInfo failed"));
  }
  out = info;
  return base::Ok();
}

base::Result<void> GetPointerPenInfo(uint32_t id, POINTER_PEN_INFO& out) {
  POINTER_PEN_INFO info{};
  // Follows the same order as GetPointerInfo: the test's answer, then the missing procedure, then
  // the system.
  if (auto a = testAnswer(id, info)) {
    out = *a ? info : POINTER_PEN_INFO{};
    if (!*a) return base::Fail(missing("GetPointerPenInfo failed"));
    return base::Ok();
  }
  if (p().GetPointerPenInfo == nullptr) {
    out = {};
    return base::Fail(missing("GetPointerPenInfo failed"));
  }
  if (!p().GetPointerPenInfo(id, &info)) {
    out = {};
    return base::Fail(lastError("GetPointerPenInfo failed"));
  }
  out = info;
  return base::Ok();
}

base::Result<void> DwmExtendFrameIntoClientArea(HWND w, const MARGINS& m) {
  const HRESULT hr = p().DwmExtendFrameIntoClientArea(w, &m);
  // The failure is in the HRESULT itself, not in GetLastError. The cast to unsigned makes it print
  // as 0x80070057, say, rather than as a negative number.
  if (hr != S_OK) {
    return base::Fail(base::Errorf("DwmExtendFrameIntoClientArea: {:#x}", static_cast<uint32_t>(hr))
                          .WithCode(static_cast<uint32_t>(hr)));
  }
  return base::Ok();
}

base::Result<void> OpenClipboard(HWND w) {
  // Fails while another window has the clipboard open. After success CloseClipboard must follow on
  // every path, or other programs stay locked out.
  if (!p().OpenClipboard(w)) return base::Fail(lastError("OpenClipboard"));
  return base::Ok();
}

base::Result<void> CloseClipboard() {
  if (!p().CloseClipboard()) return base::Fail(lastError("CloseClipboard"));
  return base::Ok();
}

base::Result<void> EmptyClipboard() {
  // Needs the clipboard open, and makes the window given to OpenClipboard its owner; call it
  // before SetClipboardData.
  if (!p().EmptyClipboard()) return base::Fail(lastError("EmptyClipboard"));
  return base::Ok();
}

base::Result<HANDLE> GetClipboardData(UINT format) {
  // The handle stays the clipboard's: copy the data before CloseClipboard and do not free it.
  HANDLE h = p().GetClipboardData(format);
  if (h == nullptr) return base::Fail(lastError("GetClipboardData"));
  return h;
}

base::Result<void> SetClipboardData(UINT format, HANDLE mem) {
  // On success the system owns mem and the caller must not free it; on failure it is still the
  // caller's.
  if (p().SetClipboardData(format, mem) == nullptr) return base::Fail(lastError("SetClipboardData"));
  return base::Ok();
}

base::Result<HGLOBAL> GlobalAlloc(size_t size) {
  // The result is a handle, not an address: GlobalLock gives the pointer to write through.
  HGLOBAL h = p().GlobalAlloc(GHND, size);
  if (h == nullptr) return base::Fail(lastError("GlobalAlloc"));
  return h;
}

base::Result<void*> GlobalLock(HGLOBAL mem) {
  // The pointer holds until the matching GlobalUnlock.
  void* a = p().GlobalLock(mem);
  if (a == nullptr) return base::Fail(lastError("GlobalLock"));
  return a;
}

// ---- Calls without one --------------------------------------------------------

void AdjustWindowRectEx(RECT& r, DWORD style, bool menu, DWORD exStyle) {
  p().AdjustWindowRectEx(&r, style, menu, exStyle);
}
LRESULT DefWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) { return p().DefWindowProcW(w, msg, wp, lp); }
void DestroyIcon(HICON i) { p().DestroyIcon(i); }
void DestroyWindow(HWND w) { p().DestroyWindow(w); }
void DispatchMessage(const MSG& m) { p().DispatchMessageW(&m); }
RECT GetClientRect(HWND w) {
  // Zeroed first, so a failed call yields an empty rectangle. In client coordinates left and top
  // are 0, so right and bottom are the size.
  RECT r{};
  p().GetClientRect(w, &r);
  return r;
}
RECT GetWindowRect(HWND w) {
  // Screen coordinates, including the frame, unlike GetClientRect.
  RECT r{};
  p().GetWindowRect(w, &r);
  return r;
}
// The sign bit means the key is down, the lowest bit that a toggle key is on.
SHORT GetKeyState(int vk) { return p().GetKeyState(vk); }
// A loop that only tests for nonzero would carry on after a failure.
int GetMessage(MSG& m, HWND w, UINT first, UINT last) { return p().GetMessageW(&m, w, first, last); }
// Milliseconds in a value that wraps around: compare two times by their difference.
LONG GetMessageTime() { return p().GetMessageTime(); }
int GetSystemMetrics(int index) { return p().GetSystemMetrics(index); }
// The Ptr form holds a whole pointer on 64-bit systems. A result of 0 may be the stored value or a
// failure.
LONG_PTR GetWindowLong(HWND w, int index) { return p().GetWindowLongPtrW(w, index); }
void SetWindowLong(HWND w, int index, LONG_PTR v) { p().SetWindowLongPtrW(w, index, v); }
WINDOWPLACEMENT GetWindowPlacement(HWND w) {
  WINDOWPLACEMENT wp{};
  // The system checks length and refuses the call when it is not set.
  wp.length = sizeof wp;
  p().GetWindowPlacement(w, &wp);
  return wp;
}
void GlobalFree(HGLOBAL mem) { p().GlobalFree(mem); }
void GlobalUnlock(HGLOBAL mem) { p().GlobalUnlock(mem); }
// May be larger than the size asked for in GlobalAlloc, so it does not mark the end of the data.
size_t GlobalSize(HGLOBAL mem) { return p().GlobalSize(mem); }
// Null when the window has no input context; otherwise pair it with ImmReleaseContext.
HIMC ImmGetContext(HWND w) { return p().ImmGetContext(w); }
void ImmReleaseContext(HWND w, HIMC c) { p().ImmReleaseContext(w, c); }
void ImmNotifyIME(HIMC c, DWORD action, DWORD index, DWORD value) {
  p().ImmNotifyIME(c, action, index, value);
}
void ImmSetCompositionWindow(HIMC c, int x, int y) {
  COMPOSITIONFORM f{};
  // CFS_POINT places the composition window's upper left corner at x, y in client coordinates.
  f.dwStyle = CFS_POINT;
  f.ptCurrentPos = {x, y};
  p().ImmSetCompositionWindow(c, &f);
}
void ImmSetCandidateWindow(HIMC c, int x, int y) {
  CANDIDATEFORM f{};
  f.dwIndex = 0;
  f.dwStyle = CFS_CANDIDATEPOS;
  f.ptCurrentPos = {x, y};
  p().ImmSetCandidateWindow(c, &f);
}
// For the position keys the return value is the answer itself; for a string key it would be a
// length in bytes.
LONG ImmGetCompositionValue(HIMC c, DWORD key) { return p().ImmGetCompositionStringW(c, key, nullptr, 0); }
bool PeekMessage(MSG& m, HWND w, UINT first, UINT last, UINT remove) {
  return p().PeekMessageW(&m, w, first, last, remove) != 0;
}
void PostQuitMessage(int code) { p().PostQuitMessage(code); }
void ReleaseCapture() { p().ReleaseCapture(); }
void ReleaseDC(HWND w, HDC dc) { p().ReleaseDC(w, dc); }
void SetWindowIcon(HWND w, bool big, HICON i) {
  // Sent, not posted, so the icon is set on return. The window does not copy the icon, which must
  // outlive its use there; the previous one, returned by the message, is not destroyed here.
  p().SendMessageW(w, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(i));
}
// Named pt because a parameter called p would hide the p() that reaches the table.
POINT ScreenToClient(HWND w, POINT pt) {
  p().ScreenToClient(w, &pt);
  return pt;
}
void SetCapture(HWND w) { p().SetCapture(w); }
void TrackMouseLeave(HWND w) {
  // The request is used up by one WM_MOUSELEAVE, so it has to be made again when the mouse comes
  // back.
  TRACKMOUSEEVENT t{.cbSize = sizeof(TRACKMOUSEEVENT), .dwFlags = TME_LEAVE, .hwndTrack = w, .dwHoverTime = 0};
  p().TrackMouseEvent(&t);
}
void SetCursor(HCURSOR c) { p().SetCursor(c); }
void SetFocus(HWND w) { p().SetFocus(w); }
void SetForegroundWindow(HWND w) { p().SetForegroundWindow(w); }
void SetProcessDPIAware() { p().SetProcessDPIAware(); }
void SetWindowPos(HWND w, HWND after, int x, int y, int cx, int cy, UINT flags) {
  p().SetWindowPos(w, after, x, y, cx, cy, flags);
}
void SetWindowText(HWND w, std::string_view title) {
  const std::wstring t = base::ToWide(title);
  p().SetWindowTextW(w, t.c_str());
}
void ShowWindow(HWND w, int cmd) { p().ShowWindow(w, cmd); }
void TranslateMessage(const MSG& m) { p().TranslateMessage(&m); }
void MsgWaitForInput(DWORD timeoutMs) {
  // No handles are waited on, only the message queue. MWMO_INPUTAVAILABLE also ends the wait for
  // input that an earlier peek saw but left in the queue; without it such input could sit until
  // the timeout.
  p().MsgWaitForMultipleObjectsEx(0, nullptr, timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

// ---- Queries with logic of their own ------------------------------------------

int GetSystemDPI() {
  if (p().GetDpiForMonitor == nullptr) {
    // The null window stands for the screen, and ReleaseDC must be given the same null.
    HDC dc = p().GetDC(nullptr);
    if (dc == nullptr) return kDefaultDPI;
    const int dpi = p().GetDeviceCaps(dc, LOGPIXELSX);
    p().ReleaseDC(nullptr, dc);
    return dpi;
  }
  // The origin of the desktop's coordinates lies on the primary monitor.
  HMONITOR m = p().MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  UINT x = 0, y = 0;
  if (p().GetDpiForMonitor(m, MDT_EFFECTIVE_DPI, &x, &y) != S_OK || x == 0) return kDefaultDPI;
  return static_cast<int>(x);
}

int GetWindowDPI(HWND w) {
  // Without a per-window value the primary monitor's DPI stands in, even when the window is on
  // another monitor.
  if (p().GetDpiForWindow == nullptr) return GetSystemDPI();
  const UINT dpi = p().GetDpiForWindow(w);
  // The system answers 0 for an invalid window handle.
  return dpi != 0 ? static_cast<int>(dpi) : GetSystemDPI();
}

MONITORINFO GetMonitorInfo(HWND w) {
  HMONITOR m = p().MonitorFromWindow(w, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  // Tells the system which structure it is filling; the call fails without it. A failure leaves
  // the rectangles zero.
  info.cbSize = sizeof info;
  p().GetMonitorInfoW(m, &info);
  return info;
}

std::string ImmGetCompositionString(HIMC c, DWORD key) {
  // The first call, without a buffer, asks for the length, in bytes even though the text is
  // UTF-16: two units give 4. Errors are negative, so the signed value is tested before the cast
  // to size_t.
  const LONG bytes = p().ImmGetCompositionStringW(c, key, nullptr, 0);
  if (bytes <= 0) return "";
  std::u16string units(static_cast<size_t>(bytes) / 2, u'\0');
  const LONG got = p().ImmGetCompositionStringW(c, key, units.data(), static_cast<DWORD>(bytes));
  if (got <= 0) return "";
  // The second call may deliver less than the first announced; shrinking to what was written keeps
  // trailing zero units out of the result.
  units.resize(std::min(units.size(), static_cast<size_t>(got) / 2));
  return base::FromUTF16(units);
}

}  // namespace ruvo::app::internal::windows
