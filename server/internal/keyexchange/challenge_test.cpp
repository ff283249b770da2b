/*
 * Exercises a ChallengeStore on a fake clock, so that age limits can be met to the nanosecond.
 * Generate numbers, stamps and tags a challenge; Verify judges its length, identity, tag and age;
 * Redeem also refuses a replay and anything older than what the same device has already redeemed.
 * Each test gets a fresh fixture, so sequence numbers start again at 1.
 */
#include "server/internal/keyexchange/challenge.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kavrin::keyexchange {
namespace {

using namespace std::chrono_literals;

class ChallengeTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  // clock_ is declared first because members are initialized in order and the store is built from
  // it.
  std::unique_ptr<ChallengeStore> store_ = *NewChallengeStore(clock_);
};

TEST_F(ChallengeTest, LayoutCarriesSequenceTimeAndTag) {
  Challenge a = store_->Generate("dev");
  Challenge b = store_->Generate("other");
  EXPECT_EQ(base::LoadBE64(a.data() + challengeSeqOffset), 1u);
  EXPECT_EQ(base::LoadBE64(b.data() + challengeSeqOffset), 2u);  // one counter for all devices
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(base::LoadBE64(a.data() + challengeTSOffset), uint64_t(nanos));
  auto mac = store_->tag("dev", a);
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), a.begin() + challengeMACOffset));
}

TEST_F(ChallengeTest, VerifyChecksTagIdentityAndAge) {
  struct Case {
    const char* name;
    base::Duration advance;   // steady and wall time passed since issue
    base::Duration wallJump;  // extra wall-clock jump (negative: the clock went back)
    const char* verifyAs;
    int flipByte;  // -1: none
    bool want;
  };
  // The rows share one store and one clock, so time adds up from row to row; each row issues its
  // own challenge first, and age counts from there.
  const Case cases[] = {
      {"fresh", 0s, 0s, "dev", -1, true},
      {"just under five seconds", 5s - 1ns, 0s, "dev", -1, true},
      {"five seconds", 5s, 0s, "dev", -1, false},
      {"from the future", 0s, -1ns, "dev", -1, false},
      {"other identity", 0s, 0s, "dev2", -1, false},
      {"forged tag", 0s, 0s, "dev", 20, false},
      {"forged time", 0s, 0s, "dev", 9, false},
      {"forged sequence", 0s, 0s, "dev", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Challenge ch = store_->Generate("dev");
    clock_.Advance(c.advance);
    // Moves wall time alone: at -1ns the challenge bears a time one nanosecond ahead of the clock.
    if (c.wallJump != 0s) clock_.SetWall(clock_.Now() + c.wallJump);
    if (c.flipByte >= 0) ch[c.flipByte] ^= 0x01;
    EXPECT_EQ(store_->Verify(c.verifyAs, ch), c.want);
  }
}

TEST_F(ChallengeTest, VerifyRefusesWrongLengths) {
  Challenge ch = store_->Generate("dev");
  EXPECT_FALSE(store_->Verify("dev", base::ByteView(ch).first(31)));
  EXPECT_FALSE(store_->Verify("dev", {}));
}

TEST_F(ChallengeTest, AnotherStoreHasAnotherSecret) {
  // Both stores use the same clock, so age cannot be the reason for the refusal.
  auto other = *NewChallengeStore(clock_);
  EXPECT_FALSE(other->Verify("dev", store_->Generate("dev")));
}

TEST_F(ChallengeTest, RedeemOnceAndInOrder) {
  Challenge first = store_->Generate("dev");
  Challenge second = store_->Generate("dev");
  Challenge third = store_->Generate("dev");
  EXPECT_TRUE(store_->Redeem("dev", first));
  EXPECT_FALSE(store_->Redeem("dev", first)) << "replay";
  // The three carry numbers 1, 2 and 3; redeeming 3 shuts out 2, though it is unused and
  // unexpired.
  EXPECT_TRUE(store_->Redeem("dev", third));
  EXPECT_FALSE(store_->Redeem("dev", second)) << "older than one already redeemed";
}

TEST_F(ChallengeTest, RedeemIsPerDevice) {
  Challenge a = store_->Generate("a");
  Challenge b = store_->Generate("b");
  // b holds number 2 and a number 1, so this order would fail if devices shared one high mark.
  EXPECT_TRUE(store_->Redeem("b", b));
  EXPECT_TRUE(store_->Redeem("a", a)) << "a lower sequence number of another device";
  EXPECT_FALSE(store_->Redeem("b", a)) << "issued for another identity";
}

TEST_F(ChallengeTest, RedeemRefusesExpired) {
  Challenge ch = store_->Generate("dev");
  clock_.Advance(5s);
  EXPECT_FALSE(store_->Redeem("dev", ch));
}

}  // namespace
}  // namespace kavrin::keyexchange
