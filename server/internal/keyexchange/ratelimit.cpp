/*
 * Decides whether a request may pass by keeping token buckets, one per source key in RateLimiter
 * and a single one in AggregateLimiter. Both Allow methods read the clock, lock their mutex and
 * let takeToken refill from the elapsed time, so no timer adds tokens. The ticker only removes
 * idle buckets, and its sweep shares the map and mutex with Allow.
 */
#include "server/internal/keyexchange/ratelimit.h"

#include <algorithm>

namespace kavrin::keyexchange {

namespace {

// Refills `tokens` for the time since `last` and takes one when it can.
bool takeToken(double& tokens, base::SteadyTime& last, base::SteadyTime now, double capacity, double rate) {
  double elapsed = std::chrono::duration<double>(now - last).count();
  // The callers read the clock before they lock, so `now` can be older than `last`; the test keeps
  // that from subtracting tokens.
  if (elapsed > 0) tokens = std::min(capacity, tokens + elapsed * rate);
  last = now;
  // A refusal keeps the fraction: at 5 per second, four tries 50 ms apart add up to one token.
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

}  // namespace

RateLimiter::RateLimiter(double capacity, double refillRate, base::Duration staleAfter, base::Clock& clock)
    : capacity_(capacity),
      refillRate_(refillRate),
      staleAfter_(staleAfter),
      clock_(clock),
      gc_(clock, staleAfter / 2, [this] { gcLoop(); }) {}

std::unique_ptr<RateLimiter> NewRateLimiter(double capacity, double refillRate, base::Duration staleAfter,
                                            base::Clock& clock) {
  return std::make_unique<RateLimiter>(capacity, refillRate, staleAfter, clock);
}

bool RateLimiter::Allow(std::string_view key) {
  base::SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    // Room is made before the insert, so the map never exceeds maxBuckets.
    if (buckets_.size() >= maxBuckets) evictOneLocked();
    it = buckets_.emplace(std::string(key), bucket{capacity_, now, now}).first;
  }
  bucket& b = it->second;
  // Refused requests count as activity too, so a source that keeps sending does not get a full
  // bucket through the sweep.
  b.lastSeen = now;
  return takeToken(b.tokens, b.lastTime, now, capacity_, refillRate_);
}

void RateLimiter::Stop() { gc_.Stop(); }

size_t RateLimiter::Len() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

// The caller must hold mu_.
void RateLimiter::evictOneLocked() {
  // Any bucket: finding the oldest would scan 4096 entries on the receive
  // path, and a source that loses its bucket only starts full again.
  if (!buckets_.empty()) buckets_.erase(buckets_.begin());
}

void RateLimiter::gcLoop() {
  base::SteadyTime tick = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  // Idle for exactly staleAfter is enough to be dropped.
  std::erase_if(buckets_, [&](const auto& kv) { return tick - kv.second.lastSeen >= staleAfter_; });
}

AggregateLimiter::AggregateLimiter(double capacity, double refillRate, base::Clock& clock)
    : clock_(clock),
      capacity_(capacity),
      refillRate_(refillRate),
      tokens_(capacity),
      lastTime_(clock.SteadyNow()) {}

std::unique_ptr<AggregateLimiter> NewAggregateLimiter(double capacity, double refillRate,
                                                      base::Clock& clock) {
  return std::make_unique<AggregateLimiter>(capacity, refillRate, clock);
}

bool AggregateLimiter::Allow() {
  base::SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  return takeToken(tokens_, lastTime_, now, capacity_, refillRate_);
}

}  // namespace kavrin::keyexchange
