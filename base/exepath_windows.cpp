#include <windows.h>

#include <string>

#include "base/exepath.h"
#include "base/winerror_windows.h"

namespace base {

Result<std::filesystem::path> ExecutablePath() {
  // A path that does not fit comes back cut to the buffer, its length then
  // equal to the buffer's (with ERROR_INSUFFICIENT_BUFFER): ask again with
  // more room.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(FromWinError("GetModuleFileName", ::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::filesystem::path> LaunchPath() { return ExecutablePath(); }

}  // namespace base
