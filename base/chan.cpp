#include "base/chan.h"

namespace base {
namespace detail {

Deadline::Deadline(Clock& clock, Duration timeout, std::function<void()> wake)
    : shared_(std::make_shared<Shared>()) {
  shared_->wake = std::move(wake);
  timer_ = clock.AfterFunc(timeout, [s = shared_] {
    std::lock_guard lock(s->mu);
    if (s->disarmed) return;
    s->passed.store(true, std::memory_order_release);
    s->wake();
  });
}

void Deadline::Disarm() {
  if (timer_) timer_->Stop();
  // A wake that is already running holds mu; waiting for it here is what
  // keeps it from touching a waiter that has gone.
  std::lock_guard lock(shared_->mu);
  shared_->disarmed = true;
}

}  // namespace detail

void Signal::Notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  cv_.notify_all();
}

RecvStatus Signal::Wait(std::stop_token st, Clock* clock, std::optional<Duration> timeout) {
  std::optional<detail::Deadline> deadline;
  if (timeout) {
    deadline.emplace(clock ? *clock : Clock::Real(), *timeout, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  RecvStatus status;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, st, [&] { return notified_ || (deadline && deadline->Passed()); });
    if (notified_) {
      notified_ = false;
      status = RecvStatus::kOk;
    } else if (deadline && deadline->Passed()) {
      status = RecvStatus::kTimeout;
    } else {
      status = RecvStatus::kStopped;
    }
  }
  if (deadline) deadline->Disarm();
  return status;
}

int WaitAny(std::initializer_list<Waitable*> chans, std::stop_token st, Clock* clock,
            std::optional<Duration> timeout) {
  Clock& c = clock ? *clock : Clock::Real();
  Signal signal;
  // Register before looking, so that a value queued between the look and
  // the wait still notifies.
  for (Waitable* w : chans) w->AddWaiter(&signal);
  const SteadyTime end = timeout ? DeadlineAfter(c.SteadyNow(), *timeout) : SteadyTime::max();
  int ready = -1;
  for (;;) {
    int i = 0;
    for (Waitable* w : chans) {
      if (w->Ready()) {
        ready = i;
        break;
      }
      ++i;
    }
    if (ready >= 0) break;
    std::optional<Duration> left;
    if (timeout) {
      left = end - c.SteadyNow();
      if (*left <= Duration::zero()) break;
    }
    // A notification may be stale (another receiver took the value), so
    // every wake-up looks again.
    if (signal.Wait(st, &c, left) == RecvStatus::kStopped) break;
  }
  for (Waitable* w : chans) w->RemoveWaiter(&signal);
  return ready;
}

}  // namespace base
