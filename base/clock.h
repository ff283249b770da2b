// Time: wall and steady readings, sleeps and timers, behind one interface so
// that every time limit in the system can run on a fake clock in tests.
//
// Clock::Real() is the process's real clock. FakeClock moves only when told
// (Advance/Set); its timers fire, and its sleepers wake, inside Advance.
//
// Timers are Go-style: AfterFunc(d, f) runs f once after d unless stopped
// first. Dropping the handle does not stop the timer. Callbacks of the real
// clock run on a shared timer thread and must be short (hand longer work to
// a task of their own); callbacks of the fake clock run on the thread that
// calls Advance, with no clock lock held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace base {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// `t + d`, held at the ends of the range, so that a "forever" timeout such
// as Duration::max() does not wrap around into the past.
inline SteadyTime DeadlineAfter(SteadyTime t, Duration d) {
  const Duration since = t.time_since_epoch();
  if (d > Duration::zero() && since > Duration::max() - d) return SteadyTime::max();
  if (d < Duration::zero() && since < Duration::min() - d) return SteadyTime::min();
  return t + d;
}

// Whether a time was stored: the zero time point stands for "never".
inline bool IsSet(SteadyTime t) { return t != SteadyTime{}; }

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running. False when it already ran, is
  // running, or the timer was stopped before.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire `d` from now (also after it fired or was
  // stopped). True when it was still pending.
  virtual bool Reset(Duration d) = 0;
};

using TimerHandle = std::shared_ptr<Timer>;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;

  // Sleeps for `d`. Returns false when `st` was stopped first.
  virtual bool Sleep(Duration d, std::stop_token st = {}) = 0;
  // Sleeps until the steady reading reaches `deadline` (at once when it has).
  // Returns false when `st` was stopped first. For a deadline taken earlier:
  // a sleep of the time left, read before the clock moves on, would end late.
  virtual bool SleepUntil(SteadyTime deadline, std::stop_token st = {}) = 0;

  // Runs `f` once, `d` from now, unless stopped.
  virtual TimerHandle AfterFunc(Duration d, std::function<void()> f) = 0;
  // Runs `f` once when the steady reading reaches `deadline`, unless
  // stopped. For a deadline taken earlier, as SleepUntil.
  virtual TimerHandle AfterFuncAt(SteadyTime deadline, std::function<void()> f) = 0;

  // The process's real clock; lives for the whole process.
  static Clock& Real();
};

// A clock that moves only when told. Safe for concurrent use.
class FakeClock final : public Clock {
 public:
  // Starts at a fixed, recognisable wall time (2026-01-02T03:04:05Z) and an
  // arbitrary steady time.
  FakeClock();
  explicit FakeClock(WallTime start);
  ~FakeClock() override;

  WallTime Now() const override;
  SteadyTime SteadyNow() const override;
  bool Sleep(Duration d, std::stop_token st = {}) override;
  bool SleepUntil(SteadyTime deadline, std::stop_token st = {}) override;
  TimerHandle AfterFunc(Duration d, std::function<void()> f) override;
  TimerHandle AfterFuncAt(SteadyTime deadline, std::function<void()> f) override;

  // Moves both readings forward by `d`, firing due timers in deadline order
  // (each with the clock's readings set to its deadline) and waking sleepers.
  void Advance(Duration d);
  // Sets the wall reading only (a clock jump); steady time, timers and
  // sleepers are unaffected.
  void SetWall(WallTime t);

  // The number of pending timers plus threads blocked in Sleep or SleepUntil.
  // A timed wait that was woken by something else counts until its thread
  // runs again and stops its timer: code whose next wait depends on when it
  // woke should wait until an absolute deadline, which a move of the clock in
  // that gap cannot push later.
  int Waiters() const;
  // Blocks (on real time) until at least `n` waiters exist; for tests that
  // must know a task reached its sleep before advancing.
  void BlockUntilWaiters(int n) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
