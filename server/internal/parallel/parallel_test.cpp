/*
 * Checks the row banding and the helper pool by recording which thread ran which range or piece,
 * then inspecting the record after the call has returned. The expected numbers follow from
 * MaxWorkers 8, minRowsPerWorker 64 and bandsPerWorker 4, so changing one of those means reworking
 * the tables. Scheduling decides how many helpers really join a call, so the multi-threaded tests
 * bound the number of participating threads instead of fixing it.
 */
#include "server/internal/parallel/parallel.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace kavrin::parallel {
namespace {

struct Band {
  int lo, hi;
  std::thread::id thread;
};

// Bands finish in no fixed order, so they are sorted by lo to let callers check the tiling.
// Reading the vector after rowsOn needs no lock, because by then every band has run.
std::vector<Band> recordBands(int n, int numCPU) {
  std::mutex mu;
  std::vector<Band> bands;
  rowsOn(n, numCPU, [&](int lo, int hi) {
    std::lock_guard lock(mu);
    bands.push_back({lo, hi, std::this_thread::get_id()});
  });
  std::sort(bands.begin(), bands.end(), [](const Band& a, const Band& b) { return a.lo < b.lo; });
  return bands;
}

TEST(WorkersTest, Table) {
  // Half the processors, held to 1..8: 3 / 2 gives 1, and 64 / 2 = 32 is cut to 8.
  struct Case {
    int numCPU, want;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}, {16, 8}, {64, 8}};
  for (const auto& c : cases) EXPECT_EQ(Workers(c.numCPU), c.want) << "numCPU " << c.numCPU;
}

TEST(RowWorkersTest, Table) {
  // The smaller limit wins: 135 rows on 8 processors allow 4 workers, but 135 / 64 = 2. A negative
  // n divides to 0 and is lifted to 1.
  struct Case {
    int n, numCPU, want;
  } cases[] = {{0, 16, 1},  {-5, 16, 1}, {100, 16, 1},  {127, 16, 1}, {128, 16, 2}, {128, 2, 1},
               {135, 8, 2}, {540, 8, 4}, {1080, 16, 8}, {1080, 2, 1}, {9, 16, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(RowWorkers(c.n, c.numCPU), c.want) << "n " << c.n << " numCPU " << c.numCPU;
}

TEST(RowsTest, SmallLoopsRunInlineAsOneBand) {
  struct Case {
    int n, numCPU;
  } cases[] = {{100, 16}, {1080, 2}, {0, 16}, {127, 64}};
  for (const auto& c : cases) {
    auto bands = recordBands(c.n, c.numCPU);
    ASSERT_EQ(bands.size(), 1u) << c.n;
    EXPECT_EQ(bands[0].lo, 0);
    EXPECT_EQ(bands[0].hi, c.n);
    EXPECT_EQ(bands[0].thread, std::this_thread::get_id());
  }
}

TEST(RowsTest, LargeLoopIsBandedAcrossWorkers) {
  struct Case {
    // For 1080 rows, 8 workers times 4 gives 32 bands, and 1080 / 32 rounded up is 34 rows. The
    // last band starts at 31 * 34 = 1054 and holds the remaining 26.
    int n, numCPU, workers, band;
  } cases[] = {{1080, 16, 8, 34}, {128, 4, 2, 16}, {1081, 8, 4, 68}};
  for (const auto& c : cases) {
    EXPECT_EQ(rowBand(c.n, RowWorkers(c.n, c.numCPU)), c.band);
    auto bands = recordBands(c.n, c.numCPU);
    std::set<std::thread::id> threads;
    int next = 0;
    for (const auto& b : bands) {
      EXPECT_EQ(b.lo, next) << "bands must tile the rows without gaps or overlap";
      EXPECT_EQ(b.hi, std::min(b.lo + c.band, c.n));
      threads.insert(b.thread);
      next = b.hi;
    }
    EXPECT_EQ(next, c.n);
    EXPECT_EQ(bands.size(), static_cast<size_t>((c.n + c.band - 1) / c.band));
    EXPECT_LE(threads.size(), static_cast<size_t>(c.workers)) << "the caller counts as one worker";
  }
}

TEST(RowsTest, RealMachineCoversEveryRowOnce) {
  std::vector<int> hits(5000);
  Rows(5000, [&](int lo, int hi) {
    // No lock is needed, as bands are disjoint and each element is written by one thread.
    for (int i = lo; i < hi; ++i) ++hits[i];
  });
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 5000);
}

TEST(AvailableTest, FollowsTheProcessorsAllowed) {
  // Available uses the count taken at start-up, so this holds only while the affinity has not
  // changed since.
  EXPECT_EQ(Available(), Workers(ProcessorsAllowed()));
  EXPECT_LE(ProcessorsAllowed(), static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u)));
}

#ifdef __linux__
// A thread held to one processor (as taskset holds a process) is allowed
// that one, not the machine's count; only this test's own thread is held.
TEST(AvailableTest, OneProcessorAllowedCountsOne) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  // Stays 0 when the affinity cannot be set, which makes the test fail instead of passing
  // unnoticed. The join makes the plain int readable here.
  int counted = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) counted = ProcessorsAllowed();
  }).join();
  EXPECT_EQ(counted, 1);
}
#endif

