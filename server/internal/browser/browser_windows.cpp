/*
 * Hands a URL to the system's protocol handler through rundll32 and returns as soon as the process
 * exists, so a later failure of the handler is not reported.
 */
#include <windows.h>

#include <string>

#include "base/widetext_windows.h"
#include "base/winerror_windows.h"
#include "server/internal/browser/browser.h"
#include "server/internal/elevation/elevation.h"

namespace kavrin::browser {

base::Result<void> launch(const std::string& url) {
  wchar_t sysDir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(sysDir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    return base::Fail(base::Wrap("rundll32", base::FromWinError("system directory", ::GetLastError())));
  }
  // The full path keeps a rundll32.exe in the current directory or on PATH from being picked
  // instead.
  const std::wstring exe = std::wstring(sysDir, n) + L"\\rundll32.exe";
  std::wstring cmd =
      L"\"" + exe + L"\" " + base::ToWide("url.dll,FileProtocolHandler " + elevation::escapeArg(url));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so cmd is a mutable string.
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi)) {
    return base::Fail(base::Wrap("rundll32", base::FromWinError("CreateProcess", ::GetLastError())));
  }
  // Not waited for.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return base::Ok();
}

}  // namespace kavrin::browser
