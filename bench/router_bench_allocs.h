// Counts the program's allocations between Start and Stop.
#pragma once

namespace ruvo::bench {

class AllocCounter {
 public:
  AllocCounter();
  ~AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;
  void Start();
  void Stop();
  // Counted since the counter was made.
  long Allocs() const;
};

}  // namespace ruvo::bench
