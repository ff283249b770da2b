// Waiting on a non-blocking socket with a deadline and a way to be woken:
// the shared core of the UDP and stream sockets. Internal to base.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"

namespace base::detail {

class FdWaiter {
 public:
  FdWaiter() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FdWaiter() {
    if (wake_ >= 0) ::close(wake_);
  }
  FdWaiter(const FdWaiter&) = delete;
  FdWaiter& operator=(const FdWaiter&) = delete;

  bool ok() const { return wake_ >= 0; }

  // Waits until `fd` is ready for `events`. Fails with ErrClosed once Close
  // was called and with ErrTimeout when `deadline` (read fresh at every
  // wake-up through `deadlineNow`) has passed.
  template <typename DeadlineFn>
  Result<void> Wait(int fd, short events, DeadlineFn deadlineNow) {
    for (;;) {
      if (closed_.load()) return Fail(ErrClosed);
      std::optional<SteadyTime> deadline = deadlineNow();
      int timeoutMs = -1;
      if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) return Fail(ErrTimeout);
        // Round up so that a wait never ends before the deadline.
        timeoutMs = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeoutMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(FromErrno("poll", errno));
      }
      if (closed_.load()) return Fail(ErrClosed);
      if (fds[1].revents != 0) {
        // A deadline changed: take the kick and look again.
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_, &v, sizeof v);
        continue;
      }
      if (n == 0) continue;  // re-checks the deadline
      return Ok();
    }
  }

  // Wakes every waiter so that it reads its deadline again.
  void Kick() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
  }
  // Marks closed and wakes every waiter; true the first time.
  bool Close() {
    if (closed_.exchange(true)) return false;
    Kick();
    return true;
  }
  bool Closed() const { return closed_.load(); }

 private:
  int wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace base::detail
