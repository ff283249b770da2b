#include "server/internal/parallel/parallel.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>

#include <bit>
#else
#include <sched.h>
#endif

namespace kavrin::parallel {
namespace {

// The processor count cannot change meaningfully while we run; reading it
// once keeps every loop's worker count stable.
const int numCPUAtStart = ProcessorsAllowed();

}  // namespace

int ProcessorsAllowed() {
  int n = 0;
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0) n = std::popcount(process);
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(n, 1);
}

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
  const int bands = static_cast<int>((static_cast<long long>(n) + band - 1) / band);
  Shared().Run(bands, workers, [&](int, int k) {
    const long long lo = static_cast<long long>(k) * band;
    fn(static_cast<int>(lo), static_cast<int>(std::min<long long>(lo + band, n)));
  });
}

void Rows(int n, const std::function<void(int lo, int hi)>& fn) { rowsOn(n, numCPUAtStart, fn); }

// One Run call. Shared with the helpers that join it, so that one coming late,
// after the caller returned, still finds the counter (and then no piece).
struct Pool::job {
  job(const std::function<void(int, int)>& f, int n) : fn(f), count(n) {}

  // Runs pieces until the counter passes the end. fn is reached only for a
  // piece not yet done, so the caller is still waiting in Run.
  void drain(int worker) {
    for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      fn(worker, k);
      std::lock_guard lock(mu);
      if (++done == count) finished.notify_all();
    }
  }

  // Until every piece has run.
  void wait() {
    std::unique_lock lock(mu);
    finished.wait(lock, [&] { return done == count; });
  }

  const std::function<void(int, int)>& fn;
  const int count;
  std::atomic<int> next{0};
  std::atomic<int> worker{1};  // numbers handed to joining helpers
  // A mutex and condition variable rather than an atomic wait: libstdc++ 12's
  // atomic wait can lose the last notification where it has no futex (Windows).
  std::mutex mu;
  std::condition_variable finished;
  int done = 0;  // guarded by mu
};

Pool::Pool(int maxHelpers) : maxHelpers_(std::max(maxHelpers, 0)) {}

Pool::~Pool() {
  for (auto& t : threads_) t.request_stop();
  threads_.clear();
}

int Pool::Helpers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void Pool::Run(int count, int workers, const std::function<void(int worker, int k)>& fn) {
  const int helpers = std::min({workers, count, maxHelpers_ + 1}) - 1;
  if (helpers < 1) {
    for (int k = 0; k < count; ++k) fn(0, k);
    return;
  }
  auto j = std::make_shared<job>(fn, count);
  {
    std::lock_guard lock(mu_);
    while (static_cast<int>(threads_.size()) < helpers)
      threads_.emplace_back([this](std::stop_token st) { help(st); });
    for (int i = 0; i < helpers; ++i) queue_.push_back(j);
  }
  if (helpers == 1) {
    wake_.notify_one();
  } else {
    wake_.notify_all();
  }
  j->drain(0);
  j->wait();
  // Entries no helper took would only wake one for nothing.
  std::lock_guard lock(mu_);
  std::erase(queue_, j);
}

void Pool::help(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!wake_.wait(lock, st, [&] { return !queue_.empty(); })) return;
    std::shared_ptr<job> j = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    j->drain(j->worker.fetch_add(1, std::memory_order_relaxed));
    j.reset();
    lock.lock();
  }
}

Pool& Shared() {
  static Pool* pool = new Pool(MaxWorkers - 1);
  return *pool;
}

}  // namespace kavrin::parallel
