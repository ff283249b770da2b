/*
 * Carries out the log file operations with Win32 calls, converting each path to wide text and each
 * failure to a base::Error that carries the Windows code. OpenAppend combines openAppendOnce,
 * IsPermission, isPlainFile and removeForce to replace a log that refuses writing. Files are
 * opened with full sharing, so a log can be renamed, deleted or truncated while a handle to it is
 * open.
 */
#include "base/widetext_windows.h"
#include "base/win32_windows.h"
#include "base/winerror_windows.h"
#include "server/internal/logfile/logfile.h"
#include "server/internal/logfile/platform.h"

namespace kavrin::logfile {

namespace {

// A missing file and a missing parent folder have separate codes here; both get ErrNotExist as
// their cause, so base::Is works for either.
base::Error winError(std::string_view what, DWORD code) {
  std::string text = fmt::format("{}: {}", what, base::WinErrorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Error::WithCause(text, base::Error(ErrNotExist)).WithCode(code);
  }
  return base::Error(text).WithCode(code);
}

base::Error pathError(std::string_view op, const std::string& path, DWORD code) {
  return winError(fmt::format("{} {}", op, path), code);
}

HANDLE handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

base::Result<File> openAppendOnce(const std::string& path) {
  // Asking for FILE_APPEND_DATA without general write access makes the system put each write at
  // the end of the file. OPEN_ALWAYS keeps existing content and creates the file when it is
  // missing.
  HANDLE h = CreateFileW(base::ToWide(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(pathError("open", path, GetLastError()));
  return File(reinterpret_cast<intptr_t>(h));
}

bool isPlainFile(const std::string& path) {
  DWORD a = GetFileAttributesW(base::ToWide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  // Links and junctions carry the reparse point attribute, so they do not count as plain and are
  // left in place.
  return (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool removeForce(const std::string& path) {
  std::wstring w = base::ToWide(path);
  // DeleteFileW refuses a read-only file, so the attribute is cleared first. The result is not
  // checked, because the delete below decides the outcome.
  SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(w.c_str()) != 0;
}

base::Result<size_t> File::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes pieces of 1, 1 and 0.5.
    DWORD chunk = DWORD(std::min<size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(handle(h_), data.data() + done, chunk, &n, nullptr)) {
      return base::Fail(winError("write", GetLastError()));
    }
    done += n;
  }
  return done;
}

base::Result<int64_t> File::Size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle(h_), &size)) return base::Fail(winError("stat", GetLastError()));
  return int64_t(size.QuadPart);
}

base::Result<void> File::Close() {
  if (h_ == kNone) return base::Ok();
  HANDLE h = handle(h_);
  // Cleared before the call, so a later Close or the destructor does not close the same handle
  // value again.
  h_ = kNone;
  if (!CloseHandle(h)) return base::Fail(winError("close", GetLastError()));
  return base::Ok();
}

base::Result<void> MkdirAll(const std::string& path) {
  std::wstring w = base::ToWide(path);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return base::Ok();
    return base::Fail(pathError("mkdir", path, ERROR_DIRECTORY));
  }
  // Parents come first, stopping at the drive root: "C:\logs\a" recurses into "C:\logs", whose
  // slash follows a colon. Going on to "C:" would name the drive's current folder instead of its
  // root. The slash > 0 test also keeps the index before it valid.
  if (auto slash = path.find_last_of("\\/");
      slash != std::string::npos && slash > 0 && path[slash - 1] != ':') {
    if (auto r = MkdirAll(path.substr(0, slash)); !r) return r;
  }
  // The folder may have appeared since the attribute check, or been made by the recursion when the
  // path ends in a slash.
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return base::Fail(pathError("mkdir", path, GetLastError()));
  }
  return base::Ok();
}

base::Result<void> Remove(const std::string& path) {
  if (!DeleteFileW(base::ToWide(path).c_str())) return base::Fail(pathError("remove", path, GetLastError()));
  return base::Ok();
}

base::Result<void> Rename(const std::string& from, const std::string& to) {
  // Without the flag an existing target makes the move fail. Copying is not enabled, so a move to
  // another volume fails too.
  if (!MoveFileExW(base::ToWide(from).c_str(), base::ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return base::Fail(pathError("rename", from, GetLastError()));
  }
  return base::Ok();
}

base::Result<int64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(base::ToWide(path).c_str(), GetFileExInfoStandard, &d)) {
    return base::Fail(pathError("stat", path, GetLastError()));
  }
  // The size comes as two 32-bit halves: high 1 and low 5 give 4294967301.
  return (int64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

base::Result<void> Truncate(const std::string& path) {
  // TRUNCATE_EXISTING needs GENERIC_WRITE and fails on a missing file, so this creates nothing.
  HANDLE h = CreateFileW(base::ToWide(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, TRUNCATE_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(pathError("truncate", path, GetLastError()));
  CloseHandle(h);
  return base::Ok();
}

// Windows gives this code for folders and read-only files alike, hence the separate isPlainFile
// check in OpenAppend.
bool IsPermission(const base::Error& err) {
  auto c = err.code();
  return c && *c == ERROR_ACCESS_DENIED;
}

// Either slash counts as a separator already present: "logs/" and "x" give "logs/x", while "logs"
// gives "logs\x".
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '\\' || dir.back() == '/') return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

}  // namespace kavrin::logfile
