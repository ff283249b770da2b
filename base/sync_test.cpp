/*
 * Checks that WaitGroup releases its waiters at zero and aborts below it, and that Once runs its
 * function a single time across threads.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(WaitGroupTest, WaitReturnsAfterEveryTaskIsDone) {
  constexpr int kTasks = 32;
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  // Counted before any thread exists: were each task to add itself, Wait could see zero and return
  // too early.
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished, kTasks);
  for (auto& t : threads) t.join();
}

TEST(WaitGroupTest, WaitOnEmptyGroupReturnsAtOnce) {
  WaitGroup wg;
  wg.Wait();
  // A group that has been waited on can be counted up again.
  wg.Add(2);
  wg.Done();
  wg.Done();
  wg.Wait();
}

TEST(WaitGroupTest, ManyWaitersAllWake) {
  WaitGroup wg;
  wg.Add();
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      wg.Wait();
      ++woke;
    });
  }
  wg.Done();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 8);
}

TEST(WaitGroupTest, NegativeCounterAborts) {
  // This style runs the test binary afresh for the child, which suits a program that has used
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative");
}

TEST(OnceTest, RunsExactlyOnceAcrossThreads) {
  Once once;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { once.Do([&] { ++runs; }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
