#include "base/threadset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "base/threadset_testing.h"

namespace base {
namespace {

// Counts the threads that have gone all the way out, past their
// thread-local destructors.
std::atomic<int> gExited{0};
struct exitCounter {
  void arm() {}
  ~exitCounter() { ++gExited; }
};
thread_local exitCounter tExit;

// A gate that tasks wait at until it opens.
struct gate {
  void pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// Short tasks started one after another, from the set's own tasks too, each
// ending while the next starts: every one runs, and once JoinAll returns
// every thread has gone (a detached thread could still be on its way out).
TEST(ThreadSetTest, EveryTaskRunsAndJoinAllWaitsForTheThreadsToGo) {
  constexpr int kChains = 4;
  constexpr int kDepth = 50;
  gExited = 0;
  std::atomic<int> ran{0};
  WaitGroup all;
  all.Add(kChains * kDepth);
  ThreadSet set;
  std::function<void(int)> step = [&](int left) {
    tExit.arm();  // the thread's own counter, destroyed as it exits
    ++ran;
    if (left > 1) set.Start([&step, left] { step(left - 1); });
    all.Done();
  };
  for (int i = 0; i < kChains; ++i) set.Start([&] { step(kDepth); });
  all.Wait();
  set.JoinAll();
  EXPECT_EQ(ran, kChains * kDepth);
  EXPECT_EQ(gExited, kChains * kDepth);
}

// JoinEnded joins the ended threads and leaves a running one alone.
TEST(ThreadSetTest, JoinEndedLeavesRunningTasksRunning) {
  gExited = 0;
  gate held;
  WaitGroup quick;
  ThreadSet set;
  set.Start([&] {
    tExit.arm();
    held.pass();
  });
  quick.Add();
  set.Start([&] {
    tExit.arm();
    quick.Done();
  });
  quick.Wait();
  // The quick task has ended once its thread marks it so; JoinEnded joins
  // it then, and never waits for the held one.
  while (gExited.load() < 1) {
    set.JoinEnded();
    std::this_thread::yield();
  }
  EXPECT_EQ(gExited, 1);
  held.release();
  set.JoinAll();
  EXPECT_EQ(gExited, 2);
}

// The set's last owner lets it go on one of the set's own threads: that
// thread cannot join itself and ends by itself, its task done.
TEST(ThreadSetTest, ASetLetGoOnItsOwnThreadLetsThatThreadEnd) {
  auto set = std::make_shared<ThreadSet>();
  std::weak_ptr<ThreadSet> weak = set;
  // Held by the task too: its thread still leaves them after the test goes.
  auto ownerGone = std::make_shared<gate>();
  auto done = std::make_shared<WaitGroup>();
  done->Add();
  set->Start([held = set, ownerGone, done]() mutable {
    ownerGone->pass();
    held.reset();  // the last owner: the set goes here
    done->Done();
  });
  set.reset();
  ownerGone->release();
  done->Wait();
  EXPECT_TRUE(weak.expired());
}

// A task whose thread the system cannot make (no thread left to give) never
// runs, and its count is taken back: whoever waits for the group is not left
// waiting for it. The failure is logged; plain Start throws it. The next
// thread is made as ever.
TEST(ThreadSetTest, ATaskWithoutAThreadIsNotCounted) {
  ThreadSet set;
  WaitGroup wg;
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  {
    base::log::Capture logs;
    testing::FailThreadStarts(1);
    EXPECT_FALSE(set.Start([&ran, held] { ++ran; }, wg));
    auto rec = logs.Find("a task could not start: no thread for it");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, base::log::Level::kError);
  }
  wg.Wait();  // returns: nothing is counted
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(held.use_count(), 1) << "the task is gone with what it holds";

  testing::FailThreadStarts(1);
  EXPECT_THROW(set.Start([&ran] { ++ran; }), std::system_error);
  EXPECT_EQ(ran, 0);

  EXPECT_TRUE(set.Start([&ran] { ++ran; }, wg));
  wg.Wait();
  EXPECT_EQ(ran, 1);
}

// A thread of its own (StartThread, which its owner joins) is made as the
// set's are: a start that the system refuses throws, once the test's
// `first` has run on the starting thread; the starts around it are made.
TEST(ThreadSetTest, AThreadOfItsOwnIsRefusedAsTheSetsAre) {
  std::atomic<int> ran{0};
  std::thread::id firstOn;
  testing::FailThreadStarts(1, 1, [&] { firstOn = std::this_thread::get_id(); });
  std::jthread made = StartThread([&] { ++ran; });
  EXPECT_THROW((void)StartThread([&] { ++ran; }), std::system_error);
  EXPECT_EQ(firstOn, std::this_thread::get_id());
  made.join();
  EXPECT_EQ(ran, 1);
  std::jthread again = StartThread([&](std::stop_token st) { ran += st.stop_possible() ? 1 : 0; });
  again.join();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace base
