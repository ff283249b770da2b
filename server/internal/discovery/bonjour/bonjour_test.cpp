/*
 * Checks Backend against a fake service that records its calls, then checks that the native
 * service refuses names with NUL bytes. The Calls record lives in the test and the fake holds a
 * reference to it, so it can be read and changed after Backend has taken the fake. It must be
 * declared before the Backend, whose destructor may still call Shutdown on the fake.
 */
#include "server/internal/discovery/bonjour/bonjour.h"

#include <gtest/gtest.h>

#include "server/internal/discovery/bonjour/native.h"

namespace kavrin::discovery::bonjour {
namespace {

struct Calls {
  std::vector<std::string> registered;
  int shutdowns = 0;
  bool fail = false;
};

class fakeService final : public dnssdService {
 public:
  explicit fakeService(Calls& c) : c_(c) {}
  base::Result<void> Register(std::string_view name, std::string_view type, int port) override {
    if (c_.fail) return base::Fail("DNSServiceRegister failed with error -65537");
    c_.registered.push_back(fmt::format("{} {} {}", name, type, port));
    return base::Ok();
  }
  void Shutdown() override { c_.shutdowns++; }

 private:
  Calls& c_;
};

TEST(Bonjour, RegistersInstanceTypeAndPort) {
  Calls calls;
  Backend b(std::make_unique<fakeService>(calls));
  ASSERT_TRUE(b.Advertise("abc-123", 4444));
  EXPECT_EQ(calls.registered, std::vector<std::string>{"kavrin-abc-123 _kavrin._udp 4444"});

  // The fake would accept a second Register, so the refusal and the unchanged count show that
  // Backend's own flag stopped the call.
  auto again = b.Advertise("abc-123", 4444);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mDNS advertising already started");
  EXPECT_EQ(calls.registered.size(), 1u);

  b.Stop();
  // The flag is already cleared here, so two stops give one Shutdown.
  b.Stop();
  EXPECT_EQ(calls.shutdowns, 1);
  ASSERT_TRUE(b.Advertise("abc-123", 4445));
  EXPECT_EQ(calls.registered.size(), 2u);
}

TEST(Bonjour, ArgumentErrorsComeFirst) {
  struct Case {
    std::string id;
    int port;
    std::string want;
  } cases[] = {
      {"", 4444, "server_id cannot be empty"},
      {"abc", 0, "invalid port 0: must be 1-65535"},
      {"abc", 70000, "invalid port 70000: must be 1-65535"},
  };
  Calls calls;
  Backend b(std::make_unique<fakeService>(calls));
  for (const auto& c : cases) {
    auto r = b.Advertise(c.id, c.port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(calls.registered.empty());
}

TEST(Bonjour, RegisterFailureIsWrappedAndLeavesItIdle) {
  Calls calls;
  calls.fail = true;
  Backend b(std::make_unique<fakeService>(calls));
  auto r = b.Advertise("abc", 4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dns-sd register: DNSServiceRegister failed with error -65537");
  // The failed Register never set the flag, so this Stop doesn't reach the service.
  b.Stop();
  EXPECT_EQ(calls.shutdowns, 0);
  calls.fail = false;
  EXPECT_TRUE(b.Advertise("abc", 4444));
}

TEST(Bonjour, NamesWithNulBytesAreRefused) {
  auto svc = newNativeService();
  // The explicit length keeps the NUL inside the string: 8 characters, the NUL and "b" make 10.
  // Both refusals come before the library is used, so the test needs no DNS-SD service.
  auto r = svc->Register(std::string("kavrin-a\0b", 10), "_kavrin._udp", 4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid name: invalid argument");
  r = svc->Register("kavrin-ab", std::string("_kavrin\0._udp", 13), 4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid service type: invalid argument");
  svc->Shutdown();  // nothing registered: nothing to drop
}

}  // namespace
}  // namespace kavrin::discovery::bonjour
