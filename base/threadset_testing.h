// For tests: threads that the system cannot make.
#pragma once

#include <functional>

namespace base::testing {

// The next `n` threads that any ThreadSet or StartThread starts, after
// `after` that they make, are not made: the start throws std::system_error
// as when the system has no thread left to give (0 ends it). `first`, when
// given, runs on the starting thread just before the first of them fails,
// with no lock of the seam's held (other threads may start meanwhile).
void FailThreadStarts(int n, int after = 0, std::function<void()> first = {});

// How many threads ThreadSets and StartThread have been asked to start so
// far.
long ThreadStarts();

}  // namespace base::testing
