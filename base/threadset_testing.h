// For tests: threads that the system cannot make.
#pragma once

namespace base::testing {

// The next `n` threads that any ThreadSet starts are not made: their Start
// throws std::system_error as when the system has no thread left to give
// (0 ends it).
void FailThreadStarts(int n);

}  // namespace base::testing
