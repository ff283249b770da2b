#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, TrySendRefusesWhenFullOrClosed) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));  // closed
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Len(), 2u);
}

TEST(ChanTest, CloseDrainsQueuedValuesThenReportsClosed) {
  Chan<std::string> ch(4);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  ch.Close();
  ch.Close();  // harmless
  EXPECT_TRUE(ch.Closed());
  EXPECT_TRUE(ch.Ready());
  std::string v;
  EXPECT_EQ(ch.Recv(v), RecvStatus::kOk);
  EXPECT_EQ(v, "a");
  FakeClock clock;
  EXPECT_EQ(ch.RecvFor(v, clock, 1s), RecvStatus::kOk);
  EXPECT_EQ(v, "b");
  EXPECT_EQ(ch.Recv(v), RecvStatus::kClosed);
  EXPECT_EQ(ch.RecvFor(v, clock, 1s), RecvStatus::kClosed);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(clock.Waiters(), 0);  // no deadline left behind
}

TEST(ChanTest, CloseWakesBlockedReceiver) {
  Chan<int> ch(1);
  std::atomic<int> status{-1};
  std::thread r([&] {
    int v;
    status = static_cast<int>(ch.Recv(v));
  });
  ch.Close();
  r.join();
  EXPECT_EQ(status, static_cast<int>(RecvStatus::kClosed));
}

TEST(ChanTest, RecvStopsOnStopToken) {
  Chan<int> ch(1);
  std::atomic<int> status{-1};
  std::jthread r([&](std::stop_token st) {
    int v;
    status = static_cast<int>(ch.Recv(v, st));
  });
  r.request_stop();
  r.join();
  EXPECT_EQ(status, static_cast<int>(RecvStatus::kStopped));
}

TEST(ChanTest, SendWaitsForRoom) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<bool> sent{false};
  std::thread s([&] { sent = ch.Send(2); });
  int v = 0;
  EXPECT_EQ(ch.Recv(v), RecvStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.Recv(v), RecvStatus::kOk);
  EXPECT_EQ(v, 2);
  s.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, SendGivesUpOnCloseOrStop) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<int> closedResult{-1};
  std::thread s1([&] { closedResult = ch.Send(2) ? 1 : 0; });
  ch.Close();
  s1.join();
  EXPECT_EQ(closedResult, 0);

  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  std::atomic<int> stoppedResult{-1};
  std::jthread s2([&](std::stop_token st) { stoppedResult = full.Send(2, st) ? 1 : 0; });
  s2.request_stop();
  s2.join();
  EXPECT_EQ(stoppedResult, 0);
  EXPECT_EQ(full.Len(), 1u);
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(7)));
  std::unique_ptr<int> out;
  ASSERT_EQ(ch.Recv(out), RecvStatus::kOk);
  EXPECT_EQ(*out, 7);
}

TEST(ChanTest, RecvForTimesOutExactlyAtTheDeadline) {
  FakeClock clock;
  Chan<int> ch(1);
  std::atomic<int> status{-1};
  std::thread r([&] {
    int v;
    status = static_cast<int>(ch.RecvFor(v, clock, 100ms));
  });
  clock.BlockUntilWaiters(1);  // the receiver's deadline is armed
  clock.Advance(99ms);
  EXPECT_EQ(clock.Waiters(), 1);  // the deadline has not passed
  EXPECT_EQ(status, -1);
  clock.Advance(1ms);
  r.join();
  EXPECT_EQ(status, static_cast<int>(RecvStatus::kTimeout));
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(ChanTest, RecvForTakesValueBeforeDeadlineAndDisarms) {
  FakeClock clock;
  Chan<int> ch(1);
  std::atomic<int> status{-1};
  std::atomic<int> got{0};
  std::thread r([&] {
    int v = 0;
    status = static_cast<int>(ch.RecvFor(v, clock, 100ms));
    got = v;
  });
  clock.BlockUntilWaiters(1);
  clock.Advance(50ms);
  ASSERT_TRUE(ch.TrySend(42));
  r.join();
  EXPECT_EQ(status, static_cast<int>(RecvStatus::kOk));
  EXPECT_EQ(got, 42);
  EXPECT_EQ(clock.Waiters(), 0);  // deadline stopped
}

TEST(ChanTest, RecvForWithoutTimeLeftDoesNotWait) {
  FakeClock clock;
  Chan<int> ch(1);
  int v = 0;
  EXPECT_EQ(ch.RecvFor(v, clock, 0s), RecvStatus::kTimeout);
  ASSERT_TRUE(ch.TrySend(5));
  EXPECT_EQ(ch.RecvFor(v, clock, -1s), RecvStatus::kOk);
  EXPECT_EQ(v, 5);
}

TEST(ChanTest, ManyProducersManyConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 2000;
  Chan<int> ch(8);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      int v;
      while (ch.Recv(v) == RecvStatus::kOk) ++seen[v];
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
}

TEST(WaitAnyTest, ReturnsIndexOfReadyChannel) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  std::thread s([&] { b.TrySend("x"); });
  EXPECT_EQ(WaitAny({&a, &b}), 1);
  s.join();
  EXPECT_EQ(b.TryRecv(), "x");

  a.Close();  // a closed channel counts as ready
  EXPECT_EQ(WaitAny({&a, &b}), 0);
}

