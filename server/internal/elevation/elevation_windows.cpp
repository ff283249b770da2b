#include <string>

#include "base/text.h"
#include "base/winerror_windows.h"
#include "server/internal/elevation/elevation.h"

// clang-format off
#include "base/win32_windows.h"
#include <shellapi.h>
// clang-format on

namespace kavrin::elevation {

namespace {

base::Error winErr(DWORD code) { return base::Error(base::WinErrorText(code)).WithCode(code); }

std::wstring wide(const std::string& s) {
  const std::u16string u = base::ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

base::Result<std::wstring> ownExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::Fail(winErr(GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

base::Result<void> RunSelf(uint32_t timeoutMs, std::span<const std::string> args) {
  auto exe = ownExecutable();
  if (!exe) return base::Fail(base::Wrap("get executable", exe.error()));
  const std::wstring params = wide(joinArgs(args));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = exe->c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return base::Fail(base::Wrap("ShellExecuteEx", winErr(GetLastError())));
  if (info.hProcess == nullptr) return base::Fail("get exit code: no process handle");
  base::Result<void> result;
  const DWORD waited = WaitForSingleObject(info.hProcess, timeoutMs);
  DWORD code = 0;
  if (waited == WAIT_TIMEOUT) {
    result = base::Fail("elevated process timed out");
  } else if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(info.hProcess, &code)) {
    result = base::Fail(base::Wrap("get exit code", winErr(GetLastError())));
  } else if (code != 0) {
    result = base::Fail(base::Errorf("elevated process exited with code {}", static_cast<int32_t>(code)));
  }
  CloseHandle(info.hProcess);
  return result;
}

}  // namespace kavrin::elevation
