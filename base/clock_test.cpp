/*
 * Exercises the fake and real clocks through the Clock and Timer interfaces, plus the helpers
 * IsSet and DeadlineAfter. On the fake clock a test arms timers or starts sleepers, moves time
 * with Advance, and compares exact readings, firing order and waiter counts. A test with a
 * sleeping thread calls BlockUntilWaiters before the Advance meant to wake it, so that the sleep
 * is registered before time moves. Real clock tests share one timer thread and hand results back
 * through atomics or a mutex and condition variable. One accounting check, run on both clocks,
 * races Stop and Reset against firing.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, StartsAtFixedWallTime) {
  FakeClock clock;
  using namespace std::chrono;
  EXPECT_EQ(clock.Now(), sys_days{year{2026} / January / 2} + 3h + 4min + 5s);
}

TEST(FakeClockTest, AdvanceMovesBothReadingsAndSetWallOnlyWall) {
  FakeClock clock;
  const WallTime w0 = clock.Now();
  const SteadyTime s0 = clock.SteadyNow();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now() - w0, 1500ms);
  EXPECT_EQ(clock.SteadyNow() - s0, 1500ms);

  clock.SetWall(w0 - 1h);
  EXPECT_EQ(clock.Now(), w0 - 1h);
  EXPECT_EQ(clock.SteadyNow() - s0, 1500ms);
  // Advance adds the steady difference to the wall reading instead of recomputing it, so the
  // one-hour jump back survives and the wall ends 1s after it.
  clock.Advance(1s);
  EXPECT_EQ(clock.Now(), w0 - 1h + 1s);
}

TEST(FakeClockTest, TimersFireInDeadlineOrderWithReadingsAtTheirDeadline) {
  FakeClock clock;
  const SteadyTime s0 = clock.SteadyNow();
  const WallTime w0 = clock.Now();
  std::vector<std::string> fired;
  auto record = [&](std::string name) {
    // The name is captured by copy because it is a parameter of record and is gone once record
    // returns; the test's locals outlive the callbacks and are captured by reference.
    return [&, name] {
      fired.push_back(name + "@" + std::to_string((clock.SteadyNow() - s0) / 1ms) + "/" +
                      std::to_string((clock.Now() - w0) / 1ms));
    };
  };
  // Armed out of order; two share a deadline and keep their arming order.
  auto c = clock.AfterFunc(30ms, record("c"));
  auto a = clock.AfterFunc(10ms, record("a"));
  auto b1 = clock.AfterFunc(20ms, record("b1"));
  auto b2 = clock.AfterFunc(20ms, record("b2"));
  auto late = clock.AfterFunc(31ms, record("late"));
  EXPECT_EQ(clock.Waiters(), 5);

  // The bound is inclusive: c, due at exactly 30ms, fires in this call, while late at 31ms stays
  // queued as the one remaining waiter.
  clock.Advance(30ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a@10/10", "b1@20/20", "b2@20/20", "c@30/30"}));
  EXPECT_EQ(clock.SteadyNow() - s0, 30ms);
  EXPECT_EQ(clock.Waiters(), 1);

  clock.Advance(1ms);
  EXPECT_EQ(fired.back(), "late@31/31");
  EXPECT_EQ(clock.Waiters(), 0);
}

// AfterFunc raises a negative delay to zero, so both timers are due at the current reading. Arming
// never runs a callback itself; it takes an Advance, and one of zero length is enough because a
// deadline equal to the target counts as due.
TEST(FakeClockTest, ZeroAndNegativeDelaysFireOnNextAdvance) {
  FakeClock clock;
  int fired = 0;
  auto t1 = clock.AfterFunc(0s, [&] { ++fired; });
  auto t2 = clock.AfterFunc(-5s, [&] { ++fired; });
  EXPECT_EQ(fired, 0);
  clock.Advance(0s);
  EXPECT_EQ(fired, 2);
}

TEST(FakeClockTest, StopAndResetFollowTimerSemantics) {
  FakeClock clock;
  int fired = 0;
  auto t = clock.AfterFunc(10ms, [&] { ++fired; });
  EXPECT_TRUE(t->Stop());   // prevented the call
  EXPECT_FALSE(t->Stop());  // already stopped
  clock.Advance(20ms);
  EXPECT_EQ(fired, 0);

  EXPECT_FALSE(t->Reset(10ms));  // was not pending
  EXPECT_TRUE(t->Reset(15ms));   // was pending; deadline moves to 15ms from now
  // This reaches the deadline of the first Reset. Nothing fires because the second Reset erased
  // that queue entry and put in one at 15ms, which the next 5ms reach.
  clock.Advance(10ms);
  EXPECT_EQ(fired, 0);
  clock.Advance(5ms);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t->Stop());  // already ran

  EXPECT_FALSE(t->Reset(1ms));  // re-arms after firing
  clock.Advance(1ms);
  EXPECT_EQ(fired, 2);
}

TEST(FakeClockTest, DroppingTheHandleDoesNotStopTheTimer) {
  FakeClock clock;
  int fired = 0;
  // The returned handle dies at once. The clock's queue holds its own shared pointer to a pending
  // timer, and that keeps the callback alive until it fires.
  clock.AfterFunc(1s, [&] { ++fired; });
  clock.Advance(1s);
  EXPECT_EQ(fired, 1);
}

TEST(FakeClockTest, CallbackMayRearmInsideTheAdvancedWindow) {
  FakeClock clock;
  const SteadyTime s0 = clock.SteadyNow();
  std::vector<int64_t> at;  // ms since start at each run
  int runs = 0;
  // Declared before it is assigned so that the callback can capture it by reference; the callback
  // first runs inside Advance, when the handle is already set.
  TimerHandle self;
  self = clock.AfterFunc(10ms, [&] {
    at.push_back((clock.SteadyNow() - s0) / 1ms);
    if (++runs < 5) self->Reset(10ms);
  });
  // A timer armed from a callback, and one it stops.
  TimerHandle stopped = clock.AfterFunc(25ms, [&] { at.push_back(-1); });
  auto other = clock.AfterFunc(15ms, [&] {
    at.push_back(1000 + (clock.SteadyNow() - s0) / 1ms);
    EXPECT_TRUE(stopped->Stop());
    // The delay counts from the reading during the callback, which is the deadline 15ms and not
    // the target 45ms, so this timer fires at 16ms, ahead of the repeating one at 20ms.
    clock.AfterFunc(1ms, [&] { at.push_back(2000 + (clock.SteadyNow() - s0) / 1ms); });
  });

  // The repeating timer runs at 10, 20, 30 and 40ms, each Reset putting the next deadline in the
  // queue that Advance scans again. Its fifth deadline, 50ms, lies past the target and waits for
  // the next Advance, where runs reaches 5 and the re-arming ends.
  clock.Advance(45ms);
  EXPECT_EQ(at, (std::vector<int64_t>{10, 1015, 2016, 20, 30, 40}));
  EXPECT_EQ(clock.SteadyNow() - s0, 45ms);
  clock.Advance(100ms);
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(at.back(), 50);
  self.reset();  // the callback holds no reference of its own
}

// A fake timer holds its clock's state weakly. Once the clock is gone the lock on that pointer
// yields null, and both calls return false without touching the queue.
TEST(FakeClockTest, HandleOutlivingTheClockIsSafe) {
  TimerHandle t;
  {
    FakeClock clock;
    t = clock.AfterFunc(1s, [] {});
  }
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(t->Reset(1s));
}

TEST(FakeClockTest, SleepEndsWhenAdvancedToItsDeadline) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.Sleep(10s) ? 1 : 0; });
  // Had Advance run before the sleep began, the sleeper would count its 10s from the later
  // reading, and the join below would wait forever.
  clock.BlockUntilWaiters(1);
  clock.Advance(9s);
  // Advance wakes the sleeper's condition variable, but the count drops only after the deadline
  // test succeeds, so it stays at 1 even while the thread rechecks.
  EXPECT_EQ(clock.Waiters(), 1);  // still asleep
  clock.Advance(1s);
  // Join before reading the count: the sleeper lowers it on its own thread, some time after
  // Advance has returned.
  sleeper.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(FakeClockTest, SleepEndsWhenStopped) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::jthread sleeper([&](std::stop_token st) { result = clock.Sleep(1h, st) ? 1 : 0; });
  clock.BlockUntilWaiters(1);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(FakeClockTest, SleepWithStoppedTokenOrNoDurationReturnsAtOnce) {
  FakeClock clock;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.Sleep(1s, stopped.get_token()));
  // The token is checked before the duration, so a stopped token gives false even for a sleep that
  // would have ended at once.
  EXPECT_FALSE(clock.Sleep(0s, stopped.get_token()));
  EXPECT_TRUE(clock.Sleep(0s));
  EXPECT_TRUE(clock.Sleep(-1s));
}

// A deadline taken before the clock moved on: the sleep ends at it, not a
// whole delay after the sleep began.
TEST(FakeClockTest, SleepUntilEndsAtADeadlineTakenEarlier) {
  FakeClock clock;
  const SteadyTime due = clock.SteadyNow() + 10s;
  clock.Advance(4s);
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.SleepUntil(due) ? 1 : 0; });
  // The clock stands at 4s with the deadline at 10s. Advancing 5s reaches 9s and leaves the
  // sleeper asleep; 1s more ends it. A plain 10s sleep begun here would last until 14s.
  clock.BlockUntilWaiters(1);
  clock.Advance(5s);
  EXPECT_EQ(clock.Waiters(), 1);  // still asleep
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(FakeClockTest, AfterFuncAtFiresAtADeadlineTakenEarlier) {
  FakeClock clock;
  std::vector<std::string> fired;
  const SteadyTime due = clock.SteadyNow() + 10s;
  const SteadyTime passed = clock.SteadyNow() + 1s;
  clock.Advance(4s);
  auto t = clock.AfterFuncAt(due, [&] { fired.push_back("due"); });
  auto late = clock.AfterFuncAt(passed, [&] { fired.push_back("passed"); });
  EXPECT_EQ(clock.Waiters(), 2);
  // The overdue deadline is 1s while the clock reads 4s. Firing it does not turn the readings
  // back, so the next step reaches 9.999s, 1ms short of the other timer.
  clock.Advance(0s);  // a deadline already passed fires at the next Advance
  EXPECT_EQ(fired, std::vector<std::string>{"passed"});
  clock.Advance(5999ms);
  EXPECT_EQ(fired.size(), 1u);
  clock.Advance(1ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"passed", "due"}));
  EXPECT_FALSE(t->Stop());
}

// Nobody advances the fake clock here, so a SleepUntil that really waited on it would hang;
// returning at all shows that the reached deadline or the stopped token was noticed first.
TEST(ClockTest, SleepUntilAReachedDeadlineOrWithAStoppedToken) {
  FakeClock fake;
  std::stop_source stopped;
  stopped.request_stop();
  for (Clock* clock : {static_cast<Clock*>(&fake), &Clock::Real()}) {
    SCOPED_TRACE(clock == &fake ? "fake" : "real");
    const SteadyTime now = clock->SteadyNow();
    EXPECT_TRUE(clock->SleepUntil(now));
    EXPECT_TRUE(clock->SleepUntil(now - 1h));
    EXPECT_TRUE(clock->SleepUntil(SteadyTime::min()));
    EXPECT_FALSE(clock->SleepUntil(now - 1h, stopped.get_token())) << "a stopped token wins";
    EXPECT_FALSE(clock->SleepUntil(SteadyTime::max(), stopped.get_token()));
  }
  std::stop_source src;
  // The stop may arrive before the sleep begins or during it. Both paths return false, so the test
  // does not depend on which thread is quicker.
  std::jthread stopper([&] { src.request_stop(); });
  EXPECT_FALSE(Clock::Real().SleepUntil(SteadyTime::max(), src.get_token()));
  const SteadyTime due = Clock::Real().SteadyNow() + 1ms;
  EXPECT_TRUE(Clock::Real().SleepUntil(due));
  EXPECT_GE(Clock::Real().SteadyNow(), due);
}

TEST(FakeClockTest, SleepersAndTimersFromManyThreads) {
  FakeClock clock;
  constexpr int kThreads = 8;
  std::atomic<int> woke{0};
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      clock.AfterFunc(std::chrono::milliseconds(i), [&] { ++fired; });
      if (clock.Sleep(std::chrono::milliseconds(10 + i))) ++woke;
    });
  }
  // Each thread leaves one timer and one sleep behind, 16 waiters for 8 threads. Time stands still
  // until all are registered, so the sleeps end at 10 to 17ms and the timers at 0 to 7ms, well
  // inside the 100ms step.
  clock.BlockUntilWaiters(2 * kThreads);
  clock.Advance(100ms);
  for (auto& t : threads) t.join();
  EXPECT_EQ(fired, kThreads);
  EXPECT_EQ(woke, kThreads);
}

TEST(IsSetTest, OnlyTheZeroTimePointIsUnset) {
  EXPECT_FALSE(IsSet(SteadyTime{}));
  EXPECT_TRUE(IsSet(SteadyTime{} + 1ns));
  EXPECT_TRUE(IsSet(SteadyTime{} - 1ns));
  EXPECT_TRUE(IsSet(FakeClock().SteadyNow()));
}

// Only sums that leave the range are clamped. One hour above the epoch plus Duration::max() would
// overflow and becomes SteadyTime::max(), while one hour below it plus the same duration still
// fits and must come out exact. The minimum mirrors this.
TEST(DeadlineAfterTest, HoldsAtTheEndsOfTheRange) {
  const SteadyTime above = SteadyTime{} + 1h;
  const SteadyTime below = SteadyTime{} - 1h;
  struct Case {
    SteadyTime t;
    Duration d;
    SteadyTime want;
  } cases[] = {
      {above, 5s, above + 5s},
      {above, -5s, above - 5s},
      {above, Duration::zero(), above},
      {above, Duration::max(), SteadyTime::max()},
      {below, Duration::max(), below + Duration::max()},
      {below, Duration::min(), SteadyTime::min()},
      {above, Duration::min(), above + Duration::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeadlineAfter(c.t, c.d), c.want) << c.t.time_since_epoch().count() << " + " << c.d.count();
  }
}

TEST(FakeClockTest, ForeverTimeoutsNeverFire) {
  FakeClock clock;
  bool fired = false;
  // The deadline is held at SteadyTime::max(). Had the sum wrapped round, it would lie in the past
  // and the first Advance would fire it.
  auto t = clock.AfterFunc(Duration::max(), [&] { fired = true; });
  clock.Advance(24h * 365 * 100);
  EXPECT_FALSE(fired);
  EXPECT_TRUE(t->Stop());
}

// Every arming (AfterFunc, or a Reset) ends exactly one way: the callback
// runs, a Stop returns true, or a later Reset returns true. Racing Stop and
// Reset against the firing thread must keep that count.
template <typename Fire>
void checkTimerAccounting(Clock& clock, Fire fire) {
  constexpr int kTimers = 200;
  constexpr int kOpsPerThread = 50;
  std::atomic<int> runs{0};
  std::atomic<int> arms{0};
  std::atomic<int> stopsTrue{0};
  std::atomic<int> resetsTrue{0};
  std::vector<TimerHandle> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(clock.AfterFunc(std::chrono::microseconds(i % 7), [&] { ++runs; }));
    ++arms;
  }
  std::atomic<bool> done{false};
  // On the fake clock this loop is what makes time move and runs the callbacks; on the real clock
  // it only yields, since the timer thread does the firing.
  std::thread firer([&] {
    while (!done) fire();
  });
  std::vector<std::thread> racers;
  for (int r = 0; r < 4; ++r) {
    racers.emplace_back([&, r] {
      for (int op = 0; op < kOpsPerThread; ++op) {
        // The threads' index sequences overlap, so different threads hit the same timer: r=0,
        // op=33 gives 231 % 200 = 31, and r=1, op=0 gives 31 as well.
        TimerHandle& t = timers[(r * 31 + op * 7) % kTimers];
        if ((op + r) % 2 == 0) {
          if (t->Stop()) ++stopsTrue;
        } else {
          // A Reset starts a new arming whatever it returns. When it returns true it also closes
          // the previous one, so such a call adds to both sides of the sum.
          ++arms;
          if (t->Reset(std::chrono::microseconds(op % 5))) ++resetsTrue;
        }
      }
    });
  }
  for (auto& t : racers) t.join();
  // Drain: whatever is still pending either fires or is stopped now.
  for (auto& t : timers) {
    // The racers are joined, so nothing arms a timer any more. A false here means that the last
    // arming was stopped earlier or already taken for firing.
    if (t->Stop()) ++stopsTrue;
  }
  done = true;
  firer.join();
  // A callback that was already taken off the queue may still be running.
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  // A timer stops being pending before its callback runs, so Stop can return false while runs has
  // yet to rise. The time limit turns a lost arming into a failed comparison instead of an endless
  // loop.
  while (runs + stopsTrue + resetsTrue < arms && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(runs + stopsTrue + resetsTrue, arms);
}

TEST(FakeClockTest, StopAndResetRacingAdvanceLoseNoArming) {
  FakeClock clock;
  checkTimerAccounting(clock, [&] { clock.Advance(std::chrono::microseconds(1)); });
}

TEST(RealClockTest, StopAndResetRacingTheTimerThreadLoseNoArming) {
  checkTimerAccounting(Clock::Real(), [] { std::this_thread::yield(); });
}

TEST(FakeClockTest, StopFromAnotherThreadDuringAdvance) {
  FakeClock clock;
  std::atomic<int> fired{0};
  std::mutex mu;
  std::condition_variable cv;
  bool inFirst = false;
  bool release = false;
  auto first = clock.AfterFunc(1s, [&] {
    std::unique_lock lock(mu);
    inFirst = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto second = clock.AfterFunc(2s, [&] { ++fired; });
  // The first callback blocks until released, and Advance blocks with it, so it needs a thread of
  // its own.
  std::thread advancer([&] { clock.Advance(5s); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inFirst; });
  }
  // Advance runs the first callback without the clock lock, so another
  // thread can still stop the second timer, and a running timer cannot be.
  EXPECT_FALSE(first->Stop());
  // The second timer lies inside the window, at 2s of 5s, yet is still queued. Advance looks at
  // the queue again after the first callback and finds it empty.
  EXPECT_TRUE(second->Stop());
  {
    // This lock must be released before the join, because the callback needs the mutex again to
    // leave its wait.
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  advancer.join();
  EXPECT_EQ(fired, 0);
}

// The real clock: short waits only, and only to check that the wiring works.
TEST(RealClockTest, AfterFuncFiresOnTheTimerThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  auto t2 = Clock::Real().AfterFunc(20ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(2);
    cv.notify_all();
  });
  auto t1 = Clock::Real().AfterFunc(1ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(1);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The predicate is tested before waiting, so callbacks that ran before this thread took the
  // mutex are not missed.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(t1->Stop());
}

TEST(RealClockTest, AfterFuncAtFiresAtTheDeadlineOrAtOnceWhenItPassed) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  const SteadyTime start = Clock::Real().SteadyNow();
  // The passed one first: it fires at once, so even a test thread held up
  // past the later deadline before arming the second sees them in order.
  auto t1 = Clock::Real().AfterFuncAt(start - 1s, [&] {
    std::lock_guard lock(mu);
    order.push_back(1);
    cv.notify_all();
  });
  auto t2 = Clock::Real().AfterFuncAt(start + 20ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(2);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(Clock::Real().SteadyNow() - start, 20ms);
}

TEST(RealClockTest, StopPreventsTheCall) {
  std::atomic<bool> fired{false};
  auto t = Clock::Real().AfterFunc(1h, [&] { fired = true; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  // The timer was stopped, so Reset reports false but still arms it, which the true from the next
  // Stop confirms.
  EXPECT_FALSE(t->Reset(1h));
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(fired);
}

// At -Og, g++ 12 takes std::stop_source's constructor, which hands the object
// it is making to a member by a reference it never reads, for a read of
// uninitialized memory.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(RealClockTest, SleepIsCutShortByStopToken) {
  std::stop_source src;
  std::jthread stopper([&] { src.request_stop(); });
  EXPECT_FALSE(Clock::Real().Sleep(1h, src.get_token()));
  const SteadyTime start = Clock::Real().SteadyNow();
  EXPECT_TRUE(Clock::Real().Sleep(1ms));
  EXPECT_GE(Clock::Real().SteadyNow() - start, 1ms);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(RealClockTest, ForeverTimerCanBeStopped) {
  auto t = Clock::Real().AfterFunc(Duration::max(), [] {});
  EXPECT_TRUE(t->Stop());
}

TEST(RealClockTest, ResetMovesThePendingDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto t = Clock::Real().AfterFunc(1h, [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  // The original deadline is an hour off, so only the moved one can fire within the 10s wait.
  EXPECT_TRUE(t->Reset(1ms));
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; }));
}

TEST(RealClockExitTest, PendingTimerDoesNotHoldUpExit) {
  // The threadsafe style starts the test binary afresh for the child instead of carrying on from a
  // bare fork, which would copy a process whose timer thread may be running without that thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit destroys the static joiner, which sets the stop flag and wakes the timer thread. Its loop
  // then ends without waiting for the hour to pass, and the join returns.
  EXPECT_EXIT(
      {
        Clock::Real().AfterFunc(1h, [] {});
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RealClockExitTest, CallbackMayEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Here exit runs on the timer thread, so the shutdown must detach that thread instead of joining
  // it from itself. The main thread's long sleep keeps the process alive until the callback ends
  // it with code 3.
  EXPECT_EXIT(
      {
        Clock::Real().AfterFunc(0s, [] { std::exit(3); });
        Clock::Real().Sleep(1h);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace base
