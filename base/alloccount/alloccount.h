// Counts the allocations made through the program's global operator new, for
// tests and benchmarks that check a path allocates nothing. Linking this
// package replaces operator new of the whole program (every plain form, so
// that each allocation pairs with its own release); link it only into test
// and benchmark programs.
#pragma once

namespace base::testing {

class AllocCounter {
 public:
  // Resets the count; counts from now on unless `start` is false.
  explicit AllocCounter(bool start = true);
  ~AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;

  void Start();
  void Stop();
  // Counted since the counter was made.
  long Allocs() const;
};

}  // namespace base::testing
