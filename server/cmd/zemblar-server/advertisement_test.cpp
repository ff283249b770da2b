// The advertisement's calls reach the discovery, one advertisement per listening period.
#include "server/cmd/zemblar-server/advertisement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrin {
namespace {

// Checks the wrapper and the maker against a fake Discovery that writes its calls to a log owned
// by the test. The log lives outside the fake because the wrapper takes ownership of the fake and
// hides it.
struct Calls {
  std::vector<std::string> log;
  bool fail = false;
};

class fakeDiscovery final : public discovery::Discovery {
 public:
  explicit fakeDiscovery(Calls& c) : c_(c) {}
  base::Result<void> Advertise(std::string_view id, int port) override {
    // Returns before logging, so a refused call leaves no entry and the first test's log ends at
    // "stop".
    if (c_.fail) return base::Fail("mDNS advertising already started");
    c_.log.push_back(std::string("advertise ") + std::string(id) + " " + std::to_string(port));
    return base::Ok();
  }
  void Stop() override { c_.log.push_back("stop"); }

 private:
  Calls& c_;
};

TEST(Advertisement, HandsCallsToTheDiscovery) {
  Calls calls;
  auto a = wrapDiscovery(std::make_unique<fakeDiscovery>(calls));
  ASSERT_TRUE(a->Advertise("abc", 4444));
  EXPECT_TRUE(a->Stop());
  calls.fail = true;
  auto r = a->Advertise("abc", 4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mDNS advertising already started");
  EXPECT_EQ(calls.log, (std::vector<std::string>{"advertise abc 4444", "stop"}));
}

TEST(Advertisement, EachListeningPeriodGetsANewOneUnlessTurnedOff) {
  // The detector and constructor are globals shared by the whole process, so they are saved here
  // and put back at the end.
  auto detector = discovery::bonjourDetector;
  auto constructor = discovery::bonjourConstructor;
  Calls calls;
  int made = 0;
  discovery::bonjourDetector = [] { return true; };
  discovery::bonjourConstructor = [&] {
    made++;
    return std::make_unique<fakeDiscovery>(calls);
  };
  // Unset, empty and unrecognised values must all leave advertising on.
  for (const char* setting : {static_cast<const char*>(nullptr), "", "on"}) {
    auto make = advertisementMaker(setting);
    ASSERT_TRUE(make) << (setting ? setting : "unset");
    auto first = make();
    auto second = make();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    ASSERT_TRUE(first->Advertise("abc", 4444));
  }
  // Three settings with two make() calls each give 6 constructions, so nothing is cached between
  // periods.
  EXPECT_EQ(made, 6);
  EXPECT_FALSE(advertisementMaker("off"));
  discovery::bonjourDetector = detector;
  discovery::bonjourConstructor = constructor;
}

}  // namespace
}  // namespace kavrin
