#include <windows.h>

#include <thread>

#include "base/log.h"
#include "base/winerror_windows.h"
#include "server/internal/systheme/registry_windows.h"

namespace kavrin::systheme {

namespace {

struct keyCloser {
  HKEY k = nullptr;
  ~keyCloser() {
    if (k != nullptr) ::RegCloseKey(k);
  }
};

struct handleCloser {
  HANDLE h = nullptr;
  ~handleCloser() {
    if (h != nullptr) ::CloseHandle(h);
  }
};

base::Error openError(LSTATUS st) { return base::FromWinError("open Personalize key", uint32_t(st)); }

class windowsDetector final : public Detector {
 public:
  windowsDetector(std::wstring keyPath, systheme::Scheme initial, HANDLE done)
      : keyPath_(std::move(keyPath)), state_(initial), done_(done) {}
  ~windowsDetector() override {
    (void)Close();
    ::CloseHandle(done_);
  }

  void start() {
    thread_ = std::thread([this] { listen(); });
  }

  base::Result<void> Close() override {
    if (!state_.close()) return base::Ok();
    // The one event wakes only the wait in progress; it lives until the
    // watch task has ended.
    ::SetEvent(done_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return base::Ok();
  }
  systheme::Scheme Scheme() override { return state_.get(); }
  void Watch(std::function<void(systheme::Scheme)> onChange) override { state_.watch(std::move(onChange)); }

 private:
  void listen() {
    while (::WaitForSingleObject(done_, 0) != WAIT_OBJECT_0) {
      if (auto r = waitForChange(); !r) {
        base::log::Debug("colour scheme: registry watch ended", {{"error", r.error()}});
        return;
      }
      readAgain();
    }
  }

  // A failed read is ignored; an unchanged scheme gives nothing.
  void readAgain() {
    if (auto s = readRegistry(keyPath_)) state_.set(*s);
  }

  base::Result<void> waitForChange() {
    keyCloser key;
    LSTATUS st =
        ::RegOpenKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, KEY_QUERY_VALUE | KEY_NOTIFY, &key.k);
    if (st != ERROR_SUCCESS) return base::Fail(openError(st));
    handleCloser ev{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (ev.h == nullptr) return base::Fail(base::FromWinError("create event", ::GetLastError()));
    st = ::RegNotifyChangeKeyValue(key.k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev.h, TRUE);
    if (st != ERROR_SUCCESS) return base::Fail(base::FromWinError("register notify", uint32_t(st)));
    // A change made before this pass registered is seen here.
    readAgain();
    HANDLE both[2] = {ev.h, done_};
    DWORD w = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) return base::Ok();
    if (w == WAIT_OBJECT_0 + 1) return base::Fail("closed");
    return base::Fail(base::FromWinError("wait", ::GetLastError()));
  }

  std::wstring keyPath_;
  watched state_;
  HANDLE done_;
  std::thread thread_;
};

}  // namespace

base::Result<Scheme> readRegistry(const std::wstring& keyPath) {
  keyCloser key;
  LSTATUS st = ::RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key.k);
  if (st != ERROR_SUCCESS) return base::Fail(openError(st));
  DWORD value = 1, type = 0, size = sizeof(value);
  st = ::RegQueryValueExW(key.k, lightThemeValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  // Missing or not a number: light.
  if (st != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return SchemeLight;
  return value == 0 ? SchemeDark : SchemeLight;
}

base::Result<std::unique_ptr<Detector>> newRegistry(const std::wstring& keyPath) {
  auto s = readRegistry(keyPath);
  if (!s) return base::Fail(s.error());
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) return base::Fail(base::FromWinError("create event", ::GetLastError()));
  auto d = std::make_unique<windowsDetector>(keyPath, *s, done);
  d->start();
  return std::unique_ptr<Detector>(std::move(d));
}

std::unique_ptr<Detector> New() {
  auto d = newRegistry(personalizeKey);
  if (!d) {
    base::log::Debug("system colour scheme unavailable", {{"error", d.error()}});
    return newNoop();
  }
  return std::move(*d);
}

}  // namespace kavrin::systheme
