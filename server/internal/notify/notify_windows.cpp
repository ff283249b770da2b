#include <windows.h>

#include <string>

#include "base/widetext_windows.h"
#include "server/internal/notify/notify.h"

namespace kavrin::notify {

void showMessage(const std::string& summary, const std::string& body) {
  // No owner window: the box stands on its own, on top.
  ::MessageBoxW(nullptr, base::ToWide(body).c_str(), base::ToWide(summary).c_str(), noticeFlags);
}

uintptr_t noticeHandle() {
  // A thread gets its message queue with its first look at it.
  MSG m;
  ::PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  return ::GetCurrentThreadId();
}

void closeNotice(uintptr_t handle) {
  // A message box's loop ends at a quit message, and posts it again for
  // the thread's own loop; the notice's thread has none and ends. The quit
  // waits in the queue for a box not made yet; one that is open is also
  // closed as its close button would.
  ::PostThreadMessageW(DWORD(handle), WM_QUIT, 0, 0);
  ::EnumThreadWindows(
      DWORD(handle),
      [](HWND w, LPARAM) -> BOOL {
        ::PostMessageW(w, WM_CLOSE, 0, 0);
        return TRUE;
      },
      0);
}

}  // namespace kavrin::notify
