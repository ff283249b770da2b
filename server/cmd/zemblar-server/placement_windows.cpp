// The native move into the work area on Windows.
#include <windows.h>

#include "base/log.h"
#include "base/winerror_windows.h"
#include "server/cmd/zemblar-server/placement.h"

namespace kavrin {

// Reads the window's rectangle and the work area of its nearest monitor through Win32, lets
// fitInWorkArea choose the corner, and moves the window only when that corner differs. A failed
// system call ends the function with an error naming the call.
base::Result<void> moveIntoWorkArea(uintptr_t handle) {
  HWND hwnd = reinterpret_cast<HWND>(handle);
  RECT wr{};
  if (!GetWindowRect(hwnd, &wr)) {
    return base::Fail(base::FromWinError("GetWindowRect", GetLastError()));
  }
  HMONITOR mon = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  if (mon == nullptr) return base::Fail("MonitorFromWindow: no monitor");
  MONITORINFO mi{};
  // GetMonitorInfoW needs the size set beforehand to know which structure it fills.
  mi.cbSize = sizeof(mi);
  if (!GetMonitorInfoW(mon, &mi)) {
    return base::Fail(base::FromWinError("GetMonitorInfoW", GetLastError()));
  }
  screenRect win = screenRect{wr.left, wr.top, wr.right, wr.bottom}.ordered();
  screenRect work = screenRect{mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom}.ordered();
  screenPoint p = fitInWorkArea(win, work);
  if (p == win.topLeft()) return base::Ok();
  // SWP_NOSIZE makes the zero width and height ignored; stacking order and activation stay as they
  // are too.
  if (!SetWindowPos(hwnd, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) {
    return base::Fail(base::FromWinError("SetWindowPos", GetLastError()));
  }
  base::log::Debug("moved the window inside the work area",
                   {{"from", format(win.topLeft())}, {"to", format(p)}, {"work", format(work)}});
  return base::Ok();
}

}  // namespace kavrin
