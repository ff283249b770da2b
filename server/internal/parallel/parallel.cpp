#include "server/internal/parallel/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kavrin::parallel {
namespace {

// The processor count cannot change meaningfully while we run; reading it
// once keeps every loop's worker count stable.
const int numCPUAtStart = static_cast<int>(std::thread::hardware_concurrency());

}  // namespace

int Workers(int numCPU) { return std::clamp(numCPU / 2, 1, MaxWorkers); }

int RowWorkers(int n, int numCPU) {
  int w = Workers(numCPU);
  w = std::min(w, n / minRowsPerWorker);
  return std::max(w, 1);
}

int Available() { return Workers(numCPUAtStart); }

int rowBand(int n, int workers) {
  const long long bands = static_cast<long long>(workers) * bandsPerWorker;
  return static_cast<int>(std::max<long long>((n + bands - 1) / bands, 1));
}

void rowsOn(int n, int numCPU, const std::function<void(int lo, int hi)>& fn) {
  const int workers = RowWorkers(n, numCPU);
  if (workers <= 1) {
    fn(0, n);
    return;
  }
  const int band = rowBand(n, workers);
  // Workers pull band numbers from one counter until the rows run out, so a
  // slow band does not hold up the others.
  std::atomic<long long> next{0};
  auto work = [&] {
    for (;;) {
      const long long lo = next.fetch_add(1, std::memory_order_relaxed) * band;
      if (lo >= n) return;
      fn(static_cast<int>(lo), static_cast<int>(std::min<long long>(lo + band, n)));
    }
  };
  // The caller would only wait, so it takes the first worker's share itself:
  // one thread fewer to start per loop.
  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  for (int i = 1; i < workers; ++i) pool.emplace_back(work);
  work();
  // jthread joins on destruction: Rows returns only after every band ran.
}

void Rows(int n, const std::function<void(int lo, int hi)>& fn) { rowsOn(n, numCPUAtStart, fn); }

}  // namespace kavrin::parallel
