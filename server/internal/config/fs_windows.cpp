// The settings folder on Windows: %APPDATA%\kavrin, owner-only by a
// protected access list with one entry for the current user.
#include <windows.h>
// Security headers need windows.h first.
#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/widetext_windows.h"
#include "server/internal/config/fs.h"

namespace kavrin::config {
namespace {

constexpr DWORD fileAllAccess = 0x1F01FF;  // FILE_ALL_ACCESS
constexpr DWORD kInheritToChildren = 3;    // SUB_CONTAINERS_AND_OBJECTS_INHERIT
constexpr DWORD kNoInheritance = 0;

// The system's text for a Win32 error code, without the trailing line break.
std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    std::wstring w(buf, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    text = base::FromWide(w);
  } else {
    text = fmt::format("Win32 error {}", code);
  }
  if (buf) LocalFree(buf);
  return text;
}

base::Error winError(std::string_view what, DWORD code) {
  const std::string text = fmt::format("{}: {}", what, systemMessage(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Error::WithCause(text, base::Error(ErrNotExist)).WithCode(code);
  }
  return base::Error(text).WithCode(code);
}

base::Error pathError(std::string_view op, const std::string& path, DWORD code) {
  return winError(fmt::format("{} {}", op, path), code);
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

class WinFile final : public WritableFile {
 public:
  WinFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  base::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
      DWORD written = 0;
      if (!WriteFile(h_, data.data(), chunk, &written, nullptr)) {
        return base::Fail(pathError("write", path_, GetLastError()));
      }
      data.remove_prefix(written);
    }
    return base::Ok();
  }

  base::Result<void> Sync() override {
    if (!FlushFileBuffers(h_)) return base::Fail(pathError("sync", path_, GetLastError()));
    return base::Ok();
  }

  base::Result<void> Close() override {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return base::Fail(pathError("close", path_, GetLastError()));
    return base::Ok();
  }

 private:
  HANDLE h_;
  std::string path_;
};

// The current process's user SID, in a buffer that holds the TOKEN_USER.
base::Result<std::vector<unsigned char>> currentUser() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return base::Fail(winError("OpenProcessToken", GetLastError()));
  }
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return base::Fail(winError("GetTokenInformation", GetLastError()));
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(raw, TokenUser, buf.data(), size, &size)) {
    return base::Fail(winError("GetTokenInformation", GetLastError()));
  }
  return buf;
}

// Replaces the path's access list with one entry granting the current user
// full access; the list is protected so nothing is inherited from the parent.
base::Result<void> setOwnerOnlyACL(const std::string& path, DWORD inheritance) {
  auto user = currentUser();
  if (!user) return base::Fail(base::Wrap("get current user", user.error()));
  auto* tokenUser = reinterpret_cast<TOKEN_USER*>(user->data());

  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = fileAllAccess;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = inheritance;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(tokenUser->User.Sid);

  PACL acl = nullptr;
  if (const DWORD rc = SetEntriesInAclW(1, &access, nullptr, &acl); rc != ERROR_SUCCESS) {
    return base::Fail(base::Wrap("build ACL", winError("SetEntriesInAcl", rc)));
  }
  std::wstring wpath = base::ToWide(path);
  const DWORD rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  if (rc != ERROR_SUCCESS) return base::Fail(winError("SetNamedSecurityInfo", rc));
  return base::Ok();
}

bool isDirectory(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

constexpr int kReplaceAttempts = 10;

class WindowsFileSystem final : public FileSystem {
 public:
  base::Result<std::string> ReadFile(const std::string& path) override {
    // Sharing deletion lets the store replace the file while it is read
    // (the replace opens it for deletion: without it either side would fail).
    const HANDLE raw = CreateFileW(base::ToWide(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return base::Fail(pathError("open", path, GetLastError()));
    UniqueHandle h(raw);
    std::string out;
    char buf[16 * 1024];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(raw, buf, sizeof buf, &n, nullptr)) {
        return base::Fail(pathError("read", path, GetLastError()));
      }
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  base::Result<void> MkdirAll(const std::string& path, uint32_t /*perm: access lists instead*/) override {
    const std::wstring w = base::ToWide(path);
    if (isDirectory(w)) return base::Ok();
    const size_t sep = path.find_last_of("\\/");
    // Stop at a drive root ("C:\") or a share; those exist or cannot be made.
    if (sep != std::string::npos && sep > 0 && path[sep - 1] != ':') {
      if (auto r = MkdirAll(path.substr(0, sep), 0); !r) return r;
    }
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
      const DWORD code = GetLastError();
      if (code != ERROR_ALREADY_EXISTS || !isDirectory(w)) return base::Fail(pathError("mkdir", path, code));
    }
    return base::Ok();
  }

  base::Result<void> SetOwnerOnly(const std::string& path, bool inherit) override {
    return setOwnerOnlyACL(path, inherit ? kInheritToChildren : kNoInheritance);
  }

  base::Result<std::unique_ptr<WritableFile>> Create(const std::string& path, uint32_t /*perm*/) override {
    const HANDLE h = CreateFileW(base::ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::Fail(pathError("open", path, GetLastError()));
    return std::unique_ptr<WritableFile>(std::make_unique<WinFile>(h, path));
  }

  base::Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                         uint32_t /*perm*/) override {
    // Write access whole (FlushFileBuffers asks for it), from the file's
    // end on: the handle is the file's only writer, so its writes follow
    // one another there. Readers may look at it meanwhile; nobody else
    // writes or deletes it while it is open.
    const HANDLE h = CreateFileW(base::ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::Fail(pathError("open", path, GetLastError()));
    auto f = std::make_unique<WinFile>(h, path);
    if (!SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_END))
      return base::Fail(pathError("seek", path, GetLastError()));
    return std::unique_ptr<WritableFile>(std::move(f));
  }

  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    // A file that anyone holds open (a reader of it, an indexer, a virus
    // scanner) cannot be replaced, whatever it shares: the replace fails with
    // access denied until they close it, normally a moment later. So a
    // refused replace is tried again for a short while (about 0.3 s in all)
    // before it counts as failed.
    const std::wstring src = base::ToWide(from);
    const std::wstring dst = base::ToWide(to);
    for (int attempt = 0;; ++attempt) {
      if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING)) return base::Ok();
      const DWORD code = GetLastError();
      if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == kReplaceAttempts) {
        return base::Fail(winError(fmt::format("rename {} {}", from, to), code));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << attempt, 64)));
    }
  }

  base::Result<void> Remove(const std::string& path) override {
    if (!DeleteFileW(base::ToWide(path).c_str()))
      return base::Fail(pathError("remove", path, GetLastError()));
    return base::Ok();
  }

  // Windows has no folder flush; the rename is as durable as it gets.
  base::Result<void> SyncDir(const std::string&) override { return base::Ok(); }
};

}  // namespace

FileSystem& RealFileSystem() {
  static WindowsFileSystem fs;
  return fs;
}

base::Result<std::string> platformConfigDir() {
  const DWORD n = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (n == 0) return base::Fail("APPDATA environment variable not set");
  std::wstring buf(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"APPDATA", buf.data(), n);
  if (got == 0 || got >= n) return base::Fail("APPDATA environment variable not set");
  buf.resize(got);
  return base::FromWide(buf) + "\\kavrin";
}

base::Result<std::string> platformHostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return base::Fail(winError("GetComputerNameEx", GetLastError()));
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) {
    return base::Fail(winError("GetComputerNameEx", GetLastError()));
  }
  buf.resize(size);
  return base::FromWide(buf);
}

}  // namespace kavrin::config
