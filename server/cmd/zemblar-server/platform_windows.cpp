#include "server/cmd/zemblar-server/platform.h"

#include <atomic>

#include "base/win32_windows.h"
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

BOOL WINAPI consoleHandler(DWORD ctrl) { return onConsoleControl(ctrl) ? TRUE : FALSE; }

}  // namespace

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
  const char* none = nullptr;
  if (stopReason.compare_exchange_strong(none, reason)) SetEvent(stopEvent());
  // The system ends the process as soon as these return (and at the latest
  // after about five seconds): give the shutdown the time it has.
  if (holdOpen) WaitForSingleObject(doneEvent(), kShutdownGrace);
  return true;
}

void prepareStopRequests() {
  (void)stopEvent();
  (void)doneEvent();
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

std::string waitForStopRequest() {
  WaitForSingleObject(stopEvent(), INFINITE);
  return stopReason.load();
}

void stopCompleted() { SetEvent(doneEvent()); }

base::Result<std::shared_ptr<input::Backend>> newInputBackend() {
  auto b = input::sendinput::New();
  if (!b) return base::Fail(b.error());
  return std::shared_ptr<input::Backend>(std::move(*b));
}

}  // namespace kavrin
