#include <windows.h>

#include <cstdio>

#include "server/cmd/zemblar-server/verbs.h"

namespace kavrin {

namespace {

// Binds one C stream to a console handle; an invalid handle leaves the
// stream without a file.
void rebind(FILE* stream, DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  (void)std::freopen("CONOUT$", "w", stream);
}

// Ctrl+C, Ctrl+Break, closing the console, logging off or shutting down end a
// verb process as they end any console program. Nothing in it waits for the
// program's own stop requests, whose handler would otherwise take the event
// and leave a verb that waits on the administrator's prompt waiting until its
// time runs out.
BOOL WINAPI endOnConsoleEvent(DWORD ctrl) {
  switch (ctrl) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::ExitProcess(STATUS_CONTROL_C_EXIT);
  }
  return FALSE;
}

}  // namespace

void attachConsole() {
  // Handlers run newest first: this one comes before the stop handler.
  ::SetConsoleCtrlHandler(endOnConsoleEvent, TRUE);

  // Looked up at run time, as the console functions may be absent.
  HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll");
  if (k32 == nullptr) return;
  using attachFn = BOOL(WINAPI*)(DWORD);
  auto attach = reinterpret_cast<attachFn>(reinterpret_cast<void*>(::GetProcAddress(k32, "AttachConsole")));
  if (attach == nullptr || !attach(ATTACH_PARENT_PROCESS)) return;
  rebind(stdout, STD_OUTPUT_HANDLE);
  rebind(stderr, STD_ERROR_HANDLE);
}

// The per-user Run key and settings folder of an elevated copy are those of
// the user who accepted the prompt.
base::Result<bool> forAskingUser(const std::function<void()>& step) {
  step();
  return true;
}

}  // namespace kavrin
