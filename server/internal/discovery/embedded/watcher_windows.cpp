// Address changes from NotifyAddrChange: one overlapped notification at a
// time, completed on an auto-reset event; Close sets a manual-reset event
// that the watcher's task waits on beside it.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <iphlpapi.h>
// clang-format on

#include <mutex>
#include <thread>

#include "base/win32_windows.h"
#include "server/internal/discovery/embedded/ifaces.h"

namespace kavrin::discovery::embedded {

namespace {

class addrChangeWatcher final : public netWatcher {
 public:
  addrChangeWatcher(HANDLE changeEvent, HANDLE stopEvent)
      : changeEvent_(changeEvent), stopEvent_(stopEvent), events_(1) {
    // Set before the thread starts, because the first thing loop() does is hand overlapped_ to the
    // system.
    overlapped_.hEvent = changeEvent_;
    task_ = std::thread([this] { loop(); });
  }
  ~addrChangeWatcher() override { Close(); }

  base::Chan<Unit>& Events() override { return events_; }

  void Close() override {
    std::call_once(once_, [this] { ::SetEvent(stopEvent_); });
    // A second caller, such as the destructor after an explicit Close, waits here until the join
    // is done and then finds nothing joinable.
    std::lock_guard lock(joinMu_);
    if (task_.joinable()) task_.join();
  }

 private:
  void loop() {
    for (;;) {
      // One call reports one change, so each round arms it again. ERROR_IO_PENDING is the normal
      // answer of an overlapped call.
      DWORD rc = ::NotifyAddrChange(&handle_, &overlapped_);
      if (rc != NO_ERROR && rc != ERROR_IO_PENDING) break;
      HANDLE waits[2] = {changeEvent_, stopEvent_};
      DWORD got = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      // With both events set the lowest index wins, so a change is passed on first; the
      // manual-reset stop event stays set and ends the next round.
      if (got != WAIT_OBJECT_0) {
        ::CancelIPChangeNotify(&overlapped_);
        break;
      }
      // The channel holds one signal, so a burst of changes reaches a slow reader as one.
      events_.TrySend(Unit{});
    }
    ::CloseHandle(changeEvent_);
    ::CloseHandle(stopEvent_);
    events_.Close();
  }

  HANDLE changeEvent_;
  HANDLE stopEvent_;
  OVERLAPPED overlapped_{};
  HANDLE handle_ = nullptr;
  base::Chan<Unit> events_;
  std::once_flag once_;
  std::mutex joinMu_;
  std::thread task_;
};

}  // namespace

base::Result<std::unique_ptr<netWatcher>> newPlatformWatcher() {
  HANDLE change = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!change) {
    return base::Fail(base::Errorf("create address-change event: error {}", ::GetLastError()));
  }
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) {
    // Saved first, since CloseHandle may overwrite the thread's last error.
    DWORD e = ::GetLastError();
    ::CloseHandle(change);
    return base::Fail(base::Errorf("create stop event: error {}", e));
  }
  return std::unique_ptr<netWatcher>(std::make_unique<addrChangeWatcher>(change, stop));
}

}  // namespace kavrin::discovery::embedded
