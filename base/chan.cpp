#include "base/chan.h"

namespace base {
namespace detail {

Deadline::Deadline(Clock& clock, SteadyTime at, std::function<void()> wake)
    : shared_(std::make_shared<Shared>()) {
  shared_->wake = std::move(wake);
  timer_ = clock.AfterFuncAt(at, [s = shared_] {
    std::lock_guard lock(s->mu);
    if (s->disarmed) return;
    s->passed.store(true, std::memory_order_release);
    s->wake();
  });
  // A fake clock fires a deadline that passed before it was armed only at
  // its next move; the clock may have moved past it since the waiter looked.
  if (clock.SteadyNow() >= at) shared_->passed.store(true, std::memory_order_release);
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
  if (timer_) timer_->Stop();
  cv_.notify_all();
}

RecvStatus Signal::Wait(std::stop_token st, Clock* clock, std::optional<SteadyTime> until) {
  if (until && (clock == nullptr || clock == &Clock::Real())) {
    // The real clock is the steady clock, which the wait itself can end on:
    // no timer. Arming one put it into the shared timer thread's queue and,
    // whenever it became the earliest there, woke that thread, for every
    // read with a deadline (each step of every DTLS handshake).
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, st, *until, [&] { return notified_; });
    if (notified_) {
      notified_ = false;
      return RecvStatus::kOk;
    }
    return std::chrono::steady_clock::now() >= *until ? RecvStatus::kTimeout : RecvStatus::kStopped;
  }
  std::optional<detail::Deadline> deadline;
  RecvStatus status;
  {
    std::unique_lock lock(mu_);
    // Armed under the lock, so that a notification from here on stops it:
    // its wake waits for the lock, and its Disarm comes after it.
    if (until && !notified_) {
      deadline.emplace(clock ? *clock : Clock::Real(), *until, [this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      timer_ = deadline->timer();
    }
    cv_.wait(lock, st, [&] { return notified_ || (deadline && deadline->Passed()); });
    timer_.reset();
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
  std::optional<SteadyTime> until;
  if (timeout) until = DeadlineAfter((clock ? *clock : Clock::Real()).SteadyNow(), *timeout);
  return WaitAnyUntil(chans, st, clock, until);
}

int WaitAnyUntil(std::initializer_list<Waitable*> chans, std::stop_token st, Clock* clock,
                 std::optional<SteadyTime> until) {
  Clock& c = clock ? *clock : Clock::Real();
  Signal signal;
  // Register before looking, so that a value queued between the look and
  // the wait still notifies.
  for (Waitable* w : chans) w->AddWaiter(&signal);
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
    if (until && c.SteadyNow() >= *until) break;
    // A notification may be stale (another receiver took the value), so
    // every wake-up looks again. The deadline stays the one given: a wait
    // of the time left, read before the clock moves on, would end late.
    if (signal.Wait(st, &c, until) == RecvStatus::kStopped) break;
  }
  for (Waitable* w : chans) w->RemoveWaiter(&signal);
  return ready;
}

}  // namespace base
