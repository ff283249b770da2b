#include "base/threadset.h"

#include <utility>

namespace base {

ThreadSet::~ThreadSet() { JoinAll(); }

void ThreadSet::Start(std::function<void()> task) {
  JoinEnded();
  auto e = std::make_shared<entry>();
  std::lock_guard lock(mu_);
  // Recorded under mu_ before JoinEnded can see the entry: an end marked at
  // once waits for nothing but the record.
  e->thread = std::thread([e, task = std::move(task)]() mutable {
    {
      auto run = std::move(task);
      run();
    }
    e->ended = true;
  });
  threads_.push_back(std::move(e));
}

void ThreadSet::JoinEnded() {
  std::vector<std::shared_ptr<entry>> ended;
  {
    std::lock_guard lock(mu_);
    std::erase_if(threads_, [&](const std::shared_ptr<entry>& e) {
      if (!e->ended) return false;
      ended.push_back(e);
      return true;
    });
  }
  for (const auto& e : ended) e->thread.join();
}

void ThreadSet::JoinAll() {
  std::vector<std::shared_ptr<entry>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (const auto& e : all) {
    // A thread cannot join itself: the set's last owner may let it go on one
    // of its own threads, which then ends by itself (its entry goes with it).
    if (e->thread.get_id() == std::this_thread::get_id()) {
      e->thread.detach();
    } else {
      e->thread.join();
    }
  }
}

}  // namespace base
