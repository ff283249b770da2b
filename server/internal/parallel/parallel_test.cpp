#include "server/internal/parallel/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  struct Case {
    int numCPU, want;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}, {16, 8}, {64, 8}};
  for (const auto& c : cases) EXPECT_EQ(Workers(c.numCPU), c.want) << "numCPU " << c.numCPU;
}

TEST(RowWorkersTest, Table) {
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
    for (int i = lo; i < hi; ++i) ++hits[i];
  });
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 5000);
}

TEST(AvailableTest, FollowsProcessorCount) {
  EXPECT_EQ(Available(), Workers(static_cast<int>(std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace kavrin::parallel
