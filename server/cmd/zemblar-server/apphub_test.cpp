// The main window's view of the program's hub: the work its clicks start
// ends and leaves nothing behind.
#include "server/cmd/zemblar-server/apphub.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "base/log.h"
#include "server/internal/config/testing.h"

namespace kavrin {
namespace {

// The threads of this process.
size_t threads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

// The process's mapped address space in bytes: a thread that ended but was
// never joined keeps its stack mapped here.
uint64_t mappedBytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  uint64_t kb = 0;
  while (in >> key) {
    if (key == "VmSize:" && in >> kb) return kb * 1024;
    in.ignore(1 << 16, '\n');
  }
  ADD_FAILURE() << "no VmSize in /proc/self/status";
  return 0;
}

// A thread's stack as the C library sizes it by default.
uint64_t threadStack() {
  rlimit r{};
  constexpr uint64_t fallback = 8u << 20;
  if (getrlimit(RLIMIT_STACK, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return fallback;
  return r.rlim_cur;
}

// A hundred clicks of the power button, each waited for: the threads that
// ran them are gone and their stacks given back, not kept for the life of
// the window.
TEST(AppWindowHubTest, AHundredClicksLeaveNoThreadsBehind) {
  // One malloc arena: threads that meet on a busy machine would each map
  // an arena of their own (64 MiB apiece), which would count as growth.
  mallopt(M_ARENA_MAX, 1);
  config::testing::TempDir dir;
  auto cfg = config::Load({config::WithPath(dir / "server.json")});
  ASSERT_TRUE(cfg) << cfg.error().message();
  std::mutex mu;
  std::condition_variable cv;
  int refreshes = 0;  // guarded by mu
  HubEnv env;
  env.refreshConfigWindow = [&] {
    std::lock_guard lk(mu);
    refreshes++;
    cv.notify_all();
  };
  base::log::Capture quiet;  // each click fails to listen: there is no server
  App app(**cfg, CaptureEnv{}, env);
  appWindowHub hub([&app]() -> App& { return app; }, otherWindows{});

  const size_t threadsBefore = threads();
  const uint64_t mappedBefore = mappedBytes();
  constexpr int clicks = 100;
  for (int i = 1; i <= clicks; i++) {
    hub.toggleServer();
    // The failed start and the toggle each ask for a redraw.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return refreshes == 2 * i; }))
        << "click " << i;
  }
  // The last click's thread returns right after its work.
  for (int spins = 0; threads() > threadsBefore && spins < 1'000'000; spins++) std::this_thread::yield();
  EXPECT_LE(threads(), threadsBefore);
  const uint64_t grown = mappedBytes() - std::min(mappedBefore, mappedBytes());
  EXPECT_LT(grown, clicks / 4 * threadStack())
      << "grew by " << (grown >> 20) << " MiB: the clicks' threads were never joined";
}

}  // namespace
}  // namespace kavrin
