// Template definitions for base/chan.h; include that header, not this one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace base {
namespace detail {

// A deadline on a base::Clock that wakes a waiter when it passes. The wake
// function runs on the clock's timer (the fake clock's Advance in tests), so
// it must take the waiter's lock before notifying, or the wake-up can be
// lost. After Disarm returns the wake function never runs again, so the
// waiter may go away.
class Deadline {
 public:
  Deadline(Clock& clock, SteadyTime at, std::function<void()> wake);
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // True once the deadline has passed; read it under the waiter's lock.
  bool Passed() const { return shared_->passed.load(std::memory_order_acquire); }
  // Must not be called with the lock the wake function takes.
  void Disarm();
  const TimerHandle& timer() const { return timer_; }

 private:
  struct Shared {
    std::mutex mu;
    bool disarmed = false;  // guarded by mu
    std::atomic<bool> passed{false};
    std::function<void()> wake;
  };
  std::shared_ptr<Shared> shared_;
  TimerHandle timer_;
};

// Go's unbuffered channels have no direct form here; a capacity of zero
// still holds one value so that Send and TrySend can ever succeed.
inline size_t effectiveCapacity(size_t capacity) { return capacity == 0 ? 1 : capacity; }

}  // namespace detail

template <typename T>
bool Chan<T>::TrySend(T v) {
  std::lock_guard lock(mu_);
  if (closed_ || q_.size() >= detail::effectiveCapacity(capacity_)) return false;
  q_.push_back(std::move(v));
  cv_.notify_all();
  for (Signal* s : waiters_) s->Notify();
  return true;
}

template <typename T>
bool Chan<T>::Send(T v, std::stop_token st) {
  std::unique_lock lock(mu_);
  const size_t cap = detail::effectiveCapacity(capacity_);
  cv_.wait(lock, st, [&] { return closed_ || q_.size() < cap; });
  if (closed_ || q_.size() >= cap) return false;
  q_.push_back(std::move(v));
  cv_.notify_all();
  for (Signal* s : waiters_) s->Notify();
  return true;
}

template <typename T>
RecvStatus Chan<T>::Recv(T& out, std::stop_token st) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, st, [&] { return !q_.empty() || closed_; });
  if (!q_.empty()) {
    out = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();  // a sender may wait for room
    return RecvStatus::kOk;
  }
  return closed_ ? RecvStatus::kClosed : RecvStatus::kStopped;
}

template <typename T>
RecvStatus Chan<T>::RecvFor(T& out, Clock& clock, Duration timeout, std::stop_token st) {
  std::optional<detail::Deadline> deadline;
  if (timeout > Duration::zero()) {
    deadline.emplace(clock, DeadlineAfter(clock.SteadyNow(), timeout), [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  RecvStatus status;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, st, [&] { return !q_.empty() || closed_ || !deadline || deadline->Passed(); });
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      cv_.notify_all();
      status = RecvStatus::kOk;
    } else if (closed_) {
      status = RecvStatus::kClosed;
    } else if (!deadline || deadline->Passed()) {
      status = RecvStatus::kTimeout;
    } else {
      status = RecvStatus::kStopped;
    }
  }
  // Outside mu_: disarming waits for a wake that is running, which takes mu_.
  if (deadline) deadline->Disarm();
  return status;
}

template <typename T>
std::optional<T> Chan<T>::TryRecv() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  std::optional<T> v(std::move(q_.front()));
  q_.pop_front();
  cv_.notify_all();
  return v;
}

template <typename T>
void Chan<T>::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
  for (Signal* s : waiters_) s->Notify();
}

template <typename T>
bool Chan<T>::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

template <typename T>
size_t Chan<T>::Len() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

template <typename T>
bool Chan<T>::Ready() const {
  std::lock_guard lock(mu_);
  return !q_.empty() || closed_;
}

template <typename T>
void Chan<T>::AddWaiter(Signal* s) {
  std::lock_guard lock(mu_);
  waiters_.push_back(s);
}

template <typename T>
void Chan<T>::RemoveWaiter(Signal* s) {
  std::lock_guard lock(mu_);
  std::erase(waiters_, s);
}

}  // namespace base
