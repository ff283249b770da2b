// Package parallel spreads work over rows across a few worker threads. The
// threads are helpers kept in a pool between calls, so that a loop does not
// pay for starting threads; each call still hands out its bands from its own
// counter, takes part itself and returns only when every band has run, so a
// lock the caller holds stays held for the whole loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kavrin::parallel {

inline constexpr int MaxWorkers = 8;         // most worker threads of one loop
inline constexpr int minRowsPerWorker = 64;  // fewest rows that justify a worker
inline constexpr int bandsPerWorker = 4;     // bands per worker, so uneven rows balance out

// Calls fn(lo, hi) for bands of rows that together cover [0, n) exactly once,
// on worker threads (the caller being one of them) when n is large enough, and
// returns when every band has run. fn must be safe to run concurrently on
// disjoint ranges. n <= 0 still calls fn(0, n) once on the calling thread.
void Rows(int n, const std::function<void(int lo, int hi)>& fn);

// numCPU / 2, limited to 1..MaxWorkers.
int Workers(int numCPU);

// Workers(numCPU), lowered to n / minRowsPerWorker when smaller, at least 1.
int RowWorkers(int n, int numCPU);

// Workers of the processors this process may run on, counted at start-up:
// the ones its affinity allows (taskset, a container's CPU set), which can
// be far fewer than the machine has. More workers than that only take turns
// on the same processors, and the loop waits for whichever was put off.
int Available();

// The logical processors the calling thread may run on (its affinity; the
// process's on Windows), or the machine's count when that cannot be read;
// at least 1.
int ProcessorsAllowed();

// Rows as if the machine had numCPU logical processors; Rows is this with the
// count of processors allowed. Exposed so the banding can be checked on any machine.
void rowsOn(int n, int numCPU, const std::function<void(int lo, int hi)>& fn);

// Rows per band for n rows on the given number of workers.
int rowBand(int n, int workers);

// Helper threads that outlive single calls. Run may be called from several
// threads at once and from inside a piece of another Run: a call that finds
// the helpers busy runs more of its pieces itself, so every call finishes
// even when no helper ever comes. Safe for concurrent use.
class Pool {
 public:
  // Starts no thread yet; helpers are started as calls ask for them, at most maxHelpers.
  explicit Pool(int maxHelpers);
  // Stops and joins the helpers. No Run may be in progress.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Calls fn(worker, k) once for every k in [0, count) and returns when all
  // have run. The caller is worker 0 and up to workers - 1 helpers join as
  // workers 1 and up; within one call a worker number is used by one thread
  // only, so it can index per-worker scratch. count < 2 or workers < 2 runs
  // everything on the caller.
  void Run(int count, int workers, const std::function<void(int worker, int k)>& fn);

  // Helper threads started so far.
  int Helpers();

 private:
  struct job;
  void help(std::stop_token st);

  const int maxHelpers_;
  std::mutex mu_;  // guards queue_ and threads_
  std::condition_variable_any wake_;
  std::deque<std::shared_ptr<job>> queue_;  // one entry per helper a call asked for
  std::vector<std::jthread> threads_;       // last: joined before the rest goes
};

// The process's pool: MaxWorkers - 1 helpers, living as long as the process
// (loops may run on threads that outlast static destruction).
Pool& Shared();

}  // namespace kavrin::parallel
