#include "base/sync.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    // More Done than Add: the counting is broken and any Wait may already
    // have let its caller free what running tasks still use.
    std::fputs("base::WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  // Notify under the lock: a woken Wait may destroy the group right after.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

}  // namespace base