TEST(WaitAnyTest, StopAndTimeout) {
  Chan<int> a(1);
  Chan<int> b(1);
  std::stop_source src;
  std::thread stopper([&] { src.request_stop(); });
  EXPECT_EQ(WaitAny({&a, &b}, src.get_token()), -1);
  stopper.join();

  FakeClock clock;
  std::atomic<int> got{-2};
  std::thread w([&] { got = WaitAny({&a, &b}, {}, &clock, 10s); });
  clock.BlockUntilWaiters(1);
  clock.Advance(9s);
  EXPECT_EQ(got, -2);
  clock.Advance(1s);
  w.join();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(ChanTest, ZeroCapacityStillCarriesOneValue) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.TryRecv(), 1);
}

TEST(ChanTest, RecvForStoppedBeforeDeadline) {
  FakeClock clock;
  Chan<int> ch(1);
  std::atomic<int> status{-1};
  std::jthread r([&](std::stop_token st) {
    int v;
    status = static_cast<int>(ch.RecvFor(v, clock, 1h, st));
  });
  clock.BlockUntilWaiters(1);
  r.request_stop();
  r.join();
  EXPECT_EQ(status, static_cast<int>(RecvStatus::kStopped));
  EXPECT_EQ(clock.Waiters(), 0);
  clock.Advance(2h);  // the stopped deadline fires nothing into a gone waiter
}

// Deadlines on the real clock that pass while values arrive: every value
// sent is received exactly once, and no deadline outlives its RecvFor.
TEST(ChanTest, RealClockDeadlinesRacingSends) {
  constexpr int kValues = 500;
  Chan<int> ch(4);
  std::thread producer([&] {
    for (int i = 0; i < kValues; ++i) {
      ASSERT_TRUE(ch.Send(i));
      if (i % 16 == 0) std::this_thread::yield();
    }
    ch.Close();
  });
  int next = 0;
  for (;;) {
    int v = -1;
    RecvStatus st = ch.RecvFor(v, Clock::Real(), std::chrono::microseconds(next % 3));
    if (st == RecvStatus::kClosed) break;
    if (st == RecvStatus::kTimeout) continue;
    ASSERT_EQ(st, RecvStatus::kOk);
    ASSERT_EQ(v, next);
    ++next;
  }
  producer.join();
  EXPECT_EQ(next, kValues);
}

TEST(SignalTest, NotificationIsConsumedAndTimesOutOnTheClock) {
  FakeClock clock;
  Signal s;
  s.Notify();
  s.Notify();  // notifications do not count up
  EXPECT_EQ(s.Wait({}, &clock, clock.SteadyNow() + 1s), RecvStatus::kOk);

  std::atomic<int> status{-1};
  const SteadyTime until = clock.SteadyNow() + 1s;
  std::thread w([&] { status = static_cast<int>(s.Wait({}, &clock, until)); });
  clock.BlockUntilWaiters(1);
  clock.Advance(999ms);
  EXPECT_EQ(status, -1);
  clock.Advance(1ms);
  w.join();
  EXPECT_EQ(status, static_cast<int>(RecvStatus::kTimeout));

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(s.Wait(stopped.get_token(), &clock, std::nullopt), RecvStatus::kStopped);
}

TEST(SignalTest, OnTheRealClockEndsAtTheDeadlineOnANotificationOrAStop) {
  Signal s;
  const SteadyTime until = std::chrono::steady_clock::now() + 20ms;
  EXPECT_EQ(s.Wait({}, nullptr, until), RecvStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now(), until);
  EXPECT_EQ(s.Wait({}, &Clock::Real(), until), RecvStatus::kTimeout) << "a passed deadline does not wait";

  std::atomic<int> status{-1};
  std::thread w([&] { status = static_cast<int>(s.Wait({}, &Clock::Real(), SteadyTime::max())); });
  s.Notify();
  w.join();
  EXPECT_EQ(status, static_cast<int>(RecvStatus::kOk));

  std::stop_source stop;
  std::thread v([&] {
    status = static_cast<int>(s.Wait(stop.get_token(), &Clock::Real(), std::chrono::steady_clock::now() + 1h));
  });
  stop.request_stop();
  v.join();
  EXPECT_EQ(status, static_cast<int>(RecvStatus::kStopped));
}

