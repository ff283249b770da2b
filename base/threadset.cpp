#include "base/threadset.h"

#include <iterator>
#include <utility>

namespace base {

ThreadSet::~ThreadSet() { JoinAll(); }

void ThreadSet::Start(std::function<void()> task) {
  JoinEnded();
  std::lock_guard lock(mu_);
  auto it = threads_.emplace(threads_.end());
  // The entry is in the list before its thread runs: the end is marked
  // under mu_, which this start holds until the thread is recorded.
  try {
    it->thread = std::thread([this, it, task = std::move(task)]() mutable {
      {
        auto run = std::move(task);
        run();
      }
      std::lock_guard lock(mu_);
      it->ended = true;
    });
  } catch (...) {
    threads_.erase(it);
    throw;
  }
}

void ThreadSet::JoinEnded() {
  std::list<entry> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), threads_, it);
      it = next;
    }
  }
  // Outside mu_: an ended thread still unlocks it on its way out.
  for (auto& e : ended) e.thread.join();
}

void ThreadSet::JoinAll() {
  std::list<entry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (auto& e : all) e.thread.join();
}

}  // namespace base
