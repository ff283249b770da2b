// Counts the calls inside a resource (a socket) so that closing it waits for
// them to leave and releases it exactly once; a call that comes after the
// release is refused.
#pragma once

#include <condition_variable>
#include <mutex>

namespace base::detail {

class CallGate {
 public:
  // Marks one call inside for as long as it lives; `ok` is false once the
  // resource is released, and the call must not touch it then.
  class Use {
   public:
    explicit Use(CallGate& g) : g_(g) {
      std::lock_guard lock(g_.mu_);
      ok = !g_.released_;
      if (ok) g_.users_++;
    }
    ~Use() {
      if (!ok) return;
      std::lock_guard lock(g_.mu_);
      if (--g_.users_ == 0) g_.idle_.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    bool ok;

   private:
    CallGate& g_;
  };

  // Waits until no call is inside, then runs `release` unless it already ran.
  template <typename F>
  void Release(F release) {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return users_ == 0; });
    if (released_) return;
    release();
    released_ = true;
  }

  bool Released() {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;          // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

}  // namespace base::detail
