// Threads of short tasks, joined instead of detached.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace base {

// The cause of a failure for want of a thread: the system had none left to
// give (a process's or a user's limit reached).
inline const Sentinel ErrNoThread{"no thread for it"};

namespace detail {
// Counts a thread about to be made; throws std::system_error when tests
// have the start fail (base/threadset_testing.h).
void threadStarting();
}  // namespace detail

// A thread of its own for `f` that its owner joins (a std::jthread), made
// as a ThreadSet's are: a thread the system cannot make throws
// std::system_error, and tests can have that happen.
template <typename F, typename... Args>
std::jthread StartThread(F&& f, Args&&... args) {
  detail::threadStarting();
  return std::jthread(std::forward<F>(f), std::forward<Args>(args)...);
}

// Threads of short tasks that their owner never waits for one by one: each
// is joined once it has ended (by the next Start, by JoinEnded, at the latest
// by JoinAll or the destructor), not detached. With mingw's thread library a
// thread that had already ended when it was detached still updates its
// thread record while it exits, after the record went back to the pool; the
// next thread created gets that record and then never runs its function, or
// runs another's. A joined record goes back only once its thread is gone.
class ThreadSet {
 public:
  ThreadSet() = default;
  // JoinAll.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Joins the threads that have ended, then runs `task` on a thread of its
  // own. A thread the system cannot make throws std::system_error.
  void Start(std::function<void()> task);
  // Start, counted in `wg`: added to before the thread starts, done once the
  // task and what it holds are gone. When the system cannot make the thread
  // the count is taken back and the failure logged: false, and the task
  // never runs, so that whoever waits for `wg` is not left waiting for it.
  [[nodiscard]] bool Start(std::function<void()> task, WaitGroup& wg);
  // Start that logs a thread the system cannot make and returns false (the
  // task never runs) instead of throwing.
  [[nodiscard]] bool TryStart(std::function<void()> task);
  // Joins the threads whose task has ended; a running one is left running.
  void JoinEnded();
  // Joins every thread. Nothing may Start meanwhile. Called on one of the
  // set's own threads, that one is detached instead: it ends by itself.
  void JoinAll();

 private:
  struct entry {
    std::thread thread;  // set under ThreadSet::mu_ before the entry is listed
    std::atomic<bool> ended{false};
  };
  std::mutex mu_;
  std::vector<std::shared_ptr<entry>> threads_;  // guarded by mu_
};

}  // namespace base
