// Win32 for the toolkit's Windows driver: the procedures of user32, kernel32,
// gdi32, imm32, shcore and dwmapi, bound at run time from the Windows system
// directory only (never the program's folder or the current directory), and
// thin wrappers that turn each call into a typed operation with an error
// value naming the procedure and the system's error.
//
// Load binds every procedure once per process. GetDpiForMonitor and
// GetDpiForWindow may be missing (older systems: the DPI queries fall back),
// and so may the pointer API (wine: EnableMouseInPointer, GetPointerInfo and
// GetPointerPenInfo then fail with ERROR_CALL_NOT_IMPLEMENTED, and the
// system sends no pointer messages). A system that lacks any other procedure
// fails Load with its name instead of crashing.
//
// The wrappers keep the procedures' names without the W suffix; windows.h's
// macros of those names are undone below. Safe for concurrent use.
#pragma once

#include "base/win32_windows.h"
// After windows.h.
#include <dwmapi.h>
#include <imm.h>
#include <shellscalingapi.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

#undef CreateWindowEx
#undef RegisterClassEx
#undef GetModuleHandle
#undef LoadCursor
#undef LoadImage
#undef PostMessage
#undef DefWindowProc
#undef DispatchMessage
#undef GetMessage
#undef PeekMessage
#undef SetWindowText
#undef GetMonitorInfo
#undef GetWindowLong
#undef SetWindowLong
#undef ImmGetCompositionString

namespace ruvo::app::internal::windows {

// A procedure of a system library ("user32.dll"), loaded from the system
// directory; null when the library or the procedure is missing.
void* SystemProc(const wchar_t* library, const char* name);

// Binds every procedure below; the outcome of the first call is kept.
base::Result<void> Load();

// ---- Calls with an error result ---------------------------------------------

base::Result<HWND> CreateWindowEx(DWORD exStyle, ATOM cls, std::string_view title, DWORD style, int x, int y,
                                  int w, int h, HWND parent, HMENU menu, HINSTANCE instance, void* param);
base::Result<ATOM> RegisterClassEx(const WNDCLASSEXW& c);
base::Result<HMODULE> GetModuleHandle();
base::Result<HCURSOR> LoadCursor(uint16_t id);
base::Result<HANDLE> LoadImage(HINSTANCE module, uint16_t resource, UINT type, int cx, int cy, UINT flags);
base::Result<HDC> GetDC(HWND w);
base::Result<void> PostMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp);
// An icon of w x h straight-alpha RGBA pixels, rows top to bottom.
base::Result<HICON> CreateIconRGBA(int w, int h, const uint8_t* rgba);
base::Result<void> RegisterTouchWindow(HWND w, ULONG flags);
base::Result<void> EnableMouseInPointer(bool enable);
// The out record is zeroed on failure.
base::Result<void> GetPointerInfo(uint32_t id, POINTER_INFO& out);
base::Result<void> GetPointerPenInfo(uint32_t id, POINTER_PEN_INFO& out);
base::Result<void> DwmExtendFrameIntoClientArea(HWND w, const MARGINS& m);
base::Result<void> OpenClipboard(HWND w);
base::Result<void> CloseClipboard();
base::Result<void> EmptyClipboard();
base::Result<HANDLE> GetClipboardData(UINT format);
base::Result<void> SetClipboardData(UINT format, HANDLE mem);
// GHND: movable and zero-filled.
base::Result<HGLOBAL> GlobalAlloc(size_t size);
base::Result<void*> GlobalLock(HGLOBAL mem);

// Tests: answers for GetPointerInfo and GetPointerPenInfo in place of the
// system's (which wine lacks), so that pointer and pen messages can be
// crafted; false means the pointer is unknown. Empty functions restore the
// system's.
struct pointerAnswers {
  std::function<bool(uint32_t id, POINTER_INFO& out)> info;
  std::function<bool(uint32_t id, POINTER_PEN_INFO& out)> pen;
};
void SetPointerAnswersForTesting(pointerAnswers a);

// ---- Calls without one --------------------------------------------------------

void AdjustWindowRectEx(RECT& r, DWORD style, bool menu, DWORD exStyle);
LRESULT DefWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
void DestroyIcon(HICON i);
void DestroyWindow(HWND w);
void DispatchMessage(const MSG& m);
RECT GetClientRect(HWND w);
RECT GetWindowRect(HWND w);
SHORT GetKeyState(int vk);
// -1 on failure, 0 for WM_QUIT.
int GetMessage(MSG& m, HWND w, UINT first, UINT last);
LONG GetMessageTime();
int GetSystemMetrics(int index);
LONG_PTR GetWindowLong(HWND w, int index);
void SetWindowLong(HWND w, int index, LONG_PTR v);
WINDOWPLACEMENT GetWindowPlacement(HWND w);
void GlobalFree(HGLOBAL mem);
void GlobalUnlock(HGLOBAL mem);
size_t GlobalSize(HGLOBAL mem);
HIMC ImmGetContext(HWND w);
void ImmReleaseContext(HWND w, HIMC c);
void ImmNotifyIME(HIMC c, DWORD action, DWORD index, DWORD value);
void ImmSetCompositionWindow(HIMC c, int x, int y);
void ImmSetCandidateWindow(HIMC c, int x, int y);
// The number ImmGetCompositionStringW answers without a buffer
// (GCS_CURSORPOS, GCS_DELTASTART).
LONG ImmGetCompositionValue(HIMC c, DWORD key);
bool PeekMessage(MSG& m, HWND w, UINT first, UINT last, UINT remove);
void PostQuitMessage(int code);
void ReleaseCapture();
void ReleaseDC(HWND w, HDC dc);
POINT ScreenToClient(HWND w, POINT p);
void SetCapture(HWND w);
void SetCursor(HCURSOR c);
void SetFocus(HWND w);
void SetForegroundWindow(HWND w);
void SetProcessDPIAware();
void SetWindowPos(HWND w, HWND after, int x, int y, int cx, int cy, UINT flags);
void SetWindowText(HWND w, std::string_view title);
// WM_SETICON: the title bar's (small) or the task switcher's (big) icon.
void SetWindowIcon(HWND w, bool big, HICON i);
// Asks for one WM_MOUSELEAVE when the mouse next leaves the client area.
void TrackMouseLeave(HWND w);
void ShowWindow(HWND w, int cmd);
void TranslateMessage(const MSG& m);
// Waits for input or the timeout (milliseconds).
void MsgWaitForInput(DWORD timeoutMs);

// ---- Queries with logic of their own ------------------------------------------

// The primary monitor's effective DPI; without GetDpiForMonitor the screen's
// LOGPIXELSX, and 96 when not even that can be had.
int GetSystemDPI();
// GetDpiForWindow where the system has it, else the system DPI.
int GetWindowDPI(HWND w);
// The monitor of the window (the primary one when it is on none).
MONITORINFO GetMonitorInfo(HWND w);
// The composition text of `key` (GCS_COMPSTR, GCS_RESULTSTR); empty when
// the input method reports no length.
std::string ImmGetCompositionString(HIMC c, DWORD key);

}  // namespace ruvo::app::internal::windows
