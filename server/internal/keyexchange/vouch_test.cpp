/*
 * Checks how addresses become vouch keys, then how vouches expire, renew and make room. A
 * FakeClock drives the time, so the cases step over exact boundaries without waiting.
 */
#include "server/internal/keyexchange/vouch.h"

#include <gtest/gtest.h>

namespace kavrin::keyexchange {
namespace {

using namespace std::chrono_literals;

base::NetAddr netAddr(std::string_view text) { return *base::NetAddr::Parse(text); }

TEST(VouchKeyTest, CanonicalIPWithoutPortOrZone) {
  struct Case {
    std::string_view addr;
    std::string_view key;
  } cases[] = {
      {"192.0.2.1:4444", "192.0.2.1"},
      {"[::ffff:192.0.2.1]:5", "192.0.2.1"},
      {"[2001:db8:0:0:0:0:0:1]:5", "2001:db8::1"},
      {"[fe80::1%1]:5", "fe80::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(vouchKey(netAddr(c.addr)), std::string(c.key));
  }
  EXPECT_FALSE(vouchKey(base::NetAddr()));
}

TEST(AddressVouchTest, LastsThirtySecondsFromTheLastSpentToken) {
  base::FakeClock clock;
  AddressVouch vouch(VouchTTL, clock);
  vouch.Add(netAddr("192.0.2.1:1000"));
  EXPECT_TRUE(vouch.Vouched(netAddr("192.0.2.1:2000"))) << "any port of the address";
  EXPECT_TRUE(vouch.Vouched(netAddr("[::ffff:192.0.2.1]:2000")));
  EXPECT_FALSE(vouch.Vouched(netAddr("192.0.2.2:1000")));
  clock.Advance(29s);
  EXPECT_TRUE(vouch.Vouched(netAddr("192.0.2.1:1000")));
  // The renewal at 29 s moves the end from 30 s to 59 s: the check at 58 s passes and the one at
  // 59 s fails, as the end itself is excluded.
  vouch.Add(netAddr("192.0.2.1:1000"));  // extends
  clock.Advance(29s);
  EXPECT_TRUE(vouch.Vouched(netAddr("192.0.2.1:1000")));
  clock.Advance(1s);
  EXPECT_FALSE(vouch.Vouched(netAddr("192.0.2.1:1000")));
  vouch.Add(base::NetAddr());  // no IP: nothing
  EXPECT_FALSE(vouch.Vouched(base::NetAddr()));
}

TEST(AddressVouchTest, KeepsAtMost256DroppingTheEarliest) {
  base::FakeClock clock;
  AddressVouch vouch(VouchTTL, clock);
  for (int i = 0; i < 256; i++) {
    // Splitting at 250 keeps both octets in range and each address distinct: i = 255 gives
    // 10.0.1.5.
    vouch.Add(netAddr(fmt::format("10.0.{}.{}:1", i / 250, i % 250)));
    // The step gives each entry its own end time, so which one is earliest is certain.
    clock.Advance(1ms);
  }
  EXPECT_EQ(vouch.Len(), 256u);
  vouch.Add(netAddr("192.0.2.9:1"));
  EXPECT_EQ(vouch.Len(), 256u);
  EXPECT_FALSE(vouch.Vouched(netAddr("10.0.0.0:1"))) << "the earliest end time went";
  EXPECT_TRUE(vouch.Vouched(netAddr("10.0.0.1:1")));
  EXPECT_TRUE(vouch.Vouched(netAddr("192.0.2.9:1")));
  vouch.Add(netAddr("10.0.0.1:1"));  // a known key: nothing dropped
  EXPECT_TRUE(vouch.Vouched(netAddr("10.0.0.2:1")));
  clock.Advance(31s);
  vouch.Add(netAddr("192.0.2.10:1"));  // expired entries go first
  EXPECT_EQ(vouch.Len(), 1u);
}

}  // namespace
}  // namespace kavrin::keyexchange