// A deadline taken before the clock moved on ends the wait when the clock
// reaches it, however far the clock moved before the wait began: a task
// that computes its next deadline and then waits must not wait longer for
// having been slow in between.
TEST(WaitAnyUntilTest, EndsAtTheDeadlineGivenNotLater) {
  FakeClock clock;
  Chan<int> a(1);
  const SteadyTime until = clock.SteadyNow() + 1s;
  clock.Advance(600ms);  // the clock moves between the reading and the wait
  std::atomic<int> got{-2};
  std::thread w([&] { got = WaitAnyUntil({&a}, {}, &clock, until); });
  clock.BlockUntilWaiters(1);
  clock.Advance(399ms);
  EXPECT_EQ(got, -2);
  clock.Advance(1ms);
  w.join();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(clock.Waiters(), 0);
}

// A test that waits for a task to reach its next timed wait counts the
// clock's waiters: a wait that a value has ended must not count while its
// thread has yet to run, or the test moves the clock before the task waits
// again.
TEST(WaitAnyUntilTest, AWaitEndedByAValueStopsCountingAtOnce) {
  FakeClock clock;
  Chan<int> a(1);
  std::atomic<int> got{-2};
  std::thread w([&] { got = WaitAnyUntil({&a}, {}, &clock, clock.SteadyNow() + 1s); });
  clock.BlockUntilWaiters(1);
  ASSERT_TRUE(a.TrySend(1));
  EXPECT_EQ(clock.Waiters(), 0);
  w.join();
  EXPECT_EQ(got, 0);
}

TEST(WaitAnyUntilTest, PassedDeadlineReturnsAtOnceUnlessAChannelIsReady) {
  FakeClock clock;
  Chan<int> a(1), b(1);
  const SteadyTime past = clock.SteadyNow();
  clock.Advance(1s);
  EXPECT_EQ(WaitAnyUntil({&a, &b}, {}, &clock, past), -1);
  ASSERT_TRUE(b.TrySend(7));
  EXPECT_EQ(WaitAnyUntil({&a, &b}, {}, &clock, past), 1);  // a value beats a passed deadline
  EXPECT_EQ(clock.Waiters(), 0);
}

// The clock can move past the deadline after the waiter looked and before
// its timer is armed; a fake clock fires such a timer only at its next move,
// so the wait itself sees that the deadline has passed.
TEST(WaitAnyUntilTest, ADeadlinePassedBeforeTheTimerIsArmedEndsTheWait) {
  FakeClock clock;
  Signal signal;
  const SteadyTime past = clock.SteadyNow();
  clock.Advance(1ms);
  EXPECT_EQ(signal.Wait({}, &clock, past), RecvStatus::kTimeout);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(WaitAnyTest, ServesSeveralProducersUntilAllClose) {
  constexpr int kPerChan = 300;
  Chan<int> a(2);
  Chan<int> b(2);
  Chan<int> c(2);
  Chan<int>* chans[] = {&a, &b, &c};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerChan; ++i) ASSERT_TRUE(chans[p]->Send(i));
      chans[p]->Close();
    });
  }
  int received[3] = {0, 0, 0};
  bool open[3] = {true, true, true};
  while (open[0] || open[1] || open[2]) {
    // Closed channels stay ready, so only open ones are listened to.
    std::vector<int> idx;
    for (int p = 0; p < 3; ++p) {
      if (open[p]) idx.push_back(p);
    }
    int i;
    if (idx.size() == 3) {
      i = WaitAny({&a, &b, &c});
    } else if (idx.size() == 2) {
      i = idx[WaitAny({chans[idx[0]], chans[idx[1]]})];
    } else {
      i = idx[WaitAny({chans[idx[0]]})];
    }
    ASSERT_GE(i, 0);
    int v;
    if (chans[i]->Recv(v) == RecvStatus::kClosed) {
      open[i] = false;
      continue;
    }
    ASSERT_EQ(v, received[i]);  // each channel keeps its order
    ++received[i];
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received[0], kPerChan);
  EXPECT_EQ(received[1], kPerChan);
  EXPECT_EQ(received[2], kPerChan);
}

TEST(WaitAnyTest, KeepsWaitingWhenAnotherReceiverTookTheValue) {
  FakeClock clock;
  Chan<int> a(1);
  std::atomic<int> got{-2};
  std::thread w([&] { got = WaitAny({&a}, {}, &clock, 10s); });
  clock.BlockUntilWaiters(1);
  // Queue and take a value behind the waiter's back: whether or not it saw
  // the channel ready in between, it is either done (index 0) or, having
  // found nothing, still waiting on the same deadline.
  ASSERT_TRUE(a.TrySend(1));
  ASSERT_EQ(a.TryRecv(), 1);
  clock.Advance(10s);
  w.join();
  EXPECT_TRUE(got == 0 || got == -1) << got;
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(WaitAnyTest, NoLeftoverWaitersAfterReturn) {
  Chan<int> a(1);
  Chan<int> b(1);
  ASSERT_TRUE(b.TrySend(1));
  EXPECT_EQ(WaitAny({&a, &b}), 1);
  // WaitAny's signal is gone; sending must not touch it.
  ASSERT_TRUE(a.TrySend(2));
  a.Close();
  b.Close();
}

}  // namespace
}  // namespace base
