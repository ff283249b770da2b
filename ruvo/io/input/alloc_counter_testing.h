// Counts the allocations of the program's operator new while one counter
// lives (for tests that a path allocates nothing).
#pragma once

namespace ruvo::input::testing {

class AllocCounter {
 public:
  AllocCounter();
  ~AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;
  int Allocs() const;
};

}  // namespace ruvo::input::testing
