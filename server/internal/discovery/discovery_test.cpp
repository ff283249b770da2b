#include "server/internal/discovery/discovery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/discovery/bonjour/bonjour.h"
#include "server/internal/discovery/embedded/embedded.h"

namespace kavrin::discovery {
namespace {

// Does not implement DaemonWatch, so it also serves as the service that cannot tell whether its
// daemon is there.
class fakeDiscovery final : public Discovery {
 public:
  base::Result<void> Advertise(std::string_view, int) override { return base::Ok(); }
  void Stop() override {}
};

// Swaps the detector and constructor for one test.
struct HookSwap {
  // Has to be declared before a test sets the hooks, since it copies what they hold at that
  // moment. The destructor puts the copies back even when an assertion leaves the test early, so
  // no lambda that captures test locals stays behind in the globals.
  HookSwap() : detector(bonjourDetector), constructor(bonjourConstructor) {}
  ~HookSwap() {
    bonjourDetector = detector;
    bonjourConstructor = constructor;
  }
  std::function<bool()> detector;
  std::function<std::unique_ptr<Discovery>()> constructor;
};

TEST(Discovery, ChoosesTheSystemServiceWhenItIsThere) {
  HookSwap swap;
  int detections = 0, constructions = 0;
  bonjourDetector = [&] {
    detections++;
    return true;
  };
  bonjourConstructor = [&] {
    constructions++;
    return std::make_unique<fakeDiscovery>();
  };
  auto d = NewWindowsDiscovery();
  EXPECT_NE(dynamic_cast<fakeDiscovery*>(d.get()), nullptr);
  EXPECT_EQ(detections, 1);
  EXPECT_EQ(constructions, 1);
}

TEST(Discovery, FallsBackToTheBuiltInResponder) {
  HookSwap swap;
  int constructions = 0;
  bonjourDetector = [] { return false; };
  bonjourConstructor = [&] {
    constructions++;
    return std::make_unique<fakeDiscovery>();
  };
  auto d = NewWindowsDiscovery();
  EXPECT_NE(dynamic_cast<embedded::Backend*>(d.get()), nullptr);
  // With a negative detector the constructor must not even be tried.
  EXPECT_EQ(constructions, 0);
  d->Stop();  // idle: returns at once
}

TEST(Discovery, DefaultConstructorIsTheLibraryBackend) {
  auto d = bonjourConstructor();
  EXPECT_NE(dynamic_cast<bonjour::Backend*>(d.get()), nullptr);
}

// A system service whose daemon the test takes away and brings back.
class fakeSystemService final : public Discovery, public DaemonWatch {
 public:
  base::Result<void> Advertise(std::string_view, int) override {
    calls.push_back("advertise");
    return base::Ok();
  }
  void Stop() override { calls.push_back("stop"); }
  void WatchDaemon(std::function<void(bool)> h) override { hook = std::move(h); }
  std::function<void(bool)> hook;
  // The list belongs to the test and is declared there before the service, so it outlives it.
  std::vector<std::string>& calls;
  explicit fakeSystemService(std::vector<std::string>& c) : calls(c) {}
};

class fakeBuiltIn final : public Discovery {
 public:
  explicit fakeBuiltIn(std::vector<std::string>& c) : calls(c) {}
  base::Result<void> Advertise(std::string_view id, int port) override {
    calls.push_back(fmt::format("built-in advertise {} {}", id, port));
    return base::Ok();
  }
  void Stop() override { calls.push_back("built-in stop"); }
  std::vector<std::string>& calls;
};

TEST(Discovery, BuiltInStandsInWhileTheDaemonIsGoneForLong) {
  base::FakeClock clock;
  std::vector<std::string> calls;
  auto sys = std::make_unique<fakeSystemService>(calls);
  // Ownership moves into the wrapper next; this pointer is good only while d keeps the service
  // alive.
  auto* svc = sys.get();
  auto d = withStandIn(
      std::move(sys), [&] { return std::make_unique<fakeBuiltIn>(calls); }, clock);
  // The rest of the test calls the hook directly, and calling an empty std::function would throw.
  ASSERT_TRUE(svc->hook);
  ASSERT_TRUE(d->Advertise("abc", 4444));

  // Gone for a moment: a restart does not bring the stand-in.
  svc->hook(false);
  // Back one second before the limit; the ten seconds that follow end nine seconds past it, so a
  // timer that the return did not cancel would show up as a built-in call.
  clock.Advance(daemonGoneLimit - std::chrono::seconds(1));
  svc->hook(true);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(calls, std::vector<std::string>{"advertise"});

  // Gone for long: the stand-in serves, and goes when the daemon is back.
  svc->hook(false);
  clock.Advance(daemonGoneLimit);
  EXPECT_EQ(calls, (std::vector<std::string>{"advertise", "built-in advertise abc 4444"}));
  svc->hook(true);
  EXPECT_EQ(calls.back(), "built-in stop");

  // Gone again when the advertisement stops: nothing stands in any more.
  calls.clear();
  svc->hook(false);
  clock.Advance(daemonGoneLimit);
  d->Stop();
  EXPECT_EQ(calls, (std::vector<std::string>{"built-in advertise abc 4444", "built-in stop", "stop"}));
  svc->hook(false);
  clock.Advance(daemonGoneLimit * 2);
  EXPECT_EQ(calls.size(), 3u);
}

TEST(Discovery, ServiceThatCannotTellIsUsedAsItIs) {
  base::FakeClock clock;
  auto d = withStandIn(
      std::make_unique<fakeDiscovery>(), [] { return std::make_unique<fakeDiscovery>(); }, clock);
  EXPECT_NE(dynamic_cast<fakeDiscovery*>(d.get()), nullptr);
}

TEST(Discovery, ArgumentChecks) {
  // Both arguments are bad here, which pins that the id is checked before the port.
  EXPECT_EQ(checkAdvertiseArgs("", 0).error().message(), "server_id cannot be empty");
  EXPECT_EQ(checkAdvertiseArgs("x", 0).error().message(), "invalid port 0: must be 1-65535");
  EXPECT_TRUE(checkAdvertiseArgs("x", 1));
  EXPECT_TRUE(checkAdvertiseArgs("x", 65535));
  EXPECT_EQ(instanceNameFor("Ab c"), "kavrin-Ab c");
}

}  // namespace
}  // namespace kavrin::discovery
