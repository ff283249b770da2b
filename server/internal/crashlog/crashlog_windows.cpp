// The crash report on Windows: an unhandled exception (and std::terminate)
// writes the exception and the stack of every thread of the process: the
// failing one from the exception's context, the others suspended one at a
// time and walked from their own context with the unwind tables. The stack
// of a thread that jumped where there is no code, or whose stack pointer
// was damaged, is read through ReadProcessMemory, which fails rather than
// faults, and a walk ends where it can read no further. Frames in the
// program itself are named from the symbol table in its file, read at the
// first report that needs it.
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

// The program's function symbols, from the COFF symbol table of its file
// (the linker keeps it unless the program is stripped): each function's
// start, by address. Read once, into memory of its own: the heap may be
// what failed.
struct functionSymbols {
  bool tried = false;
  const unsigned char* table = nullptr;  // IMAGE_SYMBOL records, then the string table
  DWORD count = 0;
  DWORD stringsSize = 0;
};
functionSymbols programSymbols;

void readProgramSymbols() {
  functionSymbols& fs = programSymbols;
  if (fs.tried) return;
  fs.tried = true;
  wchar_t path[MAX_PATH];
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return;
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  auto readAt = [&](DWORD64 at, void* to, DWORD n) {
    LARGE_INTEGER pos;
    pos.QuadPart = LONGLONG(at);
    DWORD got = 0;
    return SetFilePointerEx(f, pos, nullptr, FILE_BEGIN) && ReadFile(f, to, n, &got, nullptr) && got == n;
  };
  IMAGE_DOS_HEADER dos{};
  IMAGE_FILE_HEADER file{};
  DWORD sig = 0;
  if (readAt(0, &dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE && readAt(DWORD64(dos.e_lfanew), &sig, 4) &&
      sig == IMAGE_NT_SIGNATURE && readAt(DWORD64(dos.e_lfanew) + 4, &file, sizeof file) &&
      file.PointerToSymbolTable != 0 && file.NumberOfSymbols != 0 && file.NumberOfSymbols < (1u << 24)) {
    const DWORD64 symbolsAt = file.PointerToSymbolTable;
    const DWORD symbolsSize = file.NumberOfSymbols * IMAGE_SIZEOF_SYMBOL;
    DWORD stringsSize = 0;
    if (readAt(symbolsAt + symbolsSize, &stringsSize, 4) && stringsSize >= 4 && stringsSize < (1u << 28)) {
      auto* mem = static_cast<unsigned char*>(
          VirtualAlloc(nullptr, SIZE_T(symbolsSize) + stringsSize + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
      if (mem != nullptr) {
        if (readAt(symbolsAt, mem, symbolsSize + stringsSize)) {
          mem[symbolsSize + stringsSize] = 0;
          fs.table = mem;
          fs.count = file.NumberOfSymbols;
          fs.stringsSize = stringsSize;
        } else {
          VirtualFree(mem, 0, MEM_RELEASE);
        }
      }
    }
  }
  CloseHandle(f);
}

// The name of the program's function that starts at `rva`; null when no
// symbol does. (COFF symbols have no sizes: the start comes from the unwind
// tables, so that code without a symbol of its own is not given the name of
// the function before it.)
const char* programFunctionAt(HMODULE program, DWORD64 rva, char (&shortName)[9]) {
  readProgramSymbols();
  const functionSymbols& fs = programSymbols;
  if (fs.table == nullptr) return nullptr;
  auto* base = reinterpret_cast<const unsigned char*>(program);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
  const WORD sectionCount = nt->FileHeader.NumberOfSections;
  const unsigned char* strings = fs.table + DWORD64(fs.count) * IMAGE_SIZEOF_SYMBOL;
  const unsigned char* best = nullptr;
  for (DWORD i = 0; i < fs.count; ++i) {
    const unsigned char* rec = fs.table + DWORD64(i) * IMAGE_SIZEOF_SYMBOL;
    IMAGE_SYMBOL sym;
    std::memcpy(&sym, rec, IMAGE_SIZEOF_SYMBOL);
    const DWORD skip = sym.NumberOfAuxSymbols;
    if (ISFCN(sym.Type) && sym.SectionNumber > 0 && sym.SectionNumber <= sectionCount) {
      const IMAGE_SECTION_HEADER& sec = sections[sym.SectionNumber - 1];
      if (DWORD64(sec.VirtualAddress) + sym.Value == rva) {
        best = rec;
        break;
      }
    }
    i += skip;
  }
  if (best == nullptr) return nullptr;
  IMAGE_SYMBOL sym;
  std::memcpy(&sym, best, IMAGE_SIZEOF_SYMBOL);
  if (sym.N.Name.Short != 0) {
    std::memcpy(shortName, sym.N.ShortName, 8);
    shortName[8] = 0;
    return shortName;
  }
  if (sym.N.Name.Long < 4 || sym.N.Name.Long >= fs.stringsSize) return nullptr;
  return reinterpret_cast<const char*>(strings + sym.N.Name.Long);
}

// "module(function+0x12) [0x7ff6...]" for one code address, or
// "module(+0x1234) [0x7ff6...]" where no function name is known. A return
// address is named by the call before it, which may be a function's last
// instruction.
void outFrame(DWORD64 pc, bool returnAddress = true) {
  char line[1200];
  HMODULE mod = nullptr;
  char name[MAX_PATH] = "?";
  DWORD64 base = 0;
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(pc), &mod)) {
    GetModuleFileNameA(mod, name, sizeof name);
    base = reinterpret_cast<DWORD64>(mod);
  }
  DWORD64 start = 0;
  char shortName[9];
  const char* function = nullptr;
  if (mod != nullptr && mod == GetModuleHandleW(nullptr)) {
    DWORD64 imageBase = 0;
    if (PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(pc - (returnAddress ? 1 : 0), &imageBase, nullptr);
        fn != nullptr && imageBase == base) {
      start = fn->BeginAddress;
      function = programFunctionAt(mod, start, shortName);
    }
  }
  if (function != nullptr) {
    std::snprintf(line, sizeof line, "%s(%.900s+0x%llx) [0x%llx]\n", name, function,
                  (unsigned long long)(pc - base - start), (unsigned long long)pc);
  } else {
    std::snprintf(line, sizeof line, "%s(+0x%llx) [0x%llx]\n", name, (unsigned long long)(pc - base),
                  (unsigned long long)pc);
  }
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
  // The point of a thread's context is exact; return addresses are not.
  bool exactFirst = true;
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
    exactFirst = false;
  }
  for (int i = 0; i < kMaxFrames && ctx.Rip != 0; ++i) {
    outFrame(ctx.Rip, !exactFirst || i > 0);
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

// False when another thread's report came first.
bool report(const char* description, const CONTEXT* failing) {
  if (crashing.exchange(true)) return false;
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
  return true;
}

// The thread whose report came first ends the process; a later one waits
// for that.
[[noreturn]] void awaitTheEnd() {
  for (;;) Sleep(INFINITE);
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* ep) {
  char text[128];
  std::snprintf(text, sizeof text, "exception 0x%08lx at 0x%llx",
                (unsigned long)ep->ExceptionRecord->ExceptionCode,
                (unsigned long long)reinterpret_cast<uintptr_t>(ep->ExceptionRecord->ExceptionAddress));
  if (!report(text, ep->ContextRecord)) awaitTheEnd();
  // The process ends here with the exception's code, as the system ends a
  // crashed one. Handed on, the exception would go to the system's crash
  // handling, which under wine opens its debugger's window and keeps the
  // process until someone closes it.
  TerminateProcess(GetCurrentProcess(), UINT(ep->ExceptionRecord->ExceptionCode));
  awaitTheEnd();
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
  if (!report(text.c_str(), nullptr)) awaitTheEnd();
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
void writeReportForTest(const char* description, const void* context) {
  report(description, static_cast<const CONTEXT*>(context));
  crashing = false;
}

}  // namespace kavrin::crashlog
