// The crash report on Windows: an unhandled exception (and std::terminate)
// writes the exception and the stack of every thread of the process: the
// failing one from the exception's context, the others suspended one at a
// time and walked from their own context with the unwind tables. The stack
// of a thread that jumped where there is no code, or whose stack pointer
// was damaged, is read through ReadProcessMemory, which fails rather than
// faults, and a walk ends where it can read no further.
#include <windows.h>
// Thread snapshots need windows.h first.
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "base/widetext_windows.h"
#include "server/internal/crashlog/crashlog.h"

namespace kavrin::crashlog {

namespace {

constexpr int kMaxFrames = 64;

std::atomic<HANDLE> crashFile{INVALID_HANDLE_VALUE};
std::atomic<bool> crashing{false};

void out(const char* s, size_t n) {
  DWORD w = 0;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE) WriteFile(err, s, DWORD(n), &w, nullptr);
  HANDLE f = crashFile.load();
  if (f != INVALID_HANDLE_VALUE) WriteFile(f, s, DWORD(n), &w, nullptr);
}
void out(const char* s) { out(s, std::strlen(s)); }

// "  module+0x1234 [0x7ff6...]" for one code address.
void outFrame(DWORD64 pc) {
  char line[600];
  HMODULE mod = nullptr;
  char name[MAX_PATH] = "?";
  DWORD64 base = 0;
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(pc), &mod)) {
    GetModuleFileNameA(mod, name, sizeof name);
    base = reinterpret_cast<DWORD64>(mod);
  }
  std::snprintf(line, sizeof line, "%s(+0x%llx) [0x%llx]\n", name, (unsigned long long)(pc - base),
                (unsigned long long)pc);
  out(line);
}

// Copies `n` bytes at `addr`; false when any of them cannot be read.
bool safeRead(DWORD64 addr, void* to, size_t n) {
  SIZE_T got = 0;
  return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(addr), to, n, &got) && got == n;
}

// Whether `addr` lies in committed memory that holds code.
bool isCode(DWORD64 addr) {
  MEMORY_BASIC_INFORMATION mbi{};
  if (VirtualQuery(reinterpret_cast<LPCVOID>(addr), &mbi, sizeof mbi) != sizeof mbi) return false;
  if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  return (mbi.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Walks a stack from `ctx` (changed on the way) with the unwind tables.
void walk(CONTEXT ctx) {
  if (!isCode(ctx.Rip)) {
    // No code there: a call through a damaged pointer left its return
    // address on the stack.
    char line[96];
    std::snprintf(line, sizeof line, "0x%llx: no code at this address\n", (unsigned long long)ctx.Rip);
    out(line);
    DWORD64 ret = 0;
    if (!safeRead(ctx.Rsp, &ret, sizeof ret) || !isCode(ret)) {
      out("(the return address cannot be read: the stack ends here)\n");
      return;
    }
    ctx.Rip = ret;
    ctx.Rsp += 8;
  }
  for (int i = 0; i < kMaxFrames && ctx.Rip != 0; ++i) {
    outFrame(ctx.Rip);
    const DWORD64 sp = ctx.Rsp;
    DWORD64 top = 0;
    // Every frame's unwinding reads the stack from here on.
    if (!safeRead(sp, &top, sizeof top)) {
      out("(the rest of the stack cannot be read)\n");
      return;
    }
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &imageBase, nullptr);
    if (!fn) {
      // A leaf function: its return address is at the top of the stack.
      ctx.Rip = top;
      ctx.Rsp += 8;
    } else {
      PVOID handlerData = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, ctx.Rip, fn, &ctx, &handlerData, &establisher, nullptr);
    }
    if (ctx.Rip == 0) return;
    // A stack only grows down: a frame above that is not higher up is
    // damage, and so is a return into what is not code.
    if (ctx.Rsp <= sp || !isCode(ctx.Rip)) {
      out("(the rest of the stack cannot be read)\n");
      return;
    }
  }
}

void outThreadHeader(DWORD tid, const char* note) {
  char line[96];
  std::snprintf(line, sizeof line, "\nthread %lu%s:\n", (unsigned long)tid, note);
  out(line);
}

void dumpOtherThreads(DWORD self) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  const DWORD pid = GetCurrentProcessId();
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != pid || te.th32ThreadID == self) continue;
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                          te.th32ThreadID);
    if (!t) continue;
    outThreadHeader(te.th32ThreadID, "");
    if (SuspendThread(t) != DWORD(-1)) {
      CONTEXT ctx{};
      ctx.ContextFlags = CONTEXT_FULL;
      if (GetThreadContext(t, &ctx)) walk(ctx);
      ResumeThread(t);
    }
    CloseHandle(t);
  }
  CloseHandle(snap);
}

void report(const char* description, const CONTEXT* failing) {
  if (crashing.exchange(true)) return;
  out("\nfatal error: ");
  out(description);
  char line[96];
  std::snprintf(line, sizeof line, " in thread %lu\n", (unsigned long)GetCurrentThreadId());
  out(line);
  outThreadHeader(GetCurrentThreadId(), ", the failing one");
  CONTEXT here{};
  if (!failing) {
    RtlCaptureContext(&here);
    failing = &here;
  }
  walk(*failing);
  dumpOtherThreads(GetCurrentThreadId());
  out("\nend of crash report\n");
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* ep) {
  char text[128];
  std::snprintf(text, sizeof text, "exception 0x%08lx at 0x%llx",
                (unsigned long)ep->ExceptionRecord->ExceptionCode,
                (unsigned long long)reinterpret_cast<uintptr_t>(ep->ExceptionRecord->ExceptionAddress));
  report(text, ep->ContextRecord);
  return EXCEPTION_CONTINUE_SEARCH;
}

[[noreturn]] void onTerminate() {
  std::string text = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = std::string("terminate called after throwing: ") + ex.what();
    } catch (...) {
      text = "terminate called after throwing a value that is not an exception";
    }
  }
  report(text.c_str(), nullptr);
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
  std::abort();
}

}  // namespace

base::Result<void> installHandlers(const std::string& path) {
  HANDLE h = CreateFileW(base::ToWide(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(fmt::format("open: Win32 error {}", GetLastError()));
  HANDLE old = crashFile.exchange(h);
  if (old != INVALID_HANDLE_VALUE) CloseHandle(old);
  SetUnhandledExceptionFilter(onUnhandled);
  std::set_terminate(onTerminate);
  return base::Ok();
}

// For tests: the report of a failure that did not happen, the process going on.
void writeReportForTest(const char* description) {
  report(description, nullptr);
  crashing = false;
}

}  // namespace kavrin::crashlog
