// The Windows stop requests: console events, the session's end, and the wait for them.
#include "server/cmd/zemblar-server/platform.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/threadset.h"
#include "base/win32_windows.h"
#include "base/winerror_windows.h"
#include "server/cmd/zemblar-server/platform_windows.h"
#include "server/internal/input/sendinput/sendinput.h"

namespace kavrin {

namespace {

// Manual-reset events: a request to stop, and the end of the shutdown.
HANDLE stopEvent() {
  static const HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return e;
}
HANDLE doneEvent() {
  static const HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return e;
}

// What asked to stop: the first request sets it, then the stop event.
std::atomic<const char*> stopReason{nullptr};
// The run's exit code, set before the end of the shutdown is signalled.
std::atomic<int> exitCode{0};

BOOL WINAPI consoleHandler(DWORD ctrl) { return onConsoleControl(ctrl) ? TRUE : FALSE; }

// The first request names the stop. The system ends the process as soon as
// a logoff, shutdown or console close request returns (for a console at the
// latest after about five seconds): those give the shutdown the time it has.
// Once it is complete the request does not return at all but ends the
// process itself with the run's exit code: returning would race the exit
// that follows the shutdown, and the system's end (wine kills the process)
// could come first and give the process another code.
void requestStop(const char* reason, bool holdOpen) {
  const char* none = nullptr;
  if (stopReason.compare_exchange_strong(none, reason)) SetEvent(stopEvent());
  if (!holdOpen) return;
  if (WaitForSingleObject(doneEvent(), kShutdownGrace) == WAIT_OBJECT_0) std::_Exit(exitCode.load());
}

LRESULT CALLBACK sessionProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Never holds the session up.
      return TRUE;
    case WM_ENDSESSION:
      if (wp) requestStop((lp & ENDSESSION_LOGOFF) != 0 ? "logoff" : "shutdown", true);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

uintptr_t watchSessionEnd() {
  // A windowed program hears of the session's end only through a top-level
  // window (a message-only one is not asked): a hidden one, on a thread of
  // its own so that a busy window never delays the answer.
  static std::once_flag once;
  static HWND window = nullptr;
  std::call_once(once, [] {
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Joined, never detached: with mingw's thread library a thread that has
    // already ended when it is detached leaves its record to the next thread
    // made, which may then never run. Kept for the process's life (never
    // destroyed) while the window lives; joined here when it could not be
    // made, as the thread has ended then.
    static base::ThreadSet& threads = *new base::ThreadSet;
    const bool started = threads.TryStart([made] {
      HINSTANCE inst = GetModuleHandleW(nullptr);
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = sessionProc;
      wc.hInstance = inst;
      wc.lpszClassName = L"KavrinServerSession";
      RegisterClassExW(&wc);
      window = CreateWindowExW(0, wc.lpszClassName, L"kavrin Server session", WS_OVERLAPPED, 0, 0, 0, 0,
                               nullptr, nullptr, inst, nullptr);
      const DWORD err = GetLastError();
      SetEvent(made);
      if (window == nullptr) {
        base::log::Warn("logoff and shutdown will end kavrin without its orderly stop",
                        {{"error", base::FromWinError("CreateWindowEx", err)}});
        return;
      }
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    if (!started) {
      // As when the window cannot be made: the console's requests still stop
      // the program.
      base::log::Warn("logoff and shutdown will end kavrin without its orderly stop",
                      {{"error", "no thread for the session window"}});
    } else {
      WaitForSingleObject(made, INFINITE);
    }
    CloseHandle(made);
    if (window == nullptr) threads.JoinAll();
  });
  return reinterpret_cast<uintptr_t>(window);
}

bool onConsoleControl(unsigned long ctrl) {
  const char* reason = nullptr;
  bool holdOpen = false;
  switch (ctrl) {
    case CTRL_C_EVENT:
      reason = "interrupt";
      break;
    case CTRL_BREAK_EVENT:
      reason = "break";
      break;
    case CTRL_CLOSE_EVENT:
      reason = "console closed", holdOpen = true;
      break;
    case CTRL_LOGOFF_EVENT:
      reason = "logoff", holdOpen = true;
      break;
    case CTRL_SHUTDOWN_EVENT:
      reason = "shutdown", holdOpen = true;
      break;
    default:
      return false;
  }
  // Each event runs its handler on a thread of its own.
  requestStop(reason, holdOpen);
  return true;
}

void prepareStopRequests() {
  (void)stopEvent();
  (void)doneEvent();
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

std::string waitForStopRequest() {
  (void)watchSessionEnd();
  WaitForSingleObject(stopEvent(), INFINITE);
  return stopReason.load();
}

void stopCompleted(int code) {
  exitCode.store(code);
  SetEvent(doneEvent());
}

base::Result<std::shared_ptr<input::Backend>> newInputBackend() {
  auto b = input::sendinput::New();
  if (!b) return base::Fail(b.error());
  return std::shared_ptr<input::Backend>(std::move(*b));
}

}  // namespace kavrin
