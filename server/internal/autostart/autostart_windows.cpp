/*
 * Keeps the Windows autostart entry as a string value in a registry key below HKEY_CURRENT_USER.
 * Enable writes the text that runValue composes, and Disable deletes it. IsEnabled and IsCurrent
 * both go through value(), which reads the stored string back. Each call opens the registry key
 * afresh and a small owner class closes it on every return path, so no handle outlives a call.
 */
#include <string>
#include <vector>

#include "base/exepath.h"
#include "base/widetext_windows.h"
#include "base/winerror_windows.h"
#include "server/internal/autostart/autostart.h"

// clang-format off
#include "base/win32_windows.h"
// clang-format on

namespace kavrin::autostart {

namespace {

constexpr const wchar_t* runKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The numeric code travels with the error beside its readable text.
base::Error regErr(std::string_view what, LSTATUS code) {
  return base::Wrap(what, base::Error(base::WinErrorText(static_cast<uint32_t>(code))).WithCode(code));
}

base::Result<std::string> ownExecutable() {
  auto exe = base::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return base::FromWide(exe->native());
}

// Owns one registry handle and closes it at the end of the scope.
class key {
 public:
  key() = default;
  ~key() {
    // The handle is still null when opening failed, and then there is nothing to close.
    if (h_ != nullptr) RegCloseKey(h_);
  }
  // A copy would close the same handle a second time.
  key(const key&) = delete;
  key& operator=(const key&) = delete;
  // Meant for an empty owner: a handle already held would be overwritten without being closed.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// The value "KavrinServer" in the per-user Run key.
class windowsManager final : public Manager {
 public:
  windowsManager(std::string keyPath, std::string exe) : keyPath_(std::move(keyPath)), exe_(std::move(exe)) {}

  base::Result<void> Enable() override {
    auto exe = executable();
    if (!exe) return base::Fail(base::Wrap("autostart: resolve executable", exe.error()));
    key k;
    // Opens the key or creates it if it is missing, asking only for the right to set values.
    if (LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, path().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                    k.out(), nullptr);
        s != ERROR_SUCCESS) {
      return base::Fail(regErr("autostart: open registry key", s));
    }
    const std::wstring data = base::ToWide(runValue(*exe));
    // The registry counts bytes and expects the terminating null to be included: 10 characters
    // take (10 + 1) * 2 = 22 bytes.
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    if (LSTATUS s = RegSetValueExW(k.get(), base::ToWide(valueName).c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(data.c_str()), bytes);
        s != ERROR_SUCCESS) {
      return base::Fail(regErr("autostart: set registry value", s));
    }
    return base::Ok();
  }

  base::Result<void> Disable() override {
    key k;
    if (LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, path().c_str(), 0, KEY_SET_VALUE, k.out());
        s != ERROR_SUCCESS) {
      return base::Fail(regErr("autostart: open registry key", s));
    }
    const LSTATUS s = RegDeleteValueW(k.get(), base::ToWide(valueName).c_str());
    // A value that is already gone is the state asked for.
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) {
      return base::Fail(regErr("autostart: delete registry value", s));
    }
    return base::Ok();
  }

  bool IsEnabled() override { return value().has_value(); }

  bool IsCurrent() override {
    auto exe = executable();
    if (!exe) return false;
    auto v = value();
    // The comparison is exact, so a path that differs only in letter case is not current, although
    // Windows would find the same file.
    return v && *v == runValue(*exe);
  }

 private:
  std::wstring path() const { return keyPath_.empty() ? std::wstring(runKeyPath) : base::ToWide(keyPath_); }

  base::Result<std::string> executable() const {
    if (!exe_.empty()) return exe_;
    return ownExecutable();
  }

  std::optional<std::string> value() const {
    key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path().c_str(), 0, KEY_QUERY_VALUE, k.out()) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    const std::wstring name = base::ToWide(valueName);
    DWORD type = 0, bytes = 0;
    // With no buffer, this call reports only the type and the size in bytes. A value that is not a
    // string counts as no entry.
    if (RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return std::nullopt;
    }
    // One spare element leaves room beyond the reported size: 22 bytes give 11 + 1 = 12 elements,
    // or 24 bytes.
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    // If the value has outgrown the buffer since the first call, this one fails and the entry
    // reads as absent.
    if (RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    // `got` now holds the number of bytes actually read, not the size of the buffer.
    std::wstring_view w(buf.data(), got / sizeof(wchar_t));
    // Registry strings may be stored with or without a terminating null, so the text is cut at the
    // first one, if there is one.
    if (const size_t nul = w.find(L'\0'); nul != std::wstring_view::npos) w = w.substr(0, nul);
    return base::FromWide(w);
  }

  std::string keyPath_;
  std::string exe_;
};

}  // namespace

std::unique_ptr<Manager> New() { return newWith({}, {}); }

std::unique_ptr<Manager> newWith(std::string location, std::string exe) {
  return std::make_unique<windowsManager>(std::move(location), std::move(exe));
}

}  // namespace kavrin::autostart
