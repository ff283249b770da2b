#include "base/threadset.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/threadset_testing.h"

namespace base {

ThreadSet::~ThreadSet() { JoinAll(); }

namespace {

// Threads still to fail as though the system had none left, once `skipStarts`
// more have been made (tests), and how many starts there have been.
std::atomic<int> failStarts{0};
std::mutex seamMu;
int skipStarts = 0;
std::function<void()> beforeFirstFailure;  // guarded by seamMu
std::atomic<long> startCount{0};

bool failThisStart() {
  if (failStarts.load(std::memory_order_relaxed) == 0) return false;
  std::function<void()> first;
  {
    std::lock_guard lock(seamMu);
    if (failStarts.load() == 0) return false;
    if (skipStarts > 0) {
      skipStarts--;
      return false;
    }
    failStarts.fetch_sub(1);
    first = std::exchange(beforeFirstFailure, nullptr);
  }
  if (first) first();
  return true;
}

}  // namespace

namespace testing {

void FailThreadStarts(int n, int after, std::function<void()> first) {
  std::lock_guard lock(seamMu);
  skipStarts = after;
  beforeFirstFailure = n > 0 ? std::move(first) : nullptr;
  failStarts.store(n);
}

long ThreadStarts() { return startCount.load(); }

}  // namespace testing

namespace detail {

void threadStarting() {
  startCount.fetch_add(1, std::memory_order_relaxed);
  if (failThisStart()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread not started (test)");
  }
}

}  // namespace detail

void ThreadSet::Start(std::function<void()> task) {
  JoinEnded();
  detail::threadStarting();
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

bool ThreadSet::TryStart(std::function<void()> task) {
  try {
    Start(std::move(task));
  } catch (const std::system_error& err) {
    log::Error("a task could not start: no thread for it", {{"error", err.what()}});
    return false;
  }
  return true;
}

bool ThreadSet::Start(std::function<void()> task, WaitGroup& wg) {
  wg.Add();
  const bool started = TryStart([&wg, task = std::move(task)]() mutable {
    {
      auto run = std::move(task);
      run();
    }
    wg.Done();
  });
  if (!started) wg.Done();
  return started;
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
