/*
 * Checks both limiters against a fake clock, with the limits the serving loop uses, so the
 * expected counts follow from burst, rate and the time advanced. Time stands still between Advance
 * calls, which makes a run of tries one instant. The sweep tests also rely on a due tick having
 * finished by the time Advance returns.
 */
#include "server/internal/keyexchange/ratelimit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/keyexchange/serve.h"

namespace kavrin::keyexchange {
namespace {

using namespace std::chrono_literals;

class RateLimiterTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  // Declared after clock_ so that it is destroyed first: the limiter keeps a reference to the
  // clock.
  std::unique_ptr<RateLimiter> limiter_ =
      NewRateLimiter(kexSourceBurst, kexSourceRate, kexSourceStaleAfter, clock_);

  int allowed(std::string_view key, int tries) {
    int n = 0;
    for (int i = 0; i < tries; i++) n += limiter_->Allow(key);
    return n;
  }
};

TEST_F(RateLimiterTest, BurstOfTenThenOneEvery200ms) {
  EXPECT_EQ(allowed("a", 11), 10) << "the eleventh within one instant is dropped";
  // At 5 per second, 199 ms refill 0.995 of a token, and the next millisecond completes it.
  clock_.Advance(199ms);
  EXPECT_FALSE(limiter_->Allow("a"));
  clock_.Advance(1ms);
  EXPECT_TRUE(limiter_->Allow("a"));
  EXPECT_FALSE(limiter_->Allow("a"));
  clock_.Advance(1s);
  EXPECT_EQ(allowed("a", 6), 5);
}

TEST_F(RateLimiterTest, RefusedRequestsStillRefill) {
  EXPECT_EQ(allowed("a", 10), 10);
  // Refused requests move the refill time on, without losing the fraction.
  for (int i = 0; i < 3; i++) {
    clock_.Advance(50ms);
    EXPECT_FALSE(limiter_->Allow("a"));
  }
  clock_.Advance(50ms);
  EXPECT_TRUE(limiter_->Allow("a"));
}

TEST_F(RateLimiterTest, NeverHoldsMoreThanCapacity) {
  EXPECT_TRUE(limiter_->Allow("a"));
  // Nine tokens are left and 10 s would add 50; the cap keeps ten.
  clock_.Advance(10s);
  EXPECT_EQ(allowed("a", 20), 10);
}

TEST_F(RateLimiterTest, SourcesAreIndependent) {
  EXPECT_EQ(allowed("a", 10), 10);
  EXPECT_FALSE(limiter_->Allow("a"));
  EXPECT_EQ(allowed("b", 10), 10);
}

TEST_F(RateLimiterTest, AtMost4096BucketsAndANewSourceTakesAPlace) {
  for (size_t i = 0; i < maxBuckets; i++) {
    std::string key = fmt::format("src{}", i);
    // Eleven tries leave the bucket empty, so with the clock still, a later pass can only come
    // from a bucket made anew.
    ASSERT_EQ(allowed(key, 11), 10);
  }
  EXPECT_EQ(limiter_->Len(), maxBuckets);
  EXPECT_EQ(allowed("newcomer", 10), 10) << "a new bucket starts full";
  EXPECT_EQ(limiter_->Len(), maxBuckets);
  // Exactly one old source lost its (empty) bucket and starts full again.
  int fresh = 0;
  // The count is a lower bound: asking for the evicted source makes its bucket again, which evicts
  // another that may then pass in its turn.
  for (size_t i = 0; i < maxBuckets; i++) fresh += limiter_->Allow(fmt::format("src{}", i));
  EXPECT_GE(fresh, 1);
}

TEST_F(RateLimiterTest, SilentSourceLosesItsBucketAtTheNextTick) {
  EXPECT_EQ(allowed("quiet", 10), 10);
  clock_.Advance(10s);
  EXPECT_EQ(allowed("busy", 1), 1);
  clock_.Advance(50s);  // 60 s: tick at 30 s and 60 s; "quiet" last seen 60 s ago
  EXPECT_EQ(limiter_->Len(), 1u);
  clock_.Advance(30s);  // tick at 90 s: "busy" last seen 80 s earlier
  EXPECT_EQ(limiter_->Len(), 0u);
  EXPECT_EQ(allowed("quiet", 11), 10) << "made again, it starts with ten";
}

TEST_F(RateLimiterTest, StopEndsTheSweeper) {
  EXPECT_TRUE(limiter_->Allow("a"));
  limiter_->Stop();
  limiter_->Stop();
  // Twice staleAfter, and long enough for four sweeps if the sweeper still ran.
  clock_.Advance(120s);
  EXPECT_EQ(limiter_->Len(), 1u);
}

TEST(AggregateLimiterTest, StartsFullAndRefillsAtItsRate) {
  base::FakeClock clock;
  auto ceiling = NewAggregateLimiter(kexCeilingBurst, kexCeilingBurst, clock);
  int n = 0;
  for (int i = 0; i < 40; i++) n += ceiling->Allow();
  EXPECT_EQ(n, 32);
  clock.Advance(31250us);  // one thirty-second of a second
  EXPECT_TRUE(ceiling->Allow());
  EXPECT_FALSE(ceiling->Allow());
  // Would add 320 tokens, but the cap holds it to 32.
  clock.Advance(10s);
  n = 0;
  for (int i = 0; i < 40; i++) n += ceiling->Allow();
  EXPECT_EQ(n, 32);
}

}  // namespace
}  // namespace kavrin::keyexchange
