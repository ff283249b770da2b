// Small task helpers: WaitGroup and Once. Tasks themselves are std::jthread
// with std::stop_token as their cancellation.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace base {

// Counts running tasks; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// Runs a function exactly once, however many threads call Do; every caller
// returns after it has finished.
class Once {
 public:
  void Do(const std::function<void()>& f) { std::call_once(flag_, f); }

 private:
  std::once_flag flag_;
};

}  // namespace base
