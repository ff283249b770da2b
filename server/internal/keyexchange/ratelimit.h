// Token buckets that bound the key-exchange work that unauthenticated traffic
// can cause: one bucket per source address, and one aggregate ceiling.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "server/internal/keyexchange/ticker.h"

namespace kavrin::keyexchange {

// Per-source buckets kept at most.
inline constexpr size_t maxBuckets = 4096;

struct bucket {
  double tokens = 0;
  base::SteadyTime lastTime;  // last refill
  base::SteadyTime lastSeen;  // last request
};

// A token bucket per source key. Safe for concurrent use. A sweeper drops
// buckets idle for staleAfter, checking every staleAfter / 2.
class RateLimiter {
 public:
  RateLimiter(double capacity, double refillRate, base::Duration staleAfter, base::Clock& clock);
  ~RateLimiter() { Stop(); }
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether one request from `key` may pass.
  bool Allow(std::string_view key);
  // Ends the sweeper; idempotent.
  void Stop();

  size_t Len() const;

 private:
  void evictOneLocked();
  void gcLoop();  // one sweep, run by gc_ every staleAfter / 2

  double capacity_;
  double refillRate_;
  base::Duration staleAfter_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, bucket> buckets_;  // guarded by mu_
  Ticker gc_;                                        // last: stopped before the buckets go
};

std::unique_ptr<RateLimiter> NewRateLimiter(double capacity, double refillRate, base::Duration staleAfter,
                                            base::Clock& clock = base::Clock::Real());

// One token bucket for all sources. Safe for concurrent use.
class AggregateLimiter {
 public:
  // Starts full.
  AggregateLimiter(double capacity, double refillRate, base::Clock& clock);

  bool Allow();

 private:
  base::Clock& clock_;
  std::mutex mu_;
  double capacity_;  // the four below guarded by mu_
  double refillRate_;
  double tokens_;
  base::SteadyTime lastTime_;
};

std::unique_ptr<AggregateLimiter> NewAggregateLimiter(double capacity, double refillRate,
                                                      base::Clock& clock = base::Clock::Real());

}  // namespace kavrin::keyexchange
