#include "base/clock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base {
namespace {

// Orders timers by deadline, then by arming order, so that timers due at the
// same instant fire in the order they were armed.
struct TimerKey {
  SteadyTime deadline;
  uint64_t seq = 0;
  auto operator<=>(const TimerKey&) const = default;
};

// ---------------------------------------------------------------------------
// Real clock.

class RealTimer;

// The one thread that fires every timer of the real clock. The queue itself
// is never destroyed, so timers armed or stopped during static destruction
// stay safe; the thread is joined at exit (see TimerThreadJoiner) and timers
// armed after that simply never fire.
class TimerQueue {
 public:
  TimerQueue() : thread_([this] { run(); }) {}

  void arm(const std::shared_ptr<RealTimer>& t, SteadyTime deadline, bool& wasPending);
  bool disarm(RealTimer& t);
  void shutdown();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::shared_ptr<RealTimer>> queue_;  // guarded by mu_
  uint64_t nextSeq_ = 0;                                  // guarded by mu_
  bool stopping_ = false;                                 // guarded by mu_
  std::thread thread_;
};

class RealTimer final : public Timer, public std::enable_shared_from_this<RealTimer> {
 public:
  RealTimer(TimerQueue& q, std::function<void()> f) : q_(q), f_(std::move(f)) {}

  bool Stop() override { return q_.disarm(*this); }
  bool Reset(Duration d) override {
    bool wasPending = false;
    q_.arm(shared_from_this(), DeadlineAfter(std::chrono::steady_clock::now(), std::max(d, Duration::zero())),
           wasPending);
    return wasPending;
  }

 private:
  friend class TimerQueue;
  TimerQueue& q_;
  const std::function<void()> f_;  // never changes, so it runs without a lock
  bool pending_ = false;           // guarded by q_.mu_
  TimerKey key_;                   // guarded by q_.mu_
};

void TimerQueue::arm(const std::shared_ptr<RealTimer>& t, SteadyTime deadline, bool& wasPending) {
  std::lock_guard lock(mu_);
  wasPending = t->pending_;
  if (t->pending_) queue_.erase(t->key_);
  t->key_ = TimerKey{deadline, nextSeq_++};
  t->pending_ = true;
  queue_.emplace(t->key_, t);
  // The timer thread sleeps until the earliest deadline; only a new earliest
  // one moves it. (A re-armed earliest timer that moved later leaves it an
  // early wake-up, which finds nothing due and sleeps again.)
  if (queue_.begin()->first == t->key_) cv_.notify_one();
}

bool TimerQueue::disarm(RealTimer& t) {
  std::lock_guard lock(mu_);
  if (!t.pending_) return false;
  queue_.erase(t.key_);
  t.pending_ = false;
  return true;
}

void TimerQueue::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  if (!thread_.joinable()) return;
  // A callback that ends the process runs on this very thread; it cannot
  // join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void TimerQueue::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the wait reads the deadline again after the timer may have
    // been stopped and its queue entry freed.
    const SteadyTime deadline = first->first.deadline;
    if (deadline > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    std::shared_ptr<RealTimer> t = std::move(first->second);
    queue_.erase(first);
    t->pending_ = false;
    lock.unlock();
    t->f_();
    t.reset();  // the callback's captures die outside the lock too
    lock.lock();
  }
}

struct TimerThreadJoiner {
  TimerQueue* q;
  ~TimerThreadJoiner() { q->shutdown(); }
};

TimerQueue& timerQueue() {
  static TimerQueue* const q = new TimerQueue;
  static TimerThreadJoiner joiner{q};
  return *q;
}

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }

  bool Sleep(Duration d, std::stop_token st) override {
    if (st.stop_requested()) return false;
    if (d <= Duration::zero()) return true;
    return SleepUntil(DeadlineAfter(SteadyNow(), d), st);
  }

  bool SleepUntil(SteadyTime deadline, std::stop_token st) override {
    if (st.stop_requested()) return false;
    if (SteadyNow() >= deadline) return true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, st, deadline, [] { return false; });
    return SteadyNow() >= deadline;
  }

  TimerHandle AfterFunc(Duration d, std::function<void()> f) override {
    return AfterFuncAt(DeadlineAfter(SteadyNow(), std::max(d, Duration::zero())), std::move(f));
  }

  TimerHandle AfterFuncAt(SteadyTime deadline, std::function<void()> f) override {
    TimerQueue& q = timerQueue();
    auto t = std::make_shared<RealTimer>(q, std::move(f));
    bool wasPending = false;
    q.arm(t, deadline, wasPending);
    return t;
  }
};

}  // namespace

Clock& Clock::Real() {
  static RealClock* const clock = new RealClock;
  return *clock;
}

// ---------------------------------------------------------------------------
// Fake clock.

namespace {

class FakeTimer;

struct FakeClockData {
  mutable std::mutex mu;
  // Wakes sleepers when time moves and BlockUntilWaiters when waiters arrive.
  mutable std::condition_variable_any cv;
  WallTime wall;                                          // guarded by mu
  SteadyTime steady;                                      // guarded by mu
  std::map<TimerKey, std::shared_ptr<FakeTimer>> timers;  // guarded by mu
  uint64_t nextSeq = 0;                                   // guarded by mu
  int sleepers = 0;                                       // guarded by mu

