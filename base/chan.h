// Bounded channels.
//
// Chan<T> is a bounded multi-producer, multi-consumer queue. TrySend never
// waits (false when full or closed): receive paths use it and drop on false.
// Recv waits for a value, for Close, for a stop token, or for a deadline
// measured on a base::Clock (so tests run on the fake clock). After Close,
// queued values are still delivered, then Recv reports closed.
//
// WaitAny waits until one of several channels has a value or is closed, for
// the few loops that must listen to more than one queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace base {

enum class RecvStatus { kOk, kClosed, kTimeout, kStopped };

// Something a waiter can be told about when it becomes ready.
class Signal {
 public:
  void Notify();
  // Waits until notified (or stopped, or `clock` reaches `until`); consumes
  // the notification.
  RecvStatus Wait(std::stop_token st, Clock* clock, std::optional<SteadyTime> until);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool notified_ = false;  // guarded by mu_
  // The timer of the wait under way, stopped by a notification so that a
  // fake clock stops counting the wait before its thread runs again.
  TimerHandle timer_;  // guarded by mu_
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  // A value is queued or the channel is closed.
  virtual bool Ready() const = 0;
  virtual void AddWaiter(Signal* s) = 0;
  virtual void RemoveWaiter(Signal* s) = 0;
};

template <typename T>
class Chan final : public Waitable {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}

  // Queues `v` if there is room and the channel is open.
  bool TrySend(T v);
  // Waits for room; false when closed or stopped.
  bool Send(T v, std::stop_token st = {});

  // Waits for a value. `out` is set on kOk.
  RecvStatus Recv(T& out, std::stop_token st = {});
  // As Recv, giving up after `timeout` on `clock`.
  RecvStatus RecvFor(T& out, Clock& clock, Duration timeout, std::stop_token st = {});
  // Takes a value if one is queued.
  std::optional<T> TryRecv();

  // Further sends fail; receivers drain what is queued and then see kClosed.
  // Closing twice is harmless.
  void Close();
  bool Closed() const;
  size_t Len() const;
  size_t Cap() const { return capacity_; }

  bool Ready() const override;
  void AddWaiter(Signal* s) override;
  void RemoveWaiter(Signal* s) override;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;               // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::vector<Signal*> waiters_;  // guarded by mu_
};

// Waits until one of `chans` is ready (has a value or is closed). Returns its
// index, or -1 when stopped or when `timeout` passed on `clock`.
int WaitAny(std::initializer_list<Waitable*> chans, std::stop_token st = {}, Clock* clock = nullptr,
            std::optional<Duration> timeout = std::nullopt);
// As WaitAny, giving up when `clock` reaches `until` (at once when it has).
// For a deadline taken earlier: a timeout of the time left, read before the
// clock moves on, would end late.
int WaitAnyUntil(std::initializer_list<Waitable*> chans, std::stop_token st, Clock* clock,
                 std::optional<SteadyTime> until);

}  // namespace base

#include "base/chan_inl.h"
