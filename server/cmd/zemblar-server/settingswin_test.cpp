// The firewall in use, found off the asking thread and kept.
#include "server/cmd/zemblar-server/settingswin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/threadset_testing.h"

namespace kavrin {
namespace {

// A finding that waits until the test lets it end, and counts its runs.
struct heldFinding {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, allowed = 0;
  std::string answer = "ufw";
  std::thread::id ranOn;

  std::string find() {
    std::unique_lock lk(mu);
    const int mine = ++started;
    ranOn = std::this_thread::get_id();
    cv.notify_all();
    cv.wait(lk, [&] { return allowed >= mine; });
    return answer;
  }
  void waitStarted(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started >= n; });
  }
  void allow(int n) {
    std::lock_guard lk(mu);
    allowed = n;
    cv.notify_all();
  }
};

// Asks until `done` holds of the answer; the limit only guards against a hang.
template <class Done>
std::string askUntil(firewallFinder& finder, taskSet& tasks, Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string got = finder.ask(tasks);
  while (!done(got) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
    got = finder.ask(tasks);
  }
  return got;
}

TEST(FirewallFinder, AnswersAtOnceWithTheLastFindingAndFindsAgainOffThread) {
  heldFinding f;
  taskSet tasks;
  auto finder = std::make_shared<firewallFinder>([&f] { return f.find(); });
  finder->refresh(tasks);
  f.waitStarted(1);
  // The finding still runs: asking does not wait for it, nor start another.
  EXPECT_EQ(finder->ask(tasks), "");
  EXPECT_EQ(finder->ask(tasks), "");
  f.allow(1);
  // Once it has ended, the next ask answers with it and starts a fresh one.
  std::string got = askUntil(*finder, tasks, [](const std::string& g) { return !g.empty(); });
  EXPECT_EQ(got, "ufw");
  {
    // The next finding, started by that ask, may be setting it.
    std::lock_guard lk(f.mu);
    EXPECT_NE(f.ranOn, std::this_thread::get_id());
  }
  f.waitStarted(2);
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.started, 2) << "one finding at a time";
    f.answer = "";
  }
  f.allow(2);
  // The firewall went away: the row goes with it at a later opening.
  got = askUntil(*finder, tasks, [](const std::string& g) { return g != "ufw"; });
  f.allow(100);
  EXPECT_EQ(got, "");
}

// A finding whose thread the system cannot make is not waited for: the next
// ask starts one, which runs.
TEST(FirewallFinder, AFindingWithoutAThreadIsStartedAgainByTheNextAsk) {
  heldFinding f;
  f.allow(100);
  taskSet tasks;
  auto finder = std::make_shared<firewallFinder>([&f] { return f.find(); });
  base::testing::FailThreadStarts(1);
  finder->refresh(tasks);
  base::testing::FailThreadStarts(0);
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.started, 0);
  }
  EXPECT_EQ(askUntil(*finder, tasks, [](const std::string& g) { return !g.empty(); }), "ufw");
}

}  // namespace
}  // namespace kavrin
