#include "server/internal/discovery/discovery.h"

#include <gtest/gtest.h>

#include "server/internal/discovery/bonjour/bonjour.h"
#include "server/internal/discovery/embedded/embedded.h"

namespace kavrin::discovery {
namespace {

class fakeDiscovery final : public Discovery {
 public:
  base::Result<void> Advertise(std::string_view, int) override { return base::Ok(); }
  void Stop() override {}
};

// Swaps the detector and constructor for one test.
struct HookSwap {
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
  EXPECT_EQ(constructions, 0);
  d->Stop();  // idle: returns at once
}

TEST(Discovery, DefaultConstructorIsTheLibraryBackend) {
  auto d = bonjourConstructor();
  EXPECT_NE(dynamic_cast<bonjour::Backend*>(d.get()), nullptr);
}

TEST(Discovery, ArgumentChecks) {
  EXPECT_EQ(checkAdvertiseArgs("", 0).error().message(), "server_id cannot be empty");
  EXPECT_EQ(checkAdvertiseArgs("x", 0).error().message(), "invalid port 0: must be 1-65535");
  EXPECT_TRUE(checkAdvertiseArgs("x", 1));
  EXPECT_TRUE(checkAdvertiseArgs("x", 65535));
  EXPECT_EQ(instanceNameFor("Ab c"), "kavrin-Ab c");
}

}  // namespace
}  // namespace kavrin::discovery
