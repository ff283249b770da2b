// For tests: threads that the system cannot make.
#pragma once

namespace base::testing {

// The next `n` threads that any ThreadSet starts, after `after` that it
// makes, are not made: their Start throws std::system_error as when the
// system has no thread left to give (0 ends it).
void FailThreadStarts(int n, int after = 0);

// How many threads ThreadSets have been asked to start so far.
long ThreadStarts();

}  // namespace base::testing
