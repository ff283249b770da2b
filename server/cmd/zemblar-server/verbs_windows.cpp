// The maintenance verbs' console on Windows: the streams bound to the parent's console.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>

#include "server/cmd/zemblar-server/verbs.h"

namespace kavrin {

namespace {

// Whether a C stream writes to a file, pipe or console of its own: one of a
// windowed program started from a console has none (the runtime marks it
// with -2), one redirected by whoever started the program has that.
bool hasOwnFile(FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return false;
  const intptr_t h = _get_osfhandle(fd);
  return h != intptr_t(INVALID_HANDLE_VALUE) && h != -2 && h != 0;
}

// Binds one C stream without a file to the attached console; an invalid
// console handle leaves it without one.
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
  const bool outOwn = hasOwnFile(stdout);
  const bool errOwn = hasOwnFile(stderr);
  if (attach == nullptr) return;
  // Refused when the process already has a console (wine gives a windowed
  // program its starter's): that one serves as well.
  if (!attach(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!outOwn) rebind(stdout, STD_OUTPUT_HANDLE);
  if (!errOwn) rebind(stderr, STD_ERROR_HANDLE);
}

FILE* errorStream() {
  if (hasOwnFile(stderr)) return stderr;
  // A runtime that will not reopen a stream that never had a file (wine's)
  // leaves standard error without one after attachConsole: the console's
  // own stream then, opened once.
  static FILE* const console = []() -> FILE* {
    HANDLE h = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(intptr_t(h), _O_TEXT | _O_WRONLY);
    if (fd < 0) {
      ::CloseHandle(h);
      return nullptr;
    }
    FILE* f = _fdopen(fd, "w");
    if (f == nullptr) _close(fd);
    return f;
  }();
  return console != nullptr ? console : stderr;
}

// The per-user Run key and settings folder of an elevated copy are those of
// the user who accepted the prompt.
base::Result<bool> forAskingUser(const std::function<void()>& step) {
  step();
  return true;
}

}  // namespace kavrin
