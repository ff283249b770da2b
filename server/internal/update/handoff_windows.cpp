// The hand-off's system side on Windows.
// clang-format off
#include "base/win32_windows.h"
// clang-format on

#include <openssl/rand.h>

#include <string>

#include "base/pathtext.h"
#include "base/winerror_windows.h"
#include "server/internal/update/platform.h"
#include "server/internal/update/update.h"

namespace kavrin::update {

namespace {

// Attempts at a free folder name.
constexpr int nameTries = 10000;
// Hidden, and out of this console's Ctrl+C.
constexpr DWORD scriptFlags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// CREATE_NEW fails when the name is taken, so a file already there is neither opened nor
// truncated. `exists` is reset on entry and lets the caller tell a taken name, which is worth
// another try, from a real failure. The share mode 0 keeps others from opening the file while this
// handle is open.
base::Result<newFile> newFile::create(const std::filesystem::path& p, bool& exists) {
  exists = false;
  HANDLE h = ::CreateFileW(p.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before anything else runs, since building the message could overwrite the thread's last
    // error.
    const DWORD e = ::GetLastError();
    exists = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    return base::Fail(base::FromWinError("create " + base::PathToUTF8(p), e));
  }
  newFile f;
  f.h_ = reinterpret_cast<intptr_t>(h);
  return f;
}

base::Result<void> newFile::write(base::ByteView b) {
  while (!b.empty()) {
    DWORD n = 0;
    // WriteFile counts in a DWORD, so a size_t length has to be cut down: 2.5 GiB goes out as 1, 1
    // and 0.5 GiB. The view then moves on by what was really written, not by what was asked.
    const DWORD chunk = DWORD(std::min<size_t>(b.size(), 1u << 30));
    if (!::WriteFile(handleOf(h_), b.data(), chunk, &n, nullptr)) {
      return base::Fail(base::FromWinError("write", ::GetLastError()));
    }
    b = b.subspan(n);
  }
  return base::Ok();
}

base::Result<void> newFile::sync() {
  if (!::FlushFileBuffers(handleOf(h_))) return base::Fail(base::FromWinError("flush", ::GetLastError()));
  return base::Ok();
}

void newFile::close() {
  // -1 is INVALID_HANDLE_VALUE as a number and marks "no handle", so a second close does nothing.
  if (h_ != -1) ::CloseHandle(handleOf(h_));
  h_ = -1;
}

uint32_t randomNumber() {
  uint32_t v = 0;
  // RAND_bytes returns 1 only on success. The fallback repeats easily, which makeWorkDir bears
  // because it tries another number when a name is taken.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    v = ::GetTickCount() ^ ::GetCurrentProcessId();
  return v;
}

base::Result<processIdentity> selfIdentity() { return processIdentity{int64_t(::GetCurrentProcessId()), 0}; }

// A path that is already taken is a failure here: `exists` is dropped and no other name is tried.
// Success means that the text was written and flushed.
base::Result<void> writeScript(const std::filesystem::path& path, std::string_view text) {
  bool exists = false;
  auto f = newFile::create(path, exists);
  if (!f) return base::Fail(f.error());
  if (auto r = f->write(base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !r)
    return r;
  return f->sync();
}

// Windows has no execute bit to set, and startScript hands the file to cmd.exe instead of running
// it directly.
base::Result<void> makeRunnable(const std::filesystem::path&) { return base::Ok(); }

base::Result<void> startScript(const std::filesystem::path& path) {
  wchar_t sys[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  // A result of MAX_PATH or more is the size the buffer would have needed, so `sys` holds no
  // usable path then. On success n leaves out the terminator, which is why the string below is
  // built from exactly n characters.
  if (n == 0 || n >= MAX_PATH) return base::Fail(base::FromWinError("GetSystemDirectory", ::GetLastError()));
  const std::wstring cmd = std::wstring(sys, n) + L"\\cmd.exe";
  // cmd drops the outer pair of quotes and keeps the inner pair around the
  // path, whatever the path holds.
  std::wstring line = L"cmd.exe /c \"\"" + path.wstring() + L"\"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag CreateProcessW ignores wShowWindow.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // The program is given by its full path, so no folder is searched for it. CreateProcessW may
  // write into the command line, hence the writable line.data(). FALSE keeps this process's
  // handles out of the child.
  if (!::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, scriptFlags, nullptr, nullptr, &si,
                        &pi)) {
    return base::Fail(base::FromWinError("CreateProcess cmd.exe", ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // Success means only that cmd.exe started; the script's exit code is not waited for. Closing the
  // two handles does not end the process.
  return base::Ok();
}

base::Result<std::filesystem::path> makeWorkDir() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Fail(base::Errorf("temporary folder: {}", ec.message()));
  for (int i = 0; i < nameTries; i++) {
    std::filesystem::path dir = tmp / ("kavrin-update-" + std::to_string(randomNumber()));
    // Creating and testing for existence are one step, so a returned folder is new and was made by
    // this call.
    if (::CreateDirectoryW(dir.wstring().c_str(), nullptr)) return dir;
    const DWORD e = ::GetLastError();
    // Only a taken name is worth another number; a temporary folder that is missing or not
    // writable would fail for the others as well.
    if (e != ERROR_ALREADY_EXISTS)
      return base::Fail(base::FromWinError("CreateDirectory " + base::PathToUTF8(dir), e));
  }
  return base::Fail("no free folder name in the temporary folder");
}

}  // namespace kavrin::update
