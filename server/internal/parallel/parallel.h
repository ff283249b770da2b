// Package parallel spreads work over rows across a few short-lived worker
// threads. It keeps no state between calls: every call starts its workers and
// waits for them, so a lock the caller holds stays held for the whole loop.
#pragma once

#include <functional>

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

// Workers of the logical processor count read at start-up.
int Available();

// Rows as if the machine had numCPU logical processors; Rows is this with the
// real count. Exposed so the banding can be checked on any machine.
void rowsOn(int n, int numCPU, const std::function<void(int lo, int hi)>& fn);

// Rows per band for n rows on the given number of workers.
int rowBand(int n, int workers);

}  // namespace kavrin::parallel
