/*
 * Starts the running program again with administrator rights through the shell's "runas" verb,
 * waits for it and turns its exit code into success or an error. Since that start hands back no
 * output, failure text passes through a file that one process creates and the other fills.
 * Ordinary console tools take a separate path, with their output captured through a pipe. Most
 * steps here keep Windows handles in a small owning class, so early error returns still close
 * them.
 */
#include <string>

#include "base/exepath.h"
#include "base/widetext_windows.h"
#include "base/winerror_windows.h"
#include "server/internal/elevation/elevation.h"

// clang-format off
#include "base/win32_windows.h"
#include <shellapi.h>
// clang-format on

namespace kavrin::elevation {

namespace {

// Without this flag the shell leaves hProcess empty, and RunSelf would have nothing to wait on.
constexpr ULONG seeMaskNoCloseProcess = 0x40;

// Keeps the number beside the text, so a caller can tell a declined prompt (ERROR_CANCELLED) from
// other failures.
base::Error winErr(DWORD code) { return base::Error(base::WinErrorText(code)).WithCode(code); }

class handle {
 public:
  explicit handle(HANDLE h = nullptr) : h_(h) {}
  ~handle() { reset(); }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  HANDLE get() const { return h_; }
  // Both values mean "no handle": CreateFileW fails with INVALID_HANDLE_VALUE, other calls with
  // null.
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h_);
    // Cleared so that the destructor does not close the handle again after an early reset.
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

}  // namespace

base::Result<void> RunSelf(uint32_t timeoutMs, std::span<const std::string> args) {
  auto exe = base::ExecutablePath();
  if (!exe) return base::Fail(base::Wrap("get executable", exe.error()));
  // Kept in a local because info stores bare pointers into params and exe, which must live through
  // the ShellExecuteExW call.
  const std::wstring params = base::ToWide(composeArgs(args));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = seeMaskNoCloseProcess;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = exe->c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return base::Fail(base::Wrap("ShellExecuteEx", winErr(GetLastError())));
  if (info.hProcess == nullptr) return base::Fail("get exit code: no process handle");
  const handle process(info.hProcess);
  const DWORD waited = WaitForSingleObject(process.get(), timeoutMs);
  // Closing the handle does not end the process: a copy past its limit keeps running.
  if (waited == WAIT_TIMEOUT) return base::Fail("elevated process timed out");
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code)) {
    return base::Fail(base::Wrap("get exit code", winErr(GetLastError())));
  }
  if (code != 0) return base::Fail(base::Errorf("elevated process exited with code {}", code));
  return base::Ok();
}

bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const handle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // A failed query counts as not elevated.
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size)) return false;
  return elevation.TokenIsElevated != 0;
}

base::Result<std::filesystem::path> CreateErrorFile(const std::filesystem::path& dir,
                                                    std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path path = dir / (std::string(prefix) + randomHex() + ".txt");
    // CREATE_NEW fails on any existing name, a link included.
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // Share mode 0 shuts out other opens, so the handle is closed before the path is handed on.
      CloseHandle(h);
      return path;
    }
    const DWORD err = GetLastError();
    // Only a name already taken is tried again, with new random digits; after nine attempts in
    // all, or on another error, it gives up.
    if (err != ERROR_FILE_EXISTS || attempt >= 8) {
      return base::Fail(base::FromWinError("create error file " + path.string(), err));
    }
  }
}

base::Result<void> WriteErrorFile(const std::filesystem::path& path, std::string_view text) {
  const std::string what = "error file " + path.string();
  // OPEN_EXISTING never creates the file, and the reparse flag opens a link itself instead of its
  // target, so the check below can see and refuse it.
  handle h(CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return base::Fail(base::FromWinError(what, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return base::Fail(base::FromWinError(what, GetLastError()));
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      GetFileType(h.get()) != FILE_TYPE_DISK) {
    return base::Fail(what + ": not a regular file");
  }
  // The position is still 0 after opening, so this empties the file. It comes after the checks,
  // which leaves a refused file's content untouched.
  if (!SetEndOfFile(h.get())) return base::Fail(base::FromWinError(what, GetLastError()));
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so long text goes in pieces of at most 1 MiB: 2.5 MiB takes
    // three writes if each is complete.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20));
    if (!WriteFile(h.get(), text.data() + done, want, &n, nullptr)) {
      return base::Fail(base::FromWinError(what, GetLastError()));
    }
    done += n;
  }
  return base::Ok();
}

base::Result<ToolResult> RunTool(std::span<const std::string> argv) {
  if (argv.empty()) return base::Fail("run: no command");
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return base::Fail(base::FromWinError("pipe", GetLastError()));
  handle reader(readEnd), writer(writeEnd);
  // The child inherits every inheritable handle, and it needs just the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // A tool that reads its input meets end of file at once instead of waiting.
  handle nul(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.valid() ? nul.get() : nullptr;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  // CreateProcessW may change this buffer, so it has to be a writable string.
  std::wstring cmdline = base::ToWide(composeArgs(argv));
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    return base::Fail(base::FromWinError("exec: \"" + argv[0] + "\"", GetLastError()));
  }
  handle process(pi.hProcess), thread(pi.hThread);
  // The read loop ends when the last write end is closed; with this one open it would wait
  // forever.
  writer.reset();
  ToolResult out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof(buf), &n, nullptr) && n > 0) out.output.append(buf, n);
  // Waiting comes after draining the pipe, since a tool blocked on a full pipe would never exit.
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return base::Fail(base::FromWinError("wait " + argv[0], GetLastError()));
  }
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  out.exitCode = static_cast<int>(code);
  return out;
}

}  // namespace kavrin::elevation