// What one Run call did: how often each piece ran, and on which thread each
// worker number ran.
struct runRecord {
  std::mutex mu;
  std::vector<int> hits;
  std::map<int, std::set<std::thread::id>> threadsOf;
  bool badWorker = false;
};

// Only hits is reset; threadsOf and badWorker build up when a record is reused, so tests that
// inspect them need a fresh record for each call.
void recordRun(Pool& p, int count, int workers, runRecord& r) {
  r.hits.assign(count, 0);
  p.Run(count, workers, [&](int worker, int k) {
    std::lock_guard lock(r.mu);
    ++r.hits[k];
    r.threadsOf[worker].insert(std::this_thread::get_id());
    if (worker < 0 || worker >= std::max(workers, 1)) r.badWorker = true;
  });
}

TEST(PoolTest, EveryPieceRunsOnceOnDistinctWorkers) {
  struct Case {
    int maxHelpers, count, workers;
  } cases[] = {{7, 135, 2}, {7, 135, 8}, {3, 1000, 8}, {7, 1, 8}, {7, 0, 8}, {0, 50, 4}, {7, 50, 1}};
  Pool p(7);
  for (const auto& c : cases) {
    Pool own(c.maxHelpers);
    // The shared pool arrives with helpers left from earlier cases, while the other starts without
    // threads and has the case's own limit.
    for (Pool* pool : {&p, &own}) {
      runRecord r;
      recordRun(*pool, c.count, c.workers, r);
      EXPECT_EQ(std::count(r.hits.begin(), r.hits.end(), 1), c.count) << c.count << " on " << c.workers;
      EXPECT_FALSE(r.badWorker);
      std::set<std::thread::id> all;
      for (const auto& [w, threads] : r.threadsOf) {
        EXPECT_EQ(threads.size(), 1u) << "worker " << w << " ran on several threads at once";
        all.insert(threads.begin(), threads.end());
      }
      EXPECT_EQ(all.size(), r.threadsOf.size()) << "two worker numbers shared one thread";
      // The helpers may take all the pieces before the caller gets one, so worker 0 can be absent.
      if (r.threadsOf.count(0) != 0) {
        EXPECT_EQ(*r.threadsOf[0].begin(), std::this_thread::get_id());
      }
    }
    EXPECT_LE(own.Helpers(), c.maxHelpers);
  }
}

TEST(PoolTest, SmallCallsStartNoHelper) {
  Pool p(7);
  runRecord r;
  recordRun(p, 1, 8, r);
  recordRun(p, 40, 1, r);
  EXPECT_EQ(p.Helpers(), 0);
  // Three workers mean the caller plus min(3, 40, 8) - 1 = 2 helpers. Run starts the threads
  // before it handles any piece, so the count is exact.
  recordRun(p, 40, 3, r);
  EXPECT_EQ(p.Helpers(), 2);
}

TEST(PoolTest, CallerBlocksUntilAllPiecesRanAndKeepsItsLock) {
  Pool p(3);
  std::mutex held;
  std::lock_guard lock(held);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> lockFree{false};
  for (int round = 0; round < 20; ++round) {
    ran = 0;
    p.Run(64, 4, [&](int, int) {
      // The caller already owns this mutex, and try_lock by the owning thread is undefined
      // behaviour, so only helpers try it.
      if (std::this_thread::get_id() != caller && held.try_lock()) {
        lockFree = true;
        held.unlock();
      }
      ran.fetch_add(1);
    });
    ASSERT_EQ(ran.load(), 64);
  }
  EXPECT_FALSE(lockFree.load());
}

TEST(PoolTest, NestedAndConcurrentCallsAllFinish) {
  Pool p(2);  // fewer helpers than the calls ask for: callers do the rest
  std::atomic<int> inner{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // The inner Run goes to the same pool from inside a piece. With both helpers possibly
        // busy, it finishes because each caller drains its own pieces.
        p.Run(6, 4, [&](int, int) { p.Run(10, 3, [&](int, int) { inner.fetch_add(1); }); });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(inner.load(), 4 * 25 * 6 * 10);
  EXPECT_LE(p.Helpers(), 2);
}

TEST(PoolTest, ShutdownJoinsIdleHelpers) {
  for (int i = 0; i < 10; ++i) {
    Pool p(7);
    runRecord r;
    recordRun(p, 100, 8, r);
    EXPECT_EQ(std::count(r.hits.begin(), r.hits.end(), 1), 100);
    EXPECT_EQ(p.Helpers(), 7);
  }  // each destructor stops and joins its helpers
  Pool unused(7);
  EXPECT_EQ(unused.Helpers(), 0);
}

TEST(RowsTest, RowsFromManyThreadsShareThePool) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::vector<int> hits(1080);
        rowsOn(1080, 16, [&](int lo, int hi) {
          for (int y = lo; y < hi; ++y) ++hits[y];
        });
        if (std::count(hits.begin(), hits.end(), 1) != 1080) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The shared pool may already hold helpers from earlier tests, so only the upper bound of 7 can
  // be checked.
  EXPECT_LE(Shared().Helpers(), MaxWorkers - 1);
}

}  // namespace
}  // namespace kavrin::parallel