  int waitersLocked() const { return static_cast<int>(timers.size()) + sleepers; }
  // Moves both readings to `t` (never backwards).
  void moveToLocked(SteadyTime t) {
    if (t <= steady) return;
    wall += t - steady;
    steady = t;
  }
};

// A fake timer refers to its clock weakly: the clock's queue owns pending
// timers, and a handle that outlives the clock only reports "not pending".
class FakeTimer final : public Timer, public std::enable_shared_from_this<FakeTimer> {
 public:
  FakeTimer(std::weak_ptr<FakeClockData> s, std::function<void()> f)
      : state_(std::move(s)), f_(std::move(f)) {}

  bool Stop() override {
    auto s = state_.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    if (!pending_) return false;
    s->timers.erase(key_);
    pending_ = false;
    return true;
  }

  bool Reset(Duration d) override {
    auto s = state_.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    return armLocked(*s, DeadlineAfter(s->steady, std::max(d, Duration::zero())));
  }

  // Returns whether the timer was pending before. A deadline already passed
  // fires at the next Advance.
  bool armLocked(FakeClockData& s, SteadyTime deadline) {
    const bool was = pending_;
    if (pending_) s.timers.erase(key_);
    key_ = TimerKey{deadline, s.nextSeq++};
    pending_ = true;
    s.timers.emplace(key_, shared_from_this());
    s.cv.notify_all();
    return was;
  }

  void markFiredLocked() { pending_ = false; }
  void run() const { f_(); }

 private:
  const std::weak_ptr<FakeClockData> state_;
  const std::function<void()> f_;  // never changes, so it runs without a lock
  bool pending_ = false;           // guarded by the clock's mu
  TimerKey key_;                   // guarded by the clock's mu
};

WallTime defaultFakeStart() {
  using namespace std::chrono;
  return sys_days{year{2026} / January / 2} + hours{3} + minutes{4} + seconds{5};
}

// Far from the steady epoch, so code that subtracts durations from "now"
// never lands before it.
constexpr auto kFakeSteadyStart = std::chrono::hours{24 * 365};

}  // namespace

struct FakeClock::State : FakeClockData {};

FakeClock::FakeClock() : FakeClock(defaultFakeStart()) {}

FakeClock::FakeClock(WallTime start) : state_(std::make_shared<State>()) {
  state_->wall = start;
  state_->steady = SteadyTime{} + kFakeSteadyStart;
}

FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(state_->mu);
  return state_->steady;
}

namespace {

// Blocks on `s`'s lock, held by `lock`, until the steady reading reaches
// `deadline` or `st` is stopped.
bool sleepUntilLocked(FakeClockData& s, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                      std::stop_token st) {
  if (s.steady >= deadline) return true;
  ++s.sleepers;
  s.cv.notify_all();
  const bool reached = s.cv.wait(lock, st, [&] { return s.steady >= deadline; });
  --s.sleepers;
  return reached;
}

}  // namespace

bool FakeClock::Sleep(Duration d, std::stop_token st) {
  if (st.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  std::shared_ptr<State> s = state_;
  std::unique_lock lock(s->mu);
  return sleepUntilLocked(*s, lock, DeadlineAfter(s->steady, d), st);
}

bool FakeClock::SleepUntil(SteadyTime deadline, std::stop_token st) {
  if (st.stop_requested()) return false;
  std::shared_ptr<State> s = state_;
  std::unique_lock lock(s->mu);
  return sleepUntilLocked(*s, lock, deadline, st);
}

TimerHandle FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  auto t = std::make_shared<FakeTimer>(state_, std::move(f));
  std::lock_guard lock(state_->mu);
  t->armLocked(*state_, DeadlineAfter(state_->steady, std::max(d, Duration::zero())));
  return t;
}

TimerHandle FakeClock::AfterFuncAt(SteadyTime deadline, std::function<void()> f) {
  auto t = std::make_shared<FakeTimer>(state_, std::move(f));
  std::lock_guard lock(state_->mu);
  t->armLocked(*state_, deadline);
  return t;
}

void FakeClock::Advance(Duration d) {
  std::shared_ptr<State> s = state_;
  std::unique_lock lock(s->mu);
  const SteadyTime target = DeadlineAfter(s->steady, std::max(d, Duration::zero()));
  // Re-scan after every callback: a callback may arm or stop timers, and a
  // timer it arms inside the window must fire in this same call.
  while (!s->timers.empty() && s->timers.begin()->first.deadline <= target) {
    auto first = s->timers.begin();
    std::shared_ptr<FakeTimer> t = std::move(first->second);
    s->moveToLocked(first->first.deadline);
    s->timers.erase(first);
    t->markFiredLocked();
    s->cv.notify_all();
    lock.unlock();
    t->run();
    t.reset();
    lock.lock();
  }
  s->moveToLocked(target);
  s->cv.notify_all();
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(state_->mu);
  state_->wall = t;
}

int FakeClock::Waiters() const {
  std::lock_guard lock(state_->mu);
  return state_->waitersLocked();
}

void FakeClock::BlockUntilWaiters(int n) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->waitersLocked() >= n; });
}

}  // namespace base
