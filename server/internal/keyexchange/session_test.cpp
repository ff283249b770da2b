/*
 * Drives the store on a fake clock, so lifetimes and sweeps are checked at exact instants without
 * real waiting. Peek shows whether a key is still handed out and Len whether its entry is still
 * held; the two differ between expiry and the next sweep.
 */
#include "server/internal/keyexchange/session.h"

#include <gtest/gtest.h>

namespace kavrin::keyexchange {
namespace {

using namespace std::chrono_literals;

base::Bytes key(uint8_t fill) { return base::Bytes(32, fill); }

// Checks the length and both end bytes, so a missing or truncated key fails as well.
bool holds(const std::optional<base::SecretBytes>& got, uint8_t fill) {
  return got && got->size() == 32 && (*got)[0] == fill && (*got)[31] == fill;
}

TEST(SessionStoreTest, KeyLivesThirtySeconds) {
  base::FakeClock clock;
  auto store = NewSessionStore(clock);
  store->Store("dev", key(7));
  EXPECT_TRUE(holds(store->Peek("dev"), 7));
  EXPECT_TRUE(holds(store->Peek("dev"), 7)) << "Peek does not remove";
  EXPECT_FALSE(store->Peek("other"));
  clock.Advance(30s);
  EXPECT_TRUE(holds(store->Peek("dev"), 7)) << "not yet after its expiry";
  clock.Advance(1ns);
  EXPECT_FALSE(store->Peek("dev"));
}

TEST(SessionStoreTest, StoreReplacesAndDeleteRemoves) {
  base::FakeClock clock;
  auto store = NewSessionStore(clock);
  store->Store("dev", key(1));
  clock.Advance(20s);
  store->Store("dev", key(2));
  // Now at 40 s: the first key would have ended at 30 s, the second lasts until 20 + 30 = 50 s.
  clock.Advance(20s);
  EXPECT_TRUE(holds(store->Peek("dev"), 2)) << "the replacement starts a new lifetime";
  store->Delete("dev");
  EXPECT_FALSE(store->Peek("dev"));
  store->Delete("dev");  // deleting twice is harmless
}

TEST(SessionStoreTest, SweepRemovesExpiredAtTicks) {
  base::FakeClock clock;
  auto store = NewSessionStore(clock);
  store->Store("early", key(1));
  clock.Advance(5s);
  store->Store("late", key(2));
  // At 30 s "early" is exactly at its expiry, which the strict comparison in cleanup still keeps.
  clock.Advance(25s);  // tick at 10 s and 20 s: nothing expired
  EXPECT_EQ(store->Len(), 2u);
  clock.Advance(5s);  // 35 s: "early" expired at 30 s but the next tick is at 40 s
  EXPECT_EQ(store->Len(), 2u);
  EXPECT_FALSE(store->Peek("early")) << "an expired key is never handed out";
  // Both go in this sweep, since "late" expired at 5 + 30 = 35 s.
  clock.Advance(5s);  // tick at 40 s
  EXPECT_EQ(store->Len(), 0u);
}

TEST(SessionStoreTest, StopEndsTheSweeper) {
  base::FakeClock clock;
  auto store = NewSessionStore(clock);
  store->Store("dev", key(1));
  store->Stop();
  store->Stop();
  // Past the 30 s expiry, yet the entry stays because nothing sweeps it.
  clock.Advance(60s);
  EXPECT_EQ(store->Len(), 1u);
  EXPECT_EQ(clock.Waiters(), 0);
}

}  // namespace
}  // namespace kavrin::keyexchange
